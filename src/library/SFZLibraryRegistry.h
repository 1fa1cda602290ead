#pragma once
// The record of outside SFZ libraries imported into the SFZ instrument tree, kept in
// ".library_registry.json" in the tree's root. Removing an import deletes the instrument files it
// wrote and sweeps the samples nothing uses any more. All calls on one thread (the main thread
// for the shared registry).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/SFZLibraryCollection.h"
#include "platform/Subject.h"

namespace qarn {

class SFZLibraryRegistry {
public:
    static constexpr const char* fileName = ".library_registry.json";
    // A registry file that could not be used is kept under this prefix and a time stamp before the
    // first save replaces it.
    static constexpr const char* undecodableCopyPrefix = ".library_registry.json.undecodable-";

    struct Removal {
        int removedAssets = 0;
        int removedSamples = 0;
        bool operator==(const Removal&) const = default;
    };

    // Without a folder the root follows SoundLibraryPaths. Loads the registry file.
    explicit SFZLibraryRegistry(std::optional<std::filesystem::path> baseDirectory = std::nullopt);
    SFZLibraryRegistry(const SFZLibraryRegistry&) = delete;
    SFZLibraryRegistry& operator=(const SFZLibraryRegistry&) = delete;

    // Built on first use, from any thread.
    static SFZLibraryRegistry& shared();
    // The next shared() builds a new registry.
    static void resetForTesting();

    // Switches to `folder` as it stands and loads its registry file.
    void reloadForDirectory(const std::filesystem::path& folder);

    // Records an import and saves. No duplicate check.
    SFZLibraryCollection add(const std::string& sourcePath, const std::vector<std::string>& assets,
                             int64_t sampleCount);
    // Deletes the import's instrument files (only regular .sfz files inside the root, and none
    // that another import also wrote), sweeps the samples, forgets the import and saves. (0, 0)
    // and nothing touched for an unknown id.
    Removal remove(const UUID& id);

    // Newest import first; equal times keep their stored order.
    std::vector<SFZLibraryCollection> all() const;

    const std::vector<SFZLibraryCollection>& collections() const { return collections_; }
    void setCollections(std::vector<SFZLibraryCollection> collections);
    const std::filesystem::path& baseDirectory() const { return baseDirectory_; }
    std::filesystem::path fileURL() const { return baseDirectory_ / fileName; }

    // Before `collections` changes; then its stream carries the new list.
    Subject<void> objectWillChange;
    Subject<std::vector<SFZLibraryCollection>> collectionsChanges;

private:
    void load();
    void save();

    std::filesystem::path baseDirectory_;
    std::vector<SFZLibraryCollection> collections_;
    // A registry file that exists but could not be used, not yet kept: its bytes when they could
    // be read.
    struct Undecodable {
        std::optional<std::string> bytes;
    };
    std::optional<Undecodable> undecodable_;
};

}  // namespace qarn
