// The execution resources of one run or training, and the scheduler that runs
// one flow on them.
#pragma once

#include <concepts>
#include <expected>
#include <utility>

#include "infrastructure/backend.hpp"
#include "infrastructure/error.hpp"
#include "infrastructure/execution_config.hpp"
#include "infrastructure/planner.hpp"

namespace zelvara_orchestration {

// The backend, planner and configuration of one run, shared with the oracles
// built from them. The planner's requirements are met by the backend.
class Resources {
 public:
  // Without a planner the backend's default planner is taken. An incompatible
  // planner is refused before anything runs, and the handles are released.
  static std::expected<Resources, zelvara_infrastructure::InfrastructureError> create(
      zelvara_infrastructure::SharedBackend backend, zelvara_infrastructure::SharedPlanner planner,
      zelvara_infrastructure::SharedExecutionConfig config);

  const zelvara_infrastructure::SharedBackend& backend() const { return backend_; }
  const zelvara_infrastructure::SharedPlanner& planner() const { return planner_; }
  const zelvara_infrastructure::SharedExecutionConfig& config() const { return config_; }

 private:
  Resources(zelvara_infrastructure::SharedBackend backend, zelvara_infrastructure::SharedPlanner planner,
            zelvara_infrastructure::SharedExecutionConfig config)
      : backend_(std::move(backend)), planner_(std::move(planner)), config_(std::move(config)) {}

  zelvara_infrastructure::SharedBackend backend_;
  zelvara_infrastructure::SharedPlanner planner_;
  zelvara_infrastructure::SharedExecutionConfig config_;
};

// A unit of work, consumed by running it on the resources.
template <typename F>
concept Flow = requires(F flow, const Resources& resources) { std::move(flow).run(resources); };

// Made once per run or training: run once, close once, then destroyed.
class Scheduler {
 public:
  explicit Scheduler(Resources resources) : resources_(std::move(resources)) {}

  // Runs the flow on the calling thread and returns its result unchanged.
  template <Flow F>
  auto run(F flow) {
    return std::move(flow).run(resources_);
  }

  // Closes the backend; cannot fail.
  void close() { resources_.backend()->close(); }

  const Resources& resources() const { return resources_; }

 private:
  Resources resources_;
};

}  // namespace zelvara_orchestration
