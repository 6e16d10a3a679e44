// The settings of one run or training, shared by every component of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "infrastructure/py_object.hpp"

namespace zelvara_infrastructure {

// Which backend to build, with its options.
struct BackendConfig {
  // Qiskit Aer through the companion package (LocalBackend).
  struct Aer {
    // Passed through to the companion package untouched.
    std::optional<PyObjectRef> noise_model;
    std::string backend;  // "AerSimulator"
    std::string sim_method;
  };
  // The module's own statevector simulator (NativeStatevectorBackend).
  struct Native {
    bool fusion = true;
  };
  // Emulated QPUs on a cluster allocation (NalvoBackend).
  struct Nalvo {
    std::uint32_t nodes = 1;
    std::uint32_t cores_per_qpu = 2;
    std::string backend;  // "AerSimulator"
    std::string sim_method;
  };

  std::variant<Aer, Native, Nalvo> value;
};

// Copying copies every field; a noise model becomes a new reference to the same
// object, taken under the interpreter lock.
struct ExecutionConfig {
  std::optional<std::uint64_t> seed;
  std::string id;
  std::string infrastructure;  // as the caller gave it
  BackendConfig backend;
  std::uint32_t shots = 0;
  std::uint32_t n_qpus = 1;
  // Handed to Transpiler::transpile; every entry point sets it.
  bool transpile_option = true;

  // A copy with only `shots` replaced.
  ExecutionConfig with_shots(std::uint32_t new_shots) const {
    ExecutionConfig copy = *this;
    copy.shots = new_shots;
    return copy;
  }
};

using SharedExecutionConfig = std::shared_ptr<const ExecutionConfig>;

}  // namespace zelvara_infrastructure
