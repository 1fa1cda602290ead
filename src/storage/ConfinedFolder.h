#pragma once
// Writes files below one folder without ever leaving it, for names that come from untrusted
// packages: every folder on the way is opened relative to its parent without following symbolic
// links, and each file is replaced atomically (a flushed temporary file renamed over the name,
// which replaces a link itself, never what it points to).
#include <filesystem>
#include <functional>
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

    // A file written but not yet in place: its temporary file beside the final name.
    struct Staged {
        std::vector<std::string> components;
        std::string temp;
    };
    // Writes what `produce` passes to its sink, piece by piece, to a temporary file beside
    // root/components, creating missing folders; the name is not touched until `commit`. Checks
    // and errors as `writeFile`; when `produce` throws, the temporary file is removed and the
    // exception passes on.
    Staged stage(const std::vector<std::string>& components,
                 const std::function<void(const std::function<void(std::string_view)>&)>& produce);
    // Flushes the staged files to disk, then renames each over its name and flushes the folders.
    // Throws FileError; the files not yet renamed are then removed.
    void commit(const std::vector<Staged>& staged);
    // Removes the staged file. Never throws.
    void discard(const Staged& staged) noexcept;
    // Removes the folders this object created that are empty, deepest first. Never throws.
    void removeCreatedFolders() noexcept;

    const std::filesystem::path& root() const { return root_; }

private:
    // The folder holding root/components (all but the last), opened without following links.
    int openParent(const std::vector<std::string>& components, bool create, const std::filesystem::path& shown);

    std::filesystem::path root_;
    int fd_ = -1;
    std::vector<std::filesystem::path> createdFolders_;
};

}  // namespace qarn
