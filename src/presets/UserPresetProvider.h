#pragma once
// The user's own presets and preset sets, through the preset stores. The set folder is the
// sibling "PresetSets" of a given preset folder, else the stores' default.
#include <filesystem>
#include <optional>

#include "presets/TrackPresetProvider.h"

namespace qarn {

class UserPresetProvider final : public TrackPresetProvider,
                                 public MutableTrackPresetProvider,
                                 public MutablePresetSetProvider {
public:
    explicit UserPresetProvider(std::optional<std::filesystem::path> directory = std::nullopt);

    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    std::optional<std::filesystem::path> setDirectory() const;

    PresetSource source() const override { return PresetSource::user; }
    std::vector<TrackPresetSummary> list() const override;
    TrackPreset load(const std::string& id) const override;
    std::vector<PresetSet> sets() const override;

    void rename(const std::string& id, const std::string& newName) const override;
    bool deletePreset(const std::string& id) const override;
    void saveSet(const PresetSet& set) const override;
    void renameSet(const std::string& id, const std::string& newName) const override;
    bool deleteSet(const std::string& id) const override;

private:
    std::optional<std::filesystem::path> directory_;
};

}  // namespace qarn
