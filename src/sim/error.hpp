// Errors of the statevector simulator.
#pragma once

#include <cstdint>
#include <string>

#include "support/tagged_error.hpp"

namespace zelvara_sim {

namespace sim_error {
struct TooManyQubits { std::uint64_t requested, max; };
struct UnboundParam { std::uint64_t index; };
struct NonFiniteAngle {};
struct QubitAlreadyMeasured { std::uint64_t qubit; };
struct QubitOutOfRange { std::uint64_t qubit, num_qubits; };
struct Cancelled {};
// The 64-bit outcome key has no room for this classical bit.
struct ClassicalBitOutOfRange { std::uint64_t cbit; };
// The amplitude buffer could not be allocated.
struct OutOfMemory { std::uint64_t num_qubits, bytes; };
}  // namespace sim_error

class SimError
    : public zelvara_support::TaggedError<sim_error::TooManyQubits, sim_error::UnboundParam, sim_error::NonFiniteAngle,
                                          sim_error::QubitAlreadyMeasured, sim_error::QubitOutOfRange,
                                          sim_error::Cancelled, sim_error::ClassicalBitOutOfRange,
                                          sim_error::OutOfMemory> {
 public:
  using TaggedError::TaggedError;

  // The fixed user-facing text.
  std::string display() const;
  // "QubitOutOfRange { qubit: 5, num_qubits: 3 }", for internal fault messages.
  std::string debug() const;
};

}  // namespace zelvara_sim
