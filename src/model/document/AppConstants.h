/*
 * Fixes the shared numbers and reserved identifiers, and declares the conversions between bars,
 * ticks and seconds. Ticks are the common ground: bars reach them through the time signature slots
 * and seconds through the tempo slots, so going from bars to seconds takes both steps. The
 * OnEffective forms serve callers that hold a prepared signature list and convert many positions.
 * The constants are inline, so including the header in many places still gives one definition of
 * each.
 */
#pragma once
// The time grid (480 ticks per quarter) and the constants the rest of the system reads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn::AppConstants {

// 480 divides evenly into the usual note values: a sixteenth is 120 ticks and an eighth triplet
// 160.
inline constexpr uint16_t defaultTPQ = 480;
// Four quarters of 480 ticks, so it fits a 4/4 bar; a 3/4 bar is 1440.
inline constexpr double defaultBarTicks = 1920;
inline constexpr double defaultTempo = 120;
inline constexpr double bpmMin = 40;
inline constexpr double bpmMax = 300;
inline constexpr double defaultSampleRate = 44100;
inline constexpr double barEpsilon = 0.01;
// Document tracks are identified by UUID strings, so these fixed names cannot match one of them.
inline constexpr const char* chordTrackID = "__chord__";
inline constexpr const char* musicSettingsTrackID = "__musicSettings__";
inline constexpr const char* sectionTrackID = "__section__";
inline constexpr const char* masterTrackID = "__master__";
inline constexpr uint8_t chordDefaultProgram = 94;
inline constexpr int sectionColorPaletteSize = 7;
inline constexpr uint32_t pedalReleaseBeforeDefault = 240;
inline constexpr uint32_t pedalPressAfterDefault = 10;
// Counted from zero: the channel musicians call 10. Combined with a status byte it gives 0x90 + 9
// = 0x99, a note on for drums.
inline constexpr uint8_t drumChannel = 9;
inline constexpr uint8_t midiNoteOff = 0x80;
inline constexpr uint8_t midiNoteOn = 0x90;
inline constexpr const char* drum = "drum";
inline constexpr float sfizzDefaultGain = 1.0f;
inline constexpr int monitorVoiceLimitDefault = 256;
inline constexpr int monitorVoiceLimitMin = 16;
inline constexpr int monitorVoiceLimitMax = 256;
inline constexpr int playbackVoiceLimitDefault = 256;
inline constexpr int playbackVoiceLimitMin = 64;
inline constexpr int playbackVoiceLimitMax = 256;
inline constexpr uint16_t keyCodeEscape = 53;

// Pitch class of a note name ("C" 0 ... "B" 11); sharps and flats, nothing else.
const std::map<std::string, int, std::less<>>& noteMap();
// Test the optional itself, not its value: 0 is a real answer, the pitch class of C.
std::optional<int> pitchClass(std::string_view noteName);

std::vector<TimeSignatureSlot> effectiveTimeSignatures(const std::vector<TimeSignatureSlot>& slots);
double barToTick(double bar, const std::vector<TimeSignatureSlot>& signatures, double tpq = defaultTPQ);
// As barToTick over a list that effectiveTimeSignatures already returned, for callers that place
// many bars against one list.
double barToTickOnEffective(double bar, const std::vector<TimeSignatureSlot>& effective, double tpq = defaultTPQ);
double tickToBar(double tick, const std::vector<TimeSignatureSlot>& signatures, double tpq = defaultTPQ);
// As tickToBar over a list that effectiveTimeSignatures already returned.
double tickToBarOnEffective(double tick, const std::vector<TimeSignatureSlot>& effective, double tpq = defaultTPQ);
double barToTick(double bar, int64_t beatsPerBar, int64_t beatUnit, double tpq = defaultTPQ);
double ticksPerBar(int64_t beatsPerBar, int64_t beatUnit);
double tickToSec(double tick, const std::vector<TempoSlot>& tempos, double tpq = defaultTPQ);
double secToTick(double seconds, const std::vector<TempoSlot>& tempos, double tpq = defaultTPQ);
double audioClipEndTick(double startTick, double durationSeconds, const std::vector<TempoSlot>& tempos);
double startTickShiftedByBars(double startTick, double shiftBars, const std::vector<TimeSignatureSlot>& signatures);
TimeSignatureSlot timeSignature(double bar, const std::vector<TimeSignatureSlot>& signatures);
double chordDurationBars(double tempo, int64_t beatsPerBar, int64_t beatUnit);
int clampedPlaybackVoiceLimit(int value);

}  // namespace qarn::AppConstants

namespace qarn::MarkerPresetTables {
const std::vector<std::string>& timeSig();
const std::vector<int>& tempo();
const std::vector<std::string>& key();
}  // namespace qarn::MarkerPresetTables
