/*
 * Converts positions between bars, ticks and seconds from lists of time signatures and tempos, and
 * holds small musical tables. Bars count from 0, and quarter notes are the common unit: a
 * signature gives ticks per bar, a tempo quarter notes per second. The general conversions sort a
 * list by tick, then walk it until the wanted position falls inside a stretch. The OnEffective
 * variants skip the sorting and expect the output of effectiveTimeSignatures.
 */
#include "model/document/AppConstants.h"

#include <algorithm>
#include <cmath>

namespace qarn::AppConstants {

namespace {

// A bar of zero or non-finite length would make the walks below divide by zero; such a signature
// counts as one tick per bar so positions stay defined. A negative length follows the formula.
double safeBarTicks(double tpq, int64_t beatsPerBar, int64_t beatUnit) {
    // Beats are first counted as quarters, then rescaled: 6/8 at 480 ticks per quarter gives 480 *
    // 6 = 2880, times 4/8 = 1440. A beatUnit below 1 leaves them as quarters.
    double ticks = tpq * static_cast<double>(beatsPerBar);
    if (beatUnit >= 1) ticks *= 4.0 / static_cast<double>(beatUnit);
    return (std::isfinite(ticks) && ticks != 0) ? ticks : 1.0;
}

double barTicks(const TimeSignatureSlot& s, double tpq) { return safeBarTicks(tpq, s.beatsPerBar, s.beatUnit); }

// Quarter notes per second; a zero or non-finite tempo falls back to the default so that
// conversions stay finite. A negative tempo follows the formula.
double beatsPerSecond(double tempo) {
    const double perSecond = tempo / 60.0;
    return (std::isfinite(perSecond) && perSecond != 0) ? perSecond : defaultTempo / 60.0;
}

std::vector<TempoSlot> sortedByTick(const std::vector<TempoSlot>& tempos) {
    std::vector<TempoSlot> sorted = tempos;
    // Stable, so of several tempos on one tick the last one given comes last and is the one the
    // walks carry on with.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TempoSlot& a, const TempoSlot& b) { return a.tick < b.tick; });
    return sorted;
}

}  // namespace

const std::map<std::string, int, std::less<>>& noteMap() {
    static const std::map<std::string, int, std::less<>> table = {
        {"C", 0},  {"C#", 1}, {"Db", 1}, {"D", 2},  {"D#", 3}, {"Eb", 3},  {"E", 4},   {"F", 5}, {"F#", 6},
        {"Gb", 6}, {"G", 7},  {"G#", 8}, {"Ab", 8}, {"A", 9},  {"A#", 10}, {"Bb", 10}, {"B", 11}};
    return table;
}

std::optional<int> pitchClass(std::string_view noteName) {
    const auto& table = noteMap();
    auto it = table.find(noteName);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::vector<TimeSignatureSlot> effectiveTimeSignatures(const std::vector<TimeSignatureSlot>& slots) {
    std::vector<TimeSignatureSlot> sorted = slots;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TimeSignatureSlot& a, const TimeSignatureSlot& b) { return a.tick < b.tick; });
    std::vector<TimeSignatureSlot> out;
    out.reserve(sorted.size());
    for (auto& slot : sorted) {
        // A later signature on the same tick replaces the earlier one; the stable sort makes later
        // mean later in the input.
        if (!out.empty() && out.back().tick == slot.tick) out.back() = std::move(slot);
        else out.push_back(std::move(slot));
    }
    return out;
}

double barToTick(double bar, const std::vector<TimeSignatureSlot>& signatures, double tpq) {
    return barToTickOnEffective(bar, effectiveTimeSignatures(signatures), tpq);
}

// Needs the signatures sorted, with one per tick. current trails slot by one and rules the stretch
// up to it, so the first signature also covers bars before its own tick. With 480 ticks per
// quarter, 4/4 at 0 and 3/4 at 3840, bar 3 uses up 3840 / 1920 = 2 bars, and the one left gives
// 3840 + 1440 = 5280.
double barToTickOnEffective(double bar, const std::vector<TimeSignatureSlot>& effective, double tpq) {
    if (effective.empty()) return bar * 4 * tpq;
    const TimeSignatureSlot* current = &effective[0];
    double previousTick = 0, remaining = bar;
    for (const auto& slot : effective) {
        double tpb = barTicks(*current, tpq);
        double span = (slot.tick - previousTick) / tpb;
        if (remaining < span) return previousTick + remaining * tpb;
        remaining -= span;
        current = &slot;
        previousTick = slot.tick;
    }
    return effective.back().tick + remaining * barTicks(effective.back(), tpq);
}

double tickToBar(double tick, const std::vector<TimeSignatureSlot>& signatures, double tpq) {
    // Written as a negated test so that NaN, too, lands on 0.
    if (!(tick > 0)) return 0;
    return tickToBarOnEffective(tick, effectiveTimeSignatures(signatures), tpq);
}

// Runs the walk of barToTickOnEffective the other way: in the same example tick 5280 passes 3840
// ticks as 2 bars, and the remaining 1440 make one bar of 3/4, giving 3.
double tickToBarOnEffective(double tick, const std::vector<TimeSignatureSlot>& effective, double tpq) {
    if (!(tick > 0)) return 0;
    if (effective.empty()) return tick / (tpq * 4);
    const TimeSignatureSlot* current = &effective[0];
    double previousTick = 0, bars = 0, remaining = tick;
    for (const auto& slot : effective) {
        double tpb = barTicks(*current, tpq);
        double gap = slot.tick - previousTick;
        if (remaining < gap) return bars + remaining / tpb;
        remaining -= gap;
        bars += gap / tpb;
        current = &slot;
        previousTick = slot.tick;
    }
    return bars + remaining / barTicks(effective.back(), tpq);
}

