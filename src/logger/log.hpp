// The process-wide logging facade: every component emits records through these
// macros; the sink behind them is installed at most once per process.
//
//   ZELVARA_LOG_INFO("zelvara::bindings", "run {} started", id);
//
// Until a sink is installed the maximum level is off, so a record costs one
// relaxed load and one comparison and its message is never formatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/text.hpp"

namespace zelvara_logger {

// A record's severity; a lower value is more severe.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Which records pass: those whose level is not later than the filter. Off passes none.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr bool passes(Level level, LevelFilter filter) noexcept {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// Records finer than this are compiled out whatever the run-time filter says.
inline constexpr LevelFilter kStaticMaxLevel = LevelFilter::Info;

struct Record {
  Level level;
  std::optional<std::string_view> module_path;  // the emitting code's namespace
  std::string_view message;                     // already formatted
};

// What the facade hands records to. It may be called from any thread at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// The facade's refusal of a second sink.
struct AlreadyInstalled {};

namespace detail {
extern std::atomic<std::uint8_t> max_level;
void emit(Level level, std::string_view module_path, std::string message);
}  // namespace detail

inline LevelFilter max_level() noexcept {
  return static_cast<LevelFilter>(detail::max_level.load(std::memory_order_relaxed));
}
void set_max_level(LevelFilter filter) noexcept;

// True when a record at `level` would reach the sink's own level test.
inline bool level_enabled(Level level) noexcept {
  return passes(level, kStaticMaxLevel) &&
         static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Installs `sink` for the rest of the process. The facade never destroys an
// accepted sink; a refused one is destroyed before this returns. The maximum
// level is left for the caller to set.
std::expected<void, AlreadyInstalled> set_sink(std::unique_ptr<LogSink> sink);

// The installed sink, or null.
LogSink* sink() noexcept;

// Hands a record to the installed sink, if any. Emitting code goes through the
// macros, which test the level first.
void log(const Record& record);

}  // namespace zelvara_logger

// The level test comes first so that no argument is evaluated or formatted for a
// record that would be dropped.
#define ZELVARA_LOG(level, module_path, ...)                                                  \
  do {                                                                                        \
    if (::zelvara_logger::level_enabled(level))                                               \
      ::zelvara_logger::detail::emit((level), (module_path), ::zelvara_support::fill(__VA_ARGS__)); \
  } while (0)

#define ZELVARA_LOG_ERROR(module_path, ...) ZELVARA_LOG(::zelvara_logger::Level::Error, module_path, __VA_ARGS__)
#define ZELVARA_LOG_WARN(module_path, ...) ZELVARA_LOG(::zelvara_logger::Level::Warn, module_path, __VA_ARGS__)
#define ZELVARA_LOG_INFO(module_path, ...) ZELVARA_LOG(::zelvara_logger::Level::Info, module_path, __VA_ARGS__)
#define ZELVARA_LOG_DEBUG(module_path, ...) ZELVARA_LOG(::zelvara_logger::Level::Debug, module_path, __VA_ARGS__)
#define ZELVARA_LOG_TRACE(module_path, ...) ZELVARA_LOG(::zelvara_logger::Level::Trace, module_path, __VA_ARGS__)

// For a message that takes work beyond formatting to build: `if (ZELVARA_LOG_ENABLED(Level::Error)) ...`.
#define ZELVARA_LOG_ENABLED(level) (::zelvara_logger::level_enabled(level))
