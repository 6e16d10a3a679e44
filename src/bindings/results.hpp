// The result classes RunResult and TrainResult: immutable holders made only by
// the entry points, read through read-only properties.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/ref.hpp"

namespace zelvara_bindings {

// The payload of a RunResult object.
struct RunResultData {
  zelvara_py::Ref counts;  // never null; returned itself on every read
  std::string id;
  std::optional<std::uint64_t> seed;
  std::string backend;
  std::string infrastructure;
};

// The payload of a TrainResult object.
struct TrainResultData {
  std::vector<double> best_params;
  double best_fitness = 0.0;
  std::size_t iterations_run = 0;
  bool converged = false;
  std::vector<double> fitness_history;
  std::uint64_t seed = 0;
  std::string id;
};

PyTypeObject* run_result_type();
PyTypeObject* train_result_type();

// New result objects; the caller holds the interpreter lock.
zelvara_py::Ref new_run_result(RunResultData data);
zelvara_py::Ref new_train_result(TrainResultData data);

// The texts of their repr.
std::string run_result_repr(const RunResultData& data);
std::string train_result_repr(const TrainResultData& data);

// Adds RunResult and TrainResult, in this order.
void add_result_classes(PyObject* module);

}  // namespace zelvara_bindings
