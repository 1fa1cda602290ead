/*
 * Builds tracks, measures their length, and moves tracks, snapshots and versions to and from JSON.
 * Reading a track fills gaps with defaults, whereas a snapshot or version requires its core
 * fields. Many track settings are written only when they differ from their default, so the
 * initializers in the Track header, the comparisons in toJson and the fallbacks in fromJson have
 * to agree. A snapshot copies part of a track out with capture and writes it back with apply.
 */
#include "model/document/Track.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "model/RecordJson.h"
#include "model/document/AppConstants.h"
#include "platform/Base64.h"

namespace qarn {

namespace {

using record::jsonList;

// Missing or non-finite takes the default; otherwise clamped.
double clampedOr(const JsonReader& r, std::string_view key, double fallback, double low, double high) {
    auto value = r.optional<double>(key);
    // Tested before the clamp because NaN compares false with both bounds and std::clamp would
    // hand it back. An infinite value also takes the fallback, not the nearer bound. With fallback
    // 80 and range 0 to 2000, a missing value gives 80 and 5000 gives 2000.
    if (!value || !std::isfinite(*value)) return fallback;
    return std::clamp(*value, low, high);
}

// Whole milliseconds from 0 to `high`. Unlike clampedOr there is no default: a missing or
// non-finite value stays absent. With a high of 2000, 12.6 becomes 13, -3 becomes 0 and 2400
// becomes 2000.
std::optional<double> roundedMs(const JsonReader& r, std::string_view key, double high) {
    auto value = r.optional<double>(key);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return std::clamp(std::round(*value), 0.0, high);
}

// The glide texts never fail a track: anything unexpected reads as the default.
std::optional<std::string> lenientText(const JsonReader& r, std::string_view key) {
    const Json* value = r.find(key);
    // The type is checked before the conversion, so a number or null under the key counts as
    // absent instead of raising an error.
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

Track::Track(std::string soundID, std::vector<Block> blocks, bool isEnabled)
    : soundID(std::move(soundID)), isEnabled(isEnabled), blocks(std::move(blocks)) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. `this->` matters: the plain name is the parameter, which has already been moved
    // from.
    isDrumTrack = this->soundID.rfind("drumkit-", 0) == 0;
}

// The drum flag comes from the caller; the sound's prefix is not consulted as it is in the
// constructor.
Track Track::custom(std::string name, std::string soundID, bool isDrum) {
    Track t;
    t.soundID = std::move(soundID);
    t.customName = std::move(name);
    t.isDrumTrack = isDrum;
    return t;
}

// soundID keeps its default here, so isVocalSynth is what marks the track as vocal.
Track Track::vocalSynth(std::string name) {
    Track t;
    t.isVocalSynth = true;
    t.customName = std::move(name);
    return t;
}

double Track::maxEndTick() const {
    // Looks at every block, so they need not be sorted. A track without blocks ends at 0.
    double end = 0;
    for (const auto& b : blocks) end = std::max(end, b.endTick());
    return end;
}

double Track::totalBars(const std::vector<TimeSignatureSlot>& signatures) const {
    return AppConstants::tickToBar(maxEndTick(), signatures);
}

VelocityResponse Track::velocityResponse() const {
    // The stored tilt is a public field that can hold any number, so it is limited here on each
    // read: 1.5 becomes 1 and NaN becomes 0.
    double tilt = std::isfinite(velocityKeyTilt) ? std::clamp(velocityKeyTilt, -1.0, 1.0) : 0.0;
    return VelocityResponse(VelocityResponse::normalizedCurve(velocityCurve), tilt);
}

// Curve and tilt are replaced together; a response without a curve also clears the stored one.
void Track::setVelocityResponse(const VelocityResponse& response) {
    velocityCurve = response.curve();
    velocityKeyTilt = response.keyTilt;
}

Json Track::toJson() const {
    Json j = {{"id", id.string()},
              {"soundID", soundID},
              {"isVocalSynth", isVocalSynth},
              {"isEnabled", isEnabled},
              {"isSolo", isSolo},
              {"isDrumTrack", isDrumTrack},
              {"volumeDb", json::fromFloat(volumeDb)},
              {"panPos", json::fromFloat(panPos)}};
    // Lists are assigned rather than braced: an initializer list would copy them.
    j["blocks"] = jsonList(blocks);
    j["effects"] = jsonList(effects);
    j["versions"] = jsonList(versions);
    j["sends"] = jsonList(sends);
    if (customName) j["customName"] = *customName;
    if (vocalRender) j["vocalRender"] = vocalRender->toJson();
    // Tests presence, not value: a colour index of 0 is still written. The same holds for the
    // other optional fields here.
    if (colorIndex) j["colorIndex"] = *colorIndex;
    if (outputBusID) j["outputBusID"] = *outputBusID;
    if (groupID) j["groupID"] = groupID->string();
    if (instrumentState) j["instrumentState"] = Base64::encode(*instrumentState);
    if (height) j["height"] = *height;
    if (aggregateID) j["aggregateID"] = aggregateID->string();
    if (layerFilter) j["layerFilter"] = layerFilter->toJson();
    if (layerScript) j["layerScript"] = *layerScript;
    if (layerCCScript) j["layerCCScript"] = *layerCCScript;
    if (presetBaseSoundID) j["presetBaseSoundID"] = *presetBaseSoundID;
    if (soundAttackMs) j["soundAttackMs"] = *soundAttackMs;
    if (soundReleaseMs) j["soundReleaseMs"] = *soundReleaseMs;
    // False flags are left out, and the false fallbacks in fromJson bring them back.
    if (isAggregate) j["isAggregate"] = true;
    if (glideEnabled) j["glideEnabled"] = true;
    if (glideTimeAdaptive) j["glideTimeAdaptive"] = true;
    if (reverseSound) j["reverseSound"] = true;
    if (!layerIDs.empty()) {
        Json ids = Json::array();
        for (const auto& layer : layerIDs) ids.push_back(layer.string());
        j["layerIDs"] = std::move(ids);
    }
    // These numbers stand for "default, so omitted". If 80 were changed here alone, a track set to
    // 80 and one set to the new number would no longer both survive a save and load.
    if (glideTimeMs != 80) j["glideTimeMs"] = glideTimeMs;
    if (glideRangeSemitones != 12) j["glideRangeSemitones"] = glideRangeSemitones;
    if (glideTimePerSemitoneMs != 12) j["glideTimePerSemitoneMs"] = glideTimePerSemitoneMs;
    if (glideSamplePolicy != GlideSamplePolicy::automatic)
        j["glideSamplePolicy"] = std::string(toString(glideSamplePolicy));
    if (glideCurve != GlideCurve::easeOut) j["glideCurve"] = std::string(toString(glideCurve));
    // The curve is normalized on the way out, so the written one can differ from the field, and a
    // curve that normalizes to nothing is omitted.
    if (auto curve = VelocityResponse::normalizedCurve(velocityCurve)) j["velocityCurve"] = *curve;
    if (velocityKeyTilt != 0) j["velocityKeyTilt"] = velocityKeyTilt;
    return j;
}

Track Track::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    Track t(record::idOrNew(r));
    t.soundID = r.get<std::string>("soundID", defaultSoundID);
    t.isVocalSynth = r.get<bool>("isVocalSynth", false);
    t.isEnabled = r.get<bool>("isEnabled", true);
    t.isSolo = r.get<bool>("isSolo", false);
    t.blocks = r.listOf("blocks", Block::fromJson);
    t.effects = r.listOf("effects", EffectSlot::fromJson);
    t.customName = r.optional<std::string>("customName");
    t.isDrumTrack = r.get<bool>("isDrumTrack", false);
    t.vocalRender = record::optional<ClipAssetRef>(r, "vocalRender");
    t.versions = r.listOf("versions", TrackVersion::fromJson);
    t.volumeDb = r.get<float>("volumeDb", 0);
    t.panPos = r.get<float>("panPos", 0);
    t.colorIndex = r.optional<int64_t>("colorIndex");
    t.outputBusID = r.optional<std::string>("outputBusID");
    t.groupID = record::optionalID(r, "groupID");
    t.sends = r.listOf("sends", BusSend::fromJson);
    if (auto state = r.optional<std::string>("instrumentState")) {
        auto bytes = Base64::decode(*state);
        // Absent state is fine, but state that does not decode is an error. The dereference on the
        // next line relies on fail not returning.
        if (!bytes) r.fail("instrumentState", "invalid Base64 data");
        t.instrumentState = std::move(*bytes);
    }
    t.height = r.optional<double>("height");
    t.isAggregate = r.get<bool>("isAggregate", false);
    t.layerIDs = record::idList(r, "layerIDs");
    t.aggregateID = record::optionalID(r, "aggregateID");
    t.layerFilter = record::optional<LayerFilter>(r, "layerFilter");
    t.layerScript = r.optional<std::string>("layerScript");
    t.layerCCScript = r.optional<std::string>("layerCCScript");
    t.presetBaseSoundID = r.optional<std::string>("presetBaseSoundID");
    t.glideEnabled = r.get<bool>("glideEnabled", false);
    t.glideTimeMs = clampedOr(r, "glideTimeMs", 80, 0, 2000);
    // The range is enforced on reading only: 30 in a file becomes 24 and 0 becomes 1, while toJson
    // writes the field as it stands.
    t.glideRangeSemitones = clampedOr(r, "glideRangeSemitones", 12, 1, 24);
    // Two routes lead to automatic: a missing or non-text value leaves the member's initializer in
    // place, and an unknown word falls to value_or.
    if (auto text = lenientText(r, "glideSamplePolicy"))
        t.glideSamplePolicy = fromString<GlideSamplePolicy>(*text).value_or(GlideSamplePolicy::automatic);
    t.glideTimeAdaptive = r.get<bool>("glideTimeAdaptive", false);
    t.glideTimePerSemitoneMs = clampedOr(r, "glideTimePerSemitoneMs", 12, 2, 60);
    if (auto text = lenientText(r, "glideCurve"))
        t.glideCurve = fromString<GlideCurve>(*text).value_or(GlideCurve::easeOut);
    t.soundAttackMs = roundedMs(r, "soundAttackMs", 2000);
    t.soundReleaseMs = roundedMs(r, "soundReleaseMs", 5000);
    t.reverseSound = r.get<bool>("reverseSound", false);
    // The check keeps a missing key as an unset curve instead of passing an empty list on to be
    // normalized.
    if (r.has("velocityCurve")) t.velocityCurve = VelocityResponse::normalizedCurve(r.list<uint8_t>("velocityCurve"));
    t.velocityKeyTilt = clampedOr(r, "velocityKeyTilt", 0, -1, 1);
    return t;
}

// Anything but `user` comes out as "ai", so a new source needs its own text both here and in
// trackVersionSourceFromString.
const char* toString(TrackVersion::Source source) { return source == TrackVersion::Source::user ? "user" : "ai"; }

std::optional<TrackVersion::Source> trackVersionSourceFromString(std::string_view text) {
    if (text == "user") return TrackVersion::Source::user;
    if (text == "ai") return TrackVersion::Source::ai;
    return std::nullopt;
}

TrackSnapshot TrackSnapshot::capture(const Track& track, std::vector<AutomationLane> automationLanes) {
    // Filled by position: the order has to match the member order of TrackSnapshot. The lanes are
    // moved in, the rest is copied from the track.
    return TrackSnapshot{track.blocks,  track.effects,    std::move(automationLanes),
                         track.soundID, track.customName, track.isDrumTrack};
}

// Id, mixer settings and the versions list are not touched, so restoring a version keeps the
// track's history. The snapshot is copied, not consumed, and can be applied again.
void TrackSnapshot::apply(Track& track) const {
    track.blocks = blocks;
    track.effects = effects;
    track.soundID = soundID;
    // An absent name is written too, which removes a custom name the track gained after the
    // capture.
    track.customName = customName;
    track.isDrumTrack = isDrumTrack;
}

Json TrackSnapshot::toJson() const {
    Json j = {{"soundID", soundID}, {"isDrumTrack", isDrumTrack}};
    j["blocks"] = jsonList(blocks);
    j["effects"] = jsonList(effects);
    j["automationLanes"] = jsonList(automationLanes);
    if (customName) j["customName"] = *customName;
    return j;
}

TrackSnapshot TrackSnapshot::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    TrackSnapshot s;
    s.blocks = r.listOf("blocks", Block::fromJson, true);
    s.effects = r.listOf("effects", EffectSlot::fromJson, true);
    s.automationLanes = r.listOf("automationLanes", AutomationLane::fromJson, true);
    // Required, unlike in Track::fromJson: a default sound filled in here would silently replace
    // the track's own on apply.
    s.soundID = r.require<std::string>("soundID");
    s.customName = r.optional<std::string>("customName");
    s.isDrumTrack = r.require<bool>("isDrumTrack");
    return s;
}

// Judged by the name's prefix alone, so renaming a version can change the answer. An unnamed
// version is not a rollback.
bool TrackVersion::isRollback() const { return name && name->rfind(rollbackNamePrefix, 0) == 0; }

Json TrackVersion::toJson() const {
    // createdAt is written as a plain number, from which fromJson rebuilds the Date.
    Json j = {
        {"id", id.string()}, {"createdAt", createdAt.timeIntervalSinceReferenceDate()}, {"source", toString(source)}};
    j["snapshot"] = snapshot.toJson();
    if (name) j["name"] = *name;
    return j;
}

TrackVersion TrackVersion::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    UUID id = record::requireID(r);
    Date createdAt(r.require<double>("createdAt"));
    auto source = r.requireEnum<Source>("source", trackVersionSourceFromString);
    auto name = r.optional<std::string>("name");
    return TrackVersion(id, createdAt, source, std::move(name), record::require<TrackSnapshot>(r, "snapshot"));
}

}  // namespace qarn
