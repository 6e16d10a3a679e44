/*
 * Turns doubles, integers and durations into text, and escapes, repairs and trims strings. Finite
 * doubles share one path: shortest_digits splits a value into sign, digits and decimal point, and
 * positional lays these out, while format_float_debug writes its own exponent form for very small
 * or large magnitudes. The duration and exponent code reuse the integer formatters. utf8_lossy
 * takes arbitrary bytes, but trim_whitespace decodes without checks and needs valid UTF-8. No
 * state is kept between calls.
 */
#include "support/text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

namespace zelvara_support {
namespace {

// Shortest round-trip digits and decimal exponent: value = 0.d1d2... * 10^point.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int point = 0;       // position of the decimal point relative to the digits
};

// Parses the scientific text that to_chars writes. 12.5 gives "1.25e+01", hence digits "125",
// exponent 1 and point 2. The value must be finite, since "inf" and "nan" have no exponent to
// parse.
Digits shortest_digits(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  // The sign comes from the text, not from a comparison with zero, so -0.0 keeps its minus and
  // prints as "-0".
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  for (char c : mantissa)
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has one digit before the point and Digits has none, hence the one extra power
  // of ten.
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
  // Three layouts by where the point falls: "125" with point -2 gives "0.00125", "12" with point 4
  // gives "1200", and "125" with point 2 gives "12.5".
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
  // Zero is tested on its own because it would otherwise fall below the 1e-4 limit and take the
  // exponent form.
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) return positional(d, true);
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  // Undoes the shift made in shortest_digits: 1.5e-7 is held as "15" with point -6, and prints
  // exponent -7.
  out += format_int(d.point - 1);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  auto escape_code = [&out](unsigned code) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          escape_code(c);
        } else if (const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
                   c == 0xc2 && next >= 0x80 && next <= 0x9f) {
          // A C1 control, U+0080 to U+009F, in UTF-8.
          escape_code(next);
          // Skips the second byte, which the escape has already covered.
          ++i;
        } else {
          // Other bytes are copied as they are, so multi-byte characters stay readable and invalid
          // UTF-8 is not repaired here.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_duration(std::chrono::nanoseconds duration) {
  // Negative durations are shown as "0ns".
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
    // Restores the leading zeros lost in the integer form: 1050000 ns leaves fraction 50000,
    // padded to "050000" and trimmed to "05", giving "1.05ms". The remainder never has more digits
    // than fraction_digits, so the subtraction cannot wrap.
    frac.insert(0, static_cast<std::size_t>(fraction_digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

std::string format_uint(std::uint64_t value) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string format_int(std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string format_float_bits(double value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
  return buf;
}

namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Code point at the start of valid UTF-8 `text`, and its length in bytes.
std::pair<char32_t, std::size_t> decode_first(std::string_view text) {
  // No bounds or validity checks: the text must be non-empty and hold the whole sequence its lead
  // byte announces. E2 80 83 decodes to U+2003.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {char32_t(lead & 0x1F) << 6 | (b(1) & 0x3F), 2};
  if (lead < 0xF0) return {char32_t(lead & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
  return {char32_t(lead & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F),
          4};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte, which rules out
    // overlong forms, surrogates and values above U+10FFFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (in(lead, 0xC2, 0xDF)) len = 2;
    else if (lead == 0xE0) len = 3, lo = 0xA0;
    else if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) len = 3;
    else if (lead == 0xED) len = 3, hi = 0x9F;
    else if (lead == 0xF0) len = 4, lo = 0x90;
    else if (in(lead, 0xF1, 0xF3)) len = 4;
    else if (lead == 0xF4) len = 4, hi = 0x8F;
    // j marks the first byte not yet accepted. It starts past the lead, so each round advances
    // even when the lead is invalid.
    std::size_t j = i + 1;
    // A length of 0 means the byte cannot start a sequence, such as a stray continuation byte, and
    // it is replaced alone.
    bool complete = len != 0;
    if (complete) {
      if (j < n && in(at(j), lo, hi)) ++j;
      else complete = false;
    }
    while (complete && j - i < len) {
      if (j < n && in(at(j), 0x80, 0xBF)) ++j;
      else complete = false;
    }
    if (complete) out.append(bytes.substr(i, len));
    else out.append(kReplacement);
    // Resumes at the byte that broke the sequence, without consuming it: E2 82 41 becomes one
    // U+FFFD followed by "A".
    i = j;
  }
  return out;
}

// The result is a view into the caller's text, so it is valid only as long as that storage is.
std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = decode_first(text);
    if (!is_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead of the last character, so a
    // multi-byte space such as U+3000 is tested and removed whole.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_first(text.substr(start)).first)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace zelvara_support
