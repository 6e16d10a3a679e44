/*
 * Keeps the process's logging state in two independent atomics, the maximum level and the
 * installed sink pointer. A record from the macros passes through emit to log, which loads the
 * pointer and forwards the record, or drops it when no sink is set. The release half of the
 * exchange in set_sink pairs with the acquire load in sink(), so a thread that sees the pointer
 * also sees a constructed sink.
 */
#include "logger/log.hpp"

namespace zelvara_logger {

namespace detail {
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(LevelFilter::Off)};
}  // namespace detail

namespace {
// Set once and never cleared: the accepted sink lives until the process ends.
std::atomic<LogSink*> installed{nullptr};
}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_max_level(LevelFilter filter) noexcept {
  detail::max_level.store(static_cast<std::uint8_t>(filter), std::memory_order_relaxed);
}

std::expected<void, AlreadyInstalled> set_sink(std::unique_ptr<LogSink> sink) {
  LogSink* expected = nullptr;
  if (!installed.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    return std::unexpected(AlreadyInstalled{});  // `sink` is destroyed on return
  }
  // Ownership is given up only after the exchange succeeded; until then the unique_ptr still
  // destroys a refused sink.
  static_cast<void>(sink.release());
  return {};
}

LogSink* sink() noexcept { return installed.load(std::memory_order_acquire); }

void log(const Record& record) {
  if (LogSink* s = sink()) s->log(record);
}

namespace detail {
void emit(Level level, std::string_view module_path, std::string message) {
  log(Record{level, module_path, message});
}
}  // namespace detail

}  // namespace zelvara_logger
