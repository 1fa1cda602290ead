/*
 * Shared helpers for the shortcut tests: they build presets, write them to disk and redirect where
 * the code under test looks for files. ScopedBundle stands in for the factory resources and
 * ScopedSupportHome for the user's support folder. Both work through process-wide state and undo
 * it on destruction, so they must outlive the calls that depend on them.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/AppPaths.h"
#include "foundation/KitResources.h"
#include "model/settings/ShortcutPreset.h"
#include "platform/Json.h"
#include "support/TempDir.h"

namespace qarn::testing {

inline void writeText(const std::filesystem::path& file, const std::string& text) {
    // Binary mode stops line endings from being translated, which the byte-for-byte comparisons
    // need.
    std::ofstream out(file, std::ios::binary);
    out << text;
}

inline ShortcutPreset makePreset(const std::string& id, std::initializer_list<AppShortcut> bindings,
                                 const std::string& displayName = "Mine") {
    ShortcutPreset preset{id, displayName, {}};
    // Bindings are keyed by their own actionID, so the last one wins if an id is repeated.
    for (const AppShortcut& b : bindings) preset.actions[b.actionID] = b;
    return preset;
}

// A resource bundle of the test's own, with only the factory presets it writes.
class ScopedBundle {
public:
    ScopedBundle() {
        // Opening an output file doesn't create its folder, so the folder must exist before add()
        // is called.
        std::filesystem::create_directories(dir_.path() / "Shortcuts");
        KitResources::setBundleForTesting(dir_.path());
    }
    // The body runs before dir_ is destroyed, so the resources stop pointing at the folder before
    // it goes.
    ~ScopedBundle() { KitResources::resetForTesting(); }
    void add(const ShortcutPreset& preset, std::string fileID = {}) {
        // Passing a fileID lets a test store a preset under a name that differs from its id.
        if (fileID.empty()) fileID = preset.id;
        writeText(dir_.path() / "Shortcuts" / (fileID + ".json"), json::write(preset.toJson()));
    }
    void addText(const std::string& fileID, const std::string& text) {
        writeText(dir_.path() / "Shortcuts" / (fileID + ".json"), text);
    }

private:
    TempDir dir_;
};

// QARN_APP_SUPPORT_HOME points at a fresh folder while alive.
class ScopedSupportHome {
public:
    // dir_ is constructed before this body runs, so paths are reset with the new folder already in
    // place.
    ScopedSupportHome() { AppPaths::resetForTesting(); }
    ~ScopedSupportHome() { AppPaths::resetForTesting(); }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_{true};
};

}  // namespace qarn::testing
