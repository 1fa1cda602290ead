/*
 * Lists the notes of one MIDI track that touch a window of bars and a range of pitches. Parameters
 * are checked first, so a bad request ends in an error before a note is looked at. The bar bounds
 * then become ticks, matching notes are gathered as light rows, and the rows are sorted before the
 * limit cuts them. That order matters: cutting before sorting would return whichever notes the
 * blocks happen to store first.
 */
#include <algorithm>
#include <cfloat>
#include <vector>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace agent_note_listing_detail {
// A note in the window; its answer object is built only if it is among those returned.
struct Row {
    // Both pointers borrow from the live arrangement, so a row is valid only while that
    // arrangement stays unedited.
    const MIDINote* note = nullptr;
    const Block* block = nullptr;
    // Counted from the start of the arrangement, not of the block: block start plus the note's own
    // start.
    double startTick = 0;
};
}  // namespace agent_note_listing_detail

AgentCommandExecutor::Outcome AgentCommandExecutor::listNotes(const AgentParams& params) const {
    using Value = AgentJSONValue;
    using Row = agent_note_listing_detail::Row;
    const std::string trackID = params.string("track");
    // Nothing edits the document while this runs on the main thread, so the live one is consistent.
    const Arrangement& arrangement = arranger_->arrangement();
    const auto index = arranger_->trackIndex(trackID);
    if (!index) {
        // An id that belongs to an audio track gets its own message, so the caller learns that the
        // kind is wrong and not the id.
        if (arranger_->audioTrackIndex(trackID))
            throw AgentAPIError::invalidParams(
                "Track '" + trackID + "' is an audio track; list_notes takes a MIDI track.", "track");
        throw AgentAPIError::notFound("Unknown MIDI track id '" + trackID + "'.");
    }
    const double fromBar = aliasDouble(params, {"from_bar", "fromBar"}).value_or(0);
    // Written so that NaN fails too.
    if (!(fromBar >= 0)) throw AgentAPIError::invalidParams("'from_bar' must be >= 0.", "from_bar");
    checkPositionBar(fromBar, "from_bar");
    const auto toBar = aliasDouble(params, {"to_bar", "toBar"});
    // Equal bounds are refused as well, since the window excludes its end and from 4 to 4 would be
    // empty.
    if (toBar && !(*toBar > fromBar))
        throw AgentAPIError::invalidParams("'to_bar' must be greater than 'from_bar'.", "to_bar");
    if (toBar) checkPositionBar(*toBar, "to_bar");
    const auto pitchLow = aliasInt(params, {"pitch_low", "pitchLow"});
    if (pitchLow && (*pitchLow < 0 || *pitchLow > 127))
        throw AgentAPIError::invalidParams("'pitch_low' must be 0…127.", "pitch_low");
    const auto pitchHigh = aliasInt(params, {"pitch_high", "pitchHigh"});
    if (pitchHigh && (*pitchHigh < 0 || *pitchHigh > 127))
        throw AgentAPIError::invalidParams("'pitch_high' must be 0…127.", "pitch_high");
    const int64_t low = pitchLow.value_or(0);
    // Needed only when pitch_high is given: without it the upper bound is 127, which pitch_low has
    // already been held to.
    if (pitchHigh && *pitchHigh < low)
        throw AgentAPIError::invalidParams("'pitch_low' must be <= 'pitch_high'.", "pitch_low");
    const int64_t high = pitchHigh.value_or(127);
    const int64_t limit = aliasInt(params, {"limit"}).value_or(500);
    if (limit < 1) throw AgentAPIError::invalidParams("'limit' must be >= 1.", "limit");
    // A larger limit is lowered, not refused: 9000 becomes 5000, and the answer's "limit" reports
    // the 5000.
    const int64_t effectiveLimit = std::min<int64_t>(limit, 5000);

    const auto& signatures = arrangement.timeSignatures;
    const double fromTick = AppConstants::barToTick(fromBar, signatures);
    // Without to_bar the window has no practical end, as ordinary start ticks lie below DBL_MAX.
    const double toTick = toBar ? AppConstants::barToTick(*toBar, signatures) : DBL_MAX;

    const Track& track = arrangement.tracks[*index];
    std::vector<Row> rows;
    for (const auto& block : track.blocks) {
        for (const auto& note : block.notes) {
            if (note.note < low || note.note > high) continue;
            const double start = block.startTick + note.startTick;
            const double end = start + note.durationTicks;
            // The window includes its start and excludes its end; a note begun earlier counts if
            // it still sounds past the start. With a window of 960 to 1920, a note at 480 lasting
            // 480 ends at 960 and is left out, one lasting 481 is kept, and one starting at 1920
            // is left out.
            const bool inWindow = (fromTick <= start && start < toTick) || (start < fromTick && fromTick < end);
            if (!inWindow) continue;
            rows.push_back({&note, &block, start});
        }
    }
    // Ties on start, pitch and block start go by the note's identifier text.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        // Compared exactly, because a tolerance would break the strict ordering that the sort
        // relies on.
        if (a.startTick != b.startTick) return a.startTick < b.startTick;
        if (a.note->note != b.note->note) return a.note->note < b.note->note;
        if (a.block->startTick != b.block->startTick) return a.block->startTick < b.block->startTick;
        return a.note->id.string() < b.note->id.string();
    });
    // Counted before the cut, so the caller sees how much matched: 1200 matches with a limit of
    // 500 give total 1200, returned 500 and truncated true.
    const auto total = static_cast<int64_t>(rows.size());
    const int64_t returned = std::min(effectiveLimit, total);
    Value::Array notes;
    notes.reserve(static_cast<size_t>(returned));
    for (int64_t i = 0; i < returned; ++i) {
        const Row& row = rows[static_cast<size_t>(i)];
        const MIDINote& note = *row.note;
        const Block& block = *row.block;
        Value::Object payload{{"id", Value::string(note.id.string())},
                              {"block_id", Value::string(block.id.string())},
                              {"block_start_tick", Value::number(block.startTick)},
                              {"tick", Value::number(row.startTick)},
                              {"bar", Value::number(AppConstants::tickToBar(row.startTick, signatures))},
                              {"duration", Value::int_(note.durationTicks)},
                              {"note", Value::int_(note.note)},
                              {"velocity", Value::int_(note.velocity)},
                              {"muted", Value::bool_(note.isMuted)}};
        // A note without lyrics has no "lyrics" key at all, rather than a null one.
        if (note.lyrics) payload.emplace("lyrics", Value::string(*note.lyrics));
        notes.push_back(Value::object(std::move(payload)));
    }
    return {Value::object({{"id", Value::string(trackID)},
                           {"track_id", Value::string(trackID)},
                           {"total", Value::int_(total)},
                           {"returned", Value::int_(returned)},
                           {"limit", Value::int_(effectiveLimit)},
                           {"truncated", Value::bool_(total > effectiveLimit)},
                           {"notes", Value::array(std::move(notes))}}),
            "track:" + trackID};
}

}  // namespace qarn