double barToTick(double bar, int64_t beatsPerBar, int64_t beatUnit, double tpq) {
    double ticks = bar * static_cast<double>(beatsPerBar) * tpq;
    if (beatUnit >= 1) ticks *= 4.0 / static_cast<double>(beatUnit);
    return ticks;
}

double ticksPerBar(int64_t beatsPerBar, int64_t beatUnit) {
    double ticks = static_cast<double>(beatsPerBar) * defaultTPQ;
    if (beatUnit >= 1) ticks *= 4.0 / static_cast<double>(beatUnit);
    return ticks;
}

// Adds up the time of each stretch at its own tempo. With 480 ticks per quarter, 120 from tick 0
// and 60 from 960, tick 1440 takes 960/480/2 = 1 second plus 480/480/1 = 1, so 2.
double tickToSec(double tick, const std::vector<TempoSlot>& tempos, double tpq) {
    double t = tick >= 0 ? tick : 0;  // NaN fails the comparison too
    if (tempos.empty()) return (t / tpq) * 0.5;
    if (tempos.size() == 1) return (t / tpq) / beatsPerSecond(tempos[0].tempo);
    auto sorted = sortedByTick(tempos);
    double cursor = sorted[0].tick >= 0 ? sorted[0].tick : 0;
    double tempo = sorted[0].tempo;
    double seconds = 0;
    for (const auto& slot : sorted) {
        if (slot.tick >= 0) {
            if (slot.tick >= t) break;
            if (cursor < slot.tick) {
                seconds += ((slot.tick - cursor) / tpq) / beatsPerSecond(tempo);
                cursor = slot.tick;
            }
        } else if (t <= 0) {
            break;
        }
        // Slots before tick 0 add no time and get here just to set the tempo in force at 0.
        tempo = slot.tempo;
    }
    if (t - cursor > 0) seconds += ((t - cursor) / tpq) / beatsPerSecond(tempo);
    return seconds;
}

double secToTick(double seconds, const std::vector<TempoSlot>& tempos, double tpq) {
    if (!(seconds > 0)) return 0;
    if (tempos.empty()) return seconds * tpq * 2;
    if (tempos.size() == 1) return seconds * tpq * beatsPerSecond(tempos[0].tempo);
    auto sorted = sortedByTick(tempos);
    double cursor = sorted[0].tick >= 0 ? sorted[0].tick : 0;
    double tempo = sorted[0].tempo;
    double remaining = seconds;
    for (const auto& slot : sorted) {
        if (slot.tick >= 0 && slot.tick > cursor) {
            // For 2 seconds in the example of tickToSec, the first stretch needs 1, and the second
            // left over gives 960 + 480 = 1440 after the loop.
            double need = ((slot.tick - cursor) / tpq) / beatsPerSecond(tempo);
            if (remaining < need) return cursor + remaining * tpq * beatsPerSecond(tempo);
            remaining -= need;
            cursor = slot.tick;
        }
        tempo = slot.tempo;
    }
    return cursor + remaining * tpq * beatsPerSecond(tempo);
}

// The length is added in seconds, so tempo changes inside the clip count: 2 seconds from tick 0 at
// 120, turning to 60 after two quarters, span 2 + 1 = 3 quarters.
double audioClipEndTick(double startTick, double durationSeconds, const std::vector<TempoSlot>& tempos) {
    if (!(durationSeconds > 0)) return startTick;
    return secToTick(tickToSec(startTick, tempos) + durationSeconds, tempos);
}

double startTickShiftedByBars(double startTick, double shiftBars, const std::vector<TimeSignatureSlot>& signatures) {
    double bar = tickToBar(startTick, signatures) + shiftBars;
    if (!(bar >= 0)) bar = 0;
    return barToTick(bar, signatures);
}

TimeSignatureSlot timeSignature(double bar, const std::vector<TimeSignatureSlot>& signatures) {
    double target = barToTick(bar, signatures, defaultTPQ);
    // The scan from the back finds the signature in force only for a list in rising tick order;
    // 4/4 answers when none starts by then.
    for (auto it = signatures.rbegin(); it != signatures.rend(); ++it)
        if (it->tick <= target) return *it;
    return TimeSignatureSlot(0, 4, 4);
}

double chordDurationBars(double tempo, int64_t beatsPerBar, int64_t beatUnit) {
    // Tested first, so 3/8 follows the rule for eighths and not the one for three beats: at 100 it
    // gets 0.5 bars, while 3/4 gets 1.
    if (beatUnit == 8) return tempo >= 140 ? 1 : 0.5;
    if (beatsPerBar == 3) return tempo >= 150 ? 2 : tempo >= 80 ? 1 : 0.5;
    return tempo >= 160 ? 2 : tempo >= 120 ? 1 : 0.5;
}

int clampedPlaybackVoiceLimit(int value) { return std::clamp(value, playbackVoiceLimitMin, playbackVoiceLimitMax); }

}  // namespace qarn::AppConstants

namespace qarn::MarkerPresetTables {
const std::vector<std::string>& timeSig() {
    static const std::vector<std::string> list = {"2/4", "3/4", "4/4", "5/4", "6/8", "7/8"};
    return list;
}
const std::vector<int>& tempo() {
    static const std::vector<int> list = {60, 80, 90, 100, 110, 120, 130, 140, 160, 180};
    return list;
}
// Runs in fifths: each key lies 7 semitones above the one before, modulo 12, and every name is
// found in noteMap.
const std::vector<std::string>& key() {
    static const std::vector<std::string> list = {"C", "G", "D", "A", "E", "B", "F#", "Db", "Ab", "Eb", "Bb", "F"};
    return list;
}
}  // namespace qarn::MarkerPresetTables
