/*
 * Creates tracks, changes their sounds and starts vocal renders on behalf of the agent. Each
 * method reads its parameters, turns identifiers into a track position or a sound through the
 * small helpers at the top, and then has the arranger make the change. Bad input leaves as a
 * thrown AgentAPIError; success returns a JSON object together with a target text such as
 * "track:<id>". Lookups come before the arranger is told to change anything, so an unknown
 * identifier leaves the project as it was.
 */
#include <algorithm>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "editors/vocal/VocalSynthViewModel.h"
#include "library/SoundLibraryStore.h"
#include "model/document/AudioTrackItem.h"
#include "model/settings/SettingsStore.h"
#include "platform/Unicode.h"
#include "presets/PresetLibrary.h"

namespace qarn {

namespace agent_track_detail {

using Value = AgentJSONValue;

// Turns a missing sound into a not_found error. createTrack calls this only for that check, while
// setInstrument and convertTrackSound also report the sound's name.
Sound knownSound(const std::string& soundID) {
    auto sound = SoundLibraryStore::shared().sound(soundID);
    if (!sound) throw AgentAPIError::notFound("Unknown sound id '" + soundID + "'.");
    return std::move(*sound);
}

// The MIDI track with exactly that identifier text.
size_t knownTrackIndex(const Arranger& arranger, const std::string& trackID) {
    const auto index = arranger.trackIndex(trackID);
    if (!index) throw AgentAPIError::notFound("Unknown track id '" + trackID + "'.");
    return *index;
}

// Position of the item just appended to a list that now holds `count`: 3 tracks give 2. The cast
// comes before the subtraction, so a count of 0 gives -1 instead of wrapping round to a huge
// number.
int64_t lastIndex(size_t count) { return static_cast<int64_t>(count) - 1; }

// Without a settings store the preference counts as on.
bool prefersPreset(const std::weak_ptr<SettingsStore>& store) {
    // The locked pointer keeps the store alive between the null test and the read.
    const auto settings = store.lock();
    return !settings || settings->settings().preferPresetOnTrackCreate;
}

// A layered track from the first single-instrument preset mapping the sound; nothing on any miss.
std::optional<AgentCommandExecutor::Outcome> presetBackedTrack(Arranger& arranger, const PresetLibrary& library,
                                                               const std::string& soundID) {
    std::optional<TrackPreset> preset;
    // Only the library lookup and the load are guarded. An exception from applying the preset
    // further down is not a miss and reaches the caller of createTrack.
    try {
        const auto item = library.firstPreset(std::string_view(soundID));
        if (!item) return std::nullopt;
        preset = library.load(item->summary.id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // An empty result means the preset was not applied, and createTrack then goes on to add a
    // plain track with the same sound.
    const auto applied = arranger.applyAggregatePreset(*preset, 0.0);
    if (!applied) return std::nullopt;
    const std::string id = applied->parentTrack.id.string();
    // The index here is counted in the user's display order, whereas the plain branch of
    // createTrack counts the `tracks` list. With 5 displayed tracks it is 4, and the lower bound
    // used below keeps it at 0 if the order is empty.
    const auto order = static_cast<int64_t>(arranger.arrangement().userTrackDisplayOrder().size());
    // "track_id" repeats "id", and "sound_id" is the sound that was asked for, not one read back
    // from a layer.
    return AgentCommandExecutor::Outcome{
        Value::object({{"id", Value::string(id)},
                       {"track_id", Value::string(id)},
                       {"type", Value::string("midi")},
                       {"name", Value::string(applied->parentTrack.customName.value_or(preset->name))},
                       {"sound_id", Value::string(soundID)},
                       {"index", Value::int_(std::max<int64_t>(order - 1, 0))},
                       {"preset_name", Value::string(preset->name)},
                       {"layer_count", Value::int_(static_cast<int64_t>(preset->layers.size()))},
                       {"aggregate", Value::bool_(true)}}),
        "track:" + id};
}

}  // namespace agent_track_detail

// Reads the parameters first, then branches on the type. A MIDI track may come from a preset or be
// added plain, and audio and vocal synth tracks have their own arranger calls. Each branch returns
// by itself, so reaching the end means that the type is unknown.
AgentCommandExecutor::Outcome AgentCommandExecutor::createTrack(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_track_detail;
    std::string type = "midi";
    // When no type is given, or it is an empty string, "midi" stays in force. Case does not
    // matter: "Audio" is lowered to "audio" and picks that branch.
    if (const Value* value = params.given("type", Value::Kind::string)) {
        if (const auto text = value->stringValue(); text && !text->empty()) type = unicode::lowercased(*text);
    }
    const auto requestedName = params.optionalName("name");
    // Read whatever the type, so that one given with the wrong kind is refused on every path.
    const auto givenSound = params.optionalString("sound");
    const bool plain = params.optionalBool("plain").value_or(false);

    if (type == "midi") {
        const std::string soundID = givenSound.value_or(Track::defaultSoundID);
        // The returned sound is dropped on purpose: the call is here for its throw, which stops an
        // unknown sound before a preset is tried or a track is added.
        d::knownSound(soundID);
        // A preset is tried only when the caller named a sound, did not ask for a plain track and
        // the preference is on. Without "sound" the default sound goes straight to a plain track.
        if (givenSound && !plain && d::prefersPreset(settingsStore_)) {
            if (auto outcome = d::presetBackedTrack(*arranger_, *presetLibrary_(), soundID)) return std::move(*outcome);
        }
        const std::string name = sanitizedName(requestedName, "MIDI");
        const Track track = arranger_->addTrackWithSound(soundID, name);
        const std::string id = track.id.string();
        // The sound is read back from the added track, while the name is the sanitized one passed
        // in. The track was appended last, hence lastIndex.
        return {Value::object({{"id", Value::string(id)},
                               {"track_id", Value::string(id)},
                               {"type", Value::string("midi")},
                               {"name", Value::string(name)},
                               {"sound_id", Value::string(track.soundID)},
                               {"index", Value::int_(d::lastIndex(arranger_->arrangement().tracks.size()))}}),
                "track:" + id};
    }
    if (type == "audio") {
        AudioTrackItem item;
        item.name = sanitizedName(requestedName, "Audio");
        // The item has its identifier from construction, so it can be read before the item is
        // handed to the arranger and used in the reply without a search.
        const std::string id = item.id.string();
        arranger_->addAudioTrack(item);
        // Audio tracks are counted in their own list, so an index of 0 here and a MIDI track's 0
        // are different tracks. The "audio-track:" prefix of the target text keeps the two kinds
        // apart as well.
        return {Value::object({{"id", Value::string(id)},
                               {"track_id", Value::string(id)},
                               {"type", Value::string("audio")},
                               {"name", Value::string(item.name)},
                               {"index", Value::int_(d::lastIndex(arranger_->arrangement().audioTracks.size()))}}),
                "audio-track:" + id};
    }
    if (type == "vocal_synth") {
        const std::string name = sanitizedName(requestedName, "Vocal Synth");
        // The return value, if there is one, is not used. The new track is taken from the end of
        // the list, which relies on the arranger appending it there.
        arranger_->addVocalSynthTrack(name);
        const auto& tracks = arranger_->arrangement().tracks;
        // Calling back() on an empty vector is undefined, so the empty case has to be ruled out
        // first.
        if (tracks.empty()) throw AgentAPIError::appState("Vocal synth track was not added.");
        const Track& track = tracks.back();
        const std::string id = track.id.string();
        return {Value::object({{"id", Value::string(id)},
                               {"track_id", Value::string(id)},
                               {"type", Value::string("vocal_synth")},
                               {"name", Value::string(track.customName.value_or(name))},
                               {"is_vocal_synth", Value::bool_(true)},
                               {"index", Value::int_(d::lastIndex(tracks.size()))}}),
                "track:" + id};
    }
    // Reached for every other type text, before anything in the arrangement has been touched.
    throw AgentAPIError::invalidParams("'type' must be 'midi', 'audio' or 'vocal_synth'.", "type");
}

// Track and sound are both checked before the arranger is called, so a wrong sound identifier
// leaves the track's instrument alone. The track is looked up first; if both are wrong, the error
// names the track.
AgentCommandExecutor::Outcome AgentCommandExecutor::setInstrument(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_track_detail;
    const std::string trackID = params.string("track");
    const size_t index = d::knownTrackIndex(*arranger_, trackID);
    const std::string soundID = params.string("sound");
    const Sound sound = d::knownSound(soundID);
    arranger_->setTrackInstrument(static_cast<int64_t>(index), soundID);
    return {Value::object({{"id", Value::string(trackID)},
                           {"track_id", Value::string(trackID)},
                           {"sound_id", Value::string(soundID)},
                           {"sound_name", Value::string(sound.name)},
                           {"is_drum", Value::bool_(sound.isDrum)}}),
            "track:" + trackID};
}

// Gives the track one sound and reports whether it was a layered track before. The old state and
// the undo counters are noted first, because the reply and the undo check both compare against
// them after the change.
AgentCommandExecutor::Outcome AgentCommandExecutor::convertTrackSound(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_track_detail;
    const std::string trackID = params.string("track");
    const size_t index = d::knownTrackIndex(*arranger_, trackID);
    const Track& track = arranger_->arrangement().tracks[index];
    // Layers are sent to setInstrument, which has no such check and accepts them.
    if (track.isAggregateLayer())
        throw AgentAPIError::invalidParams(
            "Track '" + trackID + "' is an aggregate layer (change its sound via set_instrument).", "track");
    const std::string soundID = params.string("sound");
    const Sound sound = d::knownSound(soundID);
    // `track` refers into the live arrangement, so what it was must be copied out before
    // setTrackSound changes it.
    const bool wasAggregate = track.isAggregateParent();
    const auto layerCount = static_cast<int64_t>(track.layerIDs.size());
    const UndoStack& stack = arranger_->undoStack();
    const size_t depthBefore = stack.depth();
    // Counts pushes rather than steps held, so it still moves when a full stack keeps the same
    // depth.
    const uint64_t pushMark = stack.pushCount();

    // False means that nothing changed, and it is reported as an error instead of an unchanged
    // success.
    if (!arranger_->setTrackSound(trackID, soundID))
        throw AgentAPIError::appState("convert_track_sound did not change anything (same sound already?)");
    // A full stack drops its oldest step as it takes the new one, so the depth alone cannot tell.
    const size_t depthAfter = stack.depth();
    // One push must have happened, and the depth must fit it. A stack going from 4 to 5 passes,
    // and so does one that stays at maxSteps. Two pushes fail the first test; one push that leaves
    // a stack below the limit at its old depth fails the second.
    const bool oneStep = stack.pushesSince(pushMark) == 1 &&
                         (depthAfter == depthBefore + 1 ||
                          (depthAfter == depthBefore && depthAfter == UndoStack::maxSteps));
    if (!oneStep) throw AgentAPIError::appState("convert_track_sound must push exactly one undo step.");
    // The plain-track fields are constants, since success means the track is no longer layered.
    // "removed_layers" uses the count taken beforehand: a parent that had 3 layers gives 3, and a
    // track that was not a parent gives 0.
    return {Value::object({{"id", Value::string(trackID)},
                           {"track_id", Value::string(trackID)},
                           {"sound_id", Value::string(soundID)},
                           {"sound_name", Value::string(sound.name)},
                           {"was_aggregate", Value::bool_(wasAggregate)},
                           {"aggregate", Value::bool_(false)},
                           {"layer_count", Value::int_(0)},
                           {"removed_layers", Value::int_(wasAggregate ? layerCount : 0)}}),
            "track:" + trackID};
}

// Starts a render and returns without waiting for it. The checks run from the request to the
// setup: the track, its kind, the optional parameters, then the engine configuration.
AgentCommandExecutor::Outcome AgentCommandExecutor::renderVocal(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_track_detail;
    const std::string trackID = params.string("track");
    const size_t index = d::knownTrackIndex(*arranger_, trackID);
    if (!arranger_->arrangement().tracks[index].isVocalSynth)
        throw AgentAPIError::invalidParams("Track '" + trackID +
                                               "' is not a vocal synth track (create one via create_track "
                                               "type=vocal_synth).",
                                           "track");
    // Read before the engine is looked for, so that a wrong one is refused whatever is configured.
    const auto steps = aliasInt(params, {"steps"});
    const auto lyrics = params.optionalString("lyrics");
    const auto settings = settingsStore_.lock();
    // A settings store that is gone and an engine that is not configured lead to the same message.
    if (!settings || !settings->settings().vocalSynth.isConfigured())
        throw AgentAPIError::appState(
            "No external singing engine configured. Stop qarn-host (it overwrites an edit made while it runs), "
            "then set \"vocalSynth\" in settings.json in the application-support folder: \"enabled\": true, "
            "\"pythonPath\" (the engine's interpreter), \"voicebankPath\" (its voicebank folder) and, if you like, "
            "\"steps\" (default 30); start qarn-host again. Engine choice and installation are up to you (empty by "
            "default).");
    // This is a copy, so a step count sent with the request applies to this render only and the
    // stored settings keep theirs.
    VocalSynthSettings vocal = settings->settings().vocalSynth;
    // A request for 0 steps becomes 1 and one for 250 becomes 100. Without "steps" the configured
    // number is used as it stands.
    if (steps) vocal.steps = std::clamp<int64_t>(*steps, 1, 100);

    // Finished renders let go of their view models; the new one is kept until its completion.
    std::erase_if(vocalRenders_, [](const auto& model) { return !model->isRendering.get(); });
    const auto model = VocalSynthViewModel::create();
    model->render(arranger_->arrangement().tracks[index], lyrics.value_or(""), vocal, arranger_, openProjectRoot());
    // Only an error that is already set when render returns can be reported here. One that comes
    // later, while the render runs, is not part of this reply.
    if (const auto message = model->errorMessage.get())
        throw AgentAPIError::appState("Vocal render failed to start: " + *message);
    // Added only after a successful start, so a failed model is dropped on return. A later call to
    // this method sweeps it out once it has stopped rendering.
    vocalRenders_.push_back(model);
    // "steps" is the number really used, after clamping, and "lyrics_provided" is true even for an
    // empty lyrics string.
    return {Value::object({{"id", Value::string(trackID)},
                           {"track_id", Value::string(trackID)},
                           {"rendering", Value::bool_(true)},
                           {"async", Value::bool_(true)},
                           {"steps", Value::int_(vocal.steps)},
                           {"lyrics_provided", Value::bool_(lyrics.has_value())}}),
            "track:" + trackID};
}

}  // namespace qarn
