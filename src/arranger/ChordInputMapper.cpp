/*
 * Turns loosely typed chord entries into timed chord slots. The layout step does the work: it
 * settles each entry's start bar and length, converts both ends to ticks through the time
 * signatures and parses the chord name. The slots step runs that layout and drops the empty
 * places, so its result can be shorter than the input.
 */
#include "arranger/ChordInputMapper.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "edit/LooseJson.h"
#include "model/document/AppConstants.h"
#include "theory/ChordNameParser.h"

namespace qarn {

namespace chord_input_detail {

std::optional<double> entryBar(const Json& entry) { return loose_json::number(loose_json::find(entry, "bar")); }

// Faster tempos get longer chords: 160 gives two bars, 120 gives one, 119 gives half a bar.
double defaultLengthBars(double tempo) {
    if (tempo >= 160) return 2;
    if (tempo >= 120) return 1;
    return 0.5;
}

}  // namespace chord_input_detail

std::vector<ChordSlot> ChordInputMapper::slots(const std::vector<Json>& entries, double tempo,
                                               const std::vector<TimeSignatureSlot>& timeSignatures) {
    std::vector<ChordSlot> result;
    result.reserve(entries.size());
    for (auto& slot : layout(entries, tempo, timeSignatures))
        if (slot) result.push_back(std::move(*slot));
    return result;
}

std::vector<std::optional<ChordSlot>> ChordInputMapper::layout(const std::vector<Json>& entries, double tempo,
                                                               const std::vector<TimeSignatureSlot>& timeSignatures) {
    std::vector<std::optional<ChordSlot>> result;
    if (entries.empty()) return result;
    const auto rawBar = [&](size_t index) {
        return chord_input_detail::entryBar(entries[index]).value_or(4.0 * static_cast<double>(index));
    };
    // The first entry alone decides this for the whole list. The shift also applies to filled-in
    // bars: when counting from 1, a third entry without a bar starts at 8 - 1 = 7.
    const bool countsFromOne = rawBar(0) == 1.0;
    const auto bar = [&](size_t index) { return countsFromOne ? rawBar(index) - 1 : rawBar(index); };

    result.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Json& entry = entries[i];
        const double startBar = bar(i);
        double lengthBars = 0;
        if (auto given = loose_json::number(loose_json::find(entry, "lengthBars")); given && *given > 0) {
            lengthBars = *given;
        } else if (i + 1 < entries.size() && chord_input_detail::entryBar(entries[i + 1])) {
            // The floor covers a next entry at the same or an earlier bar, which would otherwise
            // give a zero or negative length.
            lengthBars = std::max(bar(i + 1) - startBar, 0.5);
        } else {
            lengthBars = chord_input_detail::defaultLengthBars(tempo);
        }
        const std::string* name = loose_json::text(loose_json::find(entry, "chord"));
        // A missing or non-text chord name is read as "C", so the entry still gets a slot.
        const auto parsed = parseChordName(name ? *name : "C");

        const double startTick = AppConstants::barToTick(startBar, timeSignatures);
        const double endTick = AppConstants::barToTick(startBar + lengthBars, timeSignatures);
        // Bars beyond any song (1e300) would give ticks the document file cannot hold.
        if (!std::isfinite(startTick) || !std::isfinite(endTick)) {
            // The empty place keeps result[i] matched to entries[i].
            result.emplace_back();
            continue;
        }
        // A slot lasts at least one tick, even where a tiny length vanishes in the rounding of
        // large tick values.
        const double lengthTicks = endTick - startTick > 1 ? endTick - startTick : 1;
        result.emplace_back(ChordSlot(UUID::random(), startTick, lengthTicks, Chord(parsed.root, parsed.type)));
    }
    return result;
}

}  // namespace qarn
