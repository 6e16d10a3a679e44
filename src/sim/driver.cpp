/*
 * Checks a circuit, allocates its statevector, picks a blocking layout and applies the gates, with
 * sampling as an optional last step. run and run_and_sample both end up in run_cancellable, which
 * hands the state, throttle and layout to apply_gates. Errors travel back as SimError values, and
 * a failure part-way through the gates discards the state instead of returning it half updated.
 */
#include "sim/driver.hpp"

#include "sim/blocked.hpp"
#include "sim/fusion.hpp"
#include "sim/sampling.hpp"
#include "support/pool.hpp"

namespace zelvara_sim {

std::expected<void, SimError> StatevectorSimulator::check_qubits(const zelvara_circuit::ConcreteCircuit& circuit) const {
  const std::uint64_t n = circuit.num_qubits();
  if (n > max_qubits) return std::unexpected(SimError(sim_error::TooManyQubits{n, max_qubits}));
  return {};
}

std::expected<Statevector, SimError> StatevectorSimulator::run(const zelvara_circuit::ConcreteCircuit& circuit) const {
  return run_cancellable(circuit, std::nullopt);
}

std::expected<Statevector, SimError> StatevectorSimulator::run_cancellable(
    const zelvara_circuit::ConcreteCircuit& circuit, std::optional<CancelProbe> probe) const {
  const std::uint64_t n = circuit.num_qubits();
  const auto& gates = circuit.instructions();
  if (auto r = check_qubits(circuit); !r) return std::unexpected(r.error());
  if (const auto q = zelvara_circuit::qubit_index_violation(gates, n))
    return std::unexpected(SimError(sim_error::QubitOutOfRange{*q, n}));
  if (const auto q = zelvara_circuit::terminal_measurement_violation(gates))
    return std::unexpected(SimError(sim_error::QubitAlreadyMeasured{*q}));
  // Holds even when max_qubits is set higher: with max_qubits 40, a 31-qubit circuit passes
  // check_qubits and is refused here with max 30. Coming last, it lets a bad qubit index or a
  // repeated measurement be reported first.
  if (n > kMaxQubits) return std::unexpected(SimError(sim_error::TooManyQubits{n, kMaxQubits}));

  auto state = Statevector::create(n, parallel_threshold);
  if (!state) return state;
  CancelThrottle throttle = probe ? CancelThrottle(*probe, n) : CancelThrottle();
  Blocking blocking = blocking_for(n, state->parallel());
  // A call that the pool would not make faster runs in the one-thread layout,
  // on this thread alone.
  if (blocking.pool) {
    // The machine is asked about contention only where the verdicts differ:
    // the read costs as much as a small call's gain.
    const PoolWork work = pool_work(gates, n, blocking);
    const bool awake = zelvara_support::workers_awake();
    const bool quiet = pool_pays(work, awake, false);
    // If the verdict is the same with and without contention, it stands and processors_contended
    // is not called; otherwise the measured contention decides.
    const bool take =
        quiet == pool_pays(work, awake, true) ? quiet : pool_pays(work, awake, zelvara_support::processors_contended());
    if (!take) blocking = blocking_for(n, false);
  }
  if (auto r = apply_gates(*state, gates, throttle, fusion, blocking); !r) return std::unexpected(r.error());
  return state;
}

std::expected<void, SimError> apply_gates(Statevector& state, std::span<const zelvara_circuit::GateInstruction> gates,
                                          CancelThrottle& throttle, bool fusion, Blocking blocking) {
  if (fusion) return run_fused(state, gates, throttle, blocking);
  PassQueue queue(state, blocking, throttle);
  for (const auto& g : gates) {
    // Polled before the pass is built, so a cancelled run reports that and not a bad angle in the
    // next gate.
    if (auto r = poll_cancel(throttle); !r) return r;
    const auto pass = gate_pass(g, state.num_qubits());
    if (!pass) return std::unexpected(pass.error());
    // An empty pass means the gate leaves the amplitudes alone, so nothing is queued.
    if (*pass)
      if (auto r = queue.push(**pass); !r) return r;
  }
  // Passes may still be waiting in the queue; without this flush the state would lack the last
  // gates.
  return queue.flush();
}

std::expected<OutcomeCounts, SimError> StatevectorSimulator::run_and_sample(
    const zelvara_circuit::ConcreteCircuit& circuit, std::uint64_t shots, std::uint64_t seed) const {
  if (auto r = check_qubits(circuit); !r) return std::unexpected(r.error());
  if (auto r = check_outcome_width(circuit); !r) return std::unexpected(r.error());
  auto state = run(circuit);
  if (!state) return std::unexpected(state.error());
  return sample_projected(circuit, *state, shots, seed);
}

}  // namespace zelvara_sim
