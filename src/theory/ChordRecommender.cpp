/*
 * Ranks chords that could be placed at one point of a chord track. The recommend function lays the
 * slots out as a table with one degree text per beat, and generateRecommendations takes from it
 * the nearest chords on both sides of the chosen beat. Candidates from the key come first,
 * addChromaticCandidates appends those from outside it, and both go through the same score
 * function. The list is then sorted and cut, and a function group lost in the cut can take over
 * the last place.
 */
#include "theory/ChordRecommender.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "model/document/AppConstants.h"
#include "theory/ChordMath.h"
#include "theory/ChordTheory.h"

namespace qarn::ChordRecommender {

namespace {

// These only label the results; ranking uses the score, and the group check uses funcGroup.
const char* const tagDiatonic = "调内";
const char* const tagBorrowed = "借用";
const char* const tagSecondary = "副属";

// Order matters: the caller keeps the first maxExts entries, so the types at the end drop out
// first. With maxExts at 2, a "maj" chord gets maj7 and 6 but not 7 or sus4. An unknown quality
// gets no extensions.
const std::vector<std::string>& extensionsOf(std::string_view quality) {
    static const std::vector<std::string> major = {"maj7", "6", "7", "sus4"};
    static const std::vector<std::string> minor = {"m7", "m6", "7", "9"};
    static const std::vector<std::string> diminished = {"dim7", "m7b5"};
    static const std::vector<std::string> none;
    if (quality == "maj") return major;
    if (quality == "min") return minor;
    if (quality == "dim") return diminished;
    return none;
}

// The name is matched by pitch class, so the order of the list does not matter while a match
// exists. The index is a fallback, and a number outside the list gives an empty string.
std::string rootForSemi(int semi, const std::vector<std::string>& roots) {
    for (const std::string& name : roots)
        if (ChordTheory::pitchClassOf(name) == semi) return name;
    return semi >= 0 && static_cast<size_t>(semi) < roots.size() ? roots[static_cast<size_t>(semi)] : std::string();
}

// Must group the degrees as functionOf does in the scoring, which works out the function again
// from the root; otherwise the group shown and the group scored would differ.
std::string functionOfDegree(int degree) {
    if (degree == 0 || degree == 2 || degree == 5) return "T";
    if (degree == 1 || degree == 3) return "S";
    return "D";
}

// The root of a neighbouring degree text, through its display name.
std::optional<std::string> neighbourRoot(const std::optional<std::string>& degree, std::string_view key,
                                         std::string_view modeID) {
    if (!degree) return std::nullopt;
    const std::optional<NameParts> parts = parseName(ChordTheory::chordName(*degree, key, modeID));
    if (!parts) return std::nullopt;
    return parts->root;
}

void sortByScore(std::vector<Recommendation>& list) {
    // A stable sort keeps equal scores in the order they were added, so chords of the key stay
    // ahead of chromatic ones on a tie.
    std::stable_sort(list.begin(), list.end(),
                     [](const Recommendation& a, const Recommendation& b) { return a.score > b.score; });
}

}  // namespace

std::optional<std::string> findChordBefore(const std::vector<std::string>& chordDegrees, int64_t before) {
    const int64_t count = static_cast<int64_t>(chordDegrees.size());
    // The search starts one beat earlier, so a chord on the beat itself is not its own neighbour.
    // A position past the table is pulled back to its end, and zero or less finds nothing.
    for (int64_t i = std::min(before, count) - 1; i >= 0; --i) {
        const std::string& entry = chordDegrees[static_cast<size_t>(i)];
        if (!entry.empty() && entry != "-") return entry;
    }
    return std::nullopt;
}

std::optional<std::string> findChordAfter(const std::vector<std::string>& chordDegrees, int64_t after) {
    const int64_t count = static_cast<int64_t>(chordDegrees.size());
    // A position below -1 is raised to -1, so the search then begins at the first entry.
    for (int64_t i = std::max<int64_t>(after, -1) + 1; i < count; ++i) {
        const std::string& entry = chordDegrees[static_cast<size_t>(i)];
        if (!entry.empty() && entry != "-") return entry;
    }
    return std::nullopt;
}

std::optional<NameParts> parseName(std::string_view name) {
    if (name.empty() || name == "-" || name == "?") return std::nullopt;
    std::string_view text = name;
    const size_t slash = text.rfind('/');
    // Cuts the bass note at the last slash; a slash in first place is kept because nothing would
    // remain before it.
    if (slash != std::string_view::npos && slash != 0) text = text.substr(0, slash);
    for (size_t i = 0; i < text.size(); ++i) {
        // Skips ahead to the first capital from A to G, which becomes the root together with a
        // following # or b. "Bb7" splits into Bb and 7, while "Bm" gives B and m.
        if (text[i] < 'A' || text[i] > 'G') continue;
        const size_t length = i + 1 < text.size() && (text[i + 1] == '#' || text[i + 1] == 'b') ? 2 : 1;
        return NameParts{std::string(text.substr(i, length)), std::string(text.substr(i + length))};
    }
    return std::nullopt;
}

void addChromaticCandidates(std::vector<Recommendation>& into, const Cfg& cfg, double padX, double padY,
                            const std::vector<DiatonicChord>& diatonic, int kSemitone, bool isMinor,
                            const std::optional<std::string>& prevRoot, const std::optional<std::string>& nextRoot,
                            const std::vector<std::string>& roots, std::string_view, std::string_view,
                            std::string_view posCtx) {
    // Holds the root pitch classes already taken, starting with the key's own. Each later stage
    // checks it and adds to it, so the order of the stages decides which one gets a contested
    // root.
    std::set<int> used;
    for (const DiatonicChord& chord : diatonic) used.insert(chord.semi);
    // No degree is passed, so the score treats the chord as "X" even where the group stored here
    // is "D". The group still counts as "D" when the final list is checked for missing groups.
    auto add = [&](const std::string& root, const std::string& type, const char* tag, const char* group) {
        Recommendation rec;
        rec.root = root;
        rec.type = type;
        rec.score = score(root, type, std::nullopt, cfg, diatonic, prevRoot, nextRoot, kSemitone, isMinor, posCtx,
                          padX);
        rec.tag = tag;
        rec.funcGroup = group;
        into.push_back(std::move(rec));
    };
    // Adds one root in richer forms as y grows. At y = 0.6 a major chord gives the triad, maj7 and
    // 7, and a minor one gives m, m7 and m6; above 0.75 both gain a 9. The root is marked once, so
    // its own variants do not block each other.
    auto colourChord = [&](int semi, const std::string& type) {
        const std::string root = rootForSemi(semi, roots);
        add(root, type, tagBorrowed, "X");
        used.insert(semi);
        if (padY > 0.3) add(root, type.empty() ? "maj7" : type == "m" ? "m7" : "7", tagBorrowed, "X");
        if (padY > 0.55) {
            if (type.empty()) add(root, "7", tagBorrowed, "X");
            else if (type == "m") add(root, "m6", tagBorrowed, "X");
        }
        if (padY > 0.75 && (type.empty() || type == "m")) add(root, "9", tagBorrowed, "X");
    };

    if (padX > 0.05) {
        struct Borrowed {
            int semi;
            const char* type;
        };
        static constexpr Borrowed fromMajor[] = {{4, ""}, {9, ""}, {5, "m"}};
        static constexpr Borrowed fromOther[] = {{8, ""}, {10, ""}, {3, ""}};
        for (const Borrowed& b : isMinor ? fromMajor : fromOther)
            if (!used.count(b.semi)) colourChord(b.semi, b.type);
    }
    if (padX > 0.2 && !isMinor) {
        const int minorSubdominant = (kSemitone + 5) % 12, flatSupertonic = (kSemitone + 1) % 12;
        if (!used.count(minorSubdominant)) colourChord(minorSubdominant, "m");
        if (!used.count(flatSupertonic)) colourChord(flatSupertonic, "");
    }
    if (padX > 0.3) {
        // A set drops duplicate targets and fixes their order, which affects the result because a
        // root added for one target is no longer free for the next.
        std::set<int> targets;
        if (nextRoot) targets.insert(ChordTheory::pitchClassOf(*nextRoot));
        // The tonic is left out here, but it can still be a target when the next chord is built on
        // it.
        for (const DiatonicChord& chord : diatonic)
            if (chord.deg != 0) targets.insert(chord.semi);
        for (int target : targets) {
            const int dominant = (target + 5) % 12;
            if (!used.count(dominant)) {
                const std::string root = rootForSemi(dominant, roots);
                add(root, "7", tagSecondary, "D");
                used.insert(dominant);
                if (padY > 0.5) add(root, "7b9", tagSecondary, "D");
                if (padY > 0.7) add(root, "7#11", tagSecondary, "D");
            }
            const int leadingTone = (target + 11) % 12;
            if (!used.count(leadingTone)) {
                add(rootForSemi(leadingTone, roots), "dim7", tagSecondary, "D");
                used.insert(leadingTone);
            }
        }
    }
}

std::vector<Recommendation> generateRecommendations(int64_t beatIdx, const std::vector<std::string>& chordDegrees,
                                                    int64_t beatsPerBar, std::string_view key, std::string_view modeID,
                                                    double padX, double padY, bool isStrict) {
    // Also covers an empty table, since no index is then below its length.
    if (beatIdx < 0 || beatIdx >= static_cast<int64_t>(chordDegrees.size())) return {};
    const Cfg cfg = cfgFromXY(padX, padY, isStrict);
    const int k = ChordTheory::keyRoot(key);
    const bool minor = modeID == "minor";
    const std::vector<std::string>& roots = ChordTheory::chordRoots(key);
    const std::optional<std::string> prevRoot = neighbourRoot(findChordBefore(chordDegrees, beatIdx), key, modeID);
    const std::optional<std::string> nextRoot = neighbourRoot(findChordAfter(chordDegrees, beatIdx), key, modeID);

    const std::vector<DiatonicChord> diatonic = diatonicChords(key, modeID);
    const std::string posCtx = positionContext(beatIdx, beatsPerBar, static_cast<int64_t>(chordDegrees.size()));

    std::vector<Recommendation> all;
    for (const DiatonicChord& chord : diatonic) {
        const std::string root = rootForSemi(chord.semi, roots);
        const std::string group = functionOfDegree(chord.deg);
        auto add = [&](const std::string& type) {
            Recommendation rec;
            rec.root = root;
            rec.type = type;
            rec.score = score(root, type, chord.deg, cfg, diatonic, prevRoot, nextRoot, k, minor, posCtx, padX);
            rec.tag = tagDiatonic;
            rec.funcGroup = group;
            all.push_back(std::move(rec));
        };
        // The plain chord is added outside the maxExts limit, so each degree has at least one
        // candidate.
        add(ChordTheory::displaySuffix(chord.quality));
        std::vector<std::string> extensions = extensionsOf(chord.quality);
        // Extra types go behind the built-in ones and only if not already listed, so a small
        // maxExts cuts them first.
        if (cfg.extraExts && chord.quality != "dim")
            for (const std::string& extra : *cfg.extraExts)
                if (std::find(extensions.begin(), extensions.end(), extra) == extensions.end())
                    extensions.push_back(extra);
        // Clamping before the cast matters: a negative limit would otherwise turn into a huge
        // unsigned count.
        const size_t keep = static_cast<size_t>(std::clamp<int64_t>(cfg.maxExts, 0, int64_t(extensions.size())));
        for (size_t i = 0; i < keep; ++i) add(extensions[i]);
    }
    addChromaticCandidates(all, cfg, padX, padY, diatonic, k, minor, prevRoot, nextRoot, roots, key, modeID, posCtx);

    sortByScore(all);
    const size_t keep = static_cast<size_t>(std::clamp<int64_t>(cfg.maxRecs, 0, int64_t(all.size())));
    std::vector<Recommendation> kept(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep));
    // Gives each group missing from the cut list a place by replacing the lowest entry with that
    // group's best candidate. The full list is already sorted, so the first match is the best one.
    // The length stays the same, and the new sort puts the next lowest entry at the back before
    // another group is handled.
    for (const char* group : {"T", "S", "D", "X"}) {
        auto has = [&](const Recommendation& rec) { return rec.funcGroup == group; };
        if (kept.empty() || std::any_of(kept.begin(), kept.end(), has)) continue;
        auto best = std::find_if(all.begin(), all.end(), has);
        if (best == all.end()) continue;
        kept.back() = *best;
        sortByScore(kept);
    }
    return kept;
}

