#include <cmath>
#include <set>
#include <string>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentMIDIImport.h"
#include "agent/executor/AgentPathPolicy.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "arranger/Arranger.h"

namespace qarn {

namespace agent_import_detail {

std::set<std::string> extensionSet(const std::set<std::string, std::less<>>& extensions) {
    return {extensions.begin(), extensions.end()};
}

// Where the file starts: a number, or a boolean as 1 or 0; anything else is bar 0.
double importAtBar(const AgentParams& params) {
    const double atBar = aliasDouble(params, {"at_bar"}).value_or(0);
    if (!(atBar >= 0)) throw AgentAPIError::invalidParams("'at_bar' must be >= 0.", "at_bar");
    return atBar;
}

std::optional<bool> importFlag(const AgentParams& params, std::string_view key) {
    const auto* value = params.member(key);
    return value ? value->boolValue() : std::nullopt;
}

}  // namespace agent_import_detail

AgentCommandExecutor::Outcome AgentCommandExecutor::importMidi(const AgentParams& params) {
    namespace d = agent_import_detail;
    using Value = AgentJSONValue;
    const std::string path = params.string("path");
    AgentValidatedPath checked;
    try {
        checked = AgentPathPolicy::validateInput(path, d::extensionSet(AgentAPIProtocolInfo::midiFileExtensions()),
                                                 AgentAPIProtocolInfo::maxMIDIFileBytes);
    } catch (const std::exception& error) {
        throw pathError(error, path);
    }
    AgentMIDIImport::Options options;
    options.atBar = d::importAtBar(params);
    options.channelPerTrack = d::importFlag(params, "channel_per_track").value_or(true);
    // Only MIDI tracks count: a project of audio tracks alone still takes the file's maps.
    const bool freshProject = arranger_->arrangement().tracks.empty();
    options.importTempo = d::importFlag(params, "import_tempo").value_or(freshProject);
    options.importTimeSignature = d::importFlag(params, "import_time_signature").value_or(freshProject);

    const AgentMIDIImport::Result imported = AgentMIDIImport::apply(checked.url, options, *arranger_);

    Value::Array tracks;
    for (const auto& track : imported.tracks) {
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

AgentCommandExecutor::Outcome AgentCommandExecutor::importAudio(const AgentParams&, const AgentClient&) {
    throw AgentAPIError::unsupported("Method 'import_audio' is not available in this host.");
}

}  // namespace qarn
