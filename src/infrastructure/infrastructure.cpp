/*
 * Maps infrastructure labels to enum values and back, and draws run seeds from the support
 * library's entropy source.
 */
#include "infrastructure/infrastructure.hpp"

#include <string>

#include "support/entropy.hpp"
#include "support/fault.hpp"

namespace zelvara_infrastructure {

std::expected<Infrastructure, BackendError> Infrastructure::from_str(std::string_view label) {
  if (label == "local") return Infrastructure(Local);
  if (label == "nalvo") return Infrastructure(Nalvo);
  if (label == "vorq") return Infrastructure(Vorq);
  return std::unexpected(BackendError(backend_error::UnknownInfrastructure{std::string(label)}));
}

std::string_view Infrastructure::label() const {
  switch (kind_) {
    case Local: return "local";
    case Nalvo: return "nalvo";
    case Vorq: return "vorq";
  }
  // Reached only when kind_ holds a value outside the enum, for example one made by a cast.
  zelvara_support::fault("infrastructure label out of range");
}

std::uint64_t random_seed() { return zelvara_support::entropy_u64(); }

}  // namespace zelvara_infrastructure
