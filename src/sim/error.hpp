// Errors of the statevector simulator.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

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

class SimError {
 public:
  using Variant = std::variant<sim_error::TooManyQubits, sim_error::UnboundParam, sim_error::NonFiniteAngle,
                               sim_error::QubitAlreadyMeasured, sim_error::QubitOutOfRange, sim_error::Cancelled,
                               sim_error::ClassicalBitOutOfRange, sim_error::OutOfMemory>;

  template <typename Alt>
  static constexpr bool is_alternative = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<Alt, std::variant_alternative_t<I, Variant>> || ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});

  template <typename Alt>
    requires is_alternative<Alt>
  SimError(Alt alt) : value_(std::move(alt)) {}  // NOLINT: implicit from each alternative

  const Variant& value() const { return value_; }
  template <typename Alt>
  const Alt* get_if() const { return std::get_if<Alt>(&value_); }
  template <typename Alt>
  bool is() const { return std::holds_alternative<Alt>(value_); }

  // The fixed user-facing text.
  std::string display() const;
  // "QubitOutOfRange { qubit: 5, num_qubits: 3 }", for internal fault messages.
  std::string debug() const;

 private:
  Variant value_;
};

}  // namespace zelvara_sim
