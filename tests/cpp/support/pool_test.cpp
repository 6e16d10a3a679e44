#include "support/pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace zelvara_support;

namespace {

// Every index visited exactly once, in chunks of at most `grain` contiguous indices.
bool covers_exactly(std::size_t count, std::size_t grain) {
  std::vector<std::atomic<int>> hits(count);
  std::atomic<bool> chunk_too_big{false};
  // A grain of 0 is held to the same bound as 1, so the {10, 0} case demands ten chunks of one
  // index each.
  const std::size_t limit = grain == 0 ? 1 : grain;
  parallel_for(count, grain, [&](std::size_t begin, std::size_t end) {
    // An empty or reversed range counts as a bad chunk too. With grain 3, the chunk 3..6 passes,
    // while 3..7 holds four indices and fails.
    if (end <= begin || end - begin > limit) chunk_too_big = true;
    for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
  });
  if (chunk_too_big) return false;
  for (auto& h : hits)
    if (h.load() != 1) return false;
  return true;
}

// Three levels of nesting with more outer chunks than threads: every thread ends
// up waiting inside a nested call at some point.
std::uint64_t nested_sum() {
  std::atomic<std::uint64_t> total{0};
  parallel_for(48, 1, [&](std::size_t b0, std::size_t e0) {
    for (std::size_t i = b0; i < e0; ++i)
      parallel_for(40, 3, [&](std::size_t b1, std::size_t e1) {
        for (std::size_t j = b1; j < e1; ++j)
          parallel_for(16, 2, [&](std::size_t b2, std::size_t e2) {
            // With j below 40 and k below 16, j * 100 + k stays under 10000, so each triple adds
            // its own distinct value: i=2, j=3, k=4 adds 20304.
            for (std::size_t k = b2; k < e2; ++k) total.fetch_add(i * 10000 + j * 100 + k);
          });
      });
  });
  return total.load();
}

// Serial loops over the same ranges give the reference total without going through the pool.
std::uint64_t nested_sum_expected() {
  std::uint64_t s = 0;
  for (std::uint64_t i = 0; i < 48; ++i)
    for (std::uint64_t j = 0; j < 40; ++j)
      for (std::uint64_t k = 0; k < 16; ++k) s += i * 10000 + j * 100 + k;
  return s;
}

}  // namespace

struct CoverCase {
  std::size_t count, grain;
};

class PoolCoverage : public ::testing::TestWithParam<CoverCase> {};

TEST_P(PoolCoverage, VisitsEveryIndexOnceInBoundedChunks) {
  EXPECT_TRUE(covers_exactly(GetParam().count, GetParam().grain));
}

// The edges covered are an empty range, a zero grain, a grain beyond the count, and 4097 indices
// at grain 4096, which one chunk can't hold.
INSTANTIATE_TEST_SUITE_P(Table, PoolCoverage,
                         ::testing::Values(CoverCase{0, 4}, CoverCase{1, 1}, CoverCase{10, 0}, CoverCase{10, 3},
                                           CoverCase{5, 100}, CoverCase{1000, 7}, CoverCase{1 << 17, 64},
                                           CoverCase{4097, 4096}));

