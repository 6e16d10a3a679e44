// Text forms shared by every Python-facing message, log record and writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvara_support {

// Shortest decimal that reads back exactly, never in exponent form; a whole
// value has no fraction ("1", "-0.25", "100000000000000000000"); "NaN", "inf", "-inf".
std::string format_float(double value);

// Diagnostic form: shortest exact decimal keeping ".0" on whole values, in
// exponent form below 1e-4 (zero excepted) or from 1e16 on ("5e-5", "1e16", "1.5e-7").
std::string format_float_debug(double value);

// LLVM's exact hexadecimal form of a double: "0x" and the 16 upper-case hex digits
// of its IEEE-754 bit pattern ("0x3FF0000000000000" for 1, "0x8000000000000000" for -0).
std::string format_float_bits(double value);

// Text in double quotes with backslash escapes for quotes, backslashes and
// control characters ("\"a\\\"b\"").
std::string quote(std::string_view text);

// Bytes read as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Valid UTF-8 text without its leading and trailing Unicode white space.
std::string_view trim_whitespace(std::string_view text);

// "Some(inner)" or "None".
template <typename T, typename F>
std::string format_optional(const std::optional<T>& value, F&& render) {
  if (!value) return "None";
  return "Some(" + std::string(render(*value)) + ")";
}

// "2.5s", "2s", "12.5ms", "800µs", "50ns": the largest unit the duration reaches,
// up to nine fractional digits, trailing zeros dropped.
std::string format_duration(std::chrono::nanoseconds duration);

// Decimal rendering of integers, for symmetry with the float helpers.
std::string format_uint(std::uint64_t value);
std::string format_int(std::int64_t value);

namespace detail {
inline void fill_one(std::string& out, std::string_view& rest, std::string_view arg) {
  auto pos = rest.find("{}");
  if (pos == std::string_view::npos) {
    out.append(rest);
    rest = {};
    return;
  }
  out.append(rest.substr(0, pos));
  out.append(arg);
  rest.remove_prefix(pos + 2);
}
inline std::string to_text(std::string_view v) { return std::string(v); }
inline std::string to_text(const std::string& v) { return v; }
inline std::string to_text(const char* v) { return std::string(v); }
inline std::string to_text(std::uint64_t v) { return format_uint(v); }
inline std::string to_text(std::uint32_t v) { return format_uint(v); }
inline std::string to_text(std::int64_t v) { return format_int(v); }
inline std::string to_text(int v) { return format_int(v); }
inline std::string to_text(unsigned long long v) { return format_uint(v); }
inline std::string to_text(long long v) { return format_int(v); }
inline std::string to_text(double v) { return format_float(v); }
}  // namespace detail

// Replaces each "{}" of `pattern` in turn by the next argument. A function
// object rather than a function, so that std::fill is never found by ADL.
struct Fill {
  template <typename... Args>
  std::string operator()(std::string_view pattern, const Args&... args) const {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    std::string_view rest = pattern;
    (detail::fill_one(out, rest, detail::to_text(args)), ...);
    out.append(rest);
    return out;
  }
};
inline constexpr Fill fill{};

}  // namespace zelvara_support
