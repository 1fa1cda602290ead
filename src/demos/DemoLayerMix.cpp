/*
 * Turns the mix declarations of a source project into buses, effect chains and routes on an
 * arrangement. Buses are created first, since the routing step finds them by name in a local
 * table; between the two, each listed track or its layers get their effects. Faulty declarations
 * do not stop the run: some are reported as issues, others are passed over, and the rest is still
 * applied. The JSON is read by tolerant helpers that give nothing where a value is missing or of
 * the wrong type.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "demos/DemoProjectTool.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

using Severity = DemoPackIssue::Severity;

// Keeps the declared order and leaves out declarations that slot() cannot read, so the chain may
// be shorter than the list.
std::vector<EffectSlot> chainFrom(const std::vector<Json>& declarations) {
    std::vector<EffectSlot> chain;
    for (const auto& declaration : declarations)
        if (auto slot = DemoProjectTool::slot(declaration)) chain.push_back(std::move(*slot));
    return chain;
}

// The search reads through a const view and takes a mutable reference just for the match. The
// pointer holds only as long as the list is not restructured.
Track* firstTrackWithID(TrackList& tracks, const UUID& id) {
    for (size_t i = 0; i < tracks.size(); ++i)
        if (std::as_const(tracks)[i].id == id) return &tracks[i];
    return nullptr;
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// The type is read from kind.builtin._0, and without a known name there the whole slot is dropped.
// The other fields are optional and leave the slot's own defaults when absent or unusable.
std::optional<EffectSlot> DemoProjectTool::slot(const JsonObject& declaration) {
    const Json* kind = member(declaration, "kind");
    const Json* builtin = kind ? member(*kind, "builtin") : nullptr;
    const Json* typeName = builtin ? member(*builtin, "_0") : nullptr;
    if (!typeName || !typeName->is_string()) return std::nullopt;
    const auto type = fromString<EffectType>(typeName->get_ref<const std::string&>());
    if (!type) return std::nullopt;
    EffectSlot slot(*type);
    if (const Json* params = member(declaration, "params"); params && params->is_object()) {
        // Parameters are taken all or none: {"a": 1, "b": "x"} leaves the defaults in place for
        // both.
        const bool numbers = std::all_of(params->begin(), params->end(), [](const Json& v) { return v.is_number(); });
        if (numbers) {
            EffectParamMap values;
            for (auto it = params->begin(); it != params->end(); ++it) values[it.key()] = it->get<float>();
            slot.params = std::move(values);
        }
    }
    if (const Json* mix = member(declaration, "mix"); mix && mix->is_number()) slot.mix = mix->get<float>();
    if (const Json* id = member(declaration, "id"); id && id->is_string())
        if (const auto parsed = UUID::fromString(id->get_ref<const std::string&>())) slot.id = *parsed;
    return slot;
}

std::vector<DemoPackIssue> DemoProjectTool::applyLayerMix(Arrangement& arrangement, const SourceProject& source) {
    std::vector<DemoPackIssue> issues;
    auto add = [&](Severity severity, std::string message) { issues.emplace_back(severity, source.slug + message); };

    std::map<std::string, std::string> busByName;
    for (const auto& declaration : source.demoBuses) {
        const Json* name = member(declaration, "name");
        if (!name || !name->is_string()) continue;
        const std::string& busName = name->get_ref<const std::string&>();
        const Json* reason = member(declaration, "reason");
        // A missing reason is only a warning, so the bus is still created and can be routed to.
        if (!reason || !reason->is_string() || reason->get_ref<const std::string&>().empty())
            add(Severity::warning, "：总线「" + busName + "」缺编组理由（BUSES 声明 reason——谱注明义务）");
        MixBus bus(busName);
        bus.id = UUID::random();
        if (const Json* effects = member(declaration, "effects"); effects && effects->is_array()) {
            // One entry that is no object leaves the bus without a chain, whereas an object that
            // slot() cannot read costs only itself.
            const bool objects = std::all_of(effects->begin(), effects->end(),
                                             [](const Json& v) { return v.is_object(); });
            if (objects) bus.effects = chainFrom(effects->get<std::vector<Json>>());
        }
        // If two declarations share a name, both buses are added and routes go to the later one.
        busByName[busName] = bus.id.string();
        arrangement.buses.push_back(std::move(bus));
    }

    TrackList& tracks = arrangement.tracks;
    for (const auto& [index, layerMap] : source.layerFxByTrack) {
        // An index outside the track list is passed over without an issue.
        if (index < 0 || uint64_t(index) >= tracks.size()) continue;
        auto star = layerMap.find("*");
        // Declared outside the conditional below so that the reference has a living object to bind
        // to when there is no "*" entry.
        const std::vector<Json> noChain;
        const std::vector<Json>& defaultChain = star == layerMap.end() ? noChain : star->second;
        // A copy, so the loop over its layer ids does not depend on the track list that is being
        // written to.
        const Track owner = std::as_const(tracks)[size_t(index)];
        if (!owner.isAggregate) {
            tracks[size_t(index)].effects = chainFrom(defaultChain);
            continue;
        }
        std::vector<std::string> layerNames;
        for (const auto& id : owner.layerIDs) {
            Track* layer = firstTrackWithID(tracks, id);
            if (!layer) {
                layerNames.emplace_back("?");
                continue;
            }
            layerNames.push_back(layer->customName ? *layer->customName : "?");
            // A layer's own entry replaces the default chain and is not added to it. With entries
            // "*", "Lead" and "Pad" and layers Lead and Bass, Lead gets its own chain, Bass the
            // "*" chain, and "Pad" is reported below as naming no layer.
            auto own = layerMap.find(layer->customName ? *layer->customName : std::string());
            layer->effects = chainFrom(own == layerMap.end() ? defaultChain : own->second);
        }
        // Sorting serves the error text alone; the search below compares names byte for byte,
        // without normalisation.
        std::sort(layerNames.begin(), layerNames.end(), [](const std::string& a, const std::string& b) {
            return unicode::normalizedNFC(a) < unicode::normalizedNFC(b);
        });
        for (const auto& [key, chain] : layerMap) {
            if (key == "*" || std::find(layerNames.begin(), layerNames.end(), key) != layerNames.end()) continue;
            add(Severity::error, "：轨「" + (owner.customName ? *owner.customName : "?") + "」layerFx 点名层「" + key +
                                     "」不存在（实层=" + quotedList(layerNames) + "）");
        }
    }

    for (const auto& [index, busName] : source.busByTrack) {
        if (index < 0 || uint64_t(index) >= tracks.size()) continue;
        const Track owner = std::as_const(tracks)[size_t(index)];
        auto bus = busByName.find(busName);
        // An undeclared bus is an error for this track only, and its layers keep the output they
        // had.
        if (bus == busByName.end()) {
            add(Severity::error, "：轨「" + (owner.customName ? *owner.customName : "?") + "」路由总线「" + busName +
                                     "」未在 BUSES 声明");
            continue;
        }
        // The route is set on the layers the owner lists, as the text of the bus id; layer ids
        // that match no track are skipped.
        for (const auto& id : owner.layerIDs)
            if (Track* layer = firstTrackWithID(tracks, id)) layer->outputBusID = bus->second;
    }
    return issues;
}

}  // namespace qarn
