/*
 * Serves the user's presets and sets by passing each call on to the file stores, keeping no state
 * but the folder. Preset identifiers are translated between the "user:" form and the UUID the
 * preset store works with; set identifiers go to the set store unchanged. Most store failures are
 * turned into PresetProviderError on the way out, but those from listing and from deletePreset
 * pass through as they are.
 */
#include "presets/UserPresetProvider.h"

#include "library/PresetSetStore.h"
#include "library/TrackPresetStore.h"
#include "platform/Unicode.h"
#include "presets/PresetProviderError.h"

namespace qarn {

namespace {

constexpr const char* userPrefix = "user:";

// The prefix is optional, so "user:" plus a UUID and the bare UUID name the same preset. Another
// namespace is not stripped, and the whole text goes to the UUID parser.
std::optional<UUID> userPresetUUID(const std::string& id) {
    std::string_view key = id;
    if (key.rfind(userPrefix, 0) == 0) key.remove_prefix(std::char_traits<char>::length(userPrefix));
    return UUID::fromString(key);
}

}  // namespace

UserPresetProvider::UserPresetProvider(std::optional<std::filesystem::path> directory)
    : directory_(std::move(directory)) {}

// For "/a/Presets" this gives "/a/PresetSets". The folder must come without a trailing separator,
// since parent_path() of "/a/Presets/" is "/a/Presets".
std::optional<std::filesystem::path> UserPresetProvider::setDirectory() const {
    if (!directory_) return std::nullopt;
    return directory_->parent_path() / "PresetSets";
}

std::vector<TrackPresetSummary> UserPresetProvider::list() const {
    std::vector<TrackPresetSummary> out;
    for (const auto& preset : TrackPresetStore::list(directory_))
        out.push_back(preset.summary(userPrefix + preset.id.string()));
    return out;
}

TrackPreset UserPresetProvider::load(const std::string& id) const {
    const auto uuid = userPresetUUID(id);
    if (!uuid) throw PresetProviderError::notFound(id);
    try {
        return TrackPresetStore::load(*uuid, directory_);
    } catch (const TrackPresetStoreError& e) {
        // Only the store's notFound keeps its meaning, reported with the caller's identifier;
        // other failures become corrupt.
        if (e.errorCase() == TrackPresetStoreError::Case::notFound) throw PresetProviderError::notFound(id);
        throw PresetProviderError::corrupt(e.what());
    } catch (const std::exception& e) {
        throw PresetProviderError::corrupt(e.what());
    }
}

std::vector<PresetSet> UserPresetProvider::sets() const { return PresetSetStore::list(setDirectory()); }

void UserPresetProvider::rename(const std::string& id, const std::string& newName) const {
    const std::string name = unicode::trimmed(newName);
    // Tested before loading, so a blank name is refused without reading the preset, even for an
    // unknown identifier.
    if (name.empty()) throw PresetProviderError::corrupt("empty name");
    // Outside the try, so a missing preset still surfaces as notFound. The id is left alone, so
    // the save goes back under the same one.
    TrackPreset preset = load(id);
    preset.name = name;
    try {
        TrackPresetStore::save(preset, directory_);
    } catch (const std::exception& e) {
        throw PresetProviderError::corrupt(e.what());
    }
}

bool UserPresetProvider::deletePreset(const std::string& id) const {
    const auto uuid = userPresetUUID(id);
    // Text that is no UUID throws, while a valid UUID is left for the store to answer.
    if (!uuid) throw PresetProviderError::notFound(id);
    return TrackPresetStore::deletePreset(*uuid, directory_);
}

void UserPresetProvider::saveSet(const PresetSet& set) const {
    try {
        PresetSetStore::save(set, setDirectory());
    } catch (const std::exception& e) {
        throw PresetProviderError::corrupt(e.what());
    }
}

// Unlike rename, the name is handed over untrimmed, and any failure the store throws comes out as
// corrupt.
void UserPresetProvider::renameSet(const std::string& id, const std::string& newName) const {
    try {
        PresetSetStore::rename(id, newName, setDirectory());
    } catch (const std::exception& e) {
        throw PresetProviderError::corrupt(e.what());
    }
}

bool UserPresetProvider::deleteSet(const std::string& id) const {
    try {
        return PresetSetStore::deleteSet(id, setDirectory());
    } catch (const std::exception& e) {
        throw PresetProviderError::corrupt(e.what());
    }
}

}  // namespace qarn
