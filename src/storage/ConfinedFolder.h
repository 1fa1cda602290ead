#pragma once
// Writes files below one folder without ever leaving it, for names that come from untrusted
// packages: every folder on the way is opened relative to its parent without following symbolic
// links, and each file is replaced atomically (a flushed temporary file renamed over the name,
// which replaces a link itself, never what it points to).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

class ConfinedFolder {
public:
    // Opens `root` (following links in `root` itself: it is the caller's choice), creating it and
    // its parents when `create`. Throws FileError.
    ConfinedFolder(const std::filesystem::path& root, bool create);
    ~ConfinedFolder();
    ConfinedFolder(const ConfinedFolder&) = delete;
    ConfinedFolder& operator=(const ConfinedFolder&) = delete;

    // Writes `bytes` at root/components..., creating missing folders. Every component must be a
    // plain name (see PathComponent.h). Throws FileError, also when a folder on the way is a
    // symbolic link or not a folder.
    void writeFile(const std::vector<std::string>& components, std::string_view bytes);

    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    int fd_ = -1;
};

}  // namespace qarn
