/*
 * Converts copied blocks and clips to and from JSON. Each wrapper writes its own fields and leaves
 * the nested block or clip to that type's own conversion. The key names are repeated in the
 * writing and reading code, so a renamed key must change in both.
 */
#include <nlohmann/json.hpp>

#include "arranger/PasteboardBlock.h"
#include "arranger/PasteboardClip.h"
#include "model/RecordJson.h"

namespace qarn {

Json PasteboardBlock::toJson() const {
    return {{"trackID", trackID}, {"block", block.toJson()}, {"rowOffset", rowOffset}, {"tickOffset", tickOffset}};
}

PasteboardBlock PasteboardBlock::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // The arguments may be evaluated in any order, so when several keys are missing it is not
    // fixed which one fails first.
    return PasteboardBlock(r.require<std::string>("trackID"), record::require<Block>(r, "block"),
                           r.require<int64_t>("rowOffset"), r.require<double>("tickOffset"));
}

Json PasteboardClip::toJson() const {
    return {
        {"audioTrackID", audioTrackID}, {"clip", clip.toJson()}, {"rowOffset", rowOffset}, {"tickOffset", tickOffset}};
}

PasteboardClip PasteboardClip::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    return PasteboardClip(r.require<std::string>("audioTrackID"), record::require<AudioClip>(r, "clip"),
                          r.require<int64_t>("rowOffset"), r.require<double>("tickOffset"));
}

}  // namespace qarn
