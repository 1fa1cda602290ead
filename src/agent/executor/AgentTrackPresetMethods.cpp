/*
 * Applies a layered preset for the agent, either as a new track or onto an existing one. The
 * preset text is first turned into a loaded preset, then the arranger applies it, and one shared
 * builder makes the reply for both paths. An empty result from the arranger is a refusal and
 * becomes an error.
 */
#include <exception>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "model/catalogue/PresetSource.h"
#include "presets/PresetLibrary.h"
#include "presets/PresetProviderError.h"

namespace qarn {

namespace agent_track_preset_detail {

using Value = AgentJSONValue;

// A namespaced identifier is loaded as given; anything else is looked up by name or identifier.
// Only a cloud mirror that was never synchronised is told apart from every other failure.
TrackPreset loadPreset(const PresetLibrary& library, const std::string& text) {
    // A lookup that finds nothing and a failure that is swallowed both run on to the not_found
    // error below the handlers, so the caller cannot tell them apart.
    try {
        if (preset_source::fromIDNamespace(text)) return library.load(text);
        if (const auto item = library.resolve(text)) return library.load(item->summary.id);
    } catch (const PresetProviderError& e) {
        // An error thrown inside a handler is not caught by the handlers next to it, so this one
        // leaves the function. Other provider errors fall through to not_found.
        if (e.errorCase() == PresetProviderError::Case::cloudUnavailable)
            throw AgentAPIError::unsupported("Cloud presets are not available in this build.");
    } catch (const std::exception&) {}
    throw AgentAPIError::notFound("Unknown preset '" + text +
                                  "'. Run listTrackPresets in the app or check the preset library name/id.");
}

// Builds the error without throwing it, so that both paths of applyTrackPreset can throw the same
// text at the point of refusal.
AgentAPIError refusedPreset(const TrackPreset& preset) {
    return AgentAPIError::unsupported("Preset '" + preset.name +
                                      "' cannot be applied (empty layers or unsupported schema).");
}

// Lists the layers as the preset defines them. Names under "fallback_layers" come from the apply
// result instead, and a parent track without a custom name is reported under the preset's name.
AgentCommandExecutor::Outcome presetOutcome(const AggregatePresetApplyOutcome& applied, const TrackPreset& preset,
                                            bool created, bool converted) {
    const std::string parentID = applied.parentTrack.id.string();
    Value::Array layers;
    layers.reserve(preset.layers.size());
    for (const auto& layer : preset.layers)
        layers.push_back(
            Value::object({{"name", Value::string(layer.name)}, {"sound_id", Value::string(layer.soundID)}}));
    return {Value::object({{"id", Value::string(parentID)},
                           {"track_id", Value::string(parentID)},
                           {"track_name", Value::string(applied.parentTrack.customName.value_or(preset.name))},
                           {"preset_name", Value::string(preset.name)},
                           {"created", Value::bool_(created)},
                           {"converted_to_aggregate", Value::bool_(converted)},
                           {"layer_count", Value::int_(static_cast<int64_t>(preset.layers.size()))},
                           {"layers", Value::array(std::move(layers))},
                           {"fallback_layers", Value::strings(applied.fallbackLayerNames)}}),
            "track:" + parentID};
}

}  // namespace agent_track_preset_detail

AgentCommandExecutor::Outcome AgentCommandExecutor::applyTrackPreset(const AgentParams& params) {
    namespace d = agent_track_preset_detail;
    const std::string presetText = params.string("preset");
    const auto trackID = params.optionalString("track");
    // Loaded before the track is looked at, so an unknown preset is reported first even if the
    // track is wrong too.
    const TrackPreset preset = d::loadPreset(*presetLibrary_(), presetText);

    // The match is exact: "new" or no track at all creates one, while "New" would be looked up as
    // an identifier.
    if (!trackID || *trackID == "new") {
        const auto applied = arranger_->applyAggregatePreset(preset, 0.0);
        if (!applied) throw d::refusedPreset(preset);
        return d::presetOutcome(*applied, preset, true, false);
    }
    const auto index = arranger_->trackIndex(*trackID);
    if (!index) throw AgentAPIError::notFound("Unknown track id '" + *trackID + "'.");
    const Track& target = arranger_->arrangement().tracks[*index];
    if (target.isAggregateLayer())
        throw AgentAPIError::unsupported("Track '" + *trackID +
                                         "' is an aggregate layer — presets apply to the parent track. Select the "
                                         "parent (aggregate) track id instead.");
    // Read before the preset is applied, since `target` refers into the arrangement that is about
    // to change. Only a track that was not layered before is reported as converted.
    const bool wasAggregate = target.isAggregate;
    const auto applied = arranger_->applyPresetToTrack(preset, *trackID);
    if (!applied) throw d::refusedPreset(preset);
    return d::presetOutcome(*applied, preset, false, !wasAggregate);
}

}  // namespace qarn
