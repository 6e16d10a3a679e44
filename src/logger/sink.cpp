/*
 * Chooses where records go, opens that target and writes each record as one line.
 * resolve_log_target turns the caller's options into a target, and LoggerBuilder opens it and
 * hands settings and descriptor to a Logger, which owns the descriptor until its destructor closes
 * it. Logger::log then filters by level, renders the line without holding a lock, and writes it
 * under the file's mutex or the console's. The settings and descriptor are const after
 * construction, so concurrent calls share only those mutexes, the flag that limits write-error
 * reports and the counters. build does not create directories, so ensure_parent_dir has to run
 * first when the file's directory may be missing.
 */
#include "logger/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "logger/json.hpp"
#include "support/text.hpp"

namespace zelvara_logger {

namespace {

using zelvara_support::fill;
using zelvara_support::quote;

std::atomic<std::uint64_t> log_file_counter{0};

// strftime returns 0 when the result does not fit in the buffer, which makes this an empty string.
// The two patterns used here need 15 and 19 characters for a four-digit year, well under 64.
std::string local_time(const char* pattern) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &parts);
  return std::string(buf, n);
}

// Small, positive and fixed for the life of the thread.
std::uint64_t current_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  // A thread draws its number at its first call here, so numbers follow the order of first use and
  // not of thread creation. Relaxed order is enough because only uniqueness matters.
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// Why a write gave up: an errno value, or 0 when the system accepted no bytes.
struct WriteFailure {
  int error = 0;
  std::string describe() const {
    if (error == 0) return "failed to write whole buffer";
    return describe_os_error(std::error_code(error, std::system_category()));
  }
};

// write may accept only part of the data, so the loop drops the accepted prefix and goes on: if 60
// of 100 bytes are taken, the next call offers the remaining 40. After a failure, part of a line
// may already have been written.
std::optional<WriteFailure> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return WriteFailure{errno};
    }
    if (n == 0) return WriteFailure{0};
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Keeps lines written to standard output or standard error whole when several
// threads write at once; failures of these streams are not reported anywhere.
void write_console(int fd, std::string_view line) {
  static std::mutex console_mutex;
  std::lock_guard lock(console_mutex);
  static_cast<void>(write_all(fd, line));
}

// Has to run straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::error_code make_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  return last_error();
}

bool is_existing_dir(const std::filesystem::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: creates from the top down only what is missing; a directory that
// appears meanwhile (another process) is accepted.
std::error_code create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code error = make_dir(dir);
  if (!error) return {};
  // ENOENT means that an ancestor is missing. Any other error, EEXIST included, counts as success
  // only if a directory is really there, so a regular file of that name still yields the error.
  if (error.value() != ENOENT) return is_existing_dir(dir) ? std::error_code{} : error;
  const std::filesystem::path parent = dir.parent_path();
  // Ends the recursion at a root or at a relative path of one component, which have no further
  // ancestor to create.
  if (parent == dir || parent.empty()) return error;
  if (std::error_code up = create_dir_all(parent)) return up;
  error = make_dir(dir);
  if (!error || is_existing_dir(dir)) return {};
  return error;
}

}  // namespace

std::filesystem::path default_log_dir() {
  const char* dir = std::getenv("ZELVARA_LOG_DIR");
  if (dir && *dir) return std::filesystem::path(dir);
  return std::filesystem::path("logs");
}

// The pid keeps apart processes that start within the same second, and the counter keeps apart
// calls within one process, so the one-second resolution of the stamp causes no clash between
// them.
std::filesystem::path default_log_path(std::optional<std::string_view> run_name) {
  const std::string_view base = run_name ? *run_name : std::string_view("zelvara");
  const std::string stamp = local_time("%Y%m%d_%H%M%S");
  const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
  const std::uint64_t counter = log_file_counter.fetch_add(1, std::memory_order_relaxed);
  return default_log_dir() / fill("{}_{}_{}_{}.log", base, stamp, pid, counter);
}

std::expected<LogTarget, TargetError> resolve_log_target(std::optional<std::filesystem::path> file, bool console,
                                                         std::optional<std::string_view> run_name) {
  // The order of the tests decides which conflict is reported: a file given together with both
  // console and a run name yields FileAndConsole. Past the third test no file is set, so only
  // console and the run name remain to be weighed.
  if (file && console) return std::unexpected(TargetError::FileAndConsole);
  if (file && run_name) return std::unexpected(TargetError::RunNameWithFile);
  if (file) return LogTarget(LogTarget::File{std::move(*file)});
  if (!console) return LogTarget(LogTarget::File{default_log_path(run_name)});
  if (run_name) return std::unexpected(TargetError::RunNameWithConsole);
  return LogTarget(LogTarget::Stdout{});
}

