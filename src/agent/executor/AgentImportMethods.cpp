/*
 * Brings MIDI and audio files into the open arrangement. Both imports pass the path through the
 * same policy check, read the start bar the same way, let the arranger make the change and answer
 * with a JSON object plus a "file:" or "audio-track:" label. MIDI goes through AgentMIDIImport,
 * which creates the tracks and reports what it did. Audio first needs an open project, because the
 * file is copied into the project's assets and the clip refers to that copy by its asset id.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentMIDIImport.h"
#include "agent/executor/AgentPathPolicy.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "arranger/Arranger.h"
#include "audio/sources/WaveformExtractor.h"
#include "foundation/AudioFileFace.h"
#include "model/document/AppConstants.h"
#include "model/document/RecordName.h"
#include "storage/AssetRepository.h"

namespace qarn {

namespace agent_import_detail {

// Files up to this size get a waveform summary at import; what a compressed one decodes to is
// bounded by the waveform reader.
constexpr int64_t maxWaveformFileBytes = int64_t(64) << 20;

// The path policy's input check, its refusals as agent errors.
AgentValidatedPath checkedImportInput(const std::string& path, const std::set<std::string, std::less<>>& extensions,
                                      int64_t maxBytes) {
    try {
        // The set is rebuilt because std::less<> makes the given one a different type from the
        // plain string set built here for the policy.
        return AgentPathPolicy::validateInput(path, std::set<std::string>(extensions.begin(), extensions.end()),
                                              maxBytes);
    } catch (const std::exception& error) {
        // The path as the caller gave it goes along, so the error can speak of the caller's own
        // text.
        throw AgentCommandExecutor::pathError(error, path);
    }
}

// Where the file starts: a number, or a boolean as 1 or 0; anything else is bar 0.
double importAtBar(const AgentParams& params) {
    const double atBar = aliasDouble(params, {"at_bar"}).value_or(0);
    // The negated comparison refuses NaN along with negative bars; bar 0 itself is allowed.
    if (!(atBar >= 0)) throw AgentAPIError::invalidParams("'at_bar' must be >= 0.", "at_bar");
    AgentCommandExecutor::checkPositionBar(atBar, "at_bar");
    return atBar;
}

}  // namespace agent_import_detail

// Returns one entry for each imported track plus the totals. The path is checked before the
// options are read, so with both a bad path and a bad 'at_bar' the path is the one reported.
AgentCommandExecutor::Outcome AgentCommandExecutor::importMidi(const AgentParams& params) {
    namespace d = agent_import_detail;
    using Value = AgentJSONValue;
    const std::string path = params.string("path");
    const AgentValidatedPath checked = d::checkedImportInput(path, AgentAPIProtocolInfo::midiFileExtensions(),
                                                             AgentAPIProtocolInfo::maxMIDIFileBytes);
    AgentMIDIImport::Options options;
    options.atBar = d::importAtBar(params);
    options.channelPerTrack = params.optionalBool("channel_per_track").value_or(true);
    // Only MIDI tracks count: a project of audio tracks alone still takes the file's maps.
    const bool freshProject = arranger_->arrangement().tracks.empty();
    // An explicit true or false wins over the default. Left out, the file's tempo and meter are
    // taken only when there are no MIDI tracks yet, so that an import into existing work does not
    // change its timing. This has to be settled before apply, which may add tracks.
    options.importTempo = params.optionalBool("import_tempo").value_or(freshProject);
    options.importTimeSignature = params.optionalBool("import_time_signature").value_or(freshProject);

    const AgentMIDIImport::Result imported = AgentMIDIImport::apply(checked.url, options, *arranger_);

    Value::Array tracks;
    for (const auto& track : imported.tracks) {
        // The same identifier goes out under "id" and "track_id", so a change to one must be made
        // to the other. A track without a channel reports null rather than a number.
        tracks.push_back(Value::object({{"id", Value::string(track.id)},
                                        {"track_id", Value::string(track.id)},
                                        {"name", Value::string(track.name)},
                                        {"sound_id", Value::string(track.soundID)},
                                        {"is_drum", Value::bool_(track.isDrum)},
                                        {"channel", track.channel ? Value::int_(*track.channel) : Value::null()},
                                        {"program", Value::int_(track.program)},
                                        {"note_count", Value::int_(track.noteCount)},
                                        {"cc_count", Value::int_(track.ccCount)}}));
    }
    Value::Array warnings;
    for (const auto& warning : imported.warnings) warnings.push_back(Value::string(warning));
    // The value of "bars" falls back to 0 when it is not finite, since JSON has no way to write
    // infinity or NaN.
    Value result = Value::object({{"track_ids", Value::strings(imported.trackIDs())},
                                  {"tracks", Value::array(std::move(tracks))},
                                  {"note_count", Value::int_(imported.noteCount)},
                                  {"cc_count", Value::int_(imported.ccCount)},
                                  {"tempo_changes", Value::int_(imported.tempoChanges)},
                                  {"time_signature_changes", Value::int_(imported.timeSignatureChanges)},
                                  {"bars", Value::number(std::isfinite(imported.bars) ? imported.bars : 0)},
                                  {"warnings", Value::array(std::move(warnings))}});
    return {std::move(result), "file:" + checked.url.string()};
}

// Places the file as one clip, on a new audio track or on the one named by 'track'. The work runs
// in a fixed order: parameters, path, metadata, asset copy, clip, track. The clip needs the
// duration from the metadata and the asset id from the copy, so neither step can move behind it.
AgentCommandExecutor::Outcome AgentCommandExecutor::importAudio(const AgentParams& params, const AgentClient&) {
    namespace d = agent_import_detail;
    using Value = AgentJSONValue;
    const auto projectRoot = openProjectRoot();
    if (!projectRoot)
        throw AgentAPIError::appState(
            "No project is open. Open or create a project first so audio can be copied into its assets.");
    const std::string path = params.string("path");
    // Every parameter is read before the file is: a wrong one is refused before anything is copied.
    const auto trackParam = params.optionalString("track");
    // Used only when a track is created; on an existing track it has no effect, as the clip takes
    // its name from the file.
    const auto requestedName = params.optionalName("name");
    const double atBar = d::importAtBar(params);
    const AgentValidatedPath checked = d::checkedImportInput(path, AgentAPIProtocolInfo::audioFileExtensions(),
                                                             AgentAPIProtocolInfo::maxAudioFileBytes);
    const std::string standard = checked.url.string();
    const auto metadata = AudioFileFace::readMetadata(checked.url);
    // Missing metadata counts as 0 seconds, and the test below turns that into the same error as
    // an unreadable rate or length. The metadata may be dereferenced freely after that test.
    const double duration = metadata ? metadata->durationSec() : 0;
    if (!metadata || !(metadata->sampleRate > 0) || !(duration > 0) || !std::isfinite(duration))
        throw AgentAPIError::ioFailure("Cannot read audio metadata from '" + standard + "'.");

    const std::string fileName = checked.url.filename().string();
    const std::string stem = checked.url.stem().string();
    std::string assetID;
    try {
        // Copied under the file's full name with its extension, while the stem serves for the clip
        // and track names: "take.wav" gives the clip name from "take".
        assetID = AssetRepository::collect(checked.url, AssetRepository::Kind::audio, fileName, *projectRoot);
    } catch (const std::exception& error) {
        throw AgentAPIError::ioFailure(std::string("Cannot copy audio into project assets: ") + error.what());
    }

    const double startTick = AppConstants::barToTick(atBar, arranger_->arrangement().timeSignatures);
    // A clip that cannot be placed would be dropped by the arranger while the call reported success.
    if (!std::isfinite(startTick)) throw AgentAPIError::invalidParams("'at_bar' is too large.", "at_bar");
    AudioClip clip(ClipAssetRef::project(assetID), startTick, duration);
    clip.name = RecordName::cleaned(stem);
    // The summary is an extra: a file above 64 MiB (67,108,864 bytes), or one that yields no
    // peaks, is still imported, just without it. It has to be applied before the clip is handed to
    // the arranger below.
    if (checked.byteCount <= d::maxWaveformFileBytes) {
        if (const auto peaks = WaveformExtractor::peaks(checked.url, WaveformExtractor::defaultBuckets, false))
            WaveformExtractor::apply(*peaks, clip);
    }

    std::string trackID;
    bool created = false;
    // Leaving 'track' out and passing "new" mean the same. Any other text must be the id of an
    // existing track, and it is looked up among the audio tracks first.
    if (!trackParam || *trackParam == "new") {
        // The fallbacks nest: the requested name, then the file's stem, then "Audio" when the stem
        // gives nothing usable either.
        const std::string name = sanitizedName(requestedName, sanitizedName(stem, "Audio"));
        arranger_->addAudioTrackWithClip(name, clip);
        const auto& audioTracks = arranger_->arrangement().audioTracks;
        if (audioTracks.empty()) throw AgentAPIError::ioFailure("The audio track could not be created.");
        // The arranger's call is not asked for an id, so the new track is taken to be the last in
        // the list. Should new audio tracks ever be inserted elsewhere, this would report the
        // wrong one.
        trackID = audioTracks.back().id.string();
        created = true;
    } else if (arranger_->audioTrackIndex(*trackParam)) {
        trackID = *trackParam;
        arranger_->addAudioClipToTrack(trackID, clip);
    } else if (arranger_->trackIndex(*trackParam)) {
        // An id that belongs to a MIDI track gets its own message, so the caller learns that the
        // track exists but has the wrong kind, instead of being told it is unknown.
        throw AgentAPIError::invalidParams("Track '" + *trackParam + "' is not an audio track.", "track");
    } else {
        throw AgentAPIError::notFound("Unknown audio track id '" + *trackParam + "'.");
    }

    Value result = Value::object({{"id", Value::string(trackID)},
                                  {"track_id", Value::string(trackID)},
                                  {"created_track", Value::bool_(created)},
                                  {"asset_id", Value::string(assetID)},
                                  {"duration_sec", Value::number(duration)},
                                  {"start_tick", Value::number(startTick)},
                                  {"sample_rate", Value::number(metadata->sampleRate)},
                                  {"channels", Value::int_(metadata->channelCount)}});
    return {std::move(result), "audio-track:" + trackID};
}

}  // namespace qarn
