// The dense state of n qubits and the application of one gate to it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "circuit/gate.hpp"
#include "sim/complex.hpp"
#include "sim/error.hpp"
#include "sim/kernel_pass.hpp"

namespace zelvara_sim {

// The amplitude block comes from calloc, so its owner (possibly a NumPy array's
// base object) releases it with std::free.
struct FreeAmplitudes {
  void operator()(Complex* p) const { std::free(p); }
};
using AmplitudeBuffer = std::unique_ptr<Complex[], FreeAmplitudes>;

// Outcome key (classical-bit integer, or basis index without measurements) to shot count.
using OutcomeCounts = std::unordered_map<std::uint64_t, std::uint64_t>;

class Statevector {
 public:
  // 2^n amplitudes, all zero but amplitude 0, which is 1. Fails only when the
  // block cannot be allocated; n must be below 60.
  static std::expected<Statevector, SimError> create(std::uint64_t num_qubits, std::uint64_t parallel_threshold);

  // Applies one gate in place; on failure the amplitudes are unchanged.
  std::expected<void, SimError> apply(const zelvara_circuit::GateInstruction& gate);

  // Multiplies the matrices of gates[i] for i in gate_indices (ascending circuit
  // positions, the later gate on the left) and applies the product in one pass.
  std::expected<void, SimError> apply_composed_1q(std::uint64_t qubit, std::span<const std::size_t> gate_indices,
                                                  std::span<const zelvara_circuit::GateInstruction> gates);
  std::expected<void, SimError> apply_composed_2q(std::uint64_t lo, std::uint64_t hi,
                                                  std::span<const std::size_t> gate_indices,
                                                  std::span<const zelvara_circuit::GateInstruction> gates);

  // Draws `shots` basis indices from |amplitude|^2 with the SplitMix64 stream in
  // `state`, which is left after the last draw.
  OutcomeCounts sample(std::uint64_t shots, std::uint64_t& state) const;

  std::span<Complex> amplitudes() { return {amps_.get(), std::size_t{1} << num_qubits_}; }
  std::span<const Complex> amplitudes() const { return {amps_.get(), std::size_t{1} << num_qubits_}; }
  std::uint64_t num_qubits() const { return num_qubits_; }
  std::uint64_t parallel_threshold() const { return parallel_threshold_; }
  // Whether the kernels of this state run on the pool.
  bool parallel() const { return num_qubits_ >= parallel_threshold_; }

  // Hands the amplitude block to the caller; the statevector is empty afterwards.
  AmplitudeBuffer release() && { return std::move(amps_); }

 private:
  Statevector(AmplitudeBuffer amps, std::uint64_t num_qubits, std::uint64_t parallel_threshold)
      : amps_(std::move(amps)), num_qubits_(num_qubits), parallel_threshold_(parallel_threshold) {}

  AmplitudeBuffer amps_;
  std::uint64_t num_qubits_;
  std::uint64_t parallel_threshold_;
};

// The pass that applies one gate to a state of num_qubits qubits (none for a gate
// without effect), after its qubit and angle checks.
std::expected<std::optional<KernelPass>, SimError> gate_pass(const zelvara_circuit::GateInstruction& gate,
                                                             std::uint64_t num_qubits);

// The one pass of a composed component: the product of gates[i] for i in
// gate_indices, the later gate on the left.
std::expected<KernelPass, SimError> composed_pass_1q(std::uint64_t qubit, std::span<const std::size_t> gate_indices,
                                                     std::span<const zelvara_circuit::GateInstruction> gates);
std::expected<KernelPass, SimError> composed_pass_2q(std::uint64_t lo, std::uint64_t hi,
                                                     std::span<const std::size_t> gate_indices,
                                                     std::span<const zelvara_circuit::GateInstruction> gates);

}  // namespace zelvara_sim
