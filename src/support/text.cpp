#include "support/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace zelvara_support {
namespace {

// Shortest round-trip digits and decimal exponent: value = 0.d1d2... * 10^point.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int point = 0;       // position of the decimal point relative to the digits
};

Digits shortest_digits(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  for (char c : mantissa)
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exponent + 1;
  if (d.digits == "0") d.point = 1;
  return d;
}

std::string positional(const Digits& d, bool keep_point_zero) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.digits == "0") {
    out += keep_point_zero ? "0.0" : "0";
    return out;
  }
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (keep_point_zero) out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

const char* non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

std::string format_float(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  return positional(shortest_digits(value), false);
}

std::string format_float_debug(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  const double magnitude = std::fabs(value);
  Digits d = shortest_digits(value);
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) return positional(d, true);
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += format_int(d.point - 1);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_duration(std::chrono::nanoseconds duration) {
  const std::uint64_t ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  std::uint64_t whole;
  std::uint64_t fraction;
  int fraction_digits;
  const char* unit;
  if (ns >= 1'000'000'000ULL) {
    whole = ns / 1'000'000'000ULL, fraction = ns % 1'000'000'000ULL, fraction_digits = 9, unit = "s";
  } else if (ns >= 1'000'000ULL) {
    whole = ns / 1'000'000ULL, fraction = ns % 1'000'000ULL, fraction_digits = 6, unit = "ms";
  } else if (ns >= 1'000ULL) {
    whole = ns / 1'000ULL, fraction = ns % 1'000ULL, fraction_digits = 3, unit = "µs";
  } else {
    whole = ns, fraction = 0, fraction_digits = 0, unit = "ns";
  }
  std::string out = format_uint(whole);
  if (fraction != 0) {
    std::string frac = format_uint(fraction);
    frac.insert(0, static_cast<std::size_t>(fraction_digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

std::string format_uint(std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string format_int(std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

}  // namespace zelvara_support