TEST(Pool, SizedFromTheProcessorsThisProcessMayUse) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(thread_count(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

TEST(Pool, NestedCallsComplete) { EXPECT_EQ(nested_sum(), nested_sum_expected()); }

TEST(Pool, ConcurrentCallersFromOutsideThreads) {
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      bool ok = true;
      for (int r = 0; r < 20; ++r) ok = ok && covers_exactly(5000, 13);
      ok = ok && nested_sum() == nested_sum_expected();
      if (ok) good.fetch_add(1);
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(good.load(), 4);
}

TEST(Pool, WorkerFlagSetOnlyOnPoolThreads) {
  EXPECT_FALSE(on_pool_worker());
  const auto caller = std::this_thread::get_id();
  std::atomic<int> wrong{0};
  parallel_for(256, 1, [&](std::size_t, std::size_t) {
    const bool is_caller = std::this_thread::get_id() == caller;
    // The two values must differ. If they are equal, either the caller was flagged as a worker or
    // a pool thread was not.
    if (on_pool_worker() == is_caller) wrong.fetch_add(1);
    // The pause gives pool threads time to pick up chunks, so the caller is less likely to run all
    // 256 itself.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  });
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Pool, FirstExceptionReachesCallerAfterChunksStop) {
  std::atomic<int> running{0};
  std::atomic<int> started{0};
  try {
    parallel_for(1000, 1, [&](std::size_t begin, std::size_t) {
      running.fetch_add(1);
      started.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // This comes before the throw so that the throwing chunk is also counted out. A nonzero
      // count after the catch would mean a chunk was still running when the call returned.
      running.fetch_sub(1);
      if (begin == 3) throw std::runtime_error("chunk 3");
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "chunk 3");
  }
  EXPECT_EQ(running.load(), 0);
  EXPECT_LT(started.load(), 1000);  // the rest was skipped
  EXPECT_TRUE(covers_exactly(777, 5));  // and the pool still works
}

TEST(Pool, ExceptionFromNestedCallPropagatesOutward) {
  EXPECT_THROW(parallel_for(8, 1,
                            [&](std::size_t b, std::size_t) {
                              parallel_for(8, 1, [&](std::size_t c, std::size_t) {
                                // One inner chunk out of 64 throws, and its exception has to cross
                                // the inner call and then the outer one.
                                if (b == 5 && c == 6) throw std::logic_error("inner");
                              });
                            }),
               std::logic_error);
}

TEST(Pool, RebuiltInForkedChild) {
  ASSERT_TRUE(covers_exactly(100000, 100));  // the parent's pool is running
  // Keep another thread inside the pool while forking, so the pool's locks may
  // be taken at the moment of the fork.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) covers_exactly(20000, 16);
  });
  std::vector<pid_t> children;
  for (int i = 0; i < 5; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Fork copies only the calling thread, so none of the parent's workers exist here and the
      // child needs threads of its own to finish.
      const bool ok = covers_exactly(100000, 100) && nested_sum() == nested_sum_expected() &&
                      !on_pool_worker();
      // _exit ends the child without returning into the test runner or flushing stdio buffers
      // copied from the parent.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The busy thread loops until it sees this flag, so the store must come before the join.
  stop = true;
  busy.join();
}

// Idle workers go to sleep after a while, and the next call wakes them: it
// completes, with the workers' help.
TEST(Pool, IdleWorkersSleepAndTheNextCallWakesThem) {
  if (thread_count() < 2) GTEST_SKIP() << "a pool of one thread has no workers";
  ASSERT_TRUE(covers_exactly(1000, 1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (workers_awake() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(workers_awake());
  const auto caller = std::this_thread::get_id();
  std::atomic<int> by_workers{0};
  parallel_for(64, 1, [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != caller) by_workers.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_GT(by_workers.load(), 0);
}

namespace {

std::uint64_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// In a process whose pool has not started yet (threads that ended leave stacks
// behind that new ones reuse): with `headroom` bytes of address space left, the
// pool starts what workers fit and every call still completes.
[[noreturn]] void pool_under_address_limit(std::uint64_t headroom) {
  const auto outcome = [headroom] {
    const std::uint64_t used = address_space_in_use();
    if (used == 0) return 2;
    const rlimit limit{used + headroom, used + headroom};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    const std::size_t threads = thread_count();
    if (threads < 1 || threads > processors_available()) return 4;
    // No worker's 8 MiB stack fits in 2 MiB; a few fit in 40.
    if (headroom < (std::uint64_t{4} << 20) && threads != 1) return 5;
    if (headroom >= (std::uint64_t{40} << 20) && processors_available() > 1 && threads == 1) return 6;
    if (!covers_exactly(100000, 100) || nested_sum() != nested_sum_expected()) return 7;
    try {
      parallel_for(64, 1, [](std::size_t begin, std::size_t) {
        if (begin == 7) throw std::runtime_error("chunk 7");
      });
      return 8;
    } catch (const std::runtime_error&) {
    }
    return 0;
  }();
  std::_Exit(outcome);
}

}  // namespace

TEST(Pool, RunsOnTheWorkersThatCouldStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, its pool not started
  for (const std::uint64_t headroom : {std::uint64_t{2} << 20, std::uint64_t{40} << 20})
    EXPECT_EXIT(pool_under_address_limit(headroom), ::testing::ExitedWithCode(0), "") << (headroom >> 20) << " MiB";
}

// Real busy processes, twice as many as the machine's processors, are seen as
// contention (at most a millisecond later).
TEST(Pool, BusyProcessesBesideItAreContention) {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const std::size_t busy = 2 * static_cast<std::size_t>(online > 0 ? online : 1);
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < busy; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  bool seen = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!seen && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    seen = zelvara_support::processors_contended();
  }
  for (const pid_t pid : children) kill(pid, SIGKILL);
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);
  EXPECT_TRUE(seen);
}
