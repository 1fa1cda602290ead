#pragma once
#include <filesystem>
#include <string_view>

namespace qarn {

// The path as it is when its extension, lowercased, is already `extension` (given without the
// dot); otherwise with its last extension, if any, replaced by `extension`.
std::filesystem::path withExportExtension(const std::filesystem::path& url, std::string_view extension);

}  // namespace qarn
