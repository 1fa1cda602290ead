#pragma once
#include <string>
#include <string_view>

namespace qarn {

// Appends to a debug file whose name is predictable (such as Logger::debugLogPath() in /tmp):
// never through a planted symbolic link, never into another user's file, and created readable by
// the owner only (0600).
namespace DebugLogFile {

// False when the file cannot be opened safely or written.
bool append(const std::string& path, std::string_view text);

}  // namespace DebugLogFile

}  // namespace qarn
