// The log sink behind the facade: one text line or compact JSON object per
// record, appended to a file or written to standard output.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "logger/error.hpp"
#include "logger/log.hpp"

namespace zelvara_logger {

class LogTarget {
 public:
  struct File {
    std::filesystem::path path;
  };
  struct Stdout {};
  using Variant = std::variant<File, Stdout>;

  LogTarget(File file) : value_(std::move(file)) {}  // NOLINT: implicit from each alternative
  LogTarget(Stdout out) : value_(out) {}             // NOLINT

  const Variant& value() const { return value_; }
  template <typename Alt>
  const Alt* get_if() const { return std::get_if<Alt>(&value_); }

 private:
  Variant value_;
};

enum class LogFormat { Text, Json };

// ZELVARA_LOG_DIR when set and not empty, taken verbatim; otherwise "logs".
std::filesystem::path default_log_dir();

// "{base}_{%Y%m%d_%H%M%S}_{pid}_{counter}.log" in the default directory; the base
// is `run_name` (even when empty) or "zelvara". Every call takes a new counter value.
std::filesystem::path default_log_path(std::optional<std::string_view> run_name);

// An explicit file, the console, or a new default file, with the conflicts
// between them refused in a fixed order.
std::expected<LogTarget, TargetError> resolve_log_target(std::optional<std::filesystem::path> file, bool console,
                                                         std::optional<std::string_view> run_name);

// Creates the missing directories above `file` (0777 less the umask).
std::expected<void, std::error_code> ensure_parent_dir(const std::filesystem::path& file);

// "No such file or directory (os error 2)".
std::string describe_os_error(const std::error_code& error);

struct LoggerSettings {
  LogTarget target = LogTarget::Stdout{};
  LogFormat format = LogFormat::Text;
  bool timestamp = true;
  bool thread_id = false;
  bool module_path = false;
  LevelFilter level = LevelFilter::Info;
};

class Logger final : public LogSink {
 public:
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const override;
  void log(const Record& record) override;
  void flush() override;

  // The line for `record`, without its newline.
  std::string render(const Record& record) const;
  const LoggerSettings& settings() const { return settings_; }
  bool has_file() const { return fd_ >= 0; }

 private:
  friend class LoggerBuilder;
  Logger(LoggerSettings settings, int fd) : settings_(std::move(settings)), fd_(fd) {}
  void write_to_file(std::string_view line);

  const LoggerSettings settings_;
  const int fd_;  // -1 for the console, or a file that could not be opened
  std::mutex file_mutex_;
  std::atomic<bool> write_error_reported_{false};
};

class LoggerBuilder {
 public:
  LoggerBuilder(LevelFilter level, LogFormat format) {
    settings_.level = level;
    settings_.format = format;
  }
  LoggerBuilder& target(LogTarget target) {
    settings_.target = std::move(target);
    return *this;
  }
  LoggerBuilder& timestamp(bool on) {
    settings_.timestamp = on;
    return *this;
  }
  LoggerBuilder& thread_id(bool on) {
    settings_.thread_id = on;
    return *this;
  }
  LoggerBuilder& module_path(bool on) {
    settings_.module_path = on;
    return *this;
  }

  // Opens a file target for appending. A file that cannot be opened is reported
  // on standard error and the logger writes its records there instead.
  std::unique_ptr<Logger> build() const;
  // Builds, installs and sets the facade's maximum level to this level.
  std::expected<void, AlreadyInstalled> init() const;

 private:
  LoggerSettings settings_;
};

}  // namespace zelvara_logger
