/*
 * Turns the brief into JSON and back, and tells whether any of its text has been filled in. The
 * nested intent has its own pair of converters, which the outer pair calls.
 */
#include "model/document/CreativeBrief.h"

#include <nlohmann/json.hpp>

#include "model/RecordJson.h"

namespace qarn {

bool CreativeBrief::isEmpty() const {
    return vibe.empty() && intent.rhythm.empty() && intent.melody.empty() && intent.harmony.empty() &&
           intent.layering.empty() && narrative.empty() && boundary.empty() && mix.empty();
}

Json CreativeBrief::Intent::toJson() const {
    return {{"rhythm", rhythm}, {"melody", melody}, {"harmony", harmony}, {"layering", layering}};
}

CreativeBrief::Intent CreativeBrief::Intent::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // Filled by position, in the order the fields are declared. All four are strings, so a swapped
    // pair would still compile.
    return {r.get<std::string>("rhythm", ""), r.get<std::string>("melody", ""), r.get<std::string>("harmony", ""),
            r.get<std::string>("layering", "")};
}

Json CreativeBrief::toJson() const {
    return {{"vibe", vibe},
            {"intent", intent.toJson()},
            {"narrative", narrative},
            {"boundary", boundary},
            {"mix", mix},
            {"updatedAt", updatedAt.timeIntervalSinceReferenceDate()}};
}

CreativeBrief CreativeBrief::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    CreativeBrief b;
    b.vibe = r.get<std::string>("vibe", "");
    b.intent = record::valueOr<Intent>(r, "intent", Intent{});
    b.narrative = r.get<std::string>("narrative", "");
    b.boundary = r.get<std::string>("boundary", "");
    b.mix = r.get<std::string>("mix", "");
    auto stamp = r.optional<double>("updatedAt");
    // Without a stamp the brief takes the time of reading, so reading the same JSON twice can give
    // briefs that compare unequal.
    b.updatedAt = stamp ? Date(*stamp) : Date::now();
    return b;
}

}  // namespace qarn
