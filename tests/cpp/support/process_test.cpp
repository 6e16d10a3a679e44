/*
 * Runs real child processes through run_process and checks their output, exit status, error
 * reports and cleanup. Most tests write a small shell script into a per-test temporary directory
 * and run it, while others call standard tools by bare name. Calls expected to succeed mostly go
 * through a wrapper that records a failure; those expected to fail inspect the error's stage and
 * cause directly. Several tests also check that the calling process is left without unreaped
 * children or a pending SIGPIPE.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace zelvara_support;

namespace {

// A temporary directory of small shell scripts standing in for real programs.
class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array rather than
    // a pointer to a literal.
    char pattern[] = "/tmp/zelvara-process-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. Linux refuses to execute a file that is still open for writing, so the close must come
    // before the script is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
    return path;
  }

  // With WNOHANG, waitpid returns 0 while a child still runs and a pid when it finds a zombie,
  // which it then reaps. Only a failure with ECHILD shows that no child remains.
  static bool no_children_left() {
    int status = 0;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
  }

  std::string dir_;
};

// On failure this records a test failure and returns an empty ProcessOutput, so the caller's
// checks can go on without dereferencing an error.
ProcessOutput run_ok(const std::string& program, std::vector<std::string> args = {}, std::string_view input = {}) {
  auto r = run_process(program, args, input);
  if (!r) ADD_FAILURE() << "run_process failed: " << r.error().message();
  return r ? *r : ProcessOutput{};
}

}  // namespace

TEST_F(Scripts, PassesArgumentsVerbatimWithoutAShell) {
  const auto prog = script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  // A shell would expand or split the fourth argument. The brackets printed by the script make the
  // empty last one visible as [].
  const auto r = run_ok(prog, {"-o", "-", "a b", "$HOME;`x`", ""});
  EXPECT_EQ(r.out, "[-o][-][a b][$HOME;`x`][]");
  EXPECT_TRUE(r.status.success());
}

TEST_F(Scripts, InheritsEnvironmentAndWorkingDirectory) {
  ASSERT_EQ(setenv("ZELVARA_PROCESS_PROBE", "probe value", 1), 0);
  // pwd -P prints the path with symbolic links resolved, the form current_path also yields.
  const auto prog = script("env", "printf '%s|%s' \"$ZELVARA_PROCESS_PROBE\" \"$(pwd -P)\"");
  const auto r = run_ok(prog);
  unsetenv("ZELVARA_PROCESS_PROBE");
  EXPECT_EQ(r.out, "probe value|" + std::filesystem::current_path().string());
}

// The child writes far more than a pipe holds, on both streams, before it reads
// any of an input that is itself larger than a pipe: only a call that writes and
// drains at the same time finishes.
TEST_F(Scripts, ChattyChildBeforeReadingDoesNotDeadlock) {
  const auto prog = script("chatty",
                           "head -c 1048576 /dev/zero | tr '\\0' o\n"
                           "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                           "wc -c | tr -d ' \\n' >&2");
  const std::string input(3 * 1024 * 1024 + 17, 'i');
  const auto r = run_ok(prog, {}, input);
  EXPECT_EQ(r.out, std::string(1048576, 'o'));
  // The script sends its count of the input bytes to stderr after the 'e' block, so this text ends
  // in 3145745 only if the whole input arrived.
  EXPECT_EQ(r.err, std::string(1048576, 'e') + std::to_string(input.size()));
  EXPECT_TRUE(r.status.success());
}

TEST_F(Scripts, LargeInputRoundTripsThroughCat) {
  std::string input;
  // Numbered lines make lost, repeated or reordered blocks show up. They come to 1,288,890 bytes,
  // well beyond the default Linux pipe capacity of 64 KiB.
  for (int i = 0; i < 200000; ++i) input += std::to_string(i) + '\n';
  const auto r = run_ok("cat", {}, input);
  EXPECT_EQ(r.out, input);
  EXPECT_TRUE(r.err.empty());
}

TEST_F(Scripts, EmptyInputClosesStdinAtOnce) {
  const auto r = run_ok("wc", {"-c"});
  // Some versions of wc pad the count with spaces. If the output held nothing else, substr would
  // throw and the test would fail.
  EXPECT_EQ(r.out.substr(r.out.find_first_not_of(' ')), "0\n");
}

struct StatusCase {
  const char* body;
  ExitStatus::Kind kind;
  int code;
  const char* text;
  // googletest finds this function when printing the parameter, so a failing case shows its script
  // body.
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.body; }
};
class ExitStatusOfScript : public Scripts, public ::testing::WithParamInterface<StatusCase> {};
TEST_P(ExitStatusOfScript, ReportsHowTheChildEnded) {
  const auto& c = GetParam();
  const auto r = run_ok(script("status", c.body));
  EXPECT_EQ(r.status.kind, c.kind);
  EXPECT_EQ(r.status.code, c.code);
  EXPECT_EQ(r.status.display(), c.text);
  EXPECT_EQ(r.status.success(), c.kind == ExitStatus::Kind::Exited && c.code == 0);
}
// $$ is the script's own shell, so the kill cases end by a signal and expect its number as the
// code, where the exit cases expect the exit value.
INSTANTIATE_TEST_SUITE_P(Table, ExitStatusOfScript,
                         ::testing::Values(StatusCase{"exit 0", ExitStatus::Kind::Exited, 0, "exit status: 0"},
                                           StatusCase{"exit 1", ExitStatus::Kind::Exited, 1, "exit status: 1"},
                                           StatusCase{"exit 255", ExitStatus::Kind::Exited, 255, "exit status: 255"},
                                           StatusCase{"kill -KILL $$", ExitStatus::Kind::Signaled, 9,
                                                      "signal: 9 (SIGKILL)"},
                                           StatusCase{"kill -TERM $$", ExitStatus::Kind::Signaled, 15,
                                                      "signal: 15 (SIGTERM)"}));

TEST(ExitStatusText, CoreDumpAndUnnamedSignals) {
  EXPECT_EQ((ExitStatus{ExitStatus::Kind::Signaled, 11, true}).display(), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ((ExitStatus{ExitStatus::Kind::Signaled, 6, false}).display(), "signal: 6 (SIGABRT)");
  // SIGRTMIN is worked out at run time in glibc, so the expected number is computed too. This
  // signal gets no name in parentheses.
  EXPECT_EQ((ExitStatus{ExitStatus::Kind::Signaled, SIGRTMIN + 2, false}).display(),
            "signal: " + std::to_string(SIGRTMIN + 2));
}

TEST_F(Scripts, MissingProgramIsNotFound) {
  auto r = run_process("zelvara-no-such-program", {}, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_found());
  EXPECT_EQ(r.error().stage, ProcessError::Stage::Start);
  EXPECT_TRUE(no_children_left());
}

TEST_F(Scripts, NonExecutableProgramIsAStartFailureOtherThanNotFound) {
  // Mode 0644 has no execute bit, so the file exists but starting it fails with a permission error
  // instead of a missing-file one.
  const auto prog = script("plain", "exit 0", 0644);
  auto r = run_process(prog, {}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, ProcessError::Stage::Start);
  EXPECT_FALSE(r.error().not_found());
  EXPECT_EQ(r.error().message(), "Permission denied");
}

// Writing to a child that exits without reading must neither kill this process
// with SIGPIPE nor leave a zombie behind.
TEST_F(Scripts, ChildThatClosesItsInputFailsTheWriteAndIsReaped) {
  // The script closes its stdin without reading, so no reader is left for the 4 MiB input and the
  // write fails. It then lives on for 0.2 seconds, so reaping it means waiting for a child that is
  // still running.
  const auto prog = script("closer", "exec 0<&-\nsleep 0.2\nexit 3");
  const std::string input(4 * 1024 * 1024, 'x');
  auto r = run_process(prog, {}, input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, ProcessError::Stage::Input);
  EXPECT_EQ(r.error().error, std::errc::broken_pipe);
  EXPECT_TRUE(no_children_left());

  // A SIGPIPE raised while the signal was blocked would stay pending and could strike after
  // unblocking, so the pending set is checked as well.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// Python ignores SIGPIPE and a caller may block signals; the child must not inherit either.
TEST_F(Scripts, ChildStartsWithDefaultSignalState) {
  // Ignored signals and the blocked mask both survive exec, so without a reset the child would
  // start with these settings.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // /proc/self refers to the process that opens it, so grep reports its own signal state as it
  // stands after exec.
  const auto r = run_ok("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  const auto field = [&](const std::string& name) {
    const auto at = r.out.find(name + ":");
    // The kernel prints these masks in hexadecimal, with signal n at bit n - 1. SIGPIPE is 13 on
    // Linux, so its bit is 0x1000.
    return at == std::string::npos ? 0ull : std::stoull(r.out.substr(at + name.size() + 1), nullptr, 16);
  };
  EXPECT_EQ(field("SigBlk"), 0u);
  EXPECT_EQ(field("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
}

// Pipe ends leaked into a sibling child would keep a cat from ever seeing EOF.
TEST_F(Scripts, ConcurrentCallsShareNothing) {
  std::vector<std::thread> threads;
  // Each thread increments only its own element, so no lock is needed, and the joins come before
  // the counts are read.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string input = "thread " + std::to_string(t) + " call " + std::to_string(i) + "\n";
        auto r = run_process("cat", {}, input);
        if (r && r->out == input && r->status.success()) ++good[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 20) << "thread " << t;
  EXPECT_TRUE(no_children_left());
}
