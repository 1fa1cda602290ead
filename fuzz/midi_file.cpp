// The MIDI file reader on arbitrary bytes: only the header error; every value in MIDI's range and
// every event inside its track; the notes and controllers of a track, written by the project's
// writer and read again, come back with the same starts, ends and values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <variant>
#include <vector>

#include "FuzzSupport.h"
#include "midi/MIDIParser.h"
#include "midi/MIDIWriter.h"

namespace {

using namespace qarn::MIDIParser;

void requireInRange(const Output& output, std::size_t size) {
    QARN_FUZZ_REQUIRE(output.tracks.size() <= size / 8);
    for (const auto& track : output.tracks) {
        for (const NoteEvent& note : track.notes) {
            QARN_FUZZ_REQUIRE(note.note < 128 && note.velocity >= 1 && note.velocity < 128 && note.channel < 16);
            QARN_FUZZ_REQUIRE(std::uint64_t(note.startTick) + note.duration <= track.totalTicks);
        }
        std::uint32_t previous = 0;
        for (const ControlEvent& control : track.controls) {
            QARN_FUZZ_REQUIRE(control.channel < 16 && control.tick >= previous && control.tick <= track.totalTicks);
            previous = control.tick;
            if (const auto* cc = std::get_if<ControlEvent::CC>(&control.kind))
                QARN_FUZZ_REQUIRE(cc->controller < 128 && cc->value < 128);
            else if (const auto* program = std::get_if<ControlEvent::ProgramChange>(&control.kind))
                QARN_FUZZ_REQUIRE(program->program < 128);
            else QARN_FUZZ_REQUIRE(std::get<ControlEvent::PitchBend>(control.kind).value < 16384);
        }
    }
    QARN_FUZZ_REQUIRE(std::isfinite(output.tempo) && output.tempo > 0);
    for (const auto& tempo : output.tempoMap) QARN_FUZZ_REQUIRE(std::isfinite(tempo.bpm) && tempo.bpm > 0);
    for (std::size_t i = 1; i < output.tempoMap.size(); ++i)
        QARN_FUZZ_REQUIRE(output.tempoMap[i - 1].tick < output.tempoMap[i].tick);
    for (std::size_t i = 1; i < output.timeSignatureMap.size(); ++i)
        QARN_FUZZ_REQUIRE(output.timeSignatureMap[i - 1].tick < output.timeSignatureMap[i].tick);
}

// Writes one read track on one channel and reads it back. A note-off closes the earliest open
// note of its pitch, so overlapping notes of one pitch may pair differently: compared are the
// note-ons (start, pitch, velocity) and the note-offs (end, pitch), each as a sorted list.
void requireTrackRoundTrip(const Output::Track& track) {
    std::vector<qarn::MIDINote> notes;
    std::vector<std::tuple<std::uint32_t, int, int>> ons;
    std::vector<std::tuple<std::uint64_t, int>> offs;
    for (const NoteEvent& event : track.notes) {
        qarn::MIDINote note;
        note.note = event.note;
        note.velocity = event.velocity;
        note.startTick = event.startTick;
        note.durationTicks = std::max<std::uint32_t>(event.duration, 1);  // the writer's rule
        notes.push_back(note);
        ons.emplace_back(event.startTick, event.note, event.velocity);
        offs.emplace_back(std::min<std::uint64_t>(std::uint64_t(event.startTick) + note.durationTicks, UINT32_MAX),
                          event.note);
    }
    std::vector<qarn::MIDICCEvent> controls;
    std::vector<std::tuple<std::uint32_t, int, int>> ccs;
    for (const ControlEvent& event : track.controls) {
        if (const auto* cc = std::get_if<ControlEvent::CC>(&event.kind)) {
            controls.emplace_back(cc->controller, cc->value, event.tick);
            ccs.emplace_back(event.tick, cc->controller, cc->value);
        }
    }
    const auto bytes = qarn::MIDIWriter::encode(notes, controls, 0, std::nullopt, 3, std::nullopt, 480);
    const Output again = parse(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    QARN_FUZZ_REQUIRE(again.tracks.size() == 1);
    std::vector<std::tuple<std::uint32_t, int, int>> onsAgain, ccsAgain;
    std::vector<std::tuple<std::uint64_t, int>> offsAgain;
    for (const NoteEvent& event : again.tracks[0].notes) {
        QARN_FUZZ_REQUIRE(event.channel == 3);
        onsAgain.emplace_back(event.startTick, event.note, event.velocity);
        offsAgain.emplace_back(std::uint64_t(event.startTick) + event.duration, event.note);
    }
    for (const ControlEvent& event : again.tracks[0].controls) {
        const auto* cc = std::get_if<ControlEvent::CC>(&event.kind);
        QARN_FUZZ_REQUIRE(cc && event.channel == 3);
        ccsAgain.emplace_back(event.tick, cc->controller, cc->value);
    }
    std::sort(ons.begin(), ons.end());
    std::sort(onsAgain.begin(), onsAgain.end());
    std::sort(offs.begin(), offs.end());
    std::sort(offsAgain.begin(), offsAgain.end());
    QARN_FUZZ_REQUIRE(ons == onsAgain);
    QARN_FUZZ_REQUIRE(offs == offsAgain);
    QARN_FUZZ_REQUIRE(ccs == ccsAgain);  // in file order: the writer keeps the order of one tick
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    Output output;
    try {
        output = parse(std::span<const std::uint8_t>(data, size));
    } catch (const ParseError&) {
        return 0;
    }
    requireInRange(output, size);
    for (const auto& track : output.tracks) requireTrackRoundTrip(track);
    return 0;
}
