// The backend that runs circuits on the module's own statevector simulator,
// without touching Python.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "infrastructure/backend.hpp"
#include "infrastructure/transpiler.hpp"
#include "sim/driver.hpp"

namespace zelvara_infrastructure {

// Every circuit (or replica) sampled gets the seed `seed + counter`, the counter
// advancing by a whole block per call, so no two calls share a seed and the same
// calls on a backend with the same seed reproduce the same counts.
class NativeStatevectorBackend final : public QuantumBackend {
 public:
  explicit NativeStatevectorBackend(std::uint64_t seed, bool fusion,
                                    std::unique_ptr<Transpiler> transpiler = make_identity_transpiler());

  // The configuration's seed, or a fresh operating-system value when it has none.
  static std::shared_ptr<NativeStatevectorBackend> from_config(const ExecutionConfig& config,
                                                               const BackendConfig::Native& native);

  std::expected<CountsList, BackendError> run_circuits(std::span<const BoundCircuit> circuits,
                                                       const ExecutionConfig& config) override;
  // Simulates once and samples every replica from that statevector.
  std::expected<CountsList, BackendError> run_shots_distributed(const BoundCircuit& circuit,
                                                                std::span<const std::uint32_t> shots_per_replica,
                                                                const ExecutionConfig& config) override;

  std::uint64_t seed() const { return seed_; }
  bool fusion() const { return sim_.fusion; }

 private:
  std::unique_ptr<Transpiler> transpiler_;
  std::uint64_t seed_;
  std::atomic<std::uint64_t> counter_{0};
  zelvara_sim::StatevectorSimulator sim_;
};

}  // namespace zelvara_infrastructure
