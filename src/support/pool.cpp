#include "support/pool.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zelvara_support {
namespace {

// How long an idle thread keeps looking for work before it sleeps: long enough
// to bridge the gap between two kernel passes, short enough not to burn a core.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Sleeps while `word` still holds `seen`, at most `timeout` when one is given.
// Returns at once if the word has moved on; may also return for no reason.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* timeout = nullptr) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

// Wakes up to `count` threads sleeping on `word`: one system call however many
// sleep, and the caller waits for none of them.
void futex_wake(std::atomic<std::uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex word is a plain 32-bit integer");

// Guards the job list, held for a few instructions at a time. Every thread of
// the pool takes it at each fork-join: a mutex that sleeps at once turns that
// crowd into futex waits and wake-ups, which cost tens of microseconds on a VM,
// while one that only spins starves the holder when processors are scarce. So
// it spins a little, then sleeps.
class SpinThenSleepLock {
 public:
  void lock() {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) return;
    for (int spins = 0; spins < kSpins; ++spins) {
      cpu_relax();
      expected = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(expected, kHeld, std::memory_order_acquire))
        return;
    }
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree)
      state_.wait(kContended, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0, kHeld = 1, kContended = 2;
  static constexpr int kSpins = 200;
  std::atomic<int> state_{kFree};
};

struct Job {
  Job(FunctionRef<void(std::size_t, std::size_t)> b, std::size_t n, std::size_t g, std::size_t c, const Job* p)
      : body(b), count(n), grain(g), chunks(c), parent(p) {}

  FunctionRef<void(std::size_t, std::size_t)> body;
  std::size_t count;
  std::size_t grain;
  std::size_t chunks;
  const Job* parent;  // the job whose chunk created this one, if any
  std::atomic<std::size_t> next{0};
  // Threads other than the caller currently working on this job. Only raised
  // under the pool lock while the job is listed, so once unlisted it can only fall.
  std::atomic<std::size_t> helpers{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
};

thread_local bool tls_is_worker = false;
thread_local const Job* tls_current_job = nullptr;

bool descends_from(const Job* job, const Job* ancestor) {
  for (const Job* j = job; j != nullptr; j = j->parent)
    if (j == ancestor) return true;
  return false;
}

// Claims and runs chunks of `job` until none is left.
void work_on(Job& job) {
  const Job* saved = tls_current_job;
  tls_current_job = &job;
  for (;;) {
    const std::size_t c = job.next.fetch_add(1, std::memory_order_relaxed);
    if (c >= job.chunks) break;
    if (job.failed.load(std::memory_order_relaxed)) continue;  // skip the rest after a failure
    const std::size_t begin = c * job.grain;
    const std::size_t end = std::min(job.count, begin + job.grain);
    try {
      job.body(begin, end);
    } catch (...) {
      std::lock_guard lock(job.error_mutex);
      if (!job.error) job.error = std::current_exception();
      job.failed.store(true, std::memory_order_relaxed);
    }
  }
  tls_current_job = saved;
}

class Pool {
 public:
  // A worker that cannot start (an address-space, process or pids limit) is
  // done without: the pool runs on those that did, or on the caller alone.
  explicit Pool(std::size_t wanted) {
    workers_.reserve(wanted - 1);
    for (std::size_t i = 0; i + 1 < wanted; ++i) {
      try {
        workers_.emplace_back([this] { worker_loop(); });
      } catch (const std::exception&) {
        break;
      }
    }
    threads_ = workers_.size() + 1;
  }
  // Never destroyed: the pool lives as long as the process (threads end with it).
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t threads() const { return threads_; }
  bool awake() const { return sleepers_.load(std::memory_order_relaxed) == 0; }
  // The caller and the workers not asleep: what this pool adds to the machine's runnable threads.
  std::size_t running() const { return threads_ - std::min(threads_ - 1, sleepers_.load(std::memory_order_relaxed)); }

  void run(Job& job) {
    {
      std::lock_guard lock(lock_);
      jobs_.push_back(&job);
      epoch_.fetch_add(1, std::memory_order_seq_cst);
    }
    // Pairs with the sleeper's count-then-check: either it sees the new epoch or
    // we see it. No more sleepers are woken than the job has chunks for.
    if (sleepers_.load(std::memory_order_seq_cst) > 0)
      futex_wake(epoch_, static_cast<int>(std::min<std::size_t>(job.chunks - 1, INT_MAX)));

    work_on(job);

    {
      std::lock_guard lock(lock_);
      unlist(&job);
    }
    wait_for_helpers(job);
  }

 private:
  void unlist(const Job* job) {
    auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it != jobs_.end()) jobs_.erase(it);
  }

  // A job with chunks left, the most recently started first (inner loops of a
  // nest finish soonest). With `within` set, only jobs nested under it: a waiting
  // thread must not pick up unrelated work that might need a lock its caller holds.
  Job* pick_locked(const Job* within) {
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
      Job* j = *it;
      if (j->next.load(std::memory_order_relaxed) >= j->chunks) continue;
      if (within != nullptr && !descends_from(j->parent, within)) continue;
      j->helpers.fetch_add(1, std::memory_order_relaxed);
      return j;
    }
    return nullptr;
  }

  void help(Job& j) {
    work_on(j);
    j.helpers.fetch_sub(1, std::memory_order_seq_cst);
    // Nothing of `j` is touched after the decrement: its caller may return at once.
    // Pairs with the caller's count-then-check, as for the sleepers.
    if (waiting_callers_.load(std::memory_order_seq_cst) > 0) {
      done_.fetch_add(1, std::memory_order_seq_cst);
      futex_wake(done_, INT_MAX);
    }
  }

