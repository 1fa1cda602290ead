/*
 * Collects timed notes and controller events between start and stop. A note-on waits in a map
 * keyed by pitch until its note-off or stop turns it into a finished note, while controllers and
 * bends go straight into a list of their own. Input outside a recording is dropped.
 */
#include "audio/playback/MIDIRecorder.h"

#include <algorithm>
#include <cmath>

namespace qarn {

double MIDIRecorder::elapsed() const {
    const double now = clock_ ? clock_() : 0;
    const double t = now - startTime_;
    // A clock that is missing, runs backwards or returns no finite number gives 0, so stored times
    // are finite and not negative.
    return std::isfinite(t) && t > 0 ? t : 0;
}

void MIDIRecorder::start() {
    pending_.clear();
    // This empties the list that stop and recorded return by reference.
    recorded_.clear();
    recordedCCs_.clear();
    const double now = clock_ ? clock_() : 0;
    startTime_ = std::isfinite(now) ? now : 0;
    isRecording_ = true;
}

void MIDIRecorder::noteOn(std::uint8_t note, std::uint8_t velocity) {
    if (!isRecording_) return;
    pending_[note] = PendingNote{note, velocity, elapsed()};
}

void MIDIRecorder::noteOff(std::uint8_t note) {
    if (!isRecording_) return;
    auto held = pending_.find(note);
    if (held == pending_.end()) return;
    // Copied first, since erase destroys the entry that held points to.
    const PendingNote started = held->second;
    pending_.erase(held);
    // The end cannot fall before the start, even if the clock stepped back.
    recorded_.push_back({started.note, started.velocity, started.startTime, std::max(started.startTime, elapsed())});
}

void MIDIRecorder::recordCC(std::uint8_t controller, std::uint8_t value) {
    if (!isRecording_) return;
    if (controller < 1 || controller > 119 || controller == 32) return;
    recordedCCs_.push_back({controller, value, elapsed()});
}

void MIDIRecorder::recordPitchBend(std::uint16_t value) {
    if (!isRecording_) return;
    const std::uint16_t clamped = std::min<std::uint16_t>(value, 16383);
    recordedCCs_.push_back({pitchBendController, static_cast<std::uint8_t>(clamped / 128), elapsed()});
}

const std::vector<MIDIRecorder::RecordedNote>& MIDIRecorder::stop() {
    if (isRecording_) {
        const double now = elapsed();
        for (const auto& [note, held] : pending_)
            recorded_.push_back({held.note, held.velocity, held.startTime, std::max(held.startTime, now)});
        pending_.clear();
        isRecording_ = false;
    }
    return recorded_;
}

std::vector<MIDIRecorder::RecordedNote> MIDIRecorder::currentNotes() const {
    std::vector<RecordedNote> out = recorded_;
    const double now = elapsed();
    for (const auto& [note, held] : pending_)
        out.push_back({held.note, held.velocity, held.startTime, std::max(held.startTime, now)});
    return out;
}

std::vector<MIDIRecorder::RecordedCC> MIDIRecorder::takeRecordedCCs() {
    std::vector<RecordedCC> out;
    // The swap leaves the member empty, so an event is taken only once.
    out.swap(recordedCCs_);
    return out;
}

}  // namespace qarn
