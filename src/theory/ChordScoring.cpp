/*
 * Builds the key's chords, names the harmonic function of a root and the place of a beat, and
 * turns these into one number per candidate. The score function adds independent parts: the
 * candidate's own function and type, its motion from the previous chord and to the next, its place
 * in the phrase, and extras for endings and minor keys. A missing neighbour simply leaves its part
 * out. Nothing is stored, so the same input gives the same score while the theory tables stay the
 * same.
 */
#include <algorithm>

#include "theory/ChordMath.h"
#include "theory/ChordRecommender.h"
#include "theory/ChordTheory.h"

namespace qarn::ChordRecommender {

namespace {

// The table may be sparse; an interval it does not list adds nothing.
int64_t intervalBonus(const std::map<int, int>& table, int interval) {
    auto it = table.find(interval);
    return it != table.end() ? it->second : 0;
}

// Points into the caller's vector, so the result is valid only while that vector is unchanged.
// Null means the root is outside the key.
const DiatonicChord* diatonicWithRoot(int pitchClass, const std::vector<DiatonicChord>& diatonic) {
    for (const DiatonicChord& chord : diatonic)
        if (chord.semi == pitchClass) return &chord;
    return nullptr;
}

bool isTriadType(std::string_view type) { return type.empty() || type == "m" || type == "dim"; }

}  // namespace

std::vector<DiatonicChord> diatonicChords(std::string_view key, std::string_view modeID) {
    const int k = ChordTheory::keyRoot(key);
    const ChordTheory::ModeDef& mode = ChordTheory::mode(modeID);
    std::vector<DiatonicChord> out;
    // Wraps roots into 0 to 11: with the key on 7, an interval of 7 gives 14, which becomes 2. The
    // mode needs a quality for each interval.
    for (size_t j = 0; j < mode.intervals.size(); ++j)
        out.push_back({static_cast<int>(j), (mode.intervals[j] + k) % 12, mode.qualities[j]});
    return out;
}

std::string functionOf(int pitchClass, const std::vector<DiatonicChord>& diatonic) {
    const DiatonicChord* chord = diatonicWithRoot(pitchClass, diatonic);
    if (!chord) return "X";
    switch (chord->deg) {
        case 0:
        case 2:
        case 5: return "T";
        case 1:
        case 3: return "S";
        default: return "D";
    }
}

std::string positionContext(int64_t beatIdx, int64_t beatsPerBar, int64_t totalBeats) {
    const int64_t b = std::max<int64_t>(beatsPerBar, 1);
    const int64_t bar = beatIdx / b;
    const int64_t beat = beatIdx % b;
    const int64_t bars = std::max<int64_t>((totalBeats + b - 1) / b, 1);
    // The tests run in order of priority, so the edges of a bar win over its place in the phrase.
    // With 4 beats a bar and 16 in total, beat 1 is "phraseStart", beat 5 "mid", beat 9
    // "phraseEnd" and beat 15 "barEnd". With one beat per bar, the answer is always "barStart".
    if (beat == 0) return "barStart";
    if (beat == b - 1) return "barEnd";
    if (bar == 0) return "phraseStart";
    if (bar < bars - 2) return "mid";
    return "phraseEnd";
}

int64_t score(std::string_view root, std::string_view type, std::optional<int> diatonicDeg, const Cfg& cfg,
              const std::vector<DiatonicChord>& diatonic, const std::optional<std::string>& prevRoot,
              const std::optional<std::string>& nextRoot, int kSemitone, bool isMinor, std::string_view posCtx,
              double padX) {
    using ChordMath::truncatedWhole;
    const double w = cfg.funcWeight;
    const int c = ChordTheory::pitchClassOf(root);
    const std::string f = diatonicDeg ? functionOf(c, diatonic) : "X";

    int64_t total = 0;
    // Outside the key the base grows with x: 30 at x = 0 and 50 at x = 0.5, close to the in-key
    // values. Each weighted part is truncated separately, so merging parts would change totals.
    const double base = f == "T" ? 54 : f == "S" ? 50 : f == "D" ? 52 : 30 + double(ChordMath::roundedWhole(40 * padX));
    total += truncatedWhole(w * base);
    if (f == "X") total += cfg.chromaBonus;
    total += isTriadType(type) ? cfg.triadBonus : cfg.extBonus;
    if (cfg.susBonus >= 1 && (type == "sus4" || type == "sus2")) total += cfg.susBonus;

    std::string fp;
    if (prevRoot) {
        const int p = ChordTheory::pitchClassOf(*prevRoot);
        fp = functionOf(p, diatonic);
        // Measured upwards in time order, from the previous root to this one, and below from this
        // one to the next. Adding 12 keeps the remainder from going negative: 7 to 0 gives 5.
        total += intervalBonus(ChordTheory::intvBonusPrev(), (c - p + 12) % 12);
        if (fp == "D" && f == "T") total += truncatedWhole(w * 20);
        if (fp == "S" && f == "D") total += truncatedWhole(w * 15);
        if (fp == "S" && f == "T") total += truncatedWhole(w * 12);
        if (fp == "D" && f == "S") total -= 8;
        // Pitch class B itself, whatever the key: kept as the scoring has always read.
        if (isMinor && p == 11 && c == kSemitone) total += 25;
        if (diatonicDeg) {
            if (const DiatonicChord* before = diatonicWithRoot(p, diatonic)) {
                // Degrees wrap around, so moving from 6 to 0 counts as one step up: -6 becomes 1.
                // A result of 6 is one step down.
                const int step = ((*diatonicDeg - before->deg) % 7 + 7) % 7;
                if (step == 1) total += 8;
                if (step == 6) total += 5;
            }
        }
    }

    if (nextRoot) {
        const int n = ChordTheory::pitchClassOf(*nextRoot);
        const std::string fn = functionOf(n, diatonic);
        total += intervalBonus(ChordTheory::intvBonusNext(), (n - c + 12) % 12);
        if (f == "D" && fn == "T") total += truncatedWhole(w * 18);
        if (f == "S" && fn == "D") total += truncatedWhole(w * 12);
        // Comes on top of the pair bonuses above: with a weight of 1, S to D to T earns 15 and 18
        // for the pairs, then 15 and the cadence bonus for the whole.
        if (prevRoot && f == "D" && fp == "S" && fn == "T") total += cfg.cadenceBonus + 15;
        if (prevRoot && f == "D" && fp == "T" && fn == "T") total += cfg.cadenceBonus + 10;
    }

    if (posCtx == "barStart" && f == "T") total += 8;
    if ((posCtx == "barEnd" || posCtx == "phraseEnd") && f == "D") total += 10;
    if (posCtx == "phraseEnd" && type == "7") total += 5;
    if (posCtx == "phraseStart" && f == "T") total += 6;

    // With no later chord the candidate may close the passage, so diminished chords and sevenths
    // gain here.
    if (!nextRoot) {
        if (type == "dim" || type == "dim7") total += cfg.dimWelcome ? 18 : 12;
        if (type == "7") total += 8;
    }

    if (isMinor) {
        if (c == (kSemitone + 11) % 12 && type == "dim") total += 8;
        if (diatonicDeg == 4 && (type.empty() || type == "7")) total += 5;
    }
    return total;
}

}  // namespace qarn::ChordRecommender