  bool try_help(const Job* within) {
    Job* j;
    {
      std::lock_guard lock(lock_);
      j = pick_locked(within);
    }
    if (j == nullptr) return false;
    help(*j);
    return true;
  }

  void wait_for_helpers(Job& job) {
    const auto spin_until = std::chrono::steady_clock::now() + kSpin;
    while (job.helpers.load(std::memory_order_acquire) != 0) {
      // Helpers may be inside nested loops of their own; join those meanwhile.
      if (try_help(&job)) continue;
      if (std::chrono::steady_clock::now() < spin_until) {
        cpu_relax();
        continue;
      }
      // A nested job listed meanwhile wakes nobody here: look again after a while.
      waiting_callers_.fetch_add(1, std::memory_order_seq_cst);
      const std::uint32_t seen = done_.load(std::memory_order_seq_cst);
      if (job.helpers.load(std::memory_order_seq_cst) != 0) {
        constexpr timespec kLookAgain{0, 1000 * 1000};
        futex_wait(done_, seen, &kLookAgain);
      }
      waiting_callers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  void worker_loop() {
    tls_is_worker = true;
    for (;;) {
      // Read before looking, so that any job listed after the look moves it.
      const std::uint32_t seen = epoch_.load(std::memory_order_acquire);
      if (try_help(nullptr)) continue;
      // Look for a new job for a moment before sleeping.
      const auto spin_until = std::chrono::steady_clock::now() + kSpin;
      bool woke = false;
      while (std::chrono::steady_clock::now() < spin_until) {
        if (epoch_.load(std::memory_order_acquire) != seen) {
          woke = true;
          break;
        }
        cpu_relax();
      }
      if (woke) continue;
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (epoch_.load(std::memory_order_seq_cst) == seen) futex_wait(epoch_, seen);
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
  }

  std::size_t threads_ = 1;
  std::vector<std::thread> workers_;
  SpinThenSleepLock lock_;
  std::vector<Job*> jobs_;
  // Raised for every job listed; idle workers sleep on it. A wrap-around is
  // harmless: a sleeper that misses one job is woken by the next.
  std::atomic<std::uint32_t> epoch_{0};
  // Raised whenever a helper leaves a job while a caller waits; callers sleep on it.
  std::atomic<std::uint32_t> done_{0};
  std::atomic<std::size_t> sleepers_{0}, waiting_callers_{0};
};

std::mutex g_create_mutex;
std::atomic<Pool*> g_pool{nullptr};

void before_fork() { g_create_mutex.lock(); }
void after_fork_parent() { g_create_mutex.unlock(); }
void after_fork_child() {
  // The workers did not survive the fork and the old pool's locks may be held by
  // threads that no longer exist: abandon it; the next use builds a new one.
  g_pool.store(nullptr, std::memory_order_relaxed);
  g_create_mutex.unlock();
}

// Registered when the library loads, so that no fork, however early, finds the
// creation lock held without the handlers that release it in the child.
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(before_fork, after_fork_parent, after_fork_child);

Pool& pool() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  std::lock_guard lock(g_create_mutex);
  p = g_pool.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new Pool(processors_available());
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

std::size_t processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

std::size_t thread_count() { return pool().threads(); }

bool on_pool_worker() { return tls_is_worker; }

bool workers_awake() { return pool().awake(); }

namespace {

// Threads runnable on the whole machine now, from /proc/loadavg's "running/total";
// nullopt where it cannot be read.
std::optional<std::size_t> runnable_now() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  // "0.52 0.58 0.59 3/612 4321": the fourth field's numerator.
  const char* p = text;
  for (int field = 0; field < 3; ++field) {
    while (*p != '\0' && *p != ' ') ++p;
    while (*p == ' ') ++p;
  }
  std::size_t runnable = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p, digits = true) runnable = runnable * 10 + static_cast<std::size_t>(*p - '0');
  if (!digits || *p != '/') return std::nullopt;
  return runnable;
}

}  // namespace

bool processors_contended() {
  // Looked up at most once a millisecond: back-to-back calls of a fraction of
  // that would otherwise pay the read on each call.
  static std::atomic<std::int64_t> next_look{0};
  static std::atomic<bool> contended{false};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (now < next_look.load(std::memory_order_relaxed)) return contended.load(std::memory_order_relaxed);
  next_look.store(now + 1000, std::memory_order_relaxed);
  Pool& p = pool();
  const auto runnable = runnable_now();
  const std::size_t ours = p.running();
  const std::size_t others = runnable && *runnable > ours ? *runnable - ours : 0;
  // The count is the whole machine's, so it is weighed against all its processors:
  // others spread over them take their share of those this process may use.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::size_t machine = online > 0 ? static_cast<std::size_t>(online) : processors_available();
  const bool verdict = 2 * others >= machine;
  contended.store(verdict, std::memory_order_relaxed);
  return verdict;
}

void parallel_for(std::size_t count, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (count == 0) return;
  if (grain == 0) grain = 1;
  const std::size_t chunks = count / grain + (count % grain != 0 ? 1 : 0);
  if (chunks == 1) {
    body(0, count);
    return;
  }
  Job job(body, count, grain, chunks, tls_current_job);
  Pool& p = pool();
  if (p.threads() == 1) {
    work_on(job);
  } else {
    p.run(job);
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace zelvara_support
