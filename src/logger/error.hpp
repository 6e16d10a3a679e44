// Errors of choosing where the log sink writes.
#pragma once

#include <string_view>

namespace zelvara_logger {

enum class TargetError { FileAndConsole, RunNameWithFile, RunNameWithConsole };

// The fixed user-facing text.
std::string_view display(TargetError error) noexcept;
// "FileAndConsole", for internal fault messages.
std::string_view debug(TargetError error) noexcept;

}  // namespace zelvara_logger
