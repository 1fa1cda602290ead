#pragma once
#include <optional>
#include <string>
#include <vector>

#include "model/document/Block.h"
#include "model/mixer/AutomationLane.h"
#include "model/mixer/EffectSlot.h"
#include "platform/Date.h"
#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

struct Track;

// The musical content of one track that a version saves and restores.
struct TrackSnapshot {
    std::vector<Block> blocks;
    std::vector<EffectSlot> effects;
    std::vector<AutomationLane> automationLanes;
    std::string soundID;
    std::optional<std::string> customName;
    bool isDrumTrack = false;

    // Lanes live in the arrangement's automation map; the caller passes the track's list.
    static TrackSnapshot capture(const Track& track, std::vector<AutomationLane> automationLanes);
    // Writes blocks, effects, sound, name and drum flag; lanes are the caller's to put back.
    void apply(Track& track) const;

    Json toJson() const;
    static TrackSnapshot fromJson(const Json& json, const std::string& path = {});
    bool operator==(const TrackSnapshot&) const = default;
};

struct TrackVersion {
    enum class Source { user, ai };
    static constexpr const char* rollbackNamePrefix = "回退到 ";

    UUID id = UUID::random();
    Date createdAt = Date::now();
    Source source = Source::user;
    std::optional<std::string> name;
    TrackSnapshot snapshot;

    TrackVersion(Source source, TrackSnapshot snapshot, std::optional<std::string> name = std::nullopt)
        : source(source), name(std::move(name)), snapshot(std::move(snapshot)) {}
    TrackVersion(UUID id, Date createdAt, Source source, std::optional<std::string> name, TrackSnapshot snapshot)
        : id(id), createdAt(createdAt), source(source), name(std::move(name)), snapshot(std::move(snapshot)) {}

    std::string displayName() const { return name ? *name : "未命名版本"; }
    bool isRollback() const;

    Json toJson() const;
    static TrackVersion fromJson(const Json& json, const std::string& path = {});
    bool operator==(const TrackVersion&) const = default;
};

const char* toString(TrackVersion::Source source);
std::optional<TrackVersion::Source> trackVersionSourceFromString(std::string_view text);

}  // namespace qarn
