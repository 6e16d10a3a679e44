// Interpreter-lock guards. Neither can be copied or moved.
#pragma once

#include "py/ref.hpp"

namespace zelvara_py {

// Takes the interpreter lock for a scope; re-entrant.
class Gil {
 public:
  Gil() : state_(PyGILState_Ensure()) { drain_pending_releases(); }
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for a scope; the caller must hold it.
class NoGil {
 public:
  NoGil() : state_(PyEval_SaveThread()) {}
  ~NoGil() {
    PyEval_RestoreThread(state_);
    drain_pending_releases();
  }
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace zelvara_py
