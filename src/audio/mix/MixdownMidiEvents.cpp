/*
 * Flattens notes and controls into one time-ordered event list per track, in seconds, from either
 * a built timeline or raw MIDI files. Both midiEvents overloads take the same path: they convert
 * ticks under the given tempo list, turn controls into event kinds with kindOf, append in source
 * order and call sortForDispatch once per key. The latest time met on the way becomes maxEndSec.
 * No mute state is looked at here, so silent tracks lengthen the result as well.
 */
#include "audio/mix/MixdownMidiEvents.h"

#include <algorithm>
#include <optional>

#include "midi/MIDIParser.h"
#include "model/document/AppConstants.h"
#include "platform/Error.h"

namespace qarn {

namespace mixdown_midi_detail {

using MixdownRenderer::MidiEvent;

// Events equal in both time and priority keep the order they were appended in, so two controller
// changes at one tick still apply in source order.
void sortForDispatch(std::vector<MidiEvent>& events) {
    std::stable_sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) {
        if (a.time != b.time) return a.time < b.time;
        // When a note ends at 1.0 s and the same pitch starts again at 1.0 s, the note-off (1)
        // sorts before the note-on (2) and cannot cut the new note.
        return a.priority < b.priority;
    });
}

MidiEvent::Kind kindOf(const PlaybackTimeline::Control& control) {
    if (const auto* cc = std::get_if<PlaybackTimeline::CC>(&control)) return MidiEvent::CC{cc->controller, cc->value};
    if (const auto* program = std::get_if<PlaybackTimeline::ProgramChange>(&control))
        return MidiEvent::ProgramChange{program->program};
    // std::get throws for a kind without a branch above, so one added to the variant fails loudly
    // instead of passing as a pitch bend.
    return MidiEvent::PitchBend{std::get<PlaybackTimeline::PitchBend>(control).value};
}

MidiEvent::Kind kindOf(const MIDIParser::ControlEvent::Kind& control) {
    if (const auto* cc = std::get_if<MIDIParser::ControlEvent::CC>(&control))
        return MidiEvent::CC{cc->controller, cc->value};
    if (const auto* program = std::get_if<MIDIParser::ControlEvent::ProgramChange>(&control))
        return MidiEvent::ProgramChange{program->program};
    return MidiEvent::PitchBend{std::get<MIDIParser::ControlEvent::PitchBend>(control).value};
}

}  // namespace mixdown_midi_detail

MixdownRenderer::MidiEventLists MixdownRenderer::midiEvents(const PlaybackTimeline& timeline,
                                                            const std::vector<TempoSlot>& tempoSlots) {
    using namespace mixdown_midi_detail;
    constexpr double tpq = 480;
    MidiEventLists out;
    // Raises maxEndSec as a side effect, so each tick converted through it counts towards the end.
    const auto seconds = [&](std::uint32_t tick) {
        const double time = AppConstants::tickToSec(tick, tempoSlots, tpq);
        out.maxEndSec = std::max(out.maxEndSec, time);
        return time;
    };
    for (const auto& [key, track] : timeline.tracks) {
        std::vector<MidiEvent> events;
        events.reserve(track.notes.size() * 2 + track.controls.size());
        for (const auto& note : track.notes) {
            events.push_back(
                {seconds(note.onTick), MidiEvent::NoteOn{note.note, note.velocity}, MidiEvent::noteOnPriority});
            events.push_back({seconds(note.offTick), MidiEvent::NoteOff{note.note}, MidiEvent::noteOffPriority});
        }
        for (const auto& control : track.controls)
            events.push_back({seconds(control.tick), kindOf(control.event), MidiEvent::controlPriority});
        sortForDispatch(events);
        out.events.emplace(key, std::move(events));
    }
    return out;
}

MixdownRenderer::MidiEventLists MixdownRenderer::midiEvents(
    const std::map<std::string, std::vector<std::uint8_t>>& midiData, const std::vector<TempoSlot>& tempoSlots) {
    using namespace mixdown_midi_detail;
    MidiEventLists out;
    for (const auto& [key, bytes] : midiData) {
        std::optional<MIDIParser::Output> parsed;
        try {
            parsed = MIDIParser::parse(bytes);
        } catch (const Error&) {
            continue;  // not a MIDI file: the track has no events
        }
        // A file that states zero ticks per quarter is read at 480.
        const double tpq = parsed->ticksPerQuarter == 0 ? 480.0 : parsed->ticksPerQuarter;
        const auto seconds = [&](double tick) { return AppConstants::tickToSec(tick, tempoSlots, tpq); };
        std::vector<MidiEvent> events;
        // The file's tracks are appended one after another; the sort below interleaves them.
        for (const auto& track : parsed->tracks) {
            for (const auto& note : track.notes) {
                // The note-on need not raise maxEndSec, since its note-off comes at least one tick
                // later.
                events.push_back(
                    {seconds(note.startTick), MidiEvent::NoteOn{note.note, note.velocity}, MidiEvent::noteOnPriority});
                // A zero-length note still ends after it starts. Summed in doubles: no 32-bit wrap.
                const double offTick = static_cast<double>(note.startTick) + (note.duration == 0 ? 1 : note.duration);
                // A note at tick 960 with duration 0 ends at tick 961.
                const double offTime = seconds(offTick);
                out.maxEndSec = std::max(out.maxEndSec, offTime);
                events.push_back({offTime, MidiEvent::NoteOff{note.note}, MidiEvent::noteOffPriority});
            }
            // A control after the last note still extends the end.
            for (const auto& control : track.controls) {
                const double time = seconds(control.tick);
                out.maxEndSec = std::max(out.maxEndSec, time);
                events.push_back({time, kindOf(control.kind), MidiEvent::controlPriority});
            }
        }
        sortForDispatch(events);
        out.events.emplace(key, std::move(events));
    }
    return out;
}

}  // namespace qarn
