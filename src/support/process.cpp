#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "support/text.hpp"

extern char** environ;

namespace zelvara_support {

namespace {

std::error_code os_error(int e) { return {e, std::system_category()}; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// Keeps a pipe end off descriptors 0 to 2, so that the child's dup2 calls cannot
// overwrite one end with another when this process runs with a standard stream closed.
std::expected<Fd, std::error_code> above_stdio(int fd) {
  if (fd > 2) return Fd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int e = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(os_error(e));
  return Fd(moved);
}

// Close-on-exec from the start, so no concurrently started child inherits an end
// (an inherited write end would keep our child's input from ever reaching EOF).
std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  auto r = above_stdio(fds[0]);
  auto w = above_stdio(fds[1]);
  if (!r) return std::unexpected(r.error());
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// Blocks SIGPIPE on this thread for a scope, so that writing to a child that has
// closed its input fails with EPIPE instead of ending this process; a SIGPIPE
// raised by such a write is consumed before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    const int saved = errno;
    if (raised_ && !was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void raised() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child starts with a clean signal state whatever this process has set up
  // (Python ignores SIGPIPE; the calling thread may block signals).
  int configure(int in, int out, int err) {
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, in, 0)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, out, 1)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, err, 2)) return rc;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::expected<int, std::error_code> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return status;
}

ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFSIGNALED(status)) {
    s.kind = ExitStatus::Kind::Signaled;
    s.code = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  } else {
    s.kind = ExitStatus::Kind::Exited;
    s.code = WEXITSTATUS(status);
  }
  return s;
}

// Reads what is available; false at end of file. An error is left in `failure`.
bool drain(Fd& fd, std::string& sink, std::optional<ProcessError>& failure) {
  char buf[65536];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    sink.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n < 0) failure = ProcessError{ProcessError::Stage::Collect, os_error(errno)};
  fd.reset();
  return false;
}

}  // namespace

std::string ExitStatus::display() const {
  if (kind == Kind::Exited) return fill("exit status: {}", code);
  std::string out = fill("signal: {}", code);
  if (const char* name = sigabbrev_np(code)) out += fill(" (SIG{})", name);
  if (core_dumped) out += " (core dumped)";
  return out;
}

std::expected<ProcessOutput, ProcessError> run_process(const std::string& program, std::span<const std::string> args,
                                                       std::string_view input) {
  using Stage = ProcessError::Stage;
  auto in = make_pipe();
  if (!in) return std::unexpected(ProcessError{Stage::Start, in.error()});
  auto out = make_pipe();
  if (!out) return std::unexpected(ProcessError{Stage::Start, out.error()});
  auto err = make_pipe();
  if (!err) return std::unexpected(ProcessError{Stage::Start, err.error()});

  SpawnSetup setup;
  if (int rc = setup.configure(in->read.get(), out->write.get(), err->write.get()))
    return std::unexpected(ProcessError{Stage::Start, os_error(rc)});

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ))
    return std::unexpected(ProcessError{Stage::Start, os_error(rc)});

  // From here on the child is always reaped before returning.
  in->read.reset();
  out->write.reset();
  err->write.reset();
  Fd to_child = std::move(in->write);
  Fd from_out = std::move(out->read);
  Fd from_err = std::move(err->read);

  std::optional<ProcessError> failure;
  ProcessOutput result;
  {
    SigpipeBlock sigpipe;
    std::size_t written = 0;
    if (input.empty()) {
      to_child.reset();
    } else if (::fcntl(to_child.get(), F_SETFL, ::fcntl(to_child.get(), F_GETFL) | O_NONBLOCK) < 0) {
      failure = ProcessError{Stage::Input, os_error(errno)};
    }

    while (!failure && (to_child || from_out || from_err)) {
      pollfd fds[3];
      nfds_t n = 0;
      int at_in = -1, at_out = -1, at_err = -1;
      if (to_child) at_in = static_cast<int>(n), fds[n++] = pollfd{to_child.get(), POLLOUT, 0};
      if (from_out) at_out = static_cast<int>(n), fds[n++] = pollfd{from_out.get(), POLLIN, 0};
      if (from_err) at_err = static_cast<int>(n), fds[n++] = pollfd{from_err.get(), POLLIN, 0};
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        failure = ProcessError{Stage::Collect, os_error(errno)};
        break;
      }
      if (at_in >= 0 && fds[at_in].revents != 0) {
        const ssize_t w = ::write(to_child.get(), input.data() + written, input.size() - written);
        if (w >= 0) {
          written += static_cast<std::size_t>(w);
          if (written == input.size()) to_child.reset();
        } else if (errno != EAGAIN && errno != EINTR) {
          if (errno == EPIPE) sigpipe.raised();
          failure = ProcessError{Stage::Input, os_error(errno)};
          break;
        }
      }
      if (at_out >= 0 && fds[at_out].revents != 0) drain(from_out, result.out, failure);
      if (!failure && at_err >= 0 && fds[at_err].revents != 0) drain(from_err, result.err, failure);
    }
  }

  // A failed call drops its pipes first, so a child blocked on one of them ends.
  if (failure) {
    to_child.reset();
    from_out.reset();
    from_err.reset();
  }
  auto status = wait_for(pid);
  if (failure) return std::unexpected(*failure);
  if (!status) return std::unexpected(ProcessError{Stage::Collect, status.error()});
  result.status = decode(*status);
  return result;
}

}  // namespace zelvara_support
