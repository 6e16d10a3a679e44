/*
 * Lets a reference be dropped on a thread without the interpreter lock, by queueing it until a
 * lock guard drains the queue.
 */
#include "py/ref.hpp"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "py/gil.hpp"

namespace zelvara_py {
namespace {
std::mutex pending_mutex;
std::vector<PyObject*>& pending() {
  static auto* list = new std::vector<PyObject*>();  // never destroyed: used until process exit
  return *list;
}
}  // namespace

void release_reference(PyObject* object) noexcept {
  if (!detail::lock_released && holds_lock()) {
    Py_DECREF(object);
    return;
  }
  std::lock_guard lock(pending_mutex);
  pending().push_back(object);
}

void park_thread() noexcept {
  // pause returns after each handled signal, hence the loop.
  for (;;) pause();
}

void drain_pending_releases() noexcept {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pending_mutex);
    if (pending().empty()) return;
    batch.swap(pending());
  }
  // Runs outside the mutex because a finalizer may itself queue a release, which locks
  // pending_mutex again.
  for (PyObject* p : batch) Py_DECREF(p);
}

}  // namespace zelvara_py
