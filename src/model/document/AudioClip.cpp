/*
 * Turns an audio clip and its asset reference into JSON and back, and converts gain between
 * decibels and a linear factor. An asset reference is tagged by its kind, which decides whether
 * its value is stored under `assetID` or `path`. Reading a clip needs the asset first, because a
 * clip is constructed around one; the other fields are then laid over it, with defaults for
 * numbers that are absent. The asset is replaced through `setAsset`, which keeps a pitch edit's
 * key in step with it.
 */
#include "model/document/AudioClip.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "model/RecordJson.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace {

Json floats(const std::vector<float>& values) {
    Json list = Json::array();
    for (float v : values) list.push_back(json::fromFloat(v));
    return list;
}

}  // namespace

Json ClipAssetRef::toJson() const {
    if (kind == Kind::project) return {{"kind", "project"}, {"assetID", value}};
    return {{"kind", "external"}, {"path", value}};
}

// An unknown kind ends in `fail`, which must not return: no value follows it.
ClipAssetRef ClipAssetRef::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    auto kind = r.require<std::string>("kind");
    if (kind == "project") return project(r.require<std::string>("assetID"));
    if (kind == "external") return external(r.require<std::string>("path"));
    r.fail("kind", "未知资产引用 kind: " + kind);
}

AudioClip::AudioClip(ClipAssetRef asset, double startTick, double durationSec)
    : startTick(startTick), durationSec(durationSec), asset_(std::move(asset)) {}

// The third-last argument counts bars here, not ticks; `signatures` is what selects this overload
// and fixes where the bar falls.
AudioClip::AudioClip(ClipAssetRef asset, double startBar, double durationSec,
                     const std::vector<TimeSignatureSlot>& signatures)
    : AudioClip(std::move(asset), AppConstants::barToTick(startBar, signatures), durationSec) {}

void AudioClip::setAsset(ClipAssetRef asset) {
    // Must run before the move below, while both the old and the new description can still be
    // read. A pitch edit keyed to some other asset keeps its key.
    if (pitchEdit && pitchEdit->assetKey == asset_.storageDescription())
        pitchEdit->assetKey = asset.storageDescription();
    asset_ = std::move(asset);
}

float AudioClip::linearGain(double dB) {
    double limited = std::min(dB, 24.0);
    // The constant is 10^(-24/20), so everything from -24 dB down gives the same factor; 0 dB
    // gives 1. The clamp then applies to both ends.
    double linear = dB <= -24 ? 0.06309573444801933 : std::pow(10.0, limited / 20);
    return std::clamp(static_cast<float>(linear), gainMinLinear, gainMaxLinear);
}

double AudioClip::decibels(float linear) {
    // The floor keeps zero and negative input out of the logarithm. Just above it the result is
    // near -80, so the value drops straight to -96; 0.5 gives about -6.02.
    return linear <= 0.0001f ? -96 : 20 * std::log10(static_cast<double>(linear));
}

Json AudioClip::toJson() const {
    Json j = {{"id", id.string()},
              {"asset", asset_.toJson()},
              {"startTick", startTick},
              {"durationSec", durationSec},
              {"trimStart", trimStart},
              {"trimLength", trimLength},
              {"gain", json::fromFloat(gain)},
              {"fadeInSec", fadeInSec},
              {"fadeOutSec", fadeOutSec},
              {"playbackRate", playbackRate},
              {"waveformMax", floats(waveformMax)},
              {"waveformMin", floats(waveformMin)},
              {"waveformRightMax", floats(waveformRightMax)},
              {"waveformRightMin", floats(waveformRightMin)},
              {"sourceStartSec", sourceStartSec}};
    // Unset optionals write no key, so they read back as unset.
    if (name) j["name"] = *name;
    if (lapIndex) j["lapIndex"] = *lapIndex;
    if (lapGroupID) j["lapGroupID"] = *lapGroupID;
    if (pitchEdit) j["pitchEdit"] = pitchEdit->toJson();
    return j;
}

AudioClip AudioClip::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    AudioClip c(record::require<ClipAssetRef>(r, "asset"), 0, 0);
    c.id = record::idOrNew(r);
    c.name = r.optional<std::string>("name");
    c.startTick = r.get<double>("startTick", 0);
    c.durationSec = r.get<double>("durationSec", 0);
    c.trimStart = r.get<double>("trimStart", 0);
    c.trimLength = r.get<double>("trimLength", 0);
    c.fadeInSec = r.get<double>("fadeInSec", 0);
    c.fadeOutSec = r.get<double>("fadeOutSec", 0);
    c.gain = r.get<float>("gain", 1);
    double rate = r.get<double>("playbackRate", 1);
    // A stored rate of 3 loads as 2, and 0.1 as 0.5.
    c.playbackRate = std::clamp(rate, 0.5, 2.0);
    c.waveformMax = r.list<float>("waveformMax");
    c.waveformMin = r.list<float>("waveformMin");
    c.waveformRightMax = r.list<float>("waveformRightMax");
    c.waveformRightMin = r.list<float>("waveformRightMin");
    c.lapIndex = r.optional<int64_t>("lapIndex");
    c.lapGroupID = r.optional<std::string>("lapGroupID");
    c.pitchEdit = record::optional<AudioClipPitchEdit>(r, "pitchEdit");
    // Falls back to the trim start, so `trimStart` has to be read before this: with 1.5 there and
    // no `sourceStartSec` key, the result is 1.5.
    c.sourceStartSec = r.get<double>("sourceStartSec", c.trimStart);
    return c;
}

}  // namespace qarn
