#pragma once
// Pieces shared by the musical contexts and the information queries: bars, change lists, names and
// the compact serialisation every answer goes through. Values from the document that are not
// finite, or whose whole part does not fit 64 bits, are never converted: reals become null and
// list items are left out.
#include <optional>
#include <string>
#include <vector>

#include "model/document/Arrangement.h"
#include "platform/Json.h"

namespace qarn::context_text {

// Bar of a tick at 480 ticks per quarter, from 0, fractional inside a bar.
double realBar(double tick, const std::vector<TimeSignatureSlot>& signatures);

// realBar for many ticks against one list, which is sorted once.
class BarClock {
public:
    explicit BarClock(const std::vector<TimeSignatureSlot>& signatures);
    double bar(double tick) const;

private:
    std::vector<TimeSignatureSlot> effective_;
};
// The real bar truncated toward zero; nothing when it has no 64-bit integer part.
std::optional<int64_t> integerBar(double realBar);
// A real as a JSON number, or null when it is not finite.
Json real(double value);
// A 32-bit real written as its shortest float text, or null when it is not finite.
Json real32(float value);
// A whole number of a real truncated toward zero; nothing when it does not fit.
std::optional<int64_t> truncated(double value);

// Items "value@barN" joined by ",", stable-sorted by tick; items without an integer bar are left
// out.
struct ChangeItem {
    std::string value;
    double tick = 0;
};
std::string changeList(std::vector<ChangeItem> items, const std::vector<TimeSignatureSlot>& signatures);

// "120@bar0,96@bar16": tempos truncated to whole BPM; a tempo that is not a number is left out.
std::string tempoChangeList(const std::vector<TempoSlot>& tempos, const std::vector<TimeSignatureSlot>& signatures);
// The tempo of the first stored slot, else 120 (also for a slot whose tempo is not finite).
double firstTempo(const std::vector<TempoSlot>& tempos);
// "6/8".
std::string timeSignatureText(const TimeSignatureSlot& slot);
// None: nothing; one: its text; more: the change list.
std::optional<std::string> timeSignatureValue(const std::vector<TimeSignatureSlot>& signatures);
// The plan summary; cut to 40 characters and "…" when `shortened`.
std::string sectionNote(const SectionMarker& section, bool shortened);

// Through the shared sound library store.
std::string soundName(const Track& track);
std::string displayName(const Track& track);
// Program of the track's sound ("gm-0" for vocal tracks, else its sound, "gm-0", the piano).
int64_t program(const Track& track);
// One {"name","inst"} per layer identifier that names a track (the first with that identifier),
// with "ref", what a command's "track" takes for it, when its name does not reach it.
Json layerEntries(const Track& aggregate, const TrackList& tracks);

// Compact JSON text; "{}" when the value cannot be written.
std::string serialized(const Json& value);
// As `serialized`, and whether writing worked.
std::optional<std::string> trySerialized(const Json& value);

}  // namespace qarn::context_text
