/*
 * Runs small circuits on the native statevector backend and compares bitstring keys, counts,
 * errors and log lines with expected values. Expected samples come from calling the simulator
 * directly with the seed the backend should have used. Seeds depend on a running offset inside
 * each backend, so the order of calls on one object is part of what is tested. The log sink is
 * shared by the process and must be drained before a test reads it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/native.hpp"
#include "logger/log.hpp"
#include "python_env.hpp"
#include "sim/sampling.hpp"

namespace zi = zelvara_infrastructure;
namespace gate = zelvara_circuit::gate;
using zelvara_circuit::ConcreteCircuit;
using zelvara_observable::CountsMap;

namespace {

// Keeps every record; installed once for the whole test process.
class CaptureSink final : public zelvara_logger::LogSink {
 public:
  bool enabled(zelvara_logger::Level) const override { return true; }
  void log(const zelvara_logger::Record& record) override {
    std::lock_guard lock(mutex_);
    // A record without a module path still gets the separating space, so its line starts with one.
    lines_.push_back(std::string(record.module_path.value_or("")) + " " + std::string(record.message));
  }
  void flush() override {}
  // Swaps in an empty list under the lock, so each call returns just the records logged since the
  // previous one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The static initialiser installs the sink on first use and hands ownership to the logger, keeping
// a plain pointer for the tests. It aborts if the sink cannot be installed, as later log checks
// would then mean nothing.
CaptureSink& capture() {
  static CaptureSink* sink = [] {
    auto owned = std::make_unique<CaptureSink>();
    CaptureSink* raw = owned.get();
    if (!zelvara_logger::set_sink(std::move(owned))) std::abort();
    zelvara_logger::set_max_level(zelvara_logger::LevelFilter::Info);
    return raw;
  }();
  return *sink;
}

zi::ExecutionConfig config_with(std::uint32_t shots) {
  zi::ExecutionConfig config;
  config.shots = shots;
  config.backend.value = zi::BackendConfig::Native{true};
  return config;
}

std::string error_text(const zi::BackendError& error) { return error.display(); }

// What the simulator samples for `circuit` with `seed`, keyed as the backend keys it.
CountsMap direct_counts(const ConcreteCircuit& circuit, std::uint32_t shots, std::uint64_t seed) {
  const zelvara_sim::StatevectorSimulator sim(30, 12, true);
  const auto outcomes = sim.run_and_sample(circuit, shots, seed).value();
  // Classical bits set the key width when the circuit has them; otherwise there is one digit per
  // qubit.
  const std::uint64_t width = circuit.num_clbits() ? circuit.num_clbits() : circuit.num_qubits();
  CountsMap map;
  for (const auto& [outcome, count] : outcomes) {
    std::string key;
    // Testing before decrementing lets the unsigned index run from width - 1 down to 0 without
    // wrapping. Outcome 1 at width 3 gives "001".
    for (std::uint64_t bit = width; bit-- > 0;) key += ((outcome >> bit) & 1) ? '1' : '0';
    map.add(key, count);
  }
  return map;
}

// Three Hadamards make eight equally likely outcomes, so samples drawn with different seeds are
// very likely to differ.
const ConcreteCircuit& spread() {
  static const ConcreteCircuit c({gate::H{0}, gate::H{1}, gate::H{2}, gate::MeasureAll{}}, 3);
  return c;
}

// A single gate is enough, because the tests that use this care about the register size: 31 qubits
// exceed the simulator's limit of 30.
ConcreteCircuit wide(std::uint64_t qubits) { return ConcreteCircuit({gate::H{0}}, qubits); }

TEST(NativeBackendTest, KeysAreZeroPaddedBitstringsMostSignificantFirst) {
  zi::NativeStatevectorBackend backend(1, true);
  const std::vector<zi::BoundCircuit> circuits = {
      // Qubit 0 is 1 and lands in classical bit 1; qubit 1 in classical bit 0.
      zi::BoundCircuit::native(ConcreteCircuit({gate::X{0}, gate::Measure{0, 1}, gate::Measure{1, 0}}, 3)),
      // Unmeasured: one digit per qubit, qubit 0 right-most.
      zi::BoundCircuit::native(ConcreteCircuit({gate::X{0}}, 3)),
      zi::BoundCircuit::native(ConcreteCircuit({}, 0)),
      // A single measured bit far from bit 0 still pads every key to its width.
      zi::BoundCircuit::native(ConcreteCircuit({gate::Measure{0, 5}}, 1)),
      zi::BoundCircuit::qasm("OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[2];\ncreg c[2];\nx q[1];\n"
                             "measure q -> c;\n"),
  };
  auto maps = backend.run_circuits(circuits, config_with(20));
  ASSERT_TRUE(maps) << error_text(maps.error());
  // Two digits, although the circuit has three qubits: the measurements reach classical bit 1, and
  // that sets the width.
  EXPECT_EQ((*maps)[0], (CountsMap{{"10", 20}}));
  EXPECT_EQ((*maps)[1], (CountsMap{{"001", 20}}));
  EXPECT_EQ((*maps)[2], (CountsMap{{"0", 20}}));
  // The highest classical bit is 5, so the key has six digits.
  EXPECT_EQ((*maps)[3], (CountsMap{{"000000", 20}}));
  EXPECT_EQ((*maps)[4], (CountsMap{{"10", 20}}));
}

TEST(NativeBackendTest, EachCallTakesTheNextBlockOfSeeds) {
  // Offsets wrap modulo 2^64 past the largest seed.
  const std::uint64_t seed = 18446744073709551614ull;
  const std::vector<zi::BoundCircuit> three(3, zi::BoundCircuit::native(spread()));
  std::vector<zi::BoundCircuit> failing = three;
  // The oversized circuit sits in the middle, so the failure comes with runnable circuits on both
  // sides.
  failing[1] = zi::BoundCircuit::native(wide(31));

  zi::NativeStatevectorBackend backend(seed, true);
  const auto first = backend.run_circuits(three, config_with(64)).value();
  ASSERT_FALSE(backend.run_circuits(failing, config_with(64)));  // still uses offsets 3, 4, 5
  const auto third = backend.run_circuits(three, config_with(64)).value();
  // The seed is 2^64 - 2, so the first call uses 2^64 - 2, 2^64 - 1 and 0. The failed call takes 1
  // to 3, and the third call gets 4 to 6. The unsigned additions here wrap in the same way.
  for (std::uint64_t k = 0; k < 3; ++k) {
    EXPECT_EQ(first[k], direct_counts(spread(), 64, seed + k)) << k;
    EXPECT_EQ(third[k], direct_counts(spread(), 64, seed + 6 + k)) << k;
  }
  EXPECT_NE(first[0], first[1]);  // identical circuits, different seeds

  // The offset lives in the backend object, so a new one with the same seed replays the first
  // call.
  zi::NativeStatevectorBackend again(seed, true);
  EXPECT_EQ(again.run_circuits(three, config_with(64)).value(), first);
}

TEST(NativeBackendTest, MemoryBudgetWindowsGiveTheSameCounts) {
  const std::vector<zi::BoundCircuit> circuits(7, zi::BoundCircuit::native(spread()));
  zi::NativeStatevectorBackend roomy(42, true);
  const auto expected = roomy.run_circuits(circuits, config_with(32)).value();
  // 128 bytes hold one 3-qubit statevector: one circuit at a time.
  setenv("ZELVARA_MEM_BUDGET", "128", 1);
  // Same seed as the roomy backend: circuit k must get seed 42 + k whichever window it runs in, or
  // the counts would change with the budget.
  zi::NativeStatevectorBackend tight(42, true);
  auto windowed = tight.run_circuits(circuits, config_with(32));
  // Cleared before the assertion, which may return early and would otherwise leave the tiny budget
  // in place for later tests.
  unsetenv("ZELVARA_MEM_BUDGET");
  ASSERT_TRUE(windowed);
  EXPECT_EQ(*windowed, expected);
}

TEST(NativeBackendTest, RefusalsAndTheirTexts) {
  // Installs the sink if this is its first use and drops records left by earlier tests.
  capture().take();
  // The parser's and simulator's own texts are obtained from those components, so the cases fix
  // just the wording the backend puts in front.
  const std::string qasm_error = [] {
    return zelvara_circuit::ParameterizedCircuit::from_qasm2("OPENQASM 2.0;\nqreg q[1];\nfoo q[0];\n")
        .error()
        .display();
  }();
  const std::string too_many = zelvara_sim::SimError(zelvara_sim::sim_error::TooManyQubits{31, 30}).display();
  struct Case {
    zi::BoundCircuit circuit;
    std::string message;
    // Empty when the refusal must not be logged. The loop also uses it to choose the expected
    // error type: logged cases are native circuit errors, the silent one is an unsupported
    // circuit.
    std::optional<std::string> log;
  };
  const Case cases[] = {
      {zi::BoundCircuit::qiskit(infra_test::new_object()),
       "the native statevector backend cannot execute a Qiskit QuantumCircuit; pass a zelvara.Circuit or an "
       "OpenQASM 2.0 string, or select backend=\"aer\"",
       std::nullopt},
      {zi::BoundCircuit::qasm("OPENQASM 2.0;\nqreg q[1];\nfoo q[0];\n"),
       "native backend could not parse OpenQASM 2.0: " + qasm_error,
       "zelvara_infrastructure::native native backend could not parse OpenQASM 2.0: " + qasm_error},
      {zi::BoundCircuit::native(wide(31)), "native statevector simulation failed: " + too_many,
       "zelvara_infrastructure::native native statevector simulation failed: " + too_many},
  };
  for (const auto& c : cases) {
    zi::NativeStatevectorBackend backend(7, false);
    // The refused circuit fails the whole call, whatever surrounds it.
    const std::vector<zi::BoundCircuit> circuits = {zi::BoundCircuit::native(spread()), c.circuit,
                                                    zi::BoundCircuit::native(spread())};
    // Both entry points must refuse the circuit with the same error and text. The replicas add up
    // to the configured shots, 2 + 2 = 4, so the circuit is the reason for the failure.
    for (const bool distributed : {false, true}) {
      const std::uint32_t replicas[] = {2, 2};
      auto result = distributed ? backend.run_shots_distributed(c.circuit, replicas, config_with(4))
                                : backend.run_circuits(circuits, config_with(4));
      ASSERT_FALSE(result);
      const auto* unsupported = result.error().get_if<zi::backend_error::UnsupportedCircuit>();
      const auto* native = result.error().get_if<zi::backend_error::NativeCircuit>();
      EXPECT_TRUE(c.log ? native != nullptr : unsupported != nullptr);
      EXPECT_EQ(result.error().display(), c.message);
      // Drained in every pass, so a failed call must log exactly one line, or none, and cannot
      // pass on an earlier call's record.
      const auto logged = capture().take();
      EXPECT_EQ(logged, c.log ? std::vector<std::string>{*c.log} : std::vector<std::string>{});
    }
  }
}

TEST(NativeBackendTest, DistributedRunSamplesEveryReplicaFromOneState) {
  const std::uint64_t seed = 99;
  zi::NativeStatevectorBackend backend(seed, true);
  const std::uint32_t replicas[] = {3, 3, 0};
  auto maps = backend.run_shots_distributed(zi::BoundCircuit::native(spread()), replicas, config_with(6));
  ASSERT_TRUE(maps) << error_text(maps.error());
  ASSERT_EQ(maps->size(), 3u);
  // Each replica has its own seed, so the first two match direct runs of 3 shots with seeds 99 and
  // 100.
  for (std::uint64_t i = 0; i < 2; ++i) EXPECT_EQ((*maps)[i], direct_counts(spread(), 3, seed + i));
  // A replica with no shots keeps its place in the result as an empty map, and it still uses up a
  // seed.
  EXPECT_TRUE((*maps)[2].empty());
  // The three replicas used offsets 0 to 2.
  const std::vector<zi::BoundCircuit> one = {zi::BoundCircuit::native(spread())};
  // The next call therefore starts at 99 + 3 = 102, which shows that distributed and ordinary runs
  // advance the same offset.
  EXPECT_EQ(backend.run_circuits(one, config_with(50)).value()[0], direct_counts(spread(), 50, seed + 3));
}

}  // namespace
