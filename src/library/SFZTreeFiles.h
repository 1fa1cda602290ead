#pragma once
// File helpers shared by the tools that fill and tidy the SFZ instrument tree.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::sfztree {

// Instrument files above this size are treated as unreadable.
inline constexpr uint64_t maxInstrumentBytes = 16ull << 20;

// Whether the path ends in ".sfz" in any letter case.
bool hasInstrumentExtension(std::string_view path);

// The whole file as text when it is a regular file of at most maxInstrumentBytes holding valid
// UTF-8.
std::optional<std::string> readInstrumentText(const std::filesystem::path& file);

struct Listing {
    // Every entry below the folder, at any depth, as "/"-separated paths relative to it, in
    // listing order.
    std::vector<std::string> paths;
    // The entries of `paths` that are links to folders: listed, not entered.
    std::vector<std::string> linkedFolders;
};

// Nothing when the folder or any folder below it cannot be listed.
std::optional<Listing> listRecursively(const std::filesystem::path& folder);

// The entries directly inside `folder`, hidden ones included; nothing when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::filesystem::path& folder);

// Where a sample file goes in a samples folder that instruments share.
struct SamplePlacement {
    std::string target;  // the name it is stored under
    bool copy = false;   // false: an equal file is already there
};

// The first of `name`, "<stem>-2<.ext>", "<stem>-3<.ext>", ... in `folder` that holds the same
// content as `source` (equal size and SHA-256) or nothing yet. `taken` maps the names given
// earlier in the same run to their sources, whose files may not be copied yet. Nothing when no
// such name is found.
std::optional<SamplePlacement> placeSample(const std::filesystem::path& folder, const std::string& name,
                                           const std::filesystem::path& source,
                                           const std::map<std::string, std::filesystem::path>& taken);

}  // namespace qarn::sfztree
