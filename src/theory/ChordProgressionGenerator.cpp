/*
 * Builds chord progressions as degree text, one entry per beat cell. A section's tempo and density
 * set its number of chord slots, which are split into phrases; each phrase repeats a drawn idiom,
 * decorates or borrows chords, and ends on a cadence. The slots are then stretched over the cells.
 * With several time signatures, every stretch goes through the same section filler and the results
 * are joined. All draws come from the caller's RandomSource, so adding, removing or reordering a
 * draw changes what a given random sequence produces.
 */
#include "theory/ChordProgressionGenerator.h"

#include <algorithm>
#include <cmath>

#include "model/document/AppConstants.h"
#include "platform/Unicode.h"
#include "theory/ChordMath.h"

namespace qarn::ChordProgressionGenerator {

namespace {

constexpr double generatorTPQ = AppConstants::defaultTPQ;

using ChordMath::roundedWhole;

bool isPerfectOrHalf(std::string_view cadence) { return cadence == "perfect" || cadence == "half"; }

// The style table must contain "poprock", because the fallback lookup is dereferenced without a
// check.
const ChordStyleProfile& profileFor(std::string_view styleID) {
    const auto& table = styleProfiles();
    auto it = table.find(styleID);
    return it != table.end() ? it->second : table.find("poprock")->second;
}

// Needs a non-empty list and a positive total, which both callers check first: a negative total
// would become a huge bound in the unsigned cast. The returned pointer refers into entries and
// lives only as long as they do.
template <class Entry>
const Entry* walkWeights(const std::vector<Entry>& entries, int64_t total, RandomSource& random) {
    int64_t r = static_cast<int64_t>(random.below(static_cast<uint64_t>(total)));
    for (const Entry& entry : entries) {
        r -= entry.weight;
        if (r <= 0) return &entry;
    }
    return &entries.back();
}

template <class Entry> int64_t weightSum(const std::vector<Entry>& entries) {
    int64_t total = 0;
    for (const Entry& entry : entries) total += entry.weight;
    return total;
}

// The cells of one section: slots from the tempo and density, phrases filled from idioms, each
// slot spread over its share of the cells.
std::vector<std::string> sectionFill(const ChordStyleProfile& style, std::string_view modeID, std::string_view role,
                                     int64_t beatsPerBar, int64_t beatUnit, double tempo, int64_t bars, int64_t cells,
                                     RandomSource& random) {
    if (cells <= 0) return {};
    const double chordBars = AppConstants::chordDurationBars(tempo, beatsPerBar, beatUnit);
    auto densityIt = style.density.find(role);
    const double density = densityIt != style.density.end() ? densityIt->second : 1.0;
    // Chords per bar, rounded to half steps and at least 0.5. Density 1.3 with one-bar chords
    // gives 2.6, rounded to 3, hence 1.5 per bar and 12 slots over 8 bars.
    const double perBar = std::max(std::round(density / chordBars * 2) * 0.5, 0.5);
    int64_t slotCount = roundedWhole(perBar * static_cast<double>(bars));
    // Two slots is the floor, however short the section.
    if (slotCount < 3) slotCount = 2;

    const std::vector<int64_t> phrases = dividePhrases(slotCount, bars);
    auto cadenceIt = style.cadence.find(role);
    const std::string sectionCadence = cadenceIt != style.cadence.end() ? cadenceIt->second : "half";
    std::vector<std::string> slots;
    for (size_t i = 0; i < phrases.size() && static_cast<int64_t>(slots.size()) < slotCount; ++i) {
        // Only the closing phrase takes the section's cadence; earlier ones end on "half", as does
        // a role without a cadence entry.
        const std::string_view cadence = i + 1 == phrases.size() ? std::string_view(sectionCadence) : "half";
        for (std::string& chord : generatePhrase(phrases[i], style, modeID, cadence, role, random)) {
            if (static_cast<int64_t>(slots.size()) >= slotCount) break;
            slots.push_back(std::move(chord));
        }
    }

    // The last slot takes whatever rounding leaves: 16 cells over 6 slots give 3, 3, 3, 3, 3, 1.
    // With more slots than cells, each used slot gets one cell and the surplus slots are left out.
    const int64_t perSlot = roundedWhole(static_cast<double>(cells) / static_cast<double>(slotCount));
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(cells));
    for (int64_t i = 0; i < slotCount && static_cast<int64_t>(out.size()) < cells; ++i) {
        const std::string chord = i < static_cast<int64_t>(slots.size()) ? slots[static_cast<size_t>(i)] : "1";
        const int64_t written = static_cast<int64_t>(out.size());
        const int64_t times = std::max<int64_t>(i + 1 < slotCount ? perSlot : cells - written, 1);
        for (int64_t t = 0; t < times && static_cast<int64_t>(out.size()) < cells; ++t) out.push_back(chord);
    }
    const std::string last = out.empty() ? "1" : out.back();
    while (static_cast<int64_t>(out.size()) < cells) out.push_back(last);
    return out;
}

}  // namespace

