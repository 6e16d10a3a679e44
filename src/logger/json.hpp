// A minimal writer of compact JSON objects whose values are all strings.
#pragma once

#include <string>
#include <string_view>

namespace zelvara_logger {

// Appends `text` as a JSON string: quotation mark and backslash escaped, control
// characters as \b \t \n \f \r or \u00XX, everything else as UTF-8. A byte
// sequence that is not UTF-8 becomes U+FFFD, so the output always parses.
void append_json_string(std::string& out, std::string_view text);

// {"key":"value",...} in the order the members are added; no whitespace.
class JsonObjectWriter {
 public:
  JsonObjectWriter() : out_("{") {}
  JsonObjectWriter& member(std::string_view key, std::string_view value);
  std::string finish() &&;

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace zelvara_logger
