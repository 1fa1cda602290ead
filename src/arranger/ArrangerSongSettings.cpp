/*
 * Setters for song-wide values: tempo, key, mode, time signature, loop, name and frame rate.
 * Values are checked before anything is recorded or written, and the write goes through assign
 * with stampModified last. The loop setters call notifyMutation after their writes, the others
 * before. Setting the name or the frame rate calls no recordUndo.
 */
#include <algorithm>
#include <cmath>

#include "arranger/Arranger.h"
#include "model/document/AppConstants.h"
#include "model/document/RecordName.h"
#include "platform/Unicode.h"

namespace qarn {

bool Arranger::setTempo(double bpm) {
    // Such a tempo would make every tick-to-time conversion of the song meaningless.
    if (!std::isfinite(bpm) || bpm <= 0) return false;
    // A finite, positive tempo outside the limits is pulled to the nearest one and accepted, so a
    // true result does not mean bpm itself was stored.
    const double tempo = std::clamp(bpm, AppConstants::bpmMin, AppConstants::bpmMax);
    recordUndo("setTempo(_:)");
    notifyMutation("setTempo(_:)");
    assign([&](Arrangement& a) {
        // Only the first slot is written, and later tempo slots keep their values. An empty list
        // gets a slot at position 0.
        if (a.tempos.empty()) {
            a.tempos.push_back(TempoSlot(0, tempo));
        } else {
            a.tempos.front().tempo = tempo;
        }
    });
    stampModified();
    return true;
}

void Arranger::setKey(const std::string& key) {
    recordUndo("setKey(_:)");
    notifyMutation("setKey(_:)");
    assign([&](Arrangement& a) {
        if (a.keys.empty()) {
            a.keys.push_back(KeySlot(0, key));
        } else {
            a.keys.front().key = key;
        }
    });
    stampModified();
}

void Arranger::setMode(const std::string& mode) {
    recordUndo("setMode(_:)");
    notifyMutation("setMode(_:)");
    assign([&](Arrangement& a) { a.mode = mode; });
    stampModified();
}

bool Arranger::setTimeSignature(int64_t beatsPerBar, int64_t beatUnit) {
    // A bar of no beats, or beats of no length, has no ticks: bar conversions would divide by it.
    if (beatsPerBar < 1 || beatUnit < 1) return false;
    recordUndo("setTimeSignature(beatsPerBar:beatUnit:)");
    notifyMutation("setTimeSignature(beatsPerBar:beatUnit:)");
    if (!arrangement_.timeSignatures.empty()) {
        // Signatures after the first one stay as they are.
        assign([&](Arrangement& a) { a.timeSignatures.front().beatsPerBar = beatsPerBar; });
        assign([&](Arrangement& a) { a.timeSignatures.front().beatUnit = beatUnit; });
    }
    stampModified();
    return true;
}

// Leaves out what the caller leaves out, and returns true when the loop already has the requested
// state, without an undo step.
bool Arranger::setLoop(std::optional<bool> enabled, std::optional<double> startBar, std::optional<double> endBar) {
    // The document file cannot hold a bar that is not finite.
    if ((startBar && !std::isfinite(*startBar)) || (endBar && !std::isfinite(*endBar))) return false;
    const double currentStart = arrangement_.loopStartBar;
    const double currentEnd = arrangement_.loopEndBar;
    double start = currentStart;
    double end = currentEnd;
    if (startBar && endBar) {
        start = std::min(*startBar, *endBar);
        end = std::max(*startBar, *endBar);
    } else if (endBar) {
        // A lone bar is paired with the opposite current edge, and the two are put in order. With
        // a loop from 4 to 8, an end of 2 gives 2 to 4, and a start of 10 gives 8 to 10.
        start = std::min(*endBar, currentStart);
        end = std::max(*endBar, currentStart);
    } else if (startBar) {
        start = std::min(*startBar, currentEnd);
        end = std::max(*startBar, currentEnd);
    }
    // An empty loop is refused, also when only the flag was passed and the stored bars are equal.
    if (!(start < end)) return false;
    const bool flag = enabled.value_or(arrangement_.loopEnabled);
    if (start == currentStart && end == currentEnd && flag == arrangement_.loopEnabled) return true;

    recordUndo("setLoop(enabled:startBar:endBar:)");
    assign([&](Arrangement& a) { a.loopStartBar = start; });
    assign([&](Arrangement& a) { a.loopEndBar = end; });
    assign([&](Arrangement& a) { a.loopEnabled = flag; });
    notifyMutation("setLoop(enabled:startBar:endBar:)");
    stampModified();
    return true;
}

// Accepts the edges in either order and leaves the enabled flag alone. Unusable or unchanged
// ranges are ignored silently.
void Arranger::setLoopRange(double start, double end) {
    if (!std::isfinite(start) || !std::isfinite(end)) return;
    const double low = std::min(start, end);
    const double high = std::max(start, end);
    if (!(low < high)) return;
    if (low == arrangement_.loopStartBar && high == arrangement_.loopEndBar) return;
    recordUndo("setLoopRange(start:end:)");
    assign([&](Arrangement& a) { a.loopStartBar = low; });
    assign([&](Arrangement& a) { a.loopEndBar = high; });
    notifyMutation("setLoopRange(start:end:)");
    stampModified();
}

void Arranger::setLoopEnabled(bool enabled) {
    // Switching on needs a range with length, while switching off is possible with any range.
    if (enabled && !(arrangement_.loopEndBar > arrangement_.loopStartBar)) return;
    if (enabled == arrangement_.loopEnabled) return;
    recordUndo("setLoopEnabled(_:)");
    assign([&](Arrangement& a) { a.loopEnabled = enabled; });
    notifyMutation("setLoopEnabled(_:)");
    stampModified();
}

bool Arranger::setProjectName(std::string_view name) {
    std::string trimmedName = RecordName::cleaned(name);
    // The comparison uses the cleaned name, so input that differs only in what cleaning removes
    // counts as unchanged and returns false.
    if (trimmedName.empty() || trimmedName == arrangement_.name) return false;
    notifyMutation("setProjectName(_:)");
    assign([&](Arrangement& a) { a.name = std::move(trimmedName); });
    stampModified();
    return true;
}

bool Arranger::setFrameRate(SMPTEFrameRate rate) {
    // False here means the rate was already set, unlike setLoop, which reports true for an
    // unchanged state.
    if (rate == arrangement_.frameRate) return false;
    notifyMutation("setFrameRate(_:)");
    assign([&](Arrangement& a) { a.frameRate = rate; });
    stampModified();
    return true;
}

}  // namespace qarn
