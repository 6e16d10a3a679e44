// The backend that runs circuits on emulated QPUs of the nalvo platform, raised
// once through the companion package and released exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "infrastructure/backend.hpp"
#include "infrastructure/seam.hpp"
#include "infrastructure/transpiler.hpp"

namespace zelvara_infrastructure {

class NalvoBackend final : public QuantumBackend {
 public:
  // Releases the QPUs; owns whatever the release needs (the family object).
  using Release = std::move_only_function<std::expected<void, BackendError>()>;

  // Raises the QPUs under the run identifier `id` and returns the backend
  // holding them. On failure nothing is left to release.
  static std::expected<std::shared_ptr<NalvoBackend>, BackendError> create(std::uint32_t n_qpus,
                                                                           std::uint32_t nodes,
                                                                           const std::string& id,
                                                                           std::uint32_t cores_per_qpu,
                                                                           std::string backend,
                                                                           std::string sim_method);

  NalvoBackend(std::string backend, std::string sim_method, Release release, std::uint32_t n_qpus,
               std::unique_ptr<Transpiler> transpiler = make_identity_transpiler());
  // Closes first: QPUs not yet released are released here.
  ~NalvoBackend() override;

  // Holds the interpreter lock for the whole call; addresses the QPUs by the
  // configuration's id, the name they were raised under.
  std::expected<CountsList, BackendError> run_circuits(std::span<const BoundCircuit> circuits,
                                                       const ExecutionConfig& config) override;
  // Releases the QPUs once, whoever calls first; a failed release is logged and
  // counted by count_cleanup_failure, never raised.
  void close() override;
  BackendCapabilities capabilities() const override { return {n_qpus_, true}; }

  const std::string& backend_name() const { return backend_; }
  const std::string& sim_method() const { return sim_method_; }
  std::uint32_t n_qpus() const { return n_qpus_; }
  bool closed() const { return closed_.load(); }

 private:
  std::string backend_;
  std::string sim_method_;
  std::unique_ptr<Transpiler> transpiler_;
  Release release_;
  std::uint32_t n_qpus_;
  std::atomic<bool> closed_{false};
  seam::CallSeeds seeds_;
};

}  // namespace zelvara_infrastructure
