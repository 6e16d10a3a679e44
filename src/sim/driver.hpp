// Turns a bound circuit into its final statevector, or samples it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "circuit/circuit.hpp"
#include "sim/blocked.hpp"
#include "sim/error.hpp"
#include "sim/statevector.hpp"
#include "sim/throttle.hpp"

namespace zelvara_sim {

// Hard ceiling whatever the settings: 16 * 2^30 bytes of amplitudes.
inline constexpr std::uint64_t kMaxQubits = 30;
// Kernels go to the pool from this many qubits on.
inline constexpr std::uint64_t kDefaultParallelThreshold = 12;

// The gates of a circuit that passed the driver's checks, applied to `state`
// one at a time or through the fusion scheduler, with a checkpoint per unit of
// work; passes are grouped as `blocking` says. The amplitudes do not depend on it.
std::expected<void, SimError> apply_gates(Statevector& state, std::span<const zelvara_circuit::GateInstruction> gates,
                                          CancelThrottle& throttle, bool fusion, Blocking blocking);

class Simulator {
 public:
  virtual ~Simulator() = default;
  virtual std::expected<Statevector, SimError> run(const zelvara_circuit::ConcreteCircuit& circuit) const = 0;
  virtual std::expected<Statevector, SimError> run_cancellable(const zelvara_circuit::ConcreteCircuit& circuit,
                                                               std::optional<CancelProbe> probe) const = 0;
};

class StatevectorSimulator final : public Simulator {
 public:
  StatevectorSimulator(std::uint64_t max_qubits, std::uint64_t parallel_threshold, bool fusion)
      : max_qubits(max_qubits), parallel_threshold(parallel_threshold), fusion(fusion) {}

  // Validates the whole circuit before allocating, then applies its gates one at a
  // time or through the fusion scheduler, with a checkpoint per unit of work.
  std::expected<Statevector, SimError> run(const zelvara_circuit::ConcreteCircuit& circuit) const override;
  std::expected<Statevector, SimError> run_cancellable(const zelvara_circuit::ConcreteCircuit& circuit,
                                                       std::optional<CancelProbe> probe) const override;

  // TooManyQubits for a circuit wider than this simulator runs.
  std::expected<void, SimError> check_qubits(const zelvara_circuit::ConcreteCircuit& circuit) const;

  // run, then sample_projected with the same circuit. A circuit too wide to run,
  // then one whose classical bits do not fit the outcome key, is refused before
  // anything is simulated: the qubit limit is the one that a wide circuit meets.
  std::expected<OutcomeCounts, SimError> run_and_sample(const zelvara_circuit::ConcreteCircuit& circuit,
                                                        std::uint64_t shots, std::uint64_t seed) const;

  std::uint64_t max_qubits;
  std::uint64_t parallel_threshold;
  bool fusion;
};

}  // namespace zelvara_sim
