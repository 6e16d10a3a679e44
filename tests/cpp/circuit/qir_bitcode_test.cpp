/*
 * Tests the bitcode export, which feeds the QIR text to an external llvm-as process and returns
 * what that process writes to stdout. The first two tests need a working llvm-as on PATH and look
 * at the leading bytes of its output. The rest use the FakeAssembler fixture, which points PATH at
 * a temporary directory where a test may install a shell script under that name, to stage
 * failures, closed pipes and heavy output. PATH belongs to the whole process, so the fixture has
 * to put it back after each test.
 */
#include "circuit/qir_bitcode.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "circuit/circuit.hpp"
#include "circuit/qir_writer.hpp"

using namespace zelvara_circuit;

namespace {

// Raw LLVM bitcode starts with these four magic bytes.
bool is_bitcode(const std::string& bytes) { return bytes.rfind("BC\xC0\xDE", 0) == 0; }

// A circuit of every kind on random operands, angles fixed or free, measured at
// the end in one of the three ways the writer handles.
ParameterizedCircuit random_circuit(std::mt19937_64& rng, std::vector<double>& values) {
  const std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(0, 6)(rng);
  ParameterizedCircuit c(n);
  // Needs below to be at least 1, since below - 1 would wrap around at zero. That is why a circuit
  // without qubits gets length 0 further down.
  const auto pick = [&](std::uint64_t below) { return std::uniform_int_distribution<std::uint64_t>(0, below - 1)(rng); };
  const auto angle = [&]() {
    // About a third of the angles are free parameters with an index from 0 to 3, so several angles
    // can share one value and some indices may go unused.
    if (pick(3) == 0) return GateParam::param(pick(4));
    return GateParam::fixed(std::uniform_real_distribution<double>(-10.0, 10.0)(rng) * (pick(10) == 0 ? 1e-300 : 1));
  };
  const std::uint64_t length = n == 0 ? 0 : pick(40);
  for (std::uint64_t i = 0; i < length; ++i) {
    const std::uint64_t a = pick(n);
    std::uint64_t b = pick(n);
    // A two-qubit gate needs distinct operands. With a single qubit the redraw would never end,
    // hence the guard.
    if (n > 1) {
      while (b == a) b = pick(n);
    }
    GateInstruction g = gate::Barrier{{}};
    switch (pick(19)) {
      case 0: g = gate::H{a}; break;
      case 1: g = gate::X{a}; break;
      case 2: g = gate::Y{a}; break;
      case 3: g = gate::Z{a}; break;
      case 4: g = gate::S{a}; break;
      case 5: g = gate::T{a}; break;
      case 6: g = gate::Sdg{a}; break;
      case 7: g = gate::Tdg{a}; break;
      case 8: g = gate::Rx{a, angle()}; break;
      case 9: g = gate::Ry{a, angle()}; break;
      case 10: g = gate::Rz{a, angle()}; break;
      case 11: g = gate::U{a, angle(), angle(), angle()}; break;
      case 12: g = gate::Barrier{{a, b}}; break;
      default:
        // This continue belongs to the for loop: with one qubit the draw is skipped and the
        // circuit ends up shorter than length.
        if (n < 2) continue;
        switch (pick(6)) {
          case 0: g = gate::Cx{a, b}; break;
          case 1: g = gate::Cz{a, b}; break;
          case 2: g = gate::Swap{a, b}; break;
          case 3: g = gate::Rzz{a, b, angle()}; break;
          case 4: g = gate::Rxx{a, b, angle()}; break;
          default: g = gate::Cp{a, b, angle()}; break;
        }
    }
    EXPECT_TRUE(c.try_push(std::move(g)));
  }
  // Measurements come after the gates because the writer refuses a gate on a qubit that has
  // already been measured.
  switch (pick(3)) {
    case 0: EXPECT_TRUE(c.try_push(gate::MeasureAll{})); break;
    case 1:
      for (std::uint64_t q = 0; q < n; ++q)
        if (pick(2)) {
          // Bits range from 0 to 2n, so two qubits may hit the same bit and a bit may lie beyond
          // the qubit count.
          EXPECT_TRUE(c.try_push(gate::Measure{q, pick(2 * n + 1)}));
        }
      break;
    default: break;
  }
  // Filled only now, when the pushes have settled how many parameters the circuit expects.
  values.clear();
  for (std::uint64_t i = 0; i < c.num_params(); ++i) values.push_back(std::uniform_real_distribution<double>(-4, 4)(rng));
  return c;
}

}  // namespace

