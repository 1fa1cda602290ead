#include <exception>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "library/TrackPresetStore.h"
#include "model/catalogue/PresetSource.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_track_preset_detail {

using Value = AgentJSONValue;

// This build's preset library is the user's preset folder: "user:" identifiers and the names and
// identifiers of the presets there. Factory presets are not shipped and cloud presets cannot be
// reached; nothing else is tried.
struct PresetNotLoadable {};
struct CloudPresetsUnavailable {};

std::string namespacedUserID(const TrackPreset& preset) {
    return preset_source::idPrefix(PresetSource::user) + preset.id.string();
}

TrackPreset loadNamespacedPreset(PresetSource source, const std::string& identifier) {
    switch (source) {
        case PresetSource::cloud: throw CloudPresetsUnavailable{};
        case PresetSource::factory: throw PresetNotLoadable{};
        case PresetSource::user: break;
    }
    const auto id = UUID::fromString(identifier.substr(preset_source::idPrefix(source).size()));
    if (!id) throw PresetNotLoadable{};
    try {
        return TrackPresetStore::load(*id);
    } catch (const std::exception&) {
        throw PresetNotLoadable{};
    }
}

// Trimmed and compared without regard to case with each preset's name and namespaced identifier.
TrackPreset resolvePresetByName(const std::string& text) {
    const std::string wanted = unicode::lowercased(unicode::trimmed(text));
    for (auto& preset : TrackPresetStore::list()) {
        if (unicode::lowercased(namespacedUserID(preset)) == wanted || unicode::lowercased(preset.name) == wanted)
            return std::move(preset);
    }
    throw PresetNotLoadable{};
}

TrackPreset loadPreset(const std::string& text) {
    try {
        if (const auto source = preset_source::fromIDNamespace(text)) return loadNamespacedPreset(*source, text);
        return resolvePresetByName(text);
    } catch (const CloudPresetsUnavailable&) {
        throw AgentAPIError::unsupported("Cloud presets are not available in this build.");
    } catch (const PresetNotLoadable&) {
        throw AgentAPIError::notFound("Unknown preset '" + text +
                                      "'. Run listTrackPresets in the app or check the preset library name/id.");
    }
}

AgentAPIError refusedPreset(const TrackPreset& preset) {
    return AgentAPIError::unsupported("Preset '" + preset.name +
                                      "' cannot be applied (empty layers or unsupported schema).");
}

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
    const TrackPreset preset = d::loadPreset(presetText);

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
    const bool wasAggregate = target.isAggregate;
    const auto applied = arranger_->applyPresetToTrack(preset, *trackID);
    if (!applied) throw d::refusedPreset(preset);
    return d::presetOutcome(*applied, preset, false, !wasAggregate);
}

}  // namespace qarn
