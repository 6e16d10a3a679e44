// The backend that runs circuits on Qiskit Aer in the caller's interpreter,
// through the companion package.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "infrastructure/backend.hpp"
#include "infrastructure/seam.hpp"
#include "infrastructure/py_object.hpp"
#include "infrastructure/transpiler.hpp"

namespace zelvara_infrastructure {

// Holds no connection: every run_circuits call connects anew, runs, and lets
// the handle go, so there is nothing to release at close.
class LocalBackend final : public QuantumBackend {
 public:
  LocalBackend(std::string backend, std::string sim_method, std::optional<PyObjectRef> noise_model,
               std::unique_ptr<Transpiler> transpiler = make_identity_transpiler());

  // Holds the interpreter lock for the whole call.
  std::expected<CountsList, BackendError> run_circuits(std::span<const BoundCircuit> circuits,
                                                       const ExecutionConfig& config) override;

  const std::string& backend_name() const { return backend_; }
  const std::string& sim_method() const { return sim_method_; }
  const std::optional<PyObjectRef>& noise_model() const { return noise_model_; }

 private:
  std::string backend_;
  std::string sim_method_;
  std::unique_ptr<Transpiler> transpiler_;
  std::optional<PyObjectRef> noise_model_;
  seam::CallSeeds seeds_;
};

// The largest qubit count among the circuits whose count can be told, 0 when
// none can: a native circuit its own, OpenQASM text when it reads, a Qiskit
// object its num_qubits (a failure to read it is discarded). An interrupt or
// exit request raised while it is read is not a failure to read: Seam carrying
// it. Needs the lock.
std::expected<std::size_t, BackendError> widest_qubits(std::span<const BoundCircuit> circuits);

}  // namespace zelvara_infrastructure
