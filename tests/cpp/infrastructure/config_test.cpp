/*
 * Pins down the values a run is built from: infrastructure labels, the native backend's seed and
 * fusion setting, copied configurations, and circuits before and after transpiling. The transpiler
 * tests wrap a circuit in one of three forms, pass it through an identity or a rewriting
 * transpiler, and look at the form that comes out. Tests that hold Python objects compare raw
 * pointers and reference counts, so which owner is alive at each check matters. The last test
 * reads process-wide state and therefore runs its check in a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "circuit/circuit.hpp"
#include "infrastructure/bound_circuit.hpp"
#include "infrastructure/cleanup.hpp"
#include "infrastructure/execution_config.hpp"
#include "infrastructure/infrastructure.hpp"
#include "infrastructure/native.hpp"
#include "python_env.hpp"

namespace zi = zelvara_infrastructure;
namespace gate = zelvara_circuit::gate;
using zelvara_circuit::ConcreteCircuit;

namespace {

// Appends an X on qubit 0, so a rewritten circuit is easy to tell apart.
class AppendX final : public zi::Transpiler {
 public:
  ConcreteCircuit transpile(const ConcreteCircuit& circuit, const bool&) const override {
    auto instructions = circuit.instructions();
    // Inserting at the front gives a fixed order to check: a circuit holding H on qubit 0 becomes
    // X, then H. The vector is a separate copy, so the source circuit keeps its own instructions.
    instructions.insert(instructions.begin(), gate::X{0});
    return ConcreteCircuit(std::move(instructions), circuit.num_qubits());
  }
  bool is_identity() const override { return false; }
};

TEST(InfrastructureLabelTest, ExactCaseSensitiveMatch) {
  EXPECT_EQ(zi::Infrastructure::from_str("local").value(), zi::Infrastructure::Local);
  EXPECT_EQ(zi::Infrastructure::from_str("nalvo").value(), zi::Infrastructure::Nalvo);
  EXPECT_EQ(zi::Infrastructure::from_str("vorq").value(), zi::Infrastructure::Vorq);
  // Labels are neither trimmed nor case-folded, and the error carries the rejected text exactly as
  // given, so " local" is reported with its leading space.
  for (const std::string label : {"Local", " local", "local ", "", "NALVO"}) {
    auto parsed = zi::Infrastructure::from_str(label);
    ASSERT_FALSE(parsed) << label;
    const auto* unknown = parsed.error().get_if<zi::backend_error::UnknownInfrastructure>();
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->name, label);
  }
}

// Without a configured seed each backend draws its own, so two built from one configuration
// differ.
TEST(NativeBackendConfigTest, SeedFromConfigurationOrFreshEntropy) {
  zi::ExecutionConfig config;
  config.backend.value = zi::BackendConfig::Native{false};
  const zi::BackendConfig::Native native{false};
  const auto a = zi::NativeStatevectorBackend::from_config(config, native);
  const auto b = zi::NativeStatevectorBackend::from_config(config, native);
  EXPECT_NE(a->seed(), b->seed());
  EXPECT_FALSE(a->fusion());
  // Zero counts as a seed that was set, not as a request for fresh entropy; the largest 64-bit
  // value must also arrive without narrowing.
  config.seed = 0;
  EXPECT_EQ(zi::NativeStatevectorBackend::from_config(config, native)->seed(), 0u);
  config.seed = 18446744073709551615ull;
  EXPECT_EQ(zi::NativeStatevectorBackend::from_config(config, native)->seed(), 18446744073709551615ull);
}

TEST(ExecutionConfigTest, CopiesShareTheNoiseModelObject) {
  auto noise = infra_test::new_object();
  PyObject* object = noise.get();
  // Taken while `noise` still owns its reference. Moving it into the configuration below hands
  // that reference over, so the baseline stays valid and a copy shows up as exactly one more.
  const long before = infra_test::refcount(object);
  zi::ExecutionConfig config;
  config.id = "run_1_local_x";
  config.shots = 100;
  config.backend.value = zi::BackendConfig::Aer{zi::PyObjectRef(std::move(noise)), "AerSimulator", "automatic"};
  {
    // Only the shot count changes in the copy; the id, the backend settings and the identity of
    // the noise object carry over. The inner scope ends the copy's life before the final count is
    // read.
    const zi::ExecutionConfig copy = config.with_shots(7);
    EXPECT_EQ(copy.shots, 7u);
    EXPECT_EQ(copy.id, "run_1_local_x");
    const auto& aer = std::get<zi::BackendConfig::Aer>(copy.backend.value);
    ASSERT_TRUE(aer.noise_model.has_value());
    EXPECT_EQ(aer.noise_model->get(), object);
    EXPECT_EQ(infra_test::refcount(object), before + 1);
  }
  zelvara_py::Gil gil;  // the copy's reference was queued; taking the lock releases it
  EXPECT_EQ(Py_REFCNT(object), before);
}

TEST(BoundCircuitTest, TranspiledQiskitFormIsTheSameObject) {
  auto object = infra_test::new_object();
  // A borrowed pointer kept just for comparison; `circuit` holds the owning reference through the
  // loop.
  PyObject* raw = object.get();
  const zi::BoundCircuit circuit = zi::BoundCircuit::qiskit(std::move(object));
  const zi::IdentityTranspiler identity;
  const AppendX rewrite;
  // The casts give both pointers one common type, which the braced list needs for its element type
  // to be deduced. Even the transpiler that rewrites must hand back the original Python object.
  for (const zi::Transpiler* transpiler : {static_cast<const zi::Transpiler*>(&identity),
                                           static_cast<const zi::Transpiler*>(&rewrite)}) {
    const zi::BoundCircuit sent = circuit.transpiled(*transpiler, true);
    const auto* qiskit = sent.get_if<zi::BoundCircuit::Qiskit>();
    ASSERT_NE(qiskit, nullptr);
    EXPECT_EQ(qiskit->object.get(), raw);
  }
}

TEST(BoundCircuitTest, IdentityTranspilerKeepsNativeAndQasmForms) {
  const ConcreteCircuit bell({gate::H{0}, gate::Cx{0, 1}, gate::MeasureAll{}}, 2);
  const zi::IdentityTranspiler identity;
  const auto native = zi::BoundCircuit::native(bell).transpiled(identity, true);
  ASSERT_TRUE(native.is<zi::BoundCircuit::Native>());
  EXPECT_EQ(native.get_if<zi::BoundCircuit::Native>()->circuit.instructions(), bell.instructions());
  EXPECT_EQ(native.get_if<zi::BoundCircuit::Native>()->circuit.num_qubits(), 2u);
  // Text that is not a readable program must still come out character for character.
  const auto qasm = zi::BoundCircuit::qasm("not qasm at all").transpiled(identity, true);
  EXPECT_EQ(qasm.get_if<zi::BoundCircuit::Qasm>()->text, "not qasm at all");
}

TEST(BoundCircuitTest, RewritingTranspilerOnEachForm) {
  const AppendX rewrite;
  const ConcreteCircuit one({gate::H{0}}, 1);
  const auto native = zi::BoundCircuit::native(one).transpiled(rewrite, true);
  // The form stays native and the rewrite is visible as X ahead of H.
  EXPECT_EQ(native.get_if<zi::BoundCircuit::Native>()->circuit.instructions(),
            (std::vector<zelvara_circuit::GateInstruction>{gate::X{0}, gate::H{0}}));

  // A text that does not read is passed on unchanged; one that reads comes back
  // as the OpenQASM text of the rewritten circuit.
  const auto bad = zi::BoundCircuit::qasm("OPENQASM 2.0; qreg").transpiled(rewrite, true);
  EXPECT_EQ(bad.get_if<zi::BoundCircuit::Qasm>()->text, "OPENQASM 2.0; qreg");
  const std::string text = one.to_qasm2();
  const auto good = zi::BoundCircuit::qasm(text).transpiled(rewrite, true);
  // The expected text comes from the same writer applied to the rewritten gates, so the check does
  // not depend on how that writer lays out its output.
  EXPECT_EQ(good.get_if<zi::BoundCircuit::Qasm>()->text,
            ConcreteCircuit({gate::X{0}, gate::H{0}}, 1).to_qasm2());
}

TEST(ProcessStateTest, FreshProcessValues) {
  // The count is process-wide and other tests of this binary raise it: read it in a
  // child that runs this binary afresh, whichever tests ran before here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit status, 0 for a zero count and 1 otherwise, because a
  // comparison made there cannot otherwise reach the parent's result.
  EXPECT_EXIT(std::exit(zi::cleanup_failure_count() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
  // Two draws from the entropy source agreeing would be a 2^-64 event.
  EXPECT_NE(zi::random_seed(), zi::random_seed());
}

}  // namespace
