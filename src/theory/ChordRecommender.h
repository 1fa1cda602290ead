#pragma once
// Chord suggestions for one place on the chord track, steered by a point on the two-dimensional
// chord pad: x moves from diatonic harmony (0) to chromatic colour (1), y from triads (0) to
// extended chords (1). Pure apart from the fresh identifiers; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/document/Chord.h"
#include "model/document/TimeSignatureSlot.h"
#include "platform/UUID.h"

namespace qarn::ChordRecommender {

// --- The pad ------------------------------------------------------------------------------------

// How a pad point scores candidates and how many it offers.
struct Cfg {
    int64_t triadBonus = 0;
    int64_t extBonus = 0;
    int64_t chromaBonus = 0;  // outside the key's seven chords
    double funcWeight = 0;    // scales the function weights and progressions
    int64_t cadenceBonus = 0;
    int64_t maxExts = 0;  // extended types per diatonic chord; negative counts as 0
    int64_t maxRecs = 0;
    int64_t susBonus = 0;
    std::optional<std::vector<std::string>> extraExts;  // offered on every diatonic chord but "dim"
    bool dimWelcome = false;
    bool operator==(const Cfg&) const = default;
};

// The setting at one corner of the pad.
struct Corner {
    int64_t triad = 0;
    int64_t ext = 0;
    int64_t nonDia = 0;
    double funcW = 0;
    int64_t cadence = 0;
    int64_t maxExts = 0;
    int64_t maxRecs = 0;
    std::optional<std::vector<std::string>> extra;
};

struct RefPoint {
    std::string id;
    double x = 0;
    double y = 0;
};

// (0, 0), (0, 1), (1, 0), (1, 1), in that order.
const std::vector<Corner>& corners();
// Named pad positions of typical styles.
const std::vector<RefPoint>& refPoints();

// Bilinear between the corners; points outside the unit square extrapolate on the same formulas
// (nothing is clamped).
Cfg cfgFromXY(double x, double y, bool isStrict);

// --- Scoring ---------------------------------------------------------------------------------------

struct DiatonicChord {
    int deg = 0;   // 0 for the tonic to 6
    int semi = 0;  // root pitch class
    std::string quality;
    bool operator==(const DiatonicChord&) const = default;
};

// The seven chords of the key in degree order, roots as pitch classes.
std::vector<DiatonicChord> diatonicChords(std::string_view key, std::string_view modeID);
// "T", "S", "D", or "X" when no diatonic chord has this root.
std::string functionOf(int pitchClass, const std::vector<DiatonicChord>& diatonic);
// "barStart", "barEnd", "phraseStart", "mid" or "phraseEnd".
std::string positionContext(int64_t beatIdx, int64_t beatsPerBar, int64_t totalBeats);
// Higher is better; may be negative. Types are display suffixes ("", "m", "dim", "7", ...).
int64_t score(std::string_view root, std::string_view type, std::optional<int> diatonicDeg, const Cfg& cfg,
              const std::vector<DiatonicChord>& diatonic, const std::optional<std::string>& prevRoot,
              const std::optional<std::string>& nextRoot, int kSemitone, bool isMinor, std::string_view posCtx,
              double padX);

// --- Recommendations -----------------------------------------------------------------------------

struct Recommendation {
    UUID id = UUID::random();
    std::string root;
    std::string type;  // display suffix
    int64_t score = 0;
    std::string tag;        // "调内", "借用" or "副属"
    std::string funcGroup;  // "T", "S", "D" or "X"
    bool operator==(const Recommendation&) const = default;
};

// Best first. A negative or non-finite bar gives an empty list; a slot whose beats run backwards
// (it starts past the table) is skipped.
std::vector<Recommendation> recommend(double atBar, std::string_view key, std::string_view modeID, int64_t beatsPerBar,
                                      const std::vector<ChordSlot>& chords,
                                      const std::vector<TimeSignatureSlot>& timeSignatures, double padX, double padY,
                                      bool isStrict);
// The same from a table of one degree text per beat ("-" where no chord sounds); empty unless
// 0 <= beatIdx < the table's length.
std::vector<Recommendation> generateRecommendations(int64_t beatIdx, const std::vector<std::string>& chordDegrees,
                                                    int64_t beatsPerBar, std::string_view key, std::string_view modeID,
                                                    double padX, double padY, bool isStrict);

// The nearest chord before or after a beat.
std::optional<std::string> findChordBefore(const std::vector<std::string>& chordDegrees, int64_t before);
std::optional<std::string> findChordAfter(const std::vector<std::string>& chordDegrees, int64_t after);

struct NameParts {
    std::string root;
    std::string type;
    bool operator==(const NameParts&) const = default;
};
// Root and type of a chord name ("F#m7/A" gives F# and m7); nothing for "", "-", "?" or a name
// without a root letter.
std::optional<NameParts> parseName(std::string_view name);

// Borrowed colour chords, the minor subdominant and flat supertonic, and secondary dominants with
// their leading-tone sevenths, as the pad point allows; roots already in the key or added are
// skipped. Secondary-dominant targets are visited in ascending pitch class.
void addChromaticCandidates(std::vector<Recommendation>& into, const Cfg& cfg, double padX, double padY,
                            const std::vector<DiatonicChord>& diatonic, int kSemitone, bool isMinor,
                            const std::optional<std::string>& prevRoot, const std::optional<std::string>& nextRoot,
                            const std::vector<std::string>& roots, std::string_view key, std::string_view modeID,
                            std::string_view posCtx);

}  // namespace qarn::ChordRecommender