std::vector<std::string> generateProgression(int64_t totalBars, int64_t beatsPerBar, int64_t beatUnit, double tempo,
                                             std::string_view, std::string_view modeID, std::string_view styleID,
                                             std::string_view sectionRole, std::optional<int64_t> totalCells,
                                             RandomSource& random) {
    // totalCells changes only how far the chords are stretched; the number of slots still follows
    // totalBars.
    const int64_t cells = totalCells ? *totalCells : totalBars * beatsPerBar;
    return sectionFill(profileFor(styleID), modeID, sectionRole, beatsPerBar, beatUnit, tempo, totalBars, cells,
                       random);
}

std::vector<std::string> generateProgressionMixed(const std::vector<TimeSignatureSlot>& timeSignatures,
                                                  int64_t totalBars, double tempo, std::string_view,
                                                  std::string_view modeID, std::string_view styleID,
                                                  std::string_view sectionRole, double startBar,
                                                  std::optional<double> endBar, RandomSource& random) {
    const auto effective = AppConstants::effectiveTimeSignatures(timeSignatures);
    const double s = std::max(startBar, 0.0);
    const double e = endBar ? *endBar : static_cast<double>(totalBars);
    // Written as a negated comparison so that a NaN bound also returns an empty list.
    if (!(s < e)) return {};
    const double startTick = AppConstants::barToTickOnEffective(s, effective, generatorTPQ);
    const double endTick = AppConstants::barToTickOnEffective(e, effective, generatorTPQ);
    const ChordStyleProfile& style = profileFor(styleID);

    if (effective.size() < 2) {
        const TimeSignatureSlot ts = effective.empty() ? TimeSignatureSlot(0, 4, 4) : effective[0];
        const int64_t cells = beatCellCount(startTick, endTick, ts);
        const int64_t bars = std::max<int64_t>(roundedWhole(e - s), 1);
        return sectionFill(style, modeID, sectionRole, ts.beatsPerBar, ts.beatUnit, tempo, bars, cells, random);
    }

    struct Segment {
        double start, end;
        const TimeSignatureSlot* ts;
    };
    std::vector<Segment> segments;
    for (size_t k = 0; k < effective.size(); ++k) {
        // Clips each signature's stretch to the requested range. The first one begins at startTick
        // even if its own tick is later, so the range has no uncovered start; stretches outside
        // the range end up with start past end and are dropped below.
        const double start = k == 0 ? startTick : std::max(startTick, effective[k].tick);
        const double end = k + 1 < effective.size() ? std::min(endTick, effective[k + 1].tick) : endTick;
        if (start + 1e-9 < end) segments.push_back({start, end, &effective[k]});
    }

    std::vector<std::string> out;
    int64_t expected = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& seg = segments[i];
        const int64_t beatsPerBar = seg.ts->beatsPerBar, beatUnit = seg.ts->beatUnit;
        const double span = seg.end - seg.start;
        // Bars are recovered from ticks, since a clipped stretch need not cover whole bars: 2880
        // ticks in 3/4, at 1440 per bar, count as 2. Anything shorter than half a bar still counts
        // as one.
        const int64_t bars = std::max<int64_t>(roundedWhole(span / ChordMath::barLength(beatsPerBar, beatUnit)), 1);
        const int64_t cells = beatCellCount(seg.start, seg.end, *seg.ts);
        const std::string_view role = i + 1 == segments.size() ? sectionRole : "verse";
        for (std::string& cell : sectionFill(style, modeID, role, beatsPerBar, beatUnit, tempo, bars, cells, random))
            out.push_back(std::move(cell));
        const double beat = ChordMath::beatLength(beatsPerBar, beatUnit);
        // Follows the same rule as beatCellCount, so the resize below holds the result to one cell
        // per beat.
        if (span > 1e-9 && beat > 0) expected += std::max<int64_t>(roundedWhole(span / beat), 1);
    }
    const std::string filler = out.empty() ? "1" : out.back();
    out.resize(static_cast<size_t>(expected), filler);
    return out;
}

