// Infrastructure labels, the backend factory and the run seed source.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "infrastructure/backend.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/execution_config.hpp"

namespace zelvara_infrastructure {

class Infrastructure {
 public:
  enum Kind : std::uint8_t { Local, Nalvo, Vorq };

  constexpr Infrastructure(Kind kind) : kind_(kind) {}  // NOLINT: implicit from a label value

  // Exact, case-sensitive match of "local", "nalvo" or "vorq";
  // UnknownInfrastructure carrying the text otherwise.
  static std::expected<Infrastructure, BackendError> from_str(std::string_view label);

  // The backend for config.backend. Only the nalvo variant can fail (raising
  // its QPUs). Works with or without the interpreter lock held.
  static std::expected<SharedBackend, BackendError> create_backend(const ExecutionConfig& config);

  constexpr Kind kind() const { return kind_; }
  std::string_view label() const;
  friend constexpr bool operator==(Infrastructure a, Infrastructure b) = default;

 private:
  Kind kind_;
};

// A fresh value from the operating system's entropy source, for a run or
// training given no seed.
std::uint64_t random_seed();

// Defined beside the companion-package backends (local.cpp, nalvo.cpp); the
// factory above calls them.
SharedBackend make_local_backend(const ExecutionConfig& config, const BackendConfig::Aer& aer);
std::expected<SharedBackend, BackendError> make_nalvo_backend(const ExecutionConfig& config,
                                                              const BackendConfig::Nalvo& nalvo);

}  // namespace zelvara_infrastructure
