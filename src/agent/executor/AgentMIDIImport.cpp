#include "agent/executor/AgentMIDIImport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <variant>

#include "agent/executor/AgentPathPolicy.h"
#include "agent/protocol/AgentAPIError.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "arranger/Arranger.h"
#include "edit/NoteEditor.h"
#include "model/catalogue/InstrumentName.h"
#include "model/document/AppConstants.h"
#include "model/document/RecordName.h"

namespace qarn::AgentMIDIImport {

namespace midi_import_detail {

constexpr double projectTPQ = 480;
constexpr double maxTick = 4294967295.0;

struct NoteRecord {
    uint32_t tick = 0;
    uint32_t dur = 1;
    uint8_t note = 0;
    uint8_t vel = 0;
};

struct CCRecord {
    uint32_t tick = 0;
    uint8_t controller = 0;
    uint8_t value = 0;
};

// One group becomes one track.
struct Group {
    std::optional<uint8_t> channel;
    std::string name;
    uint8_t program = 0;
    bool isDrum = false;
    std::vector<NoteRecord> notes;
    std::vector<CCRecord> cc;
    std::string soundID = "gm-0";
};

struct TimeBase {
    double scale = 1;
    double offset = 0;

    uint32_t position(uint32_t fileTick) const {
        const double p = offset + scale * static_cast<double>(fileTick);
        if (!(p > 0)) return 0;
        if (p >= maxTick) return UINT32_MAX;
        return static_cast<uint32_t>(std::round(p));
    }
    // Long notes of a coarse file are held at the largest tick, as positions are.
    uint32_t duration(uint32_t fileTicks) const {
        const double d = std::round(scale * static_cast<double>(fileTicks));
        if (!(d >= 1)) return 1;
        if (d >= maxTick) return UINT32_MAX;
        return static_cast<uint32_t>(d);
    }
};

bool isBankSelect(uint8_t controller) { return controller == 0 || controller == 32; }

void sortByPosition(Group& group) {
    std::stable_sort(group.notes.begin(), group.notes.end(),
                     [](const NoteRecord& a, const NoteRecord& b) { return a.tick < b.tick; });
    std::stable_sort(group.cc.begin(), group.cc.end(),
                     [](const CCRecord& a, const CCRecord& b) { return a.tick < b.tick; });
}

std::string channelName(uint8_t channel) { return "Channel " + std::to_string(int(channel) + 1); }

// A track name from the file, as a name given by hand is kept; empty when the file names nothing.
std::string fileTrackName(const MIDIParser::Output::Track& track) {
    return track.trackName ? RecordName::cleaned(*track.trackName) : std::string();
}

std::vector<Group> channelGroups(const MIDIParser::Output& parsed, const TimeBase& base) {
    std::map<uint8_t, std::string> names;
    std::map<uint8_t, uint8_t> firstProgram;
    std::map<uint8_t, Group> groups;
    const auto groupFor = [&](uint8_t channel) -> Group& {
        auto found = groups.find(channel);
        if (found != groups.end()) return found->second;
        Group group;
        group.channel = channel;
        const auto named = names.find(channel);
        group.name = named != names.end() ? named->second : channelName(channel);
        group.isDrum = channel == 9;
        return groups.emplace(channel, std::move(group)).first->second;
    };
    for (const auto& track : parsed.tracks) {
        if (const std::string name = fileTrackName(track); !name.empty()) {
            std::set<uint8_t> used;
            for (const auto& note : track.notes) used.insert(note.channel);
            for (const auto& control : track.controls) used.insert(control.channel);
            for (uint8_t channel : used) names.emplace(channel, name);
        }
        for (const auto& note : track.notes)
            groupFor(note.channel)
                .notes.push_back(
                    {base.position(note.startTick), base.duration(note.duration), note.note, note.velocity});
        for (const auto& control : track.controls) {
            if (const auto* program = std::get_if<MIDIParser::ControlEvent::ProgramChange>(&control.kind)) {
                firstProgram.emplace(control.channel, program->program);
            } else if (const auto* cc = std::get_if<MIDIParser::ControlEvent::CC>(&control.kind)) {
                if (isBankSelect(cc->controller)) continue;
                groupFor(control.channel).cc.push_back({base.position(control.tick), cc->controller, cc->value});
            }
        }
    }
    std::vector<Group> result;
    for (auto& [channel, group] : groups) {
        const auto program = firstProgram.find(channel);
        group.program = program != firstProgram.end() ? program->second : 0;
        group.isDrum = channel == 9;
        group.soundID = soundID(group.program, group.isDrum);
        if (group.name.empty()) group.name = channelName(channel);
        sortByPosition(group);
        result.push_back(std::move(group));
    }
    return result;
}

std::vector<Group> trackGroups(const MIDIParser::Output& parsed, const TimeBase& base) {
    std::vector<Group> result;
    for (size_t i = 0; i < parsed.tracks.size(); ++i) {
        const auto& track = parsed.tracks[i];
        if (track.notes.empty() && track.controls.empty()) continue;
        Group group;
        std::optional<uint8_t> program;
        for (const auto& control : track.controls) {
            if (const auto* change = std::get_if<MIDIParser::ControlEvent::ProgramChange>(&control.kind)) {
                if (!program) program = change->program;
            } else if (const auto* cc = std::get_if<MIDIParser::ControlEvent::CC>(&control.kind)) {
                if (isBankSelect(cc->controller)) {
                    if (cc->value >= 120) group.isDrum = true;
                    continue;
                }
                group.cc.push_back({base.position(control.tick), cc->controller, cc->value});
            }
        }
        group.program = program.value_or(0);
        group.name = fileTrackName(track);
        if (group.name.empty()) group.name = "Track " + std::to_string(i + 1);
        for (const auto& note : track.notes)
            group.notes.push_back(
                {base.position(note.startTick), base.duration(note.duration), note.note, note.velocity});
        sortByPosition(group);
        group.soundID = soundID(group.program, group.isDrum);
        result.push_back(std::move(group));
    }
    return result;
}

void dedupeNames(std::vector<Group>& groups) {
    static constexpr const char* separator = " \u00B7 ";
    std::set<std::string> taken;
    for (size_t k = 0; k < groups.size(); ++k) {
        Group& group = groups[k];
        std::string candidate = group.name;
        if (taken.count(candidate)) {
            candidate = group.channel ? group.name + separator + "Ch " + std::to_string(int(*group.channel) + 1)
                                      : group.name + separator + std::to_string(k + 1);
            for (int i = 2; taken.count(candidate); ++i) candidate = group.name + separator + std::to_string(i);
        }
        group.name = candidate;
        taken.insert(candidate);
    }
}

int64_t placeCCEvents(const std::vector<CCRecord>& events, Track& track) {
    if (events.empty() || track.blocks.empty()) return 0;
    int64_t placed = 0;
    for (const auto& event : events) {
        const double position = event.tick;
        for (auto& block : track.blocks) {
            if (!(block.startTick <= position && position < block.startTick + block.lengthTicks)) continue;
            const double relative = position - std::max(block.startTick, 0.0);
            block.ccEvents.mutate().emplace_back(event.controller, event.value, static_cast<uint32_t>(relative));
            ++placed;
            break;
        }
    }
    for (auto& block : track.blocks) {
        auto& events = block.ccEvents.mutate();
        std::stable_sort(events.begin(), events.end(),
                         [](const MIDICCEvent& a, const MIDICCEvent& b) { return a.startTick < b.startTick; });
    }
    return placed;
}

double importedTempo(double bpm) {
    if (!std::isfinite(bpm)) return maxTempo;
    return std::clamp(bpm, minTempo, maxTempo);
}

}  // namespace midi_import_detail

std::vector<std::string> Result::trackIDs() const {
    std::vector<std::string> ids;
    ids.reserve(tracks.size());
    for (const auto& track : tracks) ids.push_back(track.id);
    return ids;
}

std::string soundID(uint8_t program, bool isDrum) {
    if (!isDrum) return "gm-" + std::to_string(std::min<int>(program, 127));
    const auto* nearest = &InstrumentName::drumKits.front();
    for (const auto& kit : InstrumentName::drumKits) {
        if (std::llabs(kit.program - program) < std::llabs(nearest->program - program)) nearest = &kit;
    }
    return "drumkit-" + std::to_string(nearest->program);
}

Result apply(const std::filesystem::path& fileURL, const Options& options, Arranger& arranger) {
    MIDIParser::Output parsed;
    try {
        const std::string bytes = AgentPathPolicy::readInput(fileURL, AgentAPIProtocolInfo::maxMIDIFileBytes);
        parsed = MIDIParser::parse(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    } catch (const std::exception& error) {
        throw AgentAPIError::ioFailure(std::string("Cannot parse MIDI file: ") + error.what());
    }
    return apply(parsed, options, arranger);
}

Result apply(const MIDIParser::Output& parsed, const Options& options, Arranger& arranger) {
    namespace d = midi_import_detail;
    const std::vector<TimeSignatureSlot> signaturesBefore = arranger.arrangement().timeSignatures;
    d::TimeBase base;
    base.scale = d::projectTPQ / std::max<double>(parsed.ticksPerQuarter, 1);
    if (options.atBar > 0) base.offset = AppConstants::barToTick(options.atBar, signaturesBefore, d::projectTPQ);
    if (!std::isfinite(base.offset)) base.offset = d::maxTick;

    Result result;
    if (base.offset > 0 && (options.importTempo || options.importTimeSignature))
        result.warnings.emplace_back(
            "Tempo/time-signature maps are applied only at bar 0; skipped because at_bar > 0.");

    std::vector<d::Group> groups = options.channelPerTrack ? d::channelGroups(parsed, base)
                                                           : d::trackGroups(parsed, base);
    d::dedupeNames(groups);

    arranger.pushUndoSnapshot();
    for (const auto& group : groups) {
        Track track;
        track.soundID = group.soundID;
        track.customName = group.name;
        track.isDrumTrack = group.isDrum;
        track.colorIndex = arranger.autoTrackColorIndex();
        track.isEnabled = true;
        if (!group.notes.empty()) {
            std::vector<NoteEditor::NoteInput> inputs;
            inputs.reserve(group.notes.size());
            for (const auto& note : group.notes)
                inputs.emplace_back(note.tick, std::max<uint32_t>(note.dur, 1), std::min<uint8_t>(note.note, 127),
                                    std::min<uint8_t>(note.vel, 127));
            NoteEditor::addNotes(inputs, track, signaturesBefore, true);
        }
        const int64_t placed = d::placeCCEvents(group.cc, track);
        const auto missing = static_cast<int64_t>(group.cc.size()) - placed;
        if (missing > 0)
            result.warnings.push_back(std::to_string(missing) + " CC event(s) of '" + group.name +
                                      "' had no covering block and were skipped.");
        arranger.appendRegistered(track);
        ImportedTrack imported;
        imported.id = track.id.string();
        imported.name = group.name;
        imported.soundID = group.soundID;
        imported.isDrum = group.isDrum;
        if (group.channel) imported.channel = *group.channel;
        imported.program = group.program;
        imported.noteCount = static_cast<int64_t>(group.notes.size());
        imported.ccCount = placed;
        result.noteCount += imported.noteCount;
        result.ccCount += imported.ccCount;
        result.tracks.push_back(std::move(imported));
    }

    if (base.offset == 0) {
        if (options.importTempo && !parsed.tempoMap.empty()) {
            Arrangement next = arranger.arrangement();
            next.tempos.clear();
            for (const auto& event : parsed.tempoMap)
                next.tempos.emplace_back(base.scale * event.tick, d::importedTempo(event.bpm));
            result.tempoChanges = static_cast<int64_t>(next.tempos.size());
            arranger.setArrangement(std::move(next));
        }
        if (options.importTimeSignature && !parsed.timeSignatureMap.empty()) {
            Arrangement next = arranger.arrangement();
            next.timeSignatures.clear();
            for (const auto& event : parsed.timeSignatureMap)
                next.timeSignatures.emplace_back(base.scale * event.tick, std::max(event.numerator, 1),
                                                 std::clamp(event.denominator, 1, maxBeatUnit));
            result.timeSignatureChanges = static_cast<int64_t>(next.timeSignatures.size());
            arranger.setArrangement(std::move(next));
        }
    }

    arranger.stampEdit("apply(fileURL:options:to:)");

    const std::vector<std::string> ids = result.trackIDs();
    const std::set<std::string> importedIDs(ids.begin(), ids.end());
    double endTick = 0;
    const Arrangement& now = arranger.arrangement();
    for (const auto& track : now.tracks)
        if (importedIDs.count(track.id.string())) endTick = std::max(endTick, track.maxEndTick());
    result.bars = AppConstants::tickToBar(endTick, now.timeSignatures, d::projectTPQ);
    return result;
}

}  // namespace qarn::AgentMIDIImport
