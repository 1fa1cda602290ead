#pragma once
// A small document with a layer-stack parent, its layers and the other kinds of rows.
#include <string>
#include <vector>

#include "model/document/Arrangement.h"

namespace qarn::testing {

inline Track parentTrack() {
    Track t;
    t.isAggregate = true;
    return t;
}

inline Track layerOf(const Track& parent) {
    Track t;
    t.aggregateID = parent.id;
    return t;
}

inline std::string idOf(const Track& t) { return t.id.string(); }

// tracks: [plain, parent, layerA, layerB]; parent lists [layerA, layerB]; one audio track, one bus.
struct AggregateDocument {
    Arrangement doc;
    std::string plain, parent, layerA, layerB, audio, bus;

    AggregateDocument() {
        Track p = parentTrack();
        Track a = layerOf(p), b = layerOf(p);
        p.layerIDs = {a.id, b.id};
        doc.tracks = {Track(), p, a, b};
        doc.audioTracks.emplace_back();
        doc.buses.emplace_back("Bus");
        plain = idOf(doc.tracks[0]);
        parent = idOf(p);
        layerA = idOf(a);
        layerB = idOf(b);
        audio = doc.audioTracks[0].id.string();
        bus = doc.buses[0].id.string();
    }
    Track& track(size_t index) { return doc.tracks[index]; }
};

}  // namespace qarn::testing