TEST(QirBitcode, EveryWrittenModuleAssemblesWithLlvmAs) {
  // The fixed seed lets a failing circuit be reproduced by running the test again.
  std::mt19937_64 rng(20240611);
  std::vector<double> values;
  for (int i = 0; i < 60; ++i) {
    const ParameterizedCircuit c = random_circuit(rng, values);
    auto bytes = c.to_qir_bitcode_with_params(values);
    ASSERT_TRUE(bytes) << bytes.error().display() << "\n" << c.to_qir_with_params(values).value_or("");
    EXPECT_TRUE(is_bitcode(*bytes));
  }
}

TEST(QirBitcode, EdgeModulesAssemble) {
  // no instructions; a MeasureAll over no qubits; a result index far above the qubits
  ParameterizedCircuit empty(0);
  ParameterizedCircuit none_measured(0);
  ASSERT_TRUE(none_measured.try_push(gate::MeasureAll{}));
  ParameterizedCircuit sparse(2);
  ASSERT_TRUE(sparse.try_push(gate::Cp{1, 0, GateParam::fixed(-0.0)}));
  ASSERT_TRUE(sparse.try_push(gate::Measure{1, 1000000}));
  for (const auto* c : {&empty, &none_measured, &sparse}) {
    auto bytes = c->to_qir_bitcode_with_params({});
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_TRUE(is_bitcode(*bytes));
  }
}

// Stand-ins for llvm-as in a directory that becomes the whole PATH.
class FakeAssembler : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zelvara-llvm-as-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* p = getenv("PATH")) saved_path_ = p;
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // The script sets its own PATH because the inherited one holds just dir_, where cat, head and
  // the like would not be found. The mode parameter lets a test leave out the execute permission.
  void install(const std::string& body, mode_t mode = 0755) {
    const std::string path = dir_ + "/llvm-as";
    // The temporary stream is closed at the end of this statement, so the script is complete and
    // no longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    chmod(path.c_str(), mode);
  }

  static ParameterizedCircuit bell() {
    ParameterizedCircuit c(2);
    EXPECT_TRUE(c.try_push(gate::H{0}));
    EXPECT_TRUE(c.try_push(gate::Cx{0, 1}));
    EXPECT_TRUE(c.try_push(gate::MeasureAll{}));
    return c;
  }

  // Success carries the raw output after "ok: ", and failure gives the display text, so one string
  // comparison covers both.
  static std::string outcome(const ParameterizedCircuit& c) {
    auto r = c.to_qir_bitcode_with_params({});
    return r ? "ok: " + *r : r.error().display();
  }

  std::string dir_;
  std::string saved_path_;
};

// Nothing is installed, so the directory on PATH is empty. Even a circuit with no qubits needs the
// tool.
TEST_F(FakeAssembler, MissingToolIsNotFound) {
  EXPECT_EQ(outcome(bell()), "QIR bitcode export requires 'llvm-as', but it was not found on PATH");
  EXPECT_EQ(outcome(ParameterizedCircuit(0)), "QIR bitcode export requires 'llvm-as', but it was not found on PATH");
}

TEST_F(FakeAssembler, ReceivesTheModuleOnStdinWithOutputToStdout) {
  // The script records its arguments, each followed by a bar, and copies stdin to stdout, so the
  // returned "bitcode" must equal the QIR text itself.
  install("printf '%s|' \"$@\" >\"$(dirname \"$0\")/args\"\ncat");
  const auto c = bell();
  EXPECT_EQ(outcome(c), "ok: " + c.to_qir_with_params({}).value());
  std::ifstream args(dir_ + "/args");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(args), {}), "-o|-|-|");
}

