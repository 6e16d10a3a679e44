// A reference to a Python object that configurations can copy.
#pragma once

#include <utility>

#include "py/gil.hpp"
#include "py/ref.hpp"
#include "support/fault.hpp"
#include "support/pool.hpp"

namespace zelvara_infrastructure {

// Copying takes the interpreter lock re-entrantly, so it works on threads that
// hold the lock and on threads that do not; it must never happen on a pool
// worker. Releasing without the lock is deferred until the lock is next taken.
class PyObjectRef {
 public:
  PyObjectRef() = default;
  explicit PyObjectRef(zelvara_py::Ref ref) : ref_(std::move(ref)) {}
  PyObjectRef(const PyObjectRef& other) : ref_(other.new_ref()) {}
  PyObjectRef& operator=(const PyObjectRef& other) {
    if (this != &other) ref_ = other.new_ref();
    return *this;
  }
  PyObjectRef(PyObjectRef&&) noexcept = default;
  PyObjectRef& operator=(PyObjectRef&&) noexcept = default;

  PyObject* get() const { return ref_.get(); }
  zelvara_py::Borrowed borrowed() const { return ref_.borrowed(); }
  // A new strong reference to the same object (null for an empty handle).
  zelvara_py::Ref new_ref() const {
    if (!ref_) return {};
    if (zelvara_support::on_pool_worker()) zelvara_support::fault("a Python reference was copied on a pool worker");
    zelvara_py::Gil gil;
    return ref_.clone();
  }
  explicit operator bool() const { return static_cast<bool>(ref_); }

 private:
  zelvara_py::Ref ref_;
};

}  // namespace zelvara_infrastructure
