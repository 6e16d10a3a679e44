// Kept apart from the label code: it is the one place that reaches every backend.
#include "infrastructure/infrastructure.hpp"
#include "infrastructure/native.hpp"
#include "support/overloaded.hpp"

namespace zelvara_infrastructure {

// Picks the maker by the form held in the backend configuration and hands its result or error
// straight back. There is no catch-all handler, so a new configuration form does not compile until
// it is handled here. All handlers must return exactly the same type, as std::visit requires.
std::expected<SharedBackend, BackendError> Infrastructure::create_backend(const ExecutionConfig& config) {
  return std::visit(zelvara_support::overloaded{
                        [&](const BackendConfig::Aer& aer) -> std::expected<SharedBackend, BackendError> {
                          return make_local_backend(config, aer);
                        },
                        [&](const BackendConfig::Native& native) -> std::expected<SharedBackend, BackendError> {
                          return NativeStatevectorBackend::from_config(config, native);
                        },
                        [&](const BackendConfig::Nalvo& nalvo) { return make_nalvo_backend(config, nalvo); },
                    },
                    config.backend.value);
}

}  // namespace zelvara_infrastructure
