#pragma once
// Chord progressions for a section or a stretch of bars in one of three styles, written as degree
// text, one entry per beat cell; and the conversion of such a list into chord-track slots.
// Pure apart from the random draws and fresh identifiers; any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/document/Chord.h"
#include "model/document/TimeSignatureSlot.h"
#include "theory/RandomSource.h"

namespace qarn::ChordProgressionGenerator {

struct Idiom {
    std::vector<int> pattern;  // degrees 1 to 7, one per slot, repeated
    int64_t weight = 0;
};

struct VocabEntry {
    std::string suffix;  // empty for the plain triad
    int64_t complexity = 0;
};

struct BorrowEntry {
    std::string degree;
    int64_t weight = 0;
};

struct ChordStyleProfile {
    std::string id;
    std::map<int, std::vector<VocabEntry>> vocab;
    std::vector<Idiom> idioms;
    std::map<std::string, int64_t, std::less<>> complexity;  // by section role
    std::map<std::string, double, std::less<>> density;
    std::map<std::string, std::string, std::less<>> cadence;
    std::vector<BorrowEntry> borrowMajor;  // every mode but "minor"
    std::vector<BorrowEntry> borrowMinor;
    double extLevel = 0;
};

// "kpop", "jazz" and "poprock".
const std::map<std::string, ChordStyleProfile, std::less<>>& styleProfiles();

// One section in one time signature: totalCells cells, or totalBars x beatsPerBar when absent.
// `key` is not read: the result is degree text. An unknown style counts as "poprock".
std::vector<std::string> generateProgression(int64_t totalBars, int64_t beatsPerBar, int64_t beatUnit, double tempo,
                                             std::string_view key, std::string_view modeID, std::string_view styleID,
                                             std::string_view sectionRole,
                                             std::optional<int64_t> totalCells = std::nullopt,
                                             RandomSource& random = RandomSource::system());

// Bars startBar to endBar (totalBars when absent) through a time-signature map, one beat cell per
// beat; each signature's stretch is a section of its own, all but the last as "verse".
std::vector<std::string> generateProgressionMixed(const std::vector<TimeSignatureSlot>& timeSignatures,
                                                  int64_t totalBars, double tempo, std::string_view key,
                                                  std::string_view modeID, std::string_view styleID,
                                                  std::string_view sectionRole, double startBar,
                                                  std::optional<double> endBar,
                                                  RandomSource& random = RandomSource::system());

// The steps of a section, open for tests.
std::vector<int64_t> dividePhrases(int64_t totalSlots, int64_t totalBars, std::string_view role = {});
std::vector<std::string> generatePhrase(int64_t slots, const ChordStyleProfile& style, std::string_view modeID,
                                        std::string_view cadence, std::string_view role, RandomSource& random);
// Walks the weights in order; nothing for an empty list.
const Idiom* weightedPick(const std::vector<Idiom>& idioms, RandomSource& random);
std::string applyExtension(std::string_view deg, const ChordStyleProfile& style, int64_t cxLevel, int64_t slotIdx,
                           int64_t totalSlots, std::string_view cadence, RandomSource& random);
std::string maybeBorrow(std::string_view deg, const ChordStyleProfile& style, std::string_view modeID,
                        RandomSource& random);
std::string cadenceChord(std::string_view cadence, std::string_view modeID);
int64_t beatCellCount(double from, double to, const TimeSignatureSlot& ts);

// Every entry equal to the one before becomes "-", so the list reads as chord changes.
std::vector<std::string> compress(std::vector<std::string> cells);
// One slot per run of equal cells, one cell per beat from startBar, spelled in the key and mode;
// runs of invalid or empty degrees and runs past the end make no slot.
std::vector<ChordSlot> chordSlots(const std::vector<std::string>& cells,
                                  const std::vector<TimeSignatureSlot>& timeSignatures, int64_t totalBars,
                                  double startBar, std::optional<double> endBar, std::string_view key,
                                  std::string_view modeID);

}  // namespace qarn::ChordProgressionGenerator
