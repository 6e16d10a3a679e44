/*
 * Turns a SimError into text in two forms, a sentence for users and a compact dump of the tag and
 * its fields. Both visit the same tagged value with one handler per error type and no catch-all,
 * so an error type added to the class does not compile until each form has its own handler.
 */
#include "sim/error.hpp"

#include "circuit/error.hpp"
#include "support/overloaded.hpp"
#include "support/text.hpp"

namespace zelvara_sim {

using zelvara_support::fill;
using zelvara_support::overloaded;
namespace se = sim_error;

// Arguments fill the placeholders from left to right, so their order must follow the sentence:
// requested 31 and max 30 read as "requests 31 qubits" and "at most 30".
std::string SimError::display() const {
  return std::visit(
      overloaded{
          [](const se::TooManyQubits& e) {
            return fill("circuit requests {} qubits but the statevector backend supports at most {} (a statevector "
                        "needs 2^n complex amplitudes)",
                        e.requested, e.max);
          },
          [](const se::UnboundParam& e) {
            return fill("circuit contains an unbound free parameter (index {}); bind all parameters before simulating",
                        e.index);
          },
          [](const se::NonFiniteAngle&) {
            return std::string("a gate angle resolved to a non-finite value (NaN or infinity)");
          },
          [](const se::QubitAlreadyMeasured& e) { return zelvara_circuit::qubit_already_measured_text(e.qubit); },
          [](const se::QubitOutOfRange& e) {
            return fill("gate references qubit {} but the circuit has only {} qubit(s) (valid indices are 0..{})",
                        e.qubit, e.num_qubits, e.num_qubits);
          },
          [](const se::Cancelled&) { return std::string("the simulation was cancelled before it completed"); },
          [](const se::ClassicalBitOutOfRange& e) {
            // The 64 and 63 are written out in the text, so they must change together with the
            // width of the outcome key.
            return fill("circuit measures into classical bit {} but sampled outcomes hold at most 64 classical bits "
                        "(valid indices are 0..63)",
                        e.cbit);
          },
          [](const se::OutOfMemory& e) {
            return fill("cannot allocate the statevector of {} qubits ({} bytes)", e.num_qubits, e.bytes);
          },
      },
      value());
}

// The outer braces of these templates are literal text and only an adjacent pair is a placeholder:
// requested 31 and max 30 give "TooManyQubits { requested: 31, max: 30 }". An error without fields
// prints its bare name.
std::string SimError::debug() const {
  return std::visit(
      overloaded{
          [](const se::TooManyQubits& e) {
            return fill("TooManyQubits { requested: {}, max: {} }", e.requested, e.max);
          },
          [](const se::UnboundParam& e) { return fill("UnboundParam { index: {} }", e.index); },
          [](const se::NonFiniteAngle&) { return std::string("NonFiniteAngle"); },
          [](const se::QubitAlreadyMeasured& e) { return fill("QubitAlreadyMeasured { qubit: {} }", e.qubit); },
          [](const se::QubitOutOfRange& e) {
            return fill("QubitOutOfRange { qubit: {}, num_qubits: {} }", e.qubit, e.num_qubits);
          },
          [](const se::Cancelled&) { return std::string("Cancelled"); },
          [](const se::ClassicalBitOutOfRange& e) { return fill("ClassicalBitOutOfRange { cbit: {} }", e.cbit); },
          [](const se::OutOfMemory& e) {
            return fill("OutOfMemory { num_qubits: {}, bytes: {} }", e.num_qubits, e.bytes);
          },
      },
      value());
}

}  // namespace zelvara_sim
