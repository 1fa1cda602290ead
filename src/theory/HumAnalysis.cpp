/*
 * Carries pitch measurements to and from JSON and answers the range queries of a transcription,
 * with one shared blank transcription.
 */
#include "theory/HumAnalysis.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qarn {

Json HumFrame::toJson() const {
    return {{"timeSec", timeSec},          {"pitchHz", pitchHz}, {"midi", midi},
            {"rms", json::fromFloat(rms)}, {"clarity", clarity}, {"voiced", voiced}};
}

HumFrame HumFrame::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    HumFrame f;
    f.timeSec = r.require<double>("timeSec");
    f.pitchHz = r.require<double>("pitchHz");
    f.midi = r.require<double>("midi");
    f.rms = r.require<float>("rms");
    f.clarity = r.require<double>("clarity");
    f.voiced = r.require<bool>("voiced");
    return f;
}

std::optional<uint8_t> HumTranscription::minNote() const {
    // On an empty range min_element returns the end iterator, which must not be dereferenced.
    if (notes.empty()) return std::nullopt;
    return std::min_element(notes.begin(), notes.end(), [](auto& a, auto& b) { return a.note < b.note; })->note;
}

std::optional<uint8_t> HumTranscription::maxNote() const {
    if (notes.empty()) return std::nullopt;
    return std::max_element(notes.begin(), notes.end(), [](auto& a, auto& b) { return a.note < b.note; })->note;
}

// One instance shared by all callers and built on the first call; the reference stays valid until
// static objects are destroyed at exit.
const HumTranscription& HumTranscription::empty() {
    static const HumTranscription value;
    return value;
}

}  // namespace qarn
