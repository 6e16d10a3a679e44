/*
 * Maps each TargetError to fixed text, one form for users and one for internal messages. The views
 * refer to string literals, so they stay valid for the whole program.
 */
#include "logger/error.hpp"

namespace zelvara_logger {

// The switch has no default so that compilers can warn when a new enumerator lacks a case.
std::string_view display(TargetError error) noexcept {
  switch (error) {
    case TargetError::FileAndConsole:
      return "cannot log to both an explicit file and the console; pass either `file` or `console`, not both";
    case TargetError::RunNameWithFile:
      return "a base name for the auto-generated log file was given together with an explicit `file`; the base "
             "name only names the default per-run file. Pass either the base name (to auto-name the file) or "
             "`file`, not both";
    case TargetError::RunNameWithConsole:
      return "a base name for the auto-generated log file was given together with `console` output; the base "
             "name only names the default per-run file. Pass either the base name (to auto-name the file) or "
             "`console`, not both";
  }
  // Reached only for a value that is none of the enumerators.
  return "";
}

std::string_view debug(TargetError error) noexcept {
  switch (error) {
    case TargetError::FileAndConsole: return "FileAndConsole";
    case TargetError::RunNameWithFile: return "RunNameWithFile";
    case TargetError::RunNameWithConsole: return "RunNameWithConsole";
  }
  return "";
}

}  // namespace zelvara_logger