// Splits by bar count: four parts from 16 bars, three from 12, two for 8 to 11 and for 4 or 5,
// about 40/30/30 percent for 6 or 7, otherwise one. Ten slots over 16 bars give 3, 3, 3, 1. The
// last part is at least 1, so the sum can exceed totalSlots: 2 slots over 16 bars give 1, 1, 1, 1.
std::vector<int64_t> dividePhrases(int64_t totalSlots, int64_t totalBars, std::string_view) {
    const int64_t s = totalSlots;
    if (totalBars >= 16) {
        const int64_t c = (s + 2) / 4;
        return {c, c, c, std::max<int64_t>(s - 3 * c, 1)};
    }
    if (totalBars >= 12) {
        const int64_t c = (s + 1) / 3;
        return {c, c, std::max<int64_t>(s - 2 * c, 1)};
    }
    if (totalBars >= 8 || totalBars == 4 || totalBars == 5) {
        const int64_t c = (s + 1) / 2;
        return {c, std::max<int64_t>(s - c, 1)};
    }
    if (totalBars >= 6) {
        const int64_t first = roundedWhole(0.4 * static_cast<double>(s));
        const int64_t second = roundedWhole(0.3 * static_cast<double>(s));
        return {first, second, std::max<int64_t>(s - first - second, 1)};
    }
    return {s};
}

std::vector<std::string> generatePhrase(int64_t slots, const ChordStyleProfile& style, std::string_view modeID,
                                        std::string_view cadence, std::string_view role, RandomSource& random) {
    if (slots < 1) return {"1"};
    static const std::vector<int> defaultPattern = {1, 4, 5, 1};
    const Idiom* idiom = weightedPick(style.idioms, random);
    // An empty idiom list or an empty pattern falls back to 1 4 5 1, which also keeps the modulo
    // below from dividing by zero.
    const std::vector<int>& pattern = idiom && !idiom->pattern.empty() ? idiom->pattern : defaultPattern;
    auto levelIt = style.complexity.find(role);
    const int64_t level = levelIt != style.complexity.end() ? levelIt->second : 1;

    std::vector<std::string> chords;
    chords.reserve(static_cast<size_t>(slots));
    for (int64_t i = 0; i < slots; ++i) {
        const std::string degree = std::to_string(pattern[static_cast<size_t>(i) % pattern.size()]);
        std::string chord = applyExtension(degree, style, level, i, slots, cadence, random);
        // Borrowing must pass two gates: with extLevel 1 the draw here must be below 0.35, and
        // maybeBorrow then makes a draw of its own.
        if (random.unitDouble() < style.extLevel * 0.35) chord = maybeBorrow(chord, style, modeID, random);
        chords.push_back(std::move(chord));
    }
    // A one-slot phrase keeps its idiom chord and gets no cadence.
    if (slots == 1) return chords;
    // Overwrites the generated ending, so this must follow the loop. In a major phrase of four
    // slots from 1 4 5 1 with a "perfect" cadence, the plain result may be 1, 4, 57, 1, the third
    // being drawn from the approach list.
    chords.back() = cadenceChord(cadence, modeID);
    // With only two slots, the approach chord would replace the phrase's opening chord.
    if (slots >= 3 && isPerfectOrHalf(cadence)) {
        static const std::vector<std::string> perfectApproach = {"5", "57", "b27"};
        static const std::vector<std::string> halfApproach = {"2m", "4", "5"};
        const auto& choices = cadence == "perfect" ? perfectApproach : halfApproach;
        chords[chords.size() - 2] = choices[static_cast<size_t>(random.below(choices.size()))];
    }
    return chords;
}

