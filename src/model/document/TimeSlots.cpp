/*
 * Converts tempo, time-signature and key changes to JSON objects and back. The writers emit every
 * field, while the readers supply a fallback for each value field.
 */
#include <nlohmann/json.hpp>

#include "model/RecordJson.h"
#include "model/document/KeySlot.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn {

Json TempoSlot::toJson() const { return {{"id", id.string()}, {"tick", tick}, {"tempo", tempo}}; }

TempoSlot TempoSlot::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    TempoSlot s;
    s.id = record::idOrNew(r);
    // The fallbacks here repeat the member defaults in the header (0 and 120). Change both
    // together, or a sparse file and a default-built slot will disagree.
    s.tick = r.get<double>("tick", 0);
    s.tempo = r.get<double>("tempo", 120);
    return s;
}

Json TimeSignatureSlot::toJson() const {
    return {{"id", id.string()}, {"tick", tick}, {"beatsPerBar", beatsPerBar}, {"beatUnit", beatUnit}};
}

TimeSignatureSlot TimeSignatureSlot::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    TimeSignatureSlot s;
    // Replaces the random id that the member initializer has just drawn.
    s.id = record::idOrNew(r);
    s.tick = r.get<double>("tick", 0);
    s.beatsPerBar = r.get<int64_t>("beatsPerBar", 4);
    s.beatUnit = r.get<int64_t>("beatUnit", 4);
    return s;
}

Json KeySlot::toJson() const { return {{"id", id.string()}, {"tick", tick}, {"key", key}}; }

KeySlot KeySlot::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    KeySlot s;
    s.id = record::idOrNew(r);
    s.tick = r.get<double>("tick", 0);
    // The key is carried as text and is not parsed here.
    s.key = r.get<std::string>("key", "C");
    return s;
}

}  // namespace qarn