// One row of the table: the script body to install and the exact outcome string, which may also be
// a success.
struct FailureCase {
  const char* name;
  const char* script;
  const char* display;
};
class FakeAssemblerFailure : public FakeAssembler, public ::testing::WithParamInterface<FailureCase> {};
TEST_P(FakeAssemblerFailure, ReportsTheOutcome) {
  install(GetParam().script);
  EXPECT_EQ(outcome(bell()), GetParam().display);
}
// Each script drains stdin first, so that the exit status decides the result and not a broken
// pipe. The rows show that stderr is trimmed and left out when blank, that an invalid byte becomes
// the replacement character U+FFFD, that a signal is reported by number and name, and that stderr
// is ignored when the tool exits with zero.
INSTANTIATE_TEST_SUITE_P(
    Table, FakeAssemblerFailure,
    ::testing::Values(
        FailureCase{"MessageOnStderr", "cat >/dev/null\nprintf '  error: bad\\n' >&2\nexit 1",
                    "QIR bitcode export failed while running 'llvm-as': non-zero exit status exit status: 1: error: "
                    "bad"},
        FailureCase{"SilentFailure", "cat >/dev/null\nexit 1",
                    "QIR bitcode export failed while running 'llvm-as': non-zero exit status exit status: 1"},
        FailureCase{"WhitespaceOnlyStderr", "cat >/dev/null\nprintf ' \\n\\t \\r\\n' >&2\nexit 1",
                    "QIR bitcode export failed while running 'llvm-as': non-zero exit status exit status: 1"},
        FailureCase{"InvalidUtf8OnStderr", "cat >/dev/null\nprintf 'bad \\377 byte' >&2\nexit 2",
                    "QIR bitcode export failed while running 'llvm-as': non-zero exit status exit status: 2: bad "
                    "\xEF\xBF\xBD byte"},
        FailureCase{"KilledBySignal", "cat >/dev/null\necho dying >&2\nkill -KILL $$",
                    "QIR bitcode export failed while running 'llvm-as': non-zero exit status signal: 9 (SIGKILL): "
                    "dying"},
        FailureCase{"WarningsWithSuccess", "cat >/dev/null\necho 'warning: odd' >&2\nprintf BITCODE", "ok: BITCODE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeAssembler, ToolThatCannotBeStartedIsAFailureNotMissing) {
  // The file is there but lacks the execute permission, which must be told apart from a missing
  // tool.
  install("exit 0", 0644);
  EXPECT_EQ(outcome(bell()), "QIR bitcode export failed while running 'llvm-as': Permission denied");
}

// A large module: more than a pipe holds, so the write meets the closed input.
TEST_F(FakeAssembler, ToolThatStopsReadingFailsTheWrite) {
  // The write error is reported in place of the exit status and the stderr message. By default
  // SIGPIPE would end the test process, so the error has to arrive as a return value.
  install("exec 0<&-\necho 'no input wanted' >&2\nexit 1");
  ParameterizedCircuit c(2);
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(c.try_push(gate::H{1}));
  EXPECT_EQ(outcome(c), "QIR bitcode export failed while running 'llvm-as': failed to write QIR to stdin: Broken pipe");
}

// The tool puts 1 MiB on stdout and then 1 MiB on stderr before it reads anything. Sending the
// whole input first, or reading one stream to its end before the other, would leave both processes
// waiting on full pipes.
TEST_F(FakeAssembler, ChattyToolThatWritesBeforeReadingFinishes) {
  install(
      "head -c 1048576 /dev/zero | tr '\\0' b\n"
      "head -c 1048576 /dev/zero >&2\n"
      "cat >/dev/null");
  ParameterizedCircuit c(3);
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(c.try_push(gate::Cx{2, 0}));
  // Makes sure the input is also far larger than a pipe holds, so that writing it in one go would
  // block.
  ASSERT_GT(c.to_qir_with_params({}).value().size(), 1u << 20);
  EXPECT_EQ(outcome(c), "ok: " + std::string(1048576, 'b'));
}

TEST_F(FakeAssembler, RefusedCircuitStartsNoProcess) {
  // The script leaves a marker file when it runs; its absence at the end shows that none of the
  // three refusals below launched the tool.
  install("touch \"$(dirname \"$0\")/started\"\ncat");
  std::vector<GateInstruction> after{gate::Measure{0, 0}, gate::X{0}};
  auto r = write_qir_bitcode(1, 1, after, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "QubitAlreadyMeasured { qubit: 0 }");

  ParameterizedCircuit free(1);
  ASSERT_TRUE(free.try_push(gate::Rx{0, GateParam::param(0)}));
  const std::vector<double> nan{std::nan("")};
  auto wrong_value = free.to_qir_bitcode_with_params(nan);
  ASSERT_FALSE(wrong_value);
  EXPECT_EQ(wrong_value.error().debug(), "NonFiniteParam");
  auto wrong_count = free.to_qir_bitcode_with_params({});
  ASSERT_FALSE(wrong_count);
  EXPECT_EQ(wrong_count.error().debug(), "WrongNumberOfParams { expected: 1, got: 0 }");

  EXPECT_FALSE(std::filesystem::exists(dir_ + "/started"));
}
