#include <nlohmann/json.hpp>

#include "model/RecordJson.h"
#include "model/document/KeySlot.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn {

Json TempoSlot::toJSON() const { return {{"id", id.string()}, {"tick", tick}, {"tempo", tempo}}; }

TempoSlot TempoSlot::fromJSON(const JsonReader& r) {
    TempoSlot s;
    s.id = record::idOrNew(r);
    s.tick = r.get<double>("tick", 0);
    s.tempo = r.get<double>("tempo", 120);
    return s;
}

Json TimeSignatureSlot::toJSON() const {
    return {{"id", id.string()}, {"tick", tick}, {"beatsPerBar", beatsPerBar}, {"beatUnit", beatUnit}};
}

TimeSignatureSlot TimeSignatureSlot::fromJSON(const JsonReader& r) {
    TimeSignatureSlot s;
    s.id = record::idOrNew(r);
    s.tick = r.get<double>("tick", 0);
    s.beatsPerBar = r.get<int64_t>("beatsPerBar", 4);
    s.beatUnit = r.get<int64_t>("beatUnit", 4);
    return s;
}

Json KeySlot::toJSON() const { return {{"id", id.string()}, {"tick", tick}, {"key", key}}; }

KeySlot KeySlot::fromJSON(const JsonReader& r) {
    KeySlot s;
    s.id = record::idOrNew(r);
    s.tick = r.get<double>("tick", 0);
    s.key = r.get<std::string>("key", "C");
    return s;
}

}  // namespace qarn
