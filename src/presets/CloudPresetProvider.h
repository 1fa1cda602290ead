#pragma once
// The official presets and sets of the local mirror. Items "official:<slug>" are shown as
// "cloud:<slug>"; loading accepts both forms.
#include <filesystem>
#include <memory>
#include <optional>

#include "presets/TrackPresetProvider.h"

namespace qarn {

class OfficialContentStore;

class CloudPresetProvider final : public TrackPresetProvider {
public:
    // With a store given it is used; otherwise a new one over `base` (none: the default folder).
    explicit CloudPresetProvider(std::optional<std::filesystem::path> base = std::nullopt,
                                 std::shared_ptr<OfficialContentStore> store = nullptr);

    const std::shared_ptr<OfficialContentStore>& store() const { return store_; }

    PresetSource source() const override { return PresetSource::cloud; }
    std::vector<TrackPresetSummary> list() const override;
    // notFound for an identifier of neither form (checked first), cloudUnavailable before the
    // first synchronisation.
    TrackPreset load(const std::string& id) const override;
    std::vector<PresetCategory> categories() const override;
    std::vector<PresetSet> sets() const override;

private:
    std::shared_ptr<OfficialContentStore> store_;
};

}  // namespace qarn
