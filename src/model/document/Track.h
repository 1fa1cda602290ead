/*
 * Declares the track record, which owns its blocks, effects, sends, sound settings and saved
 * versions, and the copy-on-write list that holds such tracks. One struct serves every kind of
 * track; isVocalSynth, isAggregate and aggregateID tell them apart. The fields are public and
 * unchecked: limits are applied when reading JSON or, for velocity, in velocityResponse.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/document/Block.h"
#include "model/document/ClipAssetRef.h"
#include "model/document/CowVector.h"
#include "model/document/GlideSamplePolicy.h"
#include "model/document/TrackVersion.h"
#include "model/layers/LayerFilter.h"
#include "model/layers/VelocityResponse.h"
#include "model/mixer/BusSend.h"
#include "model/mixer/EffectSlot.h"
#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// One MIDI track: an instrument track, a vocal-synthesis track, or a layered parent or layer.
struct Track {
    // Used twice: as the initial soundID and as the fallback when a file names no sound.
    static constexpr const char* defaultSoundID = "gm-0";

    UUID id = UUID::random();
    std::string soundID = defaultSoundID;
    bool isVocalSynth = false;
    bool isEnabled = true;
    bool isSolo = false;
    std::vector<Block> blocks;
    std::vector<EffectSlot> effects;
    std::optional<std::string> customName;
    // Each version holds its own copies of blocks and effects, so copying a track copies its
    // history as well. Snapshots contain no versions, so history does not nest.
    std::vector<TrackVersion> versions;
    float volumeDb = 0;
    float panPos = 0;
    std::optional<std::string> outputBusID;
    std::optional<UUID> groupID;
    std::vector<BusSend> sends;
    std::optional<int64_t> colorIndex;
    bool isDrumTrack = false;
    std::optional<ClipAssetRef> vocalRender;
    std::optional<std::vector<uint8_t>> instrumentState;
    std::optional<double> height;
    bool isAggregate = false;
    // The link is kept at both ends: the parent lists its layers here, and a layer names its
    // parent in aggregateID. Change both together, because the selection code accepts a layer only
    // if its parent lists it.
    std::vector<UUID> layerIDs;
    std::optional<UUID> aggregateID;
    std::optional<LayerFilter> layerFilter;
    std::optional<std::string> layerScript;
    std::optional<std::string> layerCCScript;
    std::optional<std::string> presetBaseSoundID;
    bool glideEnabled = false;
    double glideTimeMs = 80;
    double glideRangeSemitones = 12;
    GlideSamplePolicy glideSamplePolicy = GlideSamplePolicy::automatic;
    bool glideTimeAdaptive = false;
    double glideTimePerSemitoneMs = 12;
    GlideCurve glideCurve = GlideCurve::easeOut;
    // Absent is not the same as 0: a stored 0 is written to JSON and read back as 0.
    std::optional<double> soundAttackMs;
    std::optional<double> soundReleaseMs;
    bool reverseSound = false;
    std::optional<std::vector<uint8_t>> velocityCurve;
    double velocityKeyTilt = 0;

    Track() = default;
    // Only the identifier set: decoding draws no random one for a track it reads.
    explicit Track(const UUID& id) : id(id) {}
    // A drum track when the sound is a drum kit ("drumkit-...").
    Track(std::string soundID, std::vector<Block> blocks = {}, bool isEnabled = true);
    static Track custom(std::string name, std::string soundID, bool isDrum);
    static Track vocalSynth(std::string name);

    double maxEndTick() const;
    double totalBars(const std::vector<TimeSignatureSlot>& signatures) const;
    // Tells only that a parent is named, not that this parent still exists.
    bool isAggregateLayer() const { return aggregateID.has_value(); }
    bool isAggregateParent() const { return isAggregate; }
    bool isDrumSemantics() const { return isDrumTrack; }
    // Only presence is tested, so an empty custom name still wins over the sound's name.
    std::string displayName(const std::string& soundName) const { return customName ? *customName : soundName; }

    VelocityResponse velocityResponse() const;
    void setVelocityResponse(const VelocityResponse& response);

    Json toJson() const;
    static Track fromJson(const Json& json, const std::string& path = {});
    // Compares every field, id and versions included, so a duplicate under a new id is not equal
    // to its source.
    bool operator==(const Track&) const = default;
};

// The document's tracks: copies share every track that neither side has changed.
using TrackList = CowVector<Track>;

}  // namespace qarn
