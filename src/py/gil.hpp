// Interpreter-lock guards. Neither can be copied or moved.
#pragma once

#include <utility>

#include "py/ref.hpp"

namespace zelvara_py {

// Whether the interpreter is finalizing; safe without the lock. From then on no
// Python call may be made, and a thread that takes the lock is ended by the
// interpreter with a forced unwind, which every frame of ours lets pass.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread holds the interpreter lock. Unlike PyGILState_Check, also
// right for a thread that the finalizing interpreter has ended while it waited
// for the lock.
inline bool holds_lock() noexcept {
  PyThreadState* mine = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
  return mine != nullptr && mine == PyThreadState_GetUnchecked();
#else
  return mine != nullptr && mine == _PyThreadState_UncheckedGet();
#endif
}

// Waits for the process to end; for a thread that can neither go back to
// Python nor unwind.
[[noreturn]] void park_thread() noexcept;

namespace detail {
// Whether this thread gave the lock up in a NoGil scope and has not taken it
// back. The interpreter's own answer is not to be trusted late in finalization.
inline thread_local bool lock_released = false;
}  // namespace detail

// Takes the interpreter lock for a scope; re-entrant.
class Gil {
 public:
  Gil() : from_released_(std::exchange(detail::lock_released, false)) {
    // Late in finalization the interpreter deletes the thread states; a thread
    // that asked for the lock then would crash it. It waits for the process to end.
    if (from_released_ && interpreter_finalizing()) park_thread();
    state_ = PyGILState_Ensure();
    drain_pending_releases();
  }
  // A thread ended by the interpreter inside this scope holds no lock to give back,
  // whether the scope took the lock or found it already held.
  ~Gil() {
    detail::lock_released = from_released_;
    if (!holds_lock()) return;
    PyGILState_Release(state_);
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  bool from_released_;
  PyGILState_STATE state_;
};

// Releases the interpreter lock for a scope; the caller must hold it.
class NoGil {
 public:
  NoGil() : state_(PyEval_SaveThread()), outer_(std::exchange(detail::lock_released, true)) {}
  // Taking the lock back may block until the interpreter finalizes and then end
  // this thread by a forced unwind, which must leave this destructor. Once it
  // finalizes, the thread may not run Python again and may already be unwinding,
  // so it waits for the process to end instead.
  ~NoGil() noexcept(false) {
    if (interpreter_finalizing()) park_thread();
    PyEval_RestoreThread(state_);
    detail::lock_released = outer_;
    drain_pending_releases();
  }
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;

 private:
  PyThreadState* state_;
  bool outer_;
};

}  // namespace zelvara_py
