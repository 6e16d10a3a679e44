// Time-throttled cancellation checkpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "sim/error.hpp"
#include "support/pool.hpp"

namespace zelvara_sim {

// Answers true to stop the run. Called only on the thread running the simulation.
using CancelProbe = zelvara_support::FunctionRef<bool()>;

// The polling state of one run. Without a probe every checkpoint is free.
struct CancelThrottle {
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  static constexpr std::chrono::nanoseconds kMinGap = std::chrono::milliseconds(25);

  CancelThrottle() = default;
  // 65536 >> min(n, 16) checkpoints between clock readings: about 2^16 amplitude
  // updates apart for small states, every checkpoint from 16 qubits on.
  CancelThrottle(CancelProbe p, std::uint64_t num_qubits, Now clock = &Clock::now)
      : probe(p),
        clock_interval(std::uint64_t{65536} >> std::min<std::uint64_t>(num_qubits, 16)),
        countdown(clock_interval),
        now(clock) {}

  std::optional<CancelProbe> probe;
  std::uint64_t clock_interval = 0;
  std::uint64_t countdown = 0;
  std::optional<Clock::time_point> last_check;
  std::chrono::nanoseconds min_gap = kMinGap;
  Now now = &Clock::now;
};

// One checkpoint: calls the probe at most once per min_gap, and stretches the gap
// to 20 times the probe's own duration so that probing stays near 5 % of the run.
std::expected<void, SimError> poll_cancel(CancelThrottle& throttle);

}  // namespace zelvara_sim