const Idiom* weightedPick(const std::vector<Idiom>& idioms, RandomSource& random) {
    if (idioms.empty()) return nullptr;
    const int64_t total = weightSum(idioms);
    // Without a positive total there is nothing to draw from, so the last idiom is taken and no
    // random number is used.
    if (total < 1) return &idioms.back();
    return walkWeights(idioms, total, random);
}

std::string applyExtension(std::string_view deg, const ChordStyleProfile& style, int64_t cxLevel, int64_t slotIdx,
                           int64_t totalSlots, std::string_view cadence, RandomSource& random) {
    // The first numeric character, read alone as a decimal digit.
    std::optional<int> number;
    for (std::string_view ch : unicode::characters(deg)) {
        const unicode::DecodedCodePoint first = unicode::decodeUTF8(ch, 0);
        if (!first.valid || !unicode::isNumeric(first.value)) continue;
        // A numeric character other than an ASCII digit ends the search with no number, and the
        // text is returned unchanged.
        if (ch.size() == 1 && ch[0] >= '0' && ch[0] <= '9') number = ch[0] - '0';
        break;
    }
    if (!number) return std::string(deg);
    const std::string prefix = !deg.empty() && (deg[0] == '#' || deg[0] == 'b') ? std::string(1, deg[0]) : "";
    const std::string bare = prefix + std::to_string(*number);
    // Only a bare degree such as "5" or "b7" is extended; "57" or "2m" already carries a suffix
    // and passes through.
    if (deg != bare) return std::string(deg);

    auto vocabIt = style.vocab.find(*number);
    if (vocabIt == style.vocab.end() || vocabIt->second.size() < 2) return std::string(deg);
    int64_t level = cxLevel;
    // Keeps the approach to a perfect or half cadence simpler: at level 2 with 8 slots, slots 6
    // and 7 use level 1.
    if (slotIdx >= totalSlots - 2 && isPerfectOrHalf(cadence)) level = std::max<int64_t>(level - 1, 0);

    std::vector<const VocabEntry*> candidates;
    for (const VocabEntry& entry : vocabIt->second)
        if (entry.complexity <= level) candidates.push_back(&entry);
    if (candidates.empty()) return std::string(deg);
    // Every suffix within the level is an equal candidate; complexity limits the choice but does
    // not weight it.
    const VocabEntry* chosen = candidates[static_cast<size_t>(random.below(candidates.size()))];
    if (chosen->suffix.empty()) return std::string(deg);
    return bare + chosen->suffix;
}

// Replaces the whole chord, extension included, with an entry from the mode's list. The incoming
// degree does not influence which entry is drawn; it is only the result when nothing is borrowed.
std::string maybeBorrow(std::string_view deg, const ChordStyleProfile& style, std::string_view modeID,
                        RandomSource& random) {
    const std::vector<BorrowEntry>& list = modeID == "minor" ? style.borrowMinor : style.borrowMajor;
    if (list.empty()) return std::string(deg);
    if (random.unitDouble() > 0.1) return std::string(deg);
    const int64_t total = weightSum(list);
    if (total <= 0) return std::string(deg);
    return walkWeights(list, total, random)->degree;
}

std::string cadenceChord(std::string_view cadence, std::string_view modeID) {
    const bool minor = modeID == "minor";
    if (cadence == "perfect") return minor ? "5" : "1";
    if (cadence == "half") return "5";
    if (cadence == "deceptive") return minor ? "b6" : "6m";
    if (cadence == "plagal") return "4";
    // Unrecognised cadence names resolve to the first degree.
    return "1";
}

// Counts beats between two ticks, to the nearest whole: 2880 ticks in 6/8, at 240 per beat, give
// 12. A real stretch yields at least one cell, so 100 ticks in 4/4 still count as 1. An empty or
// reversed range, a NaN bound or a beat length that is not positive gives 0, which makes
// sectionFill return nothing.
int64_t beatCellCount(double from, double to, const TimeSignatureSlot& ts) {
    if (!(to > from + 1e-9)) return 0;
    const double beat = ChordMath::beatLength(ts.beatsPerBar, ts.beatUnit);
    if (!(beat > 0)) return 0;
    return std::max<int64_t>(roundedWhole((to - from) / beat), 1);
}

}  // namespace qarn::ChordProgressionGenerator
