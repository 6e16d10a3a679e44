/*
 * Decides at each checkpoint whether to call the cancel probe, filtering first by a countdown and
 * then by elapsed time, both kept in the caller's CancelThrottle.
 */
#include "sim/throttle.hpp"

#include <limits>

namespace zelvara_sim {

namespace {

std::chrono::nanoseconds elapsed(CancelThrottle::Clock::time_point from, CancelThrottle::Clock::time_point to) {
  if (to <= from) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
}

std::chrono::nanoseconds times_twenty(std::chrono::nanoseconds d) {
  using Rep = std::chrono::nanoseconds::rep;
  Rep out;
  // Saturates, since a wrapped negative product would lose to kMinGap.
  if (__builtin_mul_overflow(d.count(), Rep{20}, &out)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(out);
}

}  // namespace

std::expected<void, SimError> poll_cancel(CancelThrottle& t) {
  if (!t.probe) return {};
  if (--t.countdown != 0) return {};
  t.countdown = t.clock_interval;
  const auto now = t.now();
  // The first clock reading only starts the gap.
  if (!t.last_check) {
    t.last_check = now;
    return {};
  }
  if (elapsed(*t.last_check, now) < t.min_gap) return {};
  const bool stop = (*t.probe)();
  const auto after = t.now();
  // A 3 ms probe sets a 60 ms gap; a 1 ms probe keeps 25 ms.
  t.min_gap = std::max(times_twenty(elapsed(now, after)), CancelThrottle::kMinGap);
  t.last_check = after;
  if (stop) return std::unexpected(SimError(sim_error::Cancelled{}));
  return {};
}

}  // namespace zelvara_sim