std::expected<void, std::error_code> ensure_parent_dir(const std::filesystem::path& file) {
  // The operating system would cut the path short at a NUL.
  if (has_nul(file)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // "a/b/" names b, whose parent is a.
  std::filesystem::path named = file;
  while (named.has_parent_path() && !named.has_filename() && named != named.root_path()) named = named.parent_path();
  const std::filesystem::path parent = named.parent_path();
  // A bare name such as "run.log" has an empty parent, and the root is its own parent; neither
  // needs a directory created.
  if (parent.empty() || parent == named) return {};
  if (std::error_code error = create_dir_all(parent)) return std::unexpected(error);
  return {};
}

std::string describe_os_error(const std::error_code& error) {
  return fill("{} (os error {})", error.message(), error.value());
}

// ---- Logger ----

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

bool Logger::enabled(Level level) const { return passes(level, settings_.level); }

// Reads only const settings and the record, apart from the clock and the thread's number, so it
// needs no lock.
std::string Logger::render(const Record& record) const {
  const std::string stamp = settings_.timestamp ? local_time("%Y-%m-%d %H:%M:%S") : std::string();
  const std::string thread =
      settings_.thread_id ? fill("ThreadId({})", current_thread_number()) : std::string();
  const std::string_view level = level_name(record.level);
  const std::string_view module = record.module_path ? *record.module_path : std::string_view("unknown");

  if (settings_.format == LogFormat::Json) {
    JsonObjectWriter object;
    object.member("level", level).member("message", record.message);
    if (settings_.module_path) object.member("module", module);
    if (settings_.thread_id) object.member("thread_id", thread);
    if (settings_.timestamp) object.member("timestamp", stamp);
    return std::move(object).finish();
  }

  std::string line;
  line.reserve(record.message.size() + 64);
  const auto part = [&](std::string_view text) {
    line += '[';
    line += text;
    line += "] ";
  };
  if (settings_.timestamp) part(stamp);
  if (settings_.thread_id) part(thread);
  part(level);
  if (settings_.module_path) part(module);
  // Each part already ends in a space, so two spaces precede the message: with only the level
  // shown, "started" at Info becomes "[INFO]  started".
  line += ' ';
  line += record.message;
  return line;
}

void Logger::log(const Record& record) {
  // The facade's maximum level is set separately and zelvara_logger::log does not test it, so the
  // logger applies its own level again.
  if (!enabled(record.level)) return;
  std::string line = render(record);
  // The newline joins the line before the write so that both go out under one lock; written
  // separately, another thread's line could come between them.
  line += '\n';
  // The target is tested before the descriptor because fd_ is -1 for standard output too. In the
  // next branch -1 can therefore only mean a file that failed to open.
  if (std::get_if<LogTarget::Stdout>(&settings_.target.value())) {
    write_console(STDOUT_FILENO, line);
  } else if (fd_ < 0) {
    write_console(STDERR_FILENO, line);
  } else {
    write_to_file(line);
  }
}

void Logger::write_to_file(std::string_view line) {
  std::optional<WriteFailure> failure;
  {
    // The lock covers the write alone and is released before any report, so the file mutex is
    // never held while waiting for the console mutex.
    std::lock_guard lock(file_mutex_);
    failure = write_all(fd_, line);
  }
  // The exchange runs only after a failure and returns the earlier value, so just the first
  // failing thread goes on to report. Later failures lose their lines silently, though each new
  // record still attempts its write.
  if (!failure || write_error_reported_.exchange(true, std::memory_order_acq_rel)) return;
  const auto* file = settings_.target.get_if<LogTarget::File>();
  write_console(STDERR_FILENO,
                fill("zelvara-logger: failed to write to log file {}: {}; suppressing further write-error reports\n",
                     quote(file ? file->path.native() : std::string()), failure->describe()));
}

void Logger::flush() {
  if (fd_ < 0) return;
  // Nothing is buffered here; taking the lock waits for a write in progress.
  std::lock_guard lock(file_mutex_);
}

// ---- LoggerBuilder ----

std::unique_ptr<Logger> LoggerBuilder::build() const {
  int fd = -1;
  if (const auto* file = settings_.target.get_if<LogTarget::File>()) {
    std::error_code error;
    if (has_nul(file->path)) {
      error = std::make_error_code(std::errc::invalid_argument);
    } else {
      do {
        // O_APPEND keeps existing content and places each write at the current end of the file,
        // even with other writers. O_CLOEXEC stops programs started through exec from inheriting
        // the descriptor.
        fd = ::open(file->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) error = last_error();
    }
    if (fd < 0) {
      write_console(STDERR_FILENO, fill("Failed to open log file {}: {}\n", quote(file->path.native()),
                                        describe_os_error(error)));
    }
  }
  ::tzset();  // the local time zone, read once
  // The constructor is private and open to this friend class only, which std::make_unique could
  // not use.
  return std::unique_ptr<Logger>(new Logger(settings_, fd));
}

std::expected<void, AlreadyInstalled> LoggerBuilder::init() const {
  // build runs before the installation is decided, so a refused init has already opened, and
  // perhaps created, its log file; destroying the refused logger closes it. The level is raised
  // only after success, which leaves the first sink's level untouched on refusal.
  if (auto installed = set_sink(build()); !installed) return installed;
  set_max_level(settings_.level);
  return {};
}

}  // namespace zelvara_logger
