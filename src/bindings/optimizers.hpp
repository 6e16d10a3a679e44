// The Python optimizer settings classes DE, PSO and QNG: plain holders whose
// fields a training copies when it starts. Nothing is validated here; the
// optimizers validate what they are given.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "optimizers/outcome.hpp"
#include "py/ref.hpp"

namespace zelvara_bindings {

// The payloads of the DE, PSO and QNG objects: the optimizer's own settings,
// which a training copies as one value, with the Python defaults, plus the
// seed pinned on the object.
struct DeSettings : zelvara_optimizers::DifferentialEvolutionSettings {
  DeSettings() : DifferentialEvolutionSettings{.tolerance = 0.01, .generations = 100, .population_size = 50,
                                               .patience = 20} {}
  std::optional<std::uint64_t> seed;
};

constexpr double kPi = 3.141592653589793;

struct PsoSettings : zelvara_optimizers::PSOSettings {
  PsoSettings()
      : PSOSettings{.lb = -kPi, .ub = kPi, .inertia_weight = 0.5, .cognitive_weight = 1.0, .social_weight = 1.0,
                    .tolerance = 0.01, .generations = 100, .population_size = 50} {}
  std::optional<std::uint64_t> seed;
};

// `variance_function` is never null while the object is reachable from Python.
struct QngSettings : zelvara_optimizers::QNGSettings {
  QngSettings()
      : QNGSettings{.lb = -kPi, .ub = kPi, .learning_rate = 0.1, .finite_difference_step = 0.1, .tikhonov_reg = 0.05,
                    .max_iters = 100} {}
  zelvara_py::Ref variance_function;
  std::optional<std::uint64_t> seed;
};

PyTypeObject* de_type();
PyTypeObject* pso_type();
PyTypeObject* qng_type();

// Adds DE, PSO and QNG, in this order.
void add_optimizer_classes(PyObject* module);

}  // namespace zelvara_bindings
