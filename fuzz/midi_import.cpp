// The MIDI import on arbitrary bytes (an options byte, then the file): only the reader's header
// error escapes; the new tracks hold notes in MIDI's range in blocks that cover them, names are
// unique, the tempo and meter maps stay usable, the document still writes as JSON, and one undo
// step brings back the document as it was.
#include <cmath>
#include <cstdint>
#include <set>
#include <span>

#include <nlohmann/json.hpp>
#include "FuzzSupport.h"
#include "agent/executor/AgentMIDIImport.h"
#include "arranger/Arranger.h"
#include "midi/MIDIParser.h"

#include "platform/Json.h"

namespace {

// Ties each reported track to the arrangement through its identifier, then checks its blocks
// against what the import claims. Controller events are counted in the blocks themselves, while
// the note total is only compared with the sum of the per-track counts, so the two checks prove
// different things.
void requireImportedTracks(const qarn::Arrangement& arrangement, const qarn::AgentMIDIImport::Result& result) {
    std::set<std::string> names;
    int64_t notes = 0;
    for (const auto& imported : result.tracks) {
        QARN_FUZZ_REQUIRE(names.insert(imported.name).second);
        QARN_FUZZ_REQUIRE(imported.soundID.starts_with(imported.isDrum ? "drumkit-" : "gm-"));
        const qarn::Track* track = nullptr;
        for (const auto& candidate : arrangement.tracks)
            if (candidate.id.string() == imported.id) track = &candidate;
        QARN_FUZZ_REQUIRE(track != nullptr);
        int64_t placedCC = 0;
        for (const auto& block : track->blocks) {
            QARN_FUZZ_REQUIRE(std::isfinite(block.startTick) && block.startTick >= 0 && block.lengthTicks > 0);
            for (const auto& note : block.notes) {
                QARN_FUZZ_REQUIRE(note.note < 128 && note.velocity < 128 && note.durationTicks >= 1);
                // Start ticks count from the block's own start, so they are compared with its
                // length. Only the start is bounded: a note may begin on the last tick and ring
                // past the block's end.
                QARN_FUZZ_REQUIRE(note.startTick < block.lengthTicks);
            }
            for (const auto& event : block.ccEvents) {
                // Controllers 0 and 32 are MIDI's bank select pair, and neither may remain among a
                // block's events.
                QARN_FUZZ_REQUIRE(event.controller != 0 && event.controller != 32 && event.value < 128);
                QARN_FUZZ_REQUIRE(event.startTick < block.lengthTicks);
            }
            placedCC += static_cast<int64_t>(block.ccEvents.size());
        }
        QARN_FUZZ_REQUIRE(placedCC == imported.ccCount);
        notes += imported.noteCount;
    }
    QARN_FUZZ_REQUIRE(notes == result.noteCount);
    QARN_FUZZ_REQUIRE(std::isfinite(result.bars) && result.bars >= 0);
    // These loops cover the whole maps, so slots that were there before the import must meet the
    // limits too.
    for (const auto& slot : arrangement.tempos)
        QARN_FUZZ_REQUIRE(slot.tempo >= qarn::AgentMIDIImport::minTempo &&
                          slot.tempo <= qarn::AgentMIDIImport::maxTempo);
    for (const auto& slot : arrangement.timeSignatures)
        QARN_FUZZ_REQUIRE(slot.beatsPerBar >= 1 && slot.beatUnit >= 1 &&
                          slot.beatUnit <= qarn::AgentMIDIImport::maxBeatUnit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    qarn::AgentMIDIImport::Options options;
    // The low three bits are switches and the upper five give the bar in half steps, from 0 to
    // 15.5. For example 0x2D sets channelPerTrack and importTimeSignature, leaves importTempo off,
    // and gives 5 / 2.0 = 2.5.
    options.channelPerTrack = flags & 1;
    options.importTempo = flags & 2;
    options.importTimeSignature = flags & 4;
    options.atBar = (flags >> 3) / 2.0;
    const std::string_view file = cursor.rest();
    qarn::MIDIParser::Output parsed;
    try {
        parsed = qarn::MIDIParser::parse(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    } catch (const qarn::MIDIParser::ParseError&) {
        return 0;
    }
    qarn::Arranger arranger;
    // This has to be a copy, because apply and the undo both change the arranger's own
    // arrangement.
    const qarn::Arrangement before = arranger.arrangement();
    const auto result = qarn::AgentMIDIImport::apply(parsed, options, arranger);
    const qarn::Arrangement& after = arranger.arrangement();
    QARN_FUZZ_REQUIRE(after.tracks.size() == before.tracks.size() + result.tracks.size());
    requireImportedTracks(after, result);
    (void)qarn::json::write(after.toJson());  // throws on a value JSON cannot hold
    // The depth must be one even when the import adds no tracks. The undo comes last, since the
    // checks above need the imported state.
    QARN_FUZZ_REQUIRE(arranger.undoStack().depth() == 1);
    arranger.undoReportingAction();
    QARN_FUZZ_REQUIRE(arranger.arrangement() == before);
    return 0;
}
