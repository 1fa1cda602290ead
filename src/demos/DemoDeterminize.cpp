/*
 * Replaces the ids in an arrangement with numbers counted along a fixed walk, so the new ids
 * follow from the order of the content and not from the old values. One table maps old to new: the
 * first passes fill it with the objects themselves, and the later ones use it to rewrite the
 * references between them. The order of the passes is thus part of the result, and moving a loop
 * changes the ids that come out.
 */
#include <cinttypes>
#include <cstdio>
#include <unordered_map>
#include <variant>

#include "demos/DemoProjectTool.h"

namespace qarn {

// The mask keeps 48 bits, exactly the 12 hex digits of the last group, so the text always has a
// UUID's length. Number 10 ends in 00000000000a.
UUID DemoProjectTool::numberedID(uint64_t number) {
    char text[40];
    std::snprintf(text, sizeof text, "00000149-1000-4000-8000-%012" PRIx64, uint64_t(number & 0xFFFFFFFFFFFFu));
    return *UUID::fromString(text);
}

// A node takes its number before its children do. A root with children A and B, where A has one
// child, gets 1 for the root, 2 for A, 3 for A's child and 4 for B.
SectionPlanNode DemoProjectTool::determinizedPlan(const SectionPlanNode& node, const std::function<UUID()>& next) {
    SectionPlanNode out(next(), node.text);
    out.children.reserve(node.children.size());
    for (const auto& child : node.children) out.children.push_back(determinizedPlan(child, next));
    return out;
}

namespace {

// One numbering: the counter and the table of replacements, both fresh for each arrangement.
class DeterminizeWalk {
public:
    UUID freshID() { return DemoProjectTool::numberedID(++counter_); }

    // An id seen before gets the same replacement again and uses up no number. This is what keeps
    // objects and the references to them linked.
    UUID remap(const UUID& old) {
        auto it = table_.find(old);
        if (it != table_.end()) return it->second;
        UUID fresh = freshID();
        table_.emplace(old, fresh);
        return fresh;
    }

    // Unlike remap, this records nothing: an id that is not in the table comes back as it was.
    UUID lookup(const UUID& old) const {
        auto it = table_.find(old);
        return it == table_.end() ? old : it->second;
    }

    // A text reference rewritten by look-up; text that names nothing recorded stays.
    void lookupText(std::optional<std::string>& text) const {
        if (!text) return;
        const auto id = UUID::fromString(*text);
        if (!id) return;
        auto it = table_.find(*id);
        if (it != table_.end()) text = it->second.string();
    }

private:
    uint64_t counter_ = 0;
    std::unordered_map<UUID, UUID> table_;
};

}  // namespace

void DemoProjectTool::determinize(Arrangement& arrangement) {
    DeterminizeWalk walk;
    // The old ids are saved in track order before the loop below overwrites them, because the
    // automation is still keyed by them.
    std::vector<UUID> oldTrackIDs;
    oldTrackIDs.reserve(arrangement.tracks.size());
    for (const auto& track : std::as_const(arrangement.tracks)) oldTrackIDs.push_back(track.id);

    // Numbers are given depth first: the first track gets 1, its first block 2, and that block's
    // notes and events follow before the next block.
    for (auto& track : arrangement.tracks) {
        track.id = walk.remap(track.id);
        for (auto& block : track.blocks) {
            block.id = walk.remap(block.id);
            if (!block.notes.empty())
                for (auto& note : block.notes.mutate()) note.id = walk.remap(note.id);
            if (!block.ccEvents.empty())
                for (auto& event : block.ccEvents.mutate()) event.id = walk.remap(event.id);
        }
        for (auto& effect : track.effects) effect.id = walk.remap(effect.id);
    }
    for (auto& effect : arrangement.masterEffects) effect.id = walk.remap(effect.id);
    for (auto& bus : arrangement.buses) {
        bus.id = walk.remap(bus.id);
        for (auto& effect : bus.effects) effect.id = walk.remap(effect.id);
    }
    for (auto& slot : arrangement.tempos) slot.id = walk.remap(slot.id);
    for (auto& slot : arrangement.keys) slot.id = walk.remap(slot.id);
    for (auto& slot : arrangement.timeSignatures) slot.id = walk.remap(slot.id);
    for (auto& slot : arrangement.chords) slot.id = walk.remap(slot.id);
    for (auto& section : arrangement.sections) section.id = walk.remap(section.id);
    for (auto& marker : arrangement.markers) marker.id = walk.remap(marker.id);
    arrangement.id = walk.remap(arrangement.id);

    // Needs a pass of its own, since a layer or aggregate may be any track in the list and all
    // tracks must be in the table first. Group ids enter the table here, one number for each
    // distinct group.
    for (auto& track : arrangement.tracks) {
        for (auto& layer : track.layerIDs) layer = walk.remap(layer);
        if (track.aggregateID) track.aggregateID = walk.remap(*track.aggregateID);
        if (track.groupID) track.groupID = walk.remap(*track.groupID);
        if (track.outputBusID)
            if (const auto bus = UUID::fromString(*track.outputBusID)) track.outputBusID = walk.remap(*bus).string();
    }

    // The map holds pointers into arrangement.automation, so that must not change before the new
    // map is moved in.
    std::unordered_map<UUID, const std::vector<AutomationLane>*> lanesByTrack;
    for (const auto& [key, lanes] : arrangement.automation)
        if (const auto id = UUID::fromString(key)) lanesByTrack[*id] = &lanes;
    std::map<std::string, std::vector<AutomationLane>> automation;
    // Goes by track order, because the automation map is sorted by the text of the old ids and
    // would hand out numbers in an order that depends on them. Lanes whose key matches no track
    // are not carried over.
    for (const auto& old : oldTrackIDs) {
        auto found = lanesByTrack.find(old);
        if (found == lanesByTrack.end()) continue;
        std::vector<AutomationLane> lanes = *found->second;
        for (auto& lane : lanes) {
            lane.id = walk.freshID();
            if (auto* param = std::get_if<AutomationTarget::EffectParam>(&lane.target.value))
                param->slotID = walk.lookup(param->slotID);
            else if (auto* mix = std::get_if<AutomationTarget::EffectMix>(&lane.target.value))
                mix->slotID = walk.lookup(mix->slotID);
        }
        automation[walk.remap(old).string()] = std::move(lanes);
    }
    arrangement.automation = std::move(automation);

    // The order is rebuilt from the track list itself; tracks inside an aggregate are left out.
    arrangement.trackOrder.clear();
    for (const auto& track : std::as_const(arrangement.tracks))
        if (!track.aggregateID) arrangement.trackOrder.push_back(track.id.string());

    walk.lookupText(arrangement.chordVoiceTrackID);
    // Tracks were renumbered above, so a bus's owner is rewritten like the chord voice track.
    for (auto& bus : arrangement.buses) walk.lookupText(bus.ownerTrackID);

    // Plans are numbered last and straight from the counter, so their old ids never enter the
    // table.
    for (auto& section : arrangement.sections)
        section.plan = determinizedPlan(section.plan, [&walk] { return walk.freshID(); });
    // A fixed time, so that the moment of the run does not show in the result.
    arrangement.modifiedAt = Date::fromUnix(0);
}

}  // namespace qarn
