// The Python classes Circuit and Param.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "circuit/circuit.hpp"
#include "circuit/error.hpp"

namespace zelvara_bindings {

// The payload of a Circuit object: the circuit and its use state. Builder methods
// need exclusive use; readers share it, also across a call that releases the lock.
struct CircuitBox {
  explicit CircuitBox(zelvara_circuit::ParameterizedCircuit c) : circuit(std::move(c)) {}
  zelvara_circuit::ParameterizedCircuit circuit;
  std::atomic<int> shared{0};
  std::atomic<bool> exclusive{false};
};

// Shared use for a scope; refused with RuntimeError "Already mutably borrowed".
class SharedUse {
 public:
  explicit SharedUse(CircuitBox& box);
  ~SharedUse() { box_.shared.fetch_sub(1); }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;

 private:
  CircuitBox& box_;
};

// Exclusive use for a scope; refused with RuntimeError "Already borrowed".
class ExclusiveUse {
 public:
  explicit ExclusiveUse(CircuitBox& box);
  ~ExclusiveUse() { box_.exclusive.store(false); }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  CircuitBox& box_;
};

PyTypeObject* circuit_type();
PyTypeObject* param_type();

// The circuit box of a Circuit object, or a TypeError naming `arg`.
CircuitBox& circuit_box(PyObject* o, const char* arg);
// A new Circuit object holding `circuit`.
PyObject* new_circuit_object(zelvara_circuit::ParameterizedCircuit circuit);

// Raises a CircuitError as ValueError with its display text.
[[noreturn]] void throw_circuit_error(const zelvara_circuit::CircuitError& error);

// The serialisations' `params`: absent or None means no values.
std::vector<double> params_arg(PyObject* o);

// Adds Circuit and Param, in this order.
void add_circuit_classes(PyObject* module);

}  // namespace zelvara_bindings
