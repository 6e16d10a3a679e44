/*
 * Fills in a missing planner from the backend, then builds the resources if the backend's
 * capabilities meet the planner's requirements.
 */
#include "orchestration/scheduler.hpp"

namespace zelvara_orchestration {

using zelvara_infrastructure::InfrastructureError;

std::expected<Resources, InfrastructureError> Resources::create(zelvara_infrastructure::SharedBackend backend,
                                                                zelvara_infrastructure::SharedPlanner planner,
                                                                zelvara_infrastructure::SharedExecutionConfig config) {
  if (!planner) planner = backend->default_planner();
  // The check reads both handles, so it comes before the return that moves them away.
  auto checked = planner->requirements().check(backend->capabilities());
  if (!checked) return std::unexpected(std::move(checked.error()));
  return Resources(std::move(backend), std::move(planner), std::move(config));
}

}  // namespace zelvara_orchestration
