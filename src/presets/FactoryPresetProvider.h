#pragma once
// The presets shipped with the program: one preset pack, read once when the provider is made.
#include <filesystem>
#include <memory>
#include <optional>

#include "model/catalogue/PresetPack.h"
#include "model/catalogue/PresetPayloadCodec.h"
#include "presets/TrackPresetProvider.h"

namespace qarn {

class FactoryPresetProvider final : public TrackPresetProvider {
public:
    static constexpr const char* logSource = "QarnKit/FactoryPresetProvider";

    // "TrackPresets/Factory/pack-v1.json" beside the program, else in the resource bundle.
    static std::optional<std::filesystem::path> defaultPackURL();

    // Without a pack, or with one that cannot be read (logged), the provider is empty. Without a
    // codec the plain one is used.
    explicit FactoryPresetProvider(const std::optional<std::filesystem::path>& packURL,
                                   std::shared_ptr<const PresetPayloadCodec> codec = nullptr);

    PresetSource source() const override { return PresetSource::factory; }
    std::vector<TrackPresetSummary> list() const override;
    // A fresh identifier on every load. Throws PresetProviderError.
    TrackPreset load(const std::string& id) const override;
    std::vector<PresetCategory> categories() const override;
    std::vector<PresetSet> sets() const override;

    const std::optional<PresetPack>& pack() const { return pack_; }

private:
    std::optional<PresetPack> pack_;
    std::shared_ptr<const PresetPayloadCodec> codec_;
};

}  // namespace qarn
