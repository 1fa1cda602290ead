/*
 * Parses one JSON pack in the constructor and answers every later query from that copy in memory.
 * Entry payloads stay encoded until load() runs the requested one through the codec. If reading or
 * parsing fails, pack_ stays empty: the listings return nothing and load() throws corrupt.
 */
#include "presets/FactoryPresetProvider.h"

#include <nlohmann/json.hpp>

#include "foundation/KitResources.h"
#include "foundation/Logger.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "presets/PresetProviderError.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// 256 shifted left by 20 is 268,435,456 bytes (256 MiB), the limit handed to readFile.
constexpr uint64_t maxFactoryPackBytes = 256ull << 20;
constexpr const char* factoryPrefix = "factory:";

bool hasFactoryPrefix(const std::string& id) { return id.starts_with(factoryPrefix); }

// The application's own folder stands in for its main bundle.
std::optional<ResourceBundle> mainProgramBundle() {
    std::error_code error;
    // This Linux link names the running executable, so the result doesn't depend on the working
    // directory. The error_code overload reports failure without throwing, and the lookup then
    // moves on to the resource bundle.
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) return std::nullopt;
    return ResourceBundle(exe.parent_path());
}

}  // namespace

std::optional<fs::path> FactoryPresetProvider::defaultPackURL() {
    // Tries the folder as a separate argument first, then as part of the resource name.
    const auto lookUp = [](const ResourceBundle& bundle) -> std::optional<fs::path> {
        if (auto url = bundle.url("pack-v1", "json", "TrackPresets/Factory")) return url;
        return bundle.url("TrackPresets/Factory/pack-v1", "json");
    };
    if (const auto main = mainProgramBundle())
        if (auto url = lookUp(*main)) return url;
    return lookUp(KitResources::bundle());
}

FactoryPresetProvider::FactoryPresetProvider(const std::optional<fs::path>& packURL,
                                             std::shared_ptr<const PresetPayloadCodec> codec)
    : codec_(codec ? std::move(codec) : std::make_shared<PlainPresetPayloadCodec>()) {
    if (!packURL) return;
    try {
        // pack_ is assigned only after reading, parsing and conversion have all succeeded, so it
        // never holds half a pack.
        pack_ = PresetPack::fromJson(json::parse(readFile(*packURL, maxFactoryPackBytes)));
    } catch (const std::exception& e) {
        Logger::warn("[TD-1365] 出厂预设 pack 不可用，跳过 " + packURL->filename().string() + ": " + describeError(e),
                     logSource, __LINE__);
    }
}

std::vector<TrackPresetSummary> FactoryPresetProvider::list() const {
    std::vector<TrackPresetSummary> out;
    if (!pack_) return out;
    for (const auto& entry : pack_->entries)
        if (hasFactoryPrefix(entry.summary.id)) out.push_back(entry.summary);
    return out;
}

TrackPreset FactoryPresetProvider::load(const std::string& id) const {
    if (!pack_) throw PresetProviderError::corrupt("pack 不可用");
    // Short names work too: "piano-1" is looked up as "factory:piano-1". Since the searched name
    // always has the prefix, entries that list() hides for lacking it cannot be loaded either.
    const std::string full = hasFactoryPrefix(id) ? id : factoryPrefix + id;
    for (const auto& entry : pack_->entries) {
        if (entry.summary.id != full) continue;
        PresetPayload payload;
        try {
            payload = codec_->decode(entry.payload);
        } catch (const std::exception& e) {
            // A payload that fails to decode affects this one load only; the other entries remain
            // usable.
            throw PresetProviderError::corrupt(describeError(e));
        }
        return TrackPreset(entry.summary, payload);
    }
    throw PresetProviderError::notFound(id);
}

std::vector<PresetCategory> FactoryPresetProvider::categories() const {
    // Categories are returned unfiltered, whereas presets and sets need the factory prefix.
    return pack_ ? pack_->categories : std::vector<PresetCategory>{};
}

std::vector<PresetSet> FactoryPresetProvider::sets() const {
    std::vector<PresetSet> out;
    if (!pack_) return out;
    for (const auto& set : pack_->sets)
        if (hasFactoryPrefix(set.id)) out.push_back(set);
    return out;
}

}  // namespace qarn
