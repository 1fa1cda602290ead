#pragma once
// Keeps the notes, controllers and bends played during a MIDI take with their times in seconds
// after the take's start. Main thread only: live input hops there before it is captured.
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace qarn {

class MIDIRecorder {
public:
    struct PendingNote {
        std::uint8_t note = 0;
        std::uint8_t velocity = 0;
        double startTime = 0;
        bool operator==(const PendingNote&) const = default;
    };
    struct RecordedNote {
        std::uint8_t note = 0;
        std::uint8_t velocity = 0;
        double startTime = 0;
        double endTime = 0;
        bool operator==(const RecordedNote&) const = default;
    };
    struct RecordedCC {
        std::uint8_t controller = 0;
        std::uint8_t value = 0;
        double time = 0;
        bool operator==(const RecordedCC&) const = default;
    };
    // Pitch bend is kept as a controller event of this number, its upper seven bits the value.
    static constexpr std::uint8_t pitchBendController = 224;

    explicit MIDIRecorder(std::function<double()> clock) : clock_(std::move(clock)) {}

    void start();
    // A note-on of a held pitch replaces the held note; a note-off without one is ignored.
    void noteOn(std::uint8_t note, std::uint8_t velocity);
    void noteOff(std::uint8_t note);
    // Controllers 1...119 except 32; bank select and channel-mode messages are not part of a take.
    void recordCC(std::uint8_t controller, std::uint8_t value);
    // 14 bits, clamped to 16383; 8192 records 64.
    void recordPitchBend(std::uint16_t value);
    // Closes held notes at the current time and returns every finished note.
    const std::vector<RecordedNote>& stop();
    // The finished notes and the held ones closed at the current time, changing nothing.
    std::vector<RecordedNote> currentNotes() const;
    std::vector<RecordedCC> takeRecordedCCs();

    bool isRecording() const { return isRecording_; }
    const std::vector<RecordedNote>& recorded() const { return recorded_; }
    const std::vector<RecordedCC>& recordedCCs() const { return recordedCCs_; }

private:
    double elapsed() const;

    std::function<double()> clock_;
    std::map<std::uint8_t, PendingNote> pending_;
    std::vector<RecordedNote> recorded_;
    std::vector<RecordedCC> recordedCCs_;
    double startTime_ = 0;
    bool isRecording_ = false;
};

}  // namespace qarn
