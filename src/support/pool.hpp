// The one process-wide worker pool. The calling thread works too, calls nest
// without deadlock (a waiting thread helps), and a forked child rebuilds it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace zelvara_support {

// A non-owning reference to a callable, cheaper than std::function on hot paths.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...); }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// The processors this process may run on now (its affinity mask), at least 1.
// Unlike thread_count, it follows changes made after the pool started.
std::size_t processors_available();

// Threads that take part in a parallel_for: the workers plus the caller.
// Sized from the processors this process may run on; starts the pool on first use.
std::size_t thread_count();

// Runs body(begin, end) over disjoint chunks covering [0, count), each of at most
// `grain` indices (grain 0 counts as 1). Returns when every chunk has run. After a
// chunk throws, chunks not yet started are skipped; the first exception is rethrown
// on the calling thread once no chunk is running any more.
void parallel_for(std::size_t count, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body);

// Whether the calling thread is one of the pool's workers.
bool on_pool_worker();

// Whether no worker sleeps now (each is busy or still spinning after its last
// job), so that a fork-join pays no wake-up. Starts the pool on first use.
bool workers_awake();

// Whether threads of other processes, runnable now, take half the machine's
// processors or more: a fork-join then often waits for a worker that is not
// running. Cheap: the machine is asked at most once a millisecond.
bool processors_contended();

}  // namespace zelvara_support
