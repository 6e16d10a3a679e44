// Measurement counts drawn from a final statevector with a seeded SplitMix64 stream.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "circuit/circuit.hpp"
#include "sim/error.hpp"
#include "sim/statevector.hpp"

namespace zelvara_sim {

// One SplitMix64 step: advances the state and returns the next output.
std::uint64_t splitmix64_next(std::uint64_t& state);

// (qubit, classical bit) writes in instruction order; a MeasureAll contributes
// (k, k) for every qubit at its own position.
std::vector<std::pair<std::uint64_t, std::uint64_t>> measurement_pairs(const zelvara_circuit::ConcreteCircuit& circuit);

// Refuses a circuit that writes a classical bit the 64-bit outcome key cannot hold.
std::expected<void, SimError> check_outcome_width(const zelvara_circuit::ConcreteCircuit& circuit);

// Samples `state` (computed from `circuit`) with a stream seeded by `seed`, then
// projects each basis index onto the classical bits: each measurement sets or
// clears its bit in instruction order, so the last write to a bit wins. Without
// measurements the keys are the basis indices.
std::expected<OutcomeCounts, SimError> sample_projected(const zelvara_circuit::ConcreteCircuit& circuit,
                                                        const Statevector& state, std::uint64_t shots,
                                                        std::uint64_t seed);

}  // namespace zelvara_sim
