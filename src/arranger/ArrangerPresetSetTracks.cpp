/*
 * Creates one empty aggregate track for each usable preset among the given IDs. All presets are
 * loaded, checked and turned into plans before the document is touched; the surviving plans are
 * then created under a single undo step. Presets that fall out are listed in the outcome with a
 * reason, and notifications follow once all tracks exist.
 */
#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/PresetReportText.h"
#include "foundation/Logger.h"
#include "platform/Unicode.h"

namespace qarn {

namespace preset_set_tracks_detail {

constexpr const char* createLabel = "createEmptyTracks(fromPresetSet:presetIDs:library:)";

// Everything needed to create one aggregate, owned by the plan, so the library is not consulted
// again once the document starts to change.
struct CreatePlan {
    std::string presetID;
    TrackPreset preset;
    std::vector<Track> layerTracks;
    std::vector<std::string> fallbackLayerNames;
};

}  // namespace preset_set_tracks_detail

Arranger::PresetSetTrackCreateOutcome Arranger::createEmptyTracks(const PresetSet& set,
                                                                  const std::vector<std::string>& presetIDs,
                                                                  const PresetLibraryLookup& library) {
    using namespace preset_set_tracks_detail;
    PresetSetTrackCreateOutcome outcome;
    outcome.setName = set.name;
    std::vector<CreatePlan> plans;
    std::set<std::string> seen;
    for (const auto& id : presetIDs) {
        // A repeated ID is dropped without an entry in skipped, since its first occurrence already
        // accounts for it.
        if (!seen.insert(id).second) continue;
        TrackPreset preset;
        try {
            preset = library.load(id);
        } catch (const std::exception&) {
            outcome.skipped.push_back({id, "notFound"});
            continue;
        }
        if (preset.schemaVersion != TrackPreset::currentSchemaVersion) {
            outcome.skipped.push_back({id, "schema"});
            continue;
        }
        if (preset.layers.empty() || unicode::trimmed(preset.name).empty()) {
            outcome.skipped.push_back({id, "invalid"});
            continue;
        }
        PresetLayerTracks built = makeLayerTracks(preset);
        // A preset can list layers and still yield no tracks, so the built result is checked as
        // well as the preset.
        if (built.tracks.empty()) {
            outcome.skipped.push_back({id, "invalid"});
            continue;
        }
        plans.push_back(
            CreatePlan{id, std::move(preset), std::move(built.tracks), std::move(built.fallbackLayerNames)});
    }

    // The aggregate check runs before the undo step, so a call that creates nothing leaves the
    // history, the redo side included, as it was.
    std::vector<std::string> earlierLayerIDs;
    // Layer IDs must not repeat across plans, and only admitted plans claim theirs. With A {1, 2},
    // B {2, 3} and C {3, 4}, B falls to A over 2, but C passes because B never claimed 3.
    std::erase_if(plans, [&](const CreatePlan& plan) {
        bool admitted = validateAggregate(plan.preset.name, plan.layerTracks);
        for (const auto& layer : plan.layerTracks) {
            const std::string key = layer.id.string();
            if (std::find(earlierLayerIDs.begin(), earlierLayerIDs.end(), key) != earlierLayerIDs.end())
                admitted = false;
        }
        if (!admitted) {
            outcome.skipped.push_back({plan.presetID, "aggregateRejected"});
            return true;
        }
        for (const auto& layer : plan.layerTracks) earlierLayerIDs.push_back(layer.id.string());
        return false;
    });
    if (plans.empty()) return outcome;

    recordUndo(createLabel);
    for (const auto& plan : plans) {
        const auto created = createAggregate_noUndo(plan.preset.name, plan.layerTracks);
        if (!created) {
            outcome.skipped.push_back({plan.presetID, "aggregateRejected"});
            continue;
        }
        const std::string key = created->id.string();
        // The created copy predates the parent mix, so the track is read again afterwards;
        // otherwise the reported name could miss a change made there.
        Track stored = *created;
        if (const auto index = trackIndex(key)) {
            applyPresetParentMix(*index, plan.preset);
            stored = arrangement().tracks[*index];
        }
        outcome.created.push_back({key, stored.customName ? *stored.customName : plan.preset.name, plan.presetID,
                                   plan.preset.name, static_cast<int64_t>(plan.layerTracks.size())});
        // Collected here and not while planning, so layers of a rejected preset do not appear in
        // the warning.
        outcome.fallbackLayerNames.insert(outcome.fallbackLayerNames.end(), plan.fallbackLayerNames.begin(),
                                          plan.fallbackLayerNames.end());
    }
    if (outcome.created.empty()) {
        // Not reached after the check above; an empty step must not stay behind.
        undoStack_.dropLastPush();
        return outcome;
    }
    stampModified();
    notifyMutation(createLabel);
    // Sent after the loop, when the created tracks are all in the document.
    for (const auto& created : outcome.created) postTrackStructureChanged(created.trackID);
    if (!outcome.fallbackLayerNames.empty()) {
        Logger::warn("[TD-1532] 预设套「" + set.name + "」建空轨：" +
                     std::to_string(outcome.fallbackLayerNames.size()) + " 层音色缺失回落 gm-0——" +
                     preset_report_text::joined(outcome.fallbackLayerNames, "、"));
    }
    return outcome;
}

}  // namespace qarn
