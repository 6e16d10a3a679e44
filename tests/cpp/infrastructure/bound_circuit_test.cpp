/*
 * Checks what copies of a bound circuit share. For a Qiskit circuit it is the Python object, for
 * an OpenQASM text the result of reading it, and both are tested by copying from a parallel loop
 * and comparing addresses. The last test covers the width that each form reports, including the
 * forms that have none to give.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infrastructure/bound_circuit.hpp"
#include "python_env.hpp"
#include "support/pool.hpp"

namespace zi = zelvara_infrastructure;

namespace {

// Copies share the caller's object: copying takes no reference of its own, so it
// needs neither the interpreter lock nor a thread that may touch Python.
TEST(SharedBoundCircuit, QiskitCopiesShareTheObjectOnAnyThread) {
  auto object = infra_test::new_object();
  PyObject* raw = object.get();
  const zi::BoundCircuit circuit = zi::BoundCircuit::qiskit(std::move(object));
  // Taken after the hand-over, so the baseline includes the reference the circuit owns. The raw
  // pointer stays valid because `circuit` lives to the end of the test.
  const long held = infra_test::refcount(raw);
  std::vector<PyObject*> seen(64, nullptr);
  zelvara_support::parallel_for(seen.size(), 1, [&](std::size_t begin, std::size_t end) {
    // Each index writes its own element of `seen`, so the threads need no lock among themselves.
    for (std::size_t i = begin; i < end; ++i) {
      const std::vector<zi::BoundCircuit> copies(3, circuit);
      seen[i] = copies[2].get_if<zi::BoundCircuit::Qiskit>()->object.get();
    }
  });
  for (PyObject* p : seen) EXPECT_EQ(p, raw);
  EXPECT_EQ(infra_test::refcount(raw), held);
}

// An OpenQASM text is read once for all copies, whichever thread asks first.
TEST(SharedBoundCircuit, QasmTextIsReadOnceForAllCopies) {
  const std::string text = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[3];\nx q[1];\n";
  const zi::BoundCircuit circuit = zi::BoundCircuit::qasm(text);
  std::vector<const void*> reads(32, nullptr);
  zelvara_support::parallel_for(reads.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const zi::BoundCircuit copy = circuit;
      // Equal addresses mean the same stored result; a second reading would have its own.
      reads[i] = &copy.get_if<zi::BoundCircuit::Qasm>()->circuit().value();
    }
  });
  for (const void* r : reads) EXPECT_EQ(r, reads.front());
  EXPECT_EQ(circuit.representative_qubits(), 3u);
  EXPECT_EQ(circuit.get_if<zi::BoundCircuit::Qasm>()->text, text);
}

TEST(SharedBoundCircuit, WidthOfEachForm) {
  EXPECT_EQ(zi::BoundCircuit::native(zelvara_circuit::ConcreteCircuit({}, 5)).representative_qubits(), 5u);
  // The registers add up: 2 + 4 = 6.
  EXPECT_EQ(zi::BoundCircuit::qasm("OPENQASM 2.0;\nqreg a[2];\nqreg b[4];\n").representative_qubits(), 6u);
  // foo is not a known gate, so reading fails. The width is then empty rather than 1, although the
  // register line itself is valid.
  const auto unreadable = zi::BoundCircuit::qasm("OPENQASM 2.0;\nqreg q[1];\nfoo q[0];\n");
  EXPECT_EQ(unreadable.representative_qubits(), std::nullopt);
  EXPECT_FALSE(unreadable.get_if<zi::BoundCircuit::Qasm>()->circuit().has_value());
  EXPECT_EQ(zi::BoundCircuit::qiskit(infra_test::new_object()).representative_qubits(), std::nullopt);
}

}  // namespace
