/*
 * Builds native backends through the factory and checks that the configuration's seed and fusion
 * flag reach them, along with the default capabilities and planner. A helper narrows the returned
 * backend to its concrete type so the tests can read those settings.
 */
#include <gtest/gtest.h>

#include "infrastructure/infrastructure.hpp"
#include "infrastructure/native.hpp"
#include "infrastructure/planner.hpp"
#include "python_env.hpp"

namespace zi = zelvara_infrastructure;

namespace {

std::shared_ptr<zi::NativeStatevectorBackend> native_backend(const zi::ExecutionConfig& config) {
  auto backend = zi::Infrastructure::create_backend(config);
  // A non-fatal check is required here, since the fatal form returns without a value and this
  // function must return one. Callers get null on failure or for another backend type, so they
  // assert before dereferencing.
  EXPECT_TRUE(backend);
  return backend ? std::dynamic_pointer_cast<zi::NativeStatevectorBackend>(*backend) : nullptr;
}

TEST(CreateBackendTest, NativeBackendSeedAndFusionFromTheConfiguration) {
  zi::ExecutionConfig config;
  config.backend.value = zi::BackendConfig::Native{false};
  const auto a = native_backend(config), b = native_backend(config);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->seed(), b->seed());  // fresh entropy for each backend without a seed
  EXPECT_FALSE(a->fusion());
  config.seed = 12345;
  config.backend.value = zi::BackendConfig::Native{true};
  const auto seeded = native_backend(config);
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->seed(), 12345u);
  EXPECT_TRUE(seeded->fusion());
}

TEST(CreateBackendTest, BackendsOfferTheDefaultCapabilitiesAndPlanner) {
  zi::ExecutionConfig config;
  config.seed = 1;
  config.backend.value = zi::BackendConfig::Native{true};
  auto backend = zi::Infrastructure::create_backend(config).value();
  const auto caps = backend->capabilities();
  // The largest `std::size_t` means the backend itself sets no practical limit on concurrency.
  EXPECT_EQ(caps.max_concurrency, std::numeric_limits<std::size_t>::max());
  EXPECT_TRUE(caps.supports_shot_distribution);
  const auto planner = backend->default_planner();
  // The cast checks the planner's dynamic type, as the call may return it through a base pointer.
  EXPECT_NE(dynamic_cast<const zi::SequentialPlanner*>(planner.get()), nullptr);
  backend->close();
  backend->close();  // nothing to release, any number of times
}

}  // namespace
