// Owning and borrowed references to Python objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zelvara_py {

// Releases a reference; without the interpreter lock the release is queued
// until the module next takes the lock.
void release_reference(PyObject* object) noexcept;
// Releases every queued reference; the caller holds the lock.
void drain_pending_releases() noexcept;

// A borrowed pointer: valid only while its owner keeps the object alive.
class Borrowed {
 public:
  Borrowed() = default;
  Borrowed(PyObject* p) : p_(p) {}  // NOLINT: implicit from a raw borrowed pointer
  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// An owning, move-only strong reference.
class Ref {
 public:
  Ref() = default;
  ~Ref() { reset(); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  // Takes over a new reference (may be null).
  static Ref steal(PyObject* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Makes a new reference to a borrowed object.
  static Ref borrow(Borrowed b) {
    Ref r;
    r.p_ = b.get();
    Py_XINCREF(r.p_);
    return r;
  }
  Ref clone() const { return borrow(p_); }

  PyObject* get() const { return p_; }
  Borrowed borrowed() const { return p_; }
  // Gives up ownership: the caller now holds the reference.
  PyObject* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (PyObject* p = std::exchange(p_, nullptr)) release_reference(p);
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace zelvara_py
