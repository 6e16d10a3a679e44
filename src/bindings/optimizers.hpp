// The Python optimizer settings classes DE, PSO and QNG: plain holders whose
// fields a training copies when it starts. Nothing is validated here; the
// optimizers validate what they are given.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "py/ref.hpp"

namespace zelvara_bindings {

// The payload of a DE object.
struct DeSettings {
  std::uint32_t generations = 100;
  std::uint32_t population_size = 50;
  double tolerance = 0.01;
  std::uint32_t patience = 20;
  std::optional<std::uint64_t> seed;
};

// The payload of a PSO object; `bounds` is (lb, ub).
struct PsoSettings {
  std::uint32_t generations = 100;
  std::uint32_t population_size = 50;
  double lb = -3.141592653589793;
  double ub = 3.141592653589793;
  double inertia_weight = 0.5;
  double cognitive_weight = 1.0;
  double social_weight = 1.0;
  double tolerance = 0.01;
  std::optional<std::uint64_t> seed;
};

// The payload of a QNG object. `variance_function` is never null while the
// object is reachable from Python.
struct QngSettings {
  zelvara_py::Ref variance_function;
  std::uint32_t max_iters = 100;
  double lb = -3.141592653589793;
  double ub = 3.141592653589793;
  double learning_rate = 0.1;
  double finite_difference_step = 0.1;
  double tikhonov_reg = 0.05;
  std::optional<std::uint64_t> seed;
};

PyTypeObject* de_type();
PyTypeObject* pso_type();
PyTypeObject* qng_type();

// Adds DE, PSO and QNG, in this order.
void add_optimizer_classes(PyObject* module);

}  // namespace zelvara_bindings
