// Interpreter-lock guards. Neither can be copied or moved.
#pragma once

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

// Waits for the process to end; for a thread that can neither go back to
// Python nor unwind.
[[noreturn]] void park_thread() noexcept;

// Takes the interpreter lock for a scope; re-entrant.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) { drain_pending_releases(); }
  // A thread ended by the interpreter inside this scope no longer holds the
  // lock, and there is nothing to give back.
  ~Gil() {
    if (interpreter_finalizing() && !PyGILState_Check()) return;
    PyGILState_Release(state_);
  }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for a scope; the caller must hold it.
class NoGil {
 public:
  NoGil() : state_(PyEval_SaveThread()) {}
  // Taking the lock back may block until the interpreter finalizes and then end
  // this thread by a forced unwind, which must leave this destructor. Once it
  // finalizes, the thread may not run Python again and may already be unwinding,
  // so it waits for the process to end instead.
  ~NoGil() noexcept(false) {
    if (interpreter_finalizing()) park_thread();
    PyEval_RestoreThread(state_);
    drain_pending_releases();
  }
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace zelvara_py
