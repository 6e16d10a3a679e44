// zelvara.run_quantum_circuit, and the checks and configuration builder that the
// training entry points share with it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/execution_config.hpp"
#include "py/ref.hpp"

namespace zelvara_bindings {

// The native simulator's backend names: exactly "zelvara", "statevector" or "zelvara_statevector".
bool is_native_backend(std::string_view backend);

// Each raises ValueError (zelvara_py::ErrorAlreadySet) for the first value at fault.
void validate_shots_and_qpus(std::uint32_t shots, std::uint32_t n_qpus);
void validate_nalvo_allocation(std::string_view infrastructure, std::uint32_t nodes, std::uint32_t cores_per_qpu);

// The backend choice for an infrastructure label and backend name; raises the
// ValueError of an unknown label or backend, a refused noise model or fusion
// flag, and "vorq". The noise model is dropped on every path that does not keep it.
zelvara_infrastructure::BackendConfig build_backend_config(std::string_view infrastructure, std::string_view backend,
                                                           const std::string& sim_method,
                                                           zelvara_py::Ref noise_model, std::uint32_t nodes,
                                                           std::uint32_t cores_per_qpu, std::optional<bool> fusion);

// `prefix`, "_" and a random UUID.
std::string unique_id(std::string_view prefix);

// Adds run_quantum_circuit.
void add_run_quantum_circuit(PyObject* module);

}  // namespace zelvara_bindings
