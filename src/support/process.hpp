// Running an external program as a child process: input written, output collected.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace zelvara_support {

// How a child ended.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int code = 0;  // the exit code, or the signal number
  bool core_dumped = false;

  bool success() const { return kind == Kind::Exited && code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string display() const;
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // standard output, as bytes
  std::string err;  // standard error, as bytes
};

struct ProcessError {
  enum class Stage {
    Start,   // the child could not be started
    Input,   // writing its standard input failed
    Collect  // reading its output or waiting for it failed
  };
  Stage stage;
  std::error_code error;

  bool not_found() const { return stage == Stage::Start && error == std::errc::no_such_file_or_directory; }
  // The operating system's text for `error`.
  std::string message() const { return error.message(); }
};

// Starts `program` (looked up on PATH) with `args`, without a shell and without
// fork, with the environment and working directory of this process. Writes all of
// `input` to its standard input while draining standard output and error, so a
// child that writes before reading everything cannot deadlock the call, then
// closes its input and waits for it. The child is reaped on every path once it
// has started. Blocks until the child has exited; no time-out.
std::expected<ProcessOutput, ProcessError> run_process(const std::string& program, std::span<const std::string> args,
                                                       std::string_view input);

}  // namespace zelvara_support
