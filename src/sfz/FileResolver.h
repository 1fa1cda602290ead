#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::sfz {

// Finds the files an instrument text names (samples, #include): backslashes are separators, a
// relative name resolves from a folder, and when the exact name is not there each component is
// matched ignoring ASCII case, as instruments made on case-insensitive systems expect. Folder
// listings are kept for the life of the resolver, so a load of many regions lists each folder once.
class FileResolver {
public:
    // A regular file's path, or nothing; nothing for a name holding a NUL byte, which no path
    // can carry.
    std::optional<std::filesystem::path> resolve(const std::filesystem::path& folder, std::string_view name);

    // Backslashes turned into slashes.
    static std::string normalisedName(std::string_view name);
    // ASCII letters in lower case: names the resolver may take for one another fold alike.
    static std::string foldedName(std::string_view name);

private:
    const std::vector<std::string>& listing(const std::filesystem::path& folder);
    std::map<std::string, std::vector<std::string>> listings_;
};

}  // namespace qarn::sfz
