#pragma once
// The index of the SFZ instrument tree <root>/<family>/<bank>/<NNN>_<name>.sfz. A scan checks
// every name against one strict grammar, keeps the first file of each family, bank and program,
// and reports everything it refuses as one sentence each. Scans run on the main thread; the
// manifest is published as an immutable value swapped whole, so readers on any thread (render
// workers resolving instruments) take a consistent copy without waiting for a scan.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/LockedBox.h"
#include "library/SFZAsset.h"
#include "platform/Subject.h"

namespace qarn {

class SFZAssetStore {
public:
    struct ScanResult {
        std::vector<SFZAsset> assets;
        std::vector<std::string> issues;
    };

    // Without a folder the root follows SoundLibraryPaths. Does not scan.
    explicit SFZAssetStore(std::optional<std::filesystem::path> baseDirectory = std::nullopt);
    SFZAssetStore(const SFZAssetStore&) = delete;
    SFZAssetStore& operator=(const SFZAssetStore&) = delete;

    // Built on first use, from any thread.
    static SFZAssetStore& shared();
    // The next shared() builds a new store; the old one stays alive for readers that hold it.
    static void resetForTesting();

    // Re-indexes the tree, publishes the result and raises `revision`. Never throws.
    ScanResult scan();
    // Sets the root, then scans.
    void setLibraryDirectory(const std::filesystem::path& folder);

    // The last scan's manifest, as one immutable value. Any thread.
    std::shared_ptr<const SFZManifest> manifestSnapshot() const;
    SFZManifest manifest() const { return *manifestSnapshot(); }
    std::vector<std::string> issues() const;
    int64_t revision() const { return revision_.load(); }
    std::filesystem::path baseDirectory() const;

    std::optional<SFZAsset> asset(InstrumentFamily family, uint16_t bank, uint8_t program) const;
    std::optional<std::filesystem::path> url(InstrumentFamily family, uint16_t bank, uint8_t program) const;
    // Drum for bank 128 or the code "drum"; else the code's family when the manifest has that
    // family, bank and program; else the General MIDI family of the program.
    InstrumentFamily family(const std::string& instrumentCode, uint16_t bank, uint8_t program) const;
    std::optional<std::filesystem::path> url(const std::string& instrumentCode, uint16_t bank, uint8_t program) const;

    // Before `manifest` or `issues` changes; then each field's stream carries its new value.
    Subject<void> objectWillChange;
    Subject<SFZManifest> manifestChanges;
    Subject<std::vector<std::string>> issuesChanges;

private:
    std::shared_ptr<LockedBox<std::shared_ptr<const SFZManifest>>> manifest_;
    std::shared_ptr<LockedBox<std::shared_ptr<const std::vector<std::string>>>> issues_;
    std::atomic<int64_t> revision_{0};
    mutable std::mutex baseLock_;
    std::filesystem::path baseDirectory_;
};

}  // namespace qarn