std::vector<Recommendation> recommend(double atBar, std::string_view key, std::string_view modeID, int64_t beatsPerBar,
                                      const std::vector<ChordSlot>& chords,
                                      const std::vector<TimeSignatureSlot>& timeSignatures, double padX, double padY,
                                      bool isStrict) {
    // The negated comparison also rejects NaN, and the second test rejects infinity, before either
    // can reach the conversions to whole numbers.
    if (!(atBar >= 0) || !std::isfinite(atBar)) return {};
    constexpr double tpq = AppConstants::defaultTPQ;
    const int64_t b = std::max<int64_t>(beatsPerBar, 1);
    // The last slot sets the length of the table, and an empty track gets one bar past the chosen
    // place. For bar 2.5 with four beats and no chords, the end 3.5 rounds up to 4 bars, giving 16
    // entries with beat 10 chosen.
    const double trackEnd = chords.empty()
                                ? atBar + 1
                                : AppConstants::tickToBar(chords.back().startTick + chords.back().lengthTicks,
                                                          timeSignatures, tpq);
    const int64_t bars = ChordMath::roundedWhole(std::ceil(trackEnd));
    const int64_t beatIdx = ChordMath::truncatedWhole(atBar * double(b));
    // Keeps the chosen beat inside the table even when it lies after the last chord, as
    // generateRecommendations would otherwise return nothing.
    const int64_t length = std::max(bars * b, beatIdx + 1);
    std::vector<std::string> table(static_cast<size_t>(length), "-");

    for (const ChordSlot& slot : chords) {
        const double startBar = AppConstants::tickToBar(slot.startTick, timeSignatures, tpq);
        const double endBar = AppConstants::tickToBar(slot.startTick + slot.lengthTicks, timeSignatures, tpq);
        // Both ends are cut down to whole beats, so a chord that starts and ends within one beat
        // fills no entry. With four beats, bars 1 to 1.125 give 4 and 4.
        const int64_t first = ChordMath::truncatedWhole(startBar * double(b));
        const int64_t last = std::min(ChordMath::truncatedWhole((startBar + (endBar - startBar)) * double(b)), length);
        if (first > last) continue;  // starts past the table
        const std::string type = slot.chord.type.empty() ? "maj" : slot.chord.type;
        const std::string degree = ChordTheory::chordToDegree(slot.chord.root, type, key, modeID);
        // Where slots overlap, the later one in the list overwrites the earlier.
        for (int64_t beat = std::max<int64_t>(first, 0); beat < last; ++beat) table[static_cast<size_t>(beat)] = degree;
    }
    return generateRecommendations(beatIdx, table, b, key, modeID, padX, padY, isStrict);
}

}  // namespace qarn::ChordRecommender
