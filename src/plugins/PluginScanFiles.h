#pragma once
// File work shared by the plug-in scan's own files (blacklist, catalogue cache, scan settings).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::PluginScanFiles {

// The files are small; anything larger is not one of ours and is treated as unreadable.
inline constexpr std::uint64_t maxFileBytes = 64ull << 20;

// The whole file, or nothing when it is missing, unreadable or too large.
std::optional<std::string> read(const std::filesystem::path& file);

// One warning that `file` is there but cannot be used, so the store starts without it; the file
// itself stays until keepAsideUnusable copies it away.
void logUnusable(const std::filesystem::path& file, std::string_view reason);

// Before `file` is overwritten: when something is there that cannot be read, or whose bytes
// `decode` refuses with a JsonError, copies it aside (logged) so the write loses nothing. False
// when a copy was needed and could not be made; the caller then leaves the file alone.
bool keepAsideUnusable(const std::filesystem::path& file, const std::function<void(std::string_view)>& decode);

}  // namespace qarn::PluginScanFiles
