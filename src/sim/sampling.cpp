#include "sim/sampling.hpp"

#include <algorithm>

#include "support/overloaded.hpp"

namespace zelvara_sim {

namespace gate = zelvara_circuit::gate;

namespace {

// Running sums are kept only at block ends, at most this many of them (8 MiB),
// instead of one per amplitude; a block is re-summed when a draw lands in it.
constexpr std::uint64_t kMaxCheckpoints = std::uint64_t{1} << 20;
// Draws sorted and merged against the running sum at a time.
constexpr std::uint64_t kDrawBatch = std::uint64_t{1} << 20;

inline double probability(const Complex& a) { return a.re * a.re + a.im * a.im; }

}  // namespace

std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Each draw selects the first index whose cumulative probability (summed in index
// order from +0.0) is not below total * u. The cumulative list itself is never
// stored: sorted draws are merged against one walk of the same running sum, which
// skips whole blocks using the block-end sums.
OutcomeCounts Statevector::sample(std::uint64_t shots, std::uint64_t& state) const {
  OutcomeCounts counts;
  const auto amps = amplitudes();
  const std::uint64_t len = amps.size();
  if (shots == 0 || len == 0) return counts;

  const std::uint64_t block = len > kMaxCheckpoints ? len / kMaxCheckpoints : 1;
  const std::uint64_t blocks = len / block;
  std::vector<double> block_end(blocks);
  double running = +0.0;
  for (std::uint64_t b = 0, i = 0; b < blocks; ++b) {
    for (std::uint64_t j = 0; j < block; ++j, ++i) running = running + probability(amps[i]);
    block_end[b] = running;
  }
  const double total = running;

  std::vector<double> targets;
  targets.reserve(std::min(shots, kDrawBatch));
  for (std::uint64_t left = shots; left > 0;) {
    const std::uint64_t batch = std::min(left, kDrawBatch);
    left -= batch;
    targets.clear();
    for (std::uint64_t s = 0; s < batch; ++s) {
      const double u = static_cast<double>(splitmix64_next(state) >> 11) * 0x1p-53;
      targets.push_back(total * u);
    }
    std::sort(targets.begin(), targets.end());

    std::uint64_t b = 0;           // first block whose end sum is not below the target
    std::uint64_t scan_block = blocks;  // block being walked, none yet
    std::uint64_t idx = 0;         // walk position and its cumulative value
    double cum = 0.0;
    for (const double t : targets) {
      while (b < blocks && block_end[b] < t) ++b;
      if (b == blocks) {  // above every cumulative value (rounding): the last index
        ++counts[len - 1];
        continue;
      }
      if (scan_block != b) {
        scan_block = b;
        idx = b * block;
        cum = (b == 0 ? +0.0 : block_end[b - 1]) + probability(amps[idx]);
      }
      while (cum < t) {
        ++idx;
        cum = cum + probability(amps[idx]);
      }
      ++counts[idx];
    }
  }
  return counts;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> measurement_pairs(
    const zelvara_circuit::ConcreteCircuit& circuit) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (const auto& g : circuit.instructions()) {
    if (const auto* m = std::get_if<gate::Measure>(&g)) {
      pairs.emplace_back(m->qubit, m->cbit);
    } else if (std::holds_alternative<gate::MeasureAll>(g)) {
      for (std::uint64_t k = 0; k < circuit.num_qubits(); ++k) pairs.emplace_back(k, k);
    }
  }
  return pairs;
}

std::expected<void, SimError> check_outcome_width(const zelvara_circuit::ConcreteCircuit& circuit) {
  for (const auto& g : circuit.instructions()) {
    if (const auto* m = std::get_if<gate::Measure>(&g); m && m->cbit >= 64)
      return std::unexpected(SimError(sim_error::ClassicalBitOutOfRange{m->cbit}));
    if (std::holds_alternative<gate::MeasureAll>(g) && circuit.num_qubits() > 64)
      return std::unexpected(SimError(sim_error::ClassicalBitOutOfRange{circuit.num_qubits() - 1}));
  }
  return {};
}

std::expected<OutcomeCounts, SimError> sample_projected(const zelvara_circuit::ConcreteCircuit& circuit,
                                                        const Statevector& state, std::uint64_t shots,
                                                        std::uint64_t seed) {
  if (auto r = check_outcome_width(circuit); !r) return std::unexpected(r.error());
  std::uint64_t stream = seed;
  OutcomeCounts raw = state.sample(shots, stream);
  const auto pairs = measurement_pairs(circuit);
  if (pairs.empty()) return raw;
  OutcomeCounts projected;
  for (const auto& [index, count] : raw) {
    std::uint64_t key = 0;
    for (const auto& [q, c] : pairs) {
      const std::uint64_t bit = std::uint64_t{1} << c;
      key = ((index >> q) & 1) ? (key | bit) : (key & ~bit);
    }
    projected[key] += count;
  }
  return projected;
}

}  // namespace zelvara_sim
