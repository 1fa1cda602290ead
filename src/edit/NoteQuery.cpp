/*
 * Lists the notes of one track as text: a heading with shown and total counts, one line per note,
 * and a closing hint for reading on when the limit cuts the list. Notes are gathered from all
 * blocks of the track with absolute starts, then sorted, and only then capped, so the shown part
 * is the earliest.
 */
#include "edit/NoteQuery.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>

#include "edit/ArrangementQuery.h"
#include "edit/LooseJson.h"
#include "model/document/AppConstants.h"
#include "platform/Unicode.h"

namespace qarn::NoteQuery {

namespace {

// A bar number as the header shows it: whole numbers without a fraction, others in the shortest
// form that reads back to the same value.
std::string barText(double bar) {
    // Negative zero compares equal to 0 and is replaced, so the text has no minus sign.
    if (std::isfinite(bar) && bar == std::trunc(bar)) return unicode::formatFixed(bar == 0 ? 0.0 : bar, 0);
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, bar);
    return error == std::errc() ? std::string(buffer, end) : unicode::formatFixed(bar, 17);
}

// Points into the arrangement's blocks, which must stay unchanged while the list is in use. The
// absolute start is kept because the note's own start counts from its block.
struct Listed {
    const MIDINote* note;
    double start;
};

}  // namespace

std::optional<std::string> notesResult(std::optional<int64_t> trackIndex, const Arrangement& arrangement,
                                       std::optional<double> fromBar, std::optional<double> toBar, int64_t limit,
                                       const TrackSoundNaming& naming) {
    // The negative check comes first, since the unsigned cast would turn -1 into a huge index.
    if (!trackIndex || *trackIndex < 0 || static_cast<uint64_t>(*trackIndex) >= arrangement.tracks.size())
        return std::nullopt;
    const Track& track = arrangement.tracks[static_cast<size_t>(*trackIndex)];
    const auto& signatures = arrangement.timeSignatures;

    const double from = fromBar ? AppConstants::barToTick(*fromBar, signatures, 480) : 0;
    const double to = toBar ? AppConstants::barToTick(*toBar, signatures, 480) : DBL_MAX;
    std::vector<Listed> listed;
    for (const Block& block : track.blocks) {
        for (const MIDINote& note : block.notes) {
            const double start = block.startTick + note.startTick;
            const double end = start + static_cast<double>(note.durationTicks);
            // Both comparisons are strict: a note ending exactly at the first bar is left out, as
            // is one starting exactly at the end bar.
            if (from < end && start < to) listed.push_back({&note, start});
        }
    }
    // Notes with the same start and pitch keep their block order.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        if (a.start != b.start) return a.start < b.start;
        return a.note->note < b.note->note;
    });

    const size_t total = listed.size();
    // A negative limit counts as 0, which shows the heading and, if there are notes, the hint.
    const size_t cap = static_cast<size_t>(std::max<int64_t>(limit, 0));
    const bool capped = cap < total;
    const size_t shown = capped ? cap : total;

    // The number the notes query resolves back to this track; layers have none.
    const auto number = ArrangementQuery::trackNumber(track.id.string(), arrangement.tracks);
    const std::string reference = number ? std::to_string(*number) : track.id.string();
    const std::string name = track.customName ? *track.customName : naming.soundName(track);

    std::string text = "轨道" + reference + " " + name + " 音符（" + std::to_string(shown) + "/" +
                       std::to_string(total) + "）";
    if (fromBar) {
        text += "（bar " + barText(*fromBar) + "-";
        // An open end leaves nothing after the hyphen, as in "bar 2-".
        if (toBar) text += barText(*toBar);
        text += "）";
    }
    text += "：";

    for (size_t i = 0; i < shown; ++i) {
        const MIDINote& note = *listed[i].note;
        text += "\n- " + unicode::formatFixed(AppConstants::tickToBar(listed[i].start, signatures, 480), 2) + " " +
                MIDINote::pitchName(note.note) + " d" + std::to_string(note.durationTicks);
        // Velocity 80, the default of NoteInput, is left unsaid; a reader must take a missing "v"
        // as 80.
        if (note.velocity != 80) text += " v" + std::to_string(note.velocity);
        if (note.lyrics && !note.lyrics->empty()) text += " l" + *note.lyrics;
    }

    if (capped) {
        // Reading resumes at the whole bar of the last shown note. If that note starts at 5.75 the
        // hint says "5-", which may repeat notes of bar 5 but does not pass over those cut off
        // there.
        int64_t resumeBar = 0;
        if (shown > 0)
            resumeBar =
                loose_json::truncated(AppConstants::tickToBar(listed[shown - 1].start, signatures, 480)).value_or(0);
        text += "\n…共 " + std::to_string(total) + " 条，已显示前 " + std::to_string(shown) +
                " 条，续读：notes:" + reference + ":" + std::to_string(resumeBar) + "-";
    }
    return text;
}

}  // namespace qarn::NoteQuery
