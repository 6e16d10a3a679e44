/*
 * Splits source text into tokens in a single forward pass, one per call, skipping blanks and
 * comments on the way. Each call resumes from the stored position and line, which are the lexer's
 * only progress state. Punctuation and strings are settled first, then numbers and identifiers,
 * and whatever is left is decoded as UTF-8 to tell exotic spaces from illegal characters. Token
 * text is a view of the source, so the source must outlive the tokens.
 */
#include "circuit/qasm2_lexer.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "support/text.hpp"

namespace zelvara_circuit::qasm2 {

namespace {

// Plain range tests do not depend on the locale, and bytes above 0x7F fail them whether char is
// signed or not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

struct Decoded {
  char32_t code;
  std::size_t length;  // bytes; 1 for an invalid byte
  bool valid;
};

// One UTF-8 sequence at `pos`; overlong forms, surrogates and stray bytes are invalid.
Decoded decode_utf8(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len;
  char32_t code;
  char32_t min;
  if (b0 < 0x80) return {b0, 1, true};
  // min is the smallest code point that needs this length. The bytes C0 80 decode to 0, which is
  // below 0x80, so they are rejected as overlong.
  if ((b0 & 0xE0) == 0xC0) len = 2, code = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, code = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, code = b0 & 0x07, min = 0x10000;
  else return {0xFFFD, 1, false};
  // A sequence cut off by the end of the text is rejected before its missing bytes are read.
  if (pos + len > s.size()) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: C2 A0 starts as 2 and becomes 2 * 64 + 32 = 0xA0.
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0xFFFD, 1, false};
  return {code, len, true};
}

// Unicode White_Space beyond ASCII; none of these ends a line.
bool is_unicode_space(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// from_chars gives no value for a literal beyond the double range; the nearest
// double is then +inf (the leading digit's decimal exponent is not negative) or 0.
double out_of_range_real(std::string_view text) {
  // Without an exponent, e is npos and the mantissa is the whole text.
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Growth stops once the value reaches a billion, so a very long exponent cannot overflow the
    // integer, while its sign still decides the outcome.
    for (; i < text.size(); ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::size_t int_digits = point == std::string_view::npos ? mantissa.size() : point;
  std::int64_t lead = 0;
  bool found = false;
  for (std::size_t i = 0; i < mantissa.size() && !found; ++i) {
    if (mantissa[i] == '.' || mantissa[i] == '0') continue;
    found = true;
    // lead is the power of ten of the first nonzero digit: 2 for 123.4, and -3 for 0.005, where
    // the digit sits at index 4 and int_digits is 1.
    lead = i < int_digits ? static_cast<std::int64_t>(int_digits - i) - 1 : -static_cast<std::int64_t>(i - int_digits);
  }
  // 1e400 gives 0 + 400 and so infinity; 1e-400 gives -400 and so zero.
  return lead + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

std::string describe(TokKind kind) {
  switch (kind) {
    case TokKind::Ident: return "identifier";
    case TokKind::Int: return "integer";
    case TokKind::Real: return "real number";
    case TokKind::Str: return "string literal";
    case TokKind::LParen: return "'('";
    case TokKind::RParen: return "')'";
    case TokKind::LBracket: return "'['";
    case TokKind::RBracket: return "']'";
    case TokKind::Comma: return "','";
    case TokKind::Semicolon: return "';'";
    case TokKind::Arrow: return "'->'";
    case TokKind::Plus: return "'+'";
    case TokKind::Minus: return "'-'";
    case TokKind::Star: return "'*'";
    case TokKind::Slash: return "'/'";
    case TokKind::Caret: return "'^'";
    case TokKind::LBrace: return "'{'";
    case TokKind::RBrace: return "'}'";
    case TokKind::Equals: return "'='";
  }
  // Reached only by a value outside the enumerators, since the switch covers each of them.
  return "?";
}

// Numbers are printed from their parsed value and not from the source, so 007 appears as '7'.
std::string describe(const Token& token) {
  const auto in_quotes = [](std::string_view s) { return zelvara_support::fill("'{}'", s); };
  switch (token.kind) {
    case TokKind::Ident: return in_quotes(token.text);
    case TokKind::Int: return in_quotes(zelvara_support::format_uint(token.int_value));
    case TokKind::Real: return in_quotes(zelvara_support::format_float(token.real_value));
    default: return describe(token.kind);
  }
}

// Scans the longest run shaped like a number, then lets from_chars judge it. A sign in front is
// left to the parser as a separate token, and 1.2.3 splits into 1.2 and .3.
Lexer::Step Lexer::number(Token& out) {
  const std::size_t start = pos_;
  const std::size_t n = source_.size();
  bool real = false;
  while (pos_ < n && is_digit(source_[pos_])) ++pos_;
  if (pos_ < n && source_[pos_] == '.') {
    real = true;
    ++pos_;
    while (pos_ < n && is_digit(source_[pos_])) ++pos_;
  }
  if (pos_ < n && (source_[pos_] == 'e' || source_[pos_] == 'E')) {
    real = true;
    ++pos_;
    if (pos_ < n && (source_[pos_] == '+' || source_[pos_] == '-')) ++pos_;
    while (pos_ < n && is_digit(source_[pos_])) ++pos_;
  }
  const std::string_view text = source_.substr(start, pos_ - start);
  const char* first = text.data();
  const char* last = first + text.size();
  out.line = line_;
  out.text = text;
  if (real) {
    double value = 0.0;
    auto res = std::from_chars(first, last, value, std::chars_format::general);
    // Stopping short of the end means a malformed tail: for "1e+" the conversion ends after the 1.
    // A lone "." has no digits and fails as an invalid argument.
    if (res.ptr != last || res.ec == std::errc::invalid_argument) return fail(msg::invalid_number(line_, text));
    // from_chars leaves value untouched when out of range, so the 0.0 set above would otherwise
    // stand even for huge literals.
    if (res.ec == std::errc::result_out_of_range) value = out_of_range_real(text);
    out.kind = TokKind::Real;
    out.real_value = value;
    return Step::Token;
  }
  std::uint64_t value = 0;
  auto res = std::from_chars(first, last, value);
  // An integer that does not fit 64 bits, such as 18446744073709551616, is an error and is not
  // turned into a real.
  if (res.ec != std::errc{} || res.ptr != last) return fail(msg::invalid_integer(line_, text));
  out.kind = TokKind::Int;
  out.int_value = value;
  return Step::Token;
}

Lexer::Step Lexer::next(Token& out) {
  const std::size_t n = source_.size();
  while (pos_ < n) {
    const char c = source_[pos_];
    switch (c) {
      case '\n':
        // Only this character advances the line count, so a CR LF pair counts once.
        ++line_;
        ++pos_;
        continue;
      case ' ': case '\t': case '\v': case '\f': case '\r':
        ++pos_;
        continue;
      default:
        break;
    }

    // No token spans a newline, so the line at its start holds for all of it.
    out.line = line_;
    const auto single = [&](TokKind kind) {
      out.kind = kind;
      out.text = source_.substr(pos_, 1);
      ++pos_;
      return Step::Token;
    };
    switch (c) {
      case '(': return single(TokKind::LParen);
      case ')': return single(TokKind::RParen);
      case '[': return single(TokKind::LBracket);
      case ']': return single(TokKind::RBracket);
      case ',': return single(TokKind::Comma);
      case ';': return single(TokKind::Semicolon);
      case '+': return single(TokKind::Plus);
      case '*': return single(TokKind::Star);
      case '^': return single(TokKind::Caret);
      case '{': return single(TokKind::LBrace);
      case '}': return single(TokKind::RBrace);
      case '=': return single(TokKind::Equals);
      case '-':
        // The arrow must be tried before the single minus, or "->" would break into a minus and an
        // illegal '>'.
        if (pos_ + 1 < n && source_[pos_ + 1] == '>') {
          out.kind = TokKind::Arrow;
          out.text = source_.substr(pos_, 2);
          pos_ += 2;
          return Step::Token;
        }
        return single(TokKind::Minus);
      case '/':
        if (pos_ + 1 < n && source_[pos_ + 1] == '/') {
          const std::size_t eol = source_.find('\n', pos_);
          // Stops on the newline and not past it, so the loop above still counts the line.
          pos_ = eol == std::string_view::npos ? n : eol;
          continue;
        }
        return single(TokKind::Slash);
      case '"': {
        // A string must close on its own line. Backslashes have no special meaning, so a quote
        // after one still ends the string.
        const std::size_t close = source_.find_first_of("\"\n", pos_ + 1);
        if (close == std::string_view::npos || source_[close] == '\n')
          return fail(msg::unterminated_string(line_));
        out.kind = TokKind::Str;
        // The quotes are left out of the text, and "" yields an empty view.
        out.text = source_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        return Step::Token;
      }
      default:
        break;
    }
    // A leading dot is accepted, so .5 is a real number.
    if (is_digit(c) || c == '.') return number(out);
    if (is_ident_start(c)) {
      const std::size_t start = pos_;
      while (pos_ < n && is_ident_char(source_[pos_])) ++pos_;
      // No keywords are singled out here; names such as qreg and pi arrive as ordinary
      // identifiers.
      out.kind = TokKind::Ident;
      out.text = source_.substr(start, pos_ - start);
      return Step::Token;
    }
    // Unmatched ASCII characters also come here, decode to themselves and end in the error below,
    // which leaves the position unchanged.
    const Decoded d = decode_utf8(source_, pos_);
    if (d.valid && is_unicode_space(d.code)) {
      pos_ += d.length;
      continue;
    }
    // An invalid byte can only come from a C++ caller; report it as U+FFFD so the
    // message stays valid UTF-8.
    return fail(msg::unexpected_character(line_, d.valid ? source_.substr(pos_, d.length) : "\xEF\xBF\xBD"));
  }
  // The position stays at the end, so further calls return End again.
  return Step::End;
}

}  // namespace zelvara_circuit::qasm2
