#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "model/settings/MusicalTypingMapSettings.h"
#include "platform/Observable.h"

namespace qarn {

struct AppSettings;

// Plays the computer keyboard as a musical keyboard: key presses become notes to start, octave
// and velocity changes, or keys handed back; releases become the notes to stop. It sends nothing
// itself; the shell turns its answers into note messages. Called from one thread.
class MusicalTypingEngine {
public:
    // The answer to a key press.
    struct DownResult {
        enum class Kind { noteOn, stateChange, passthrough };
        Kind kind = Kind::passthrough;
        std::uint8_t note = 0;  // for noteOn
        std::uint8_t velocity = 0;

        static DownResult noteOn(std::uint8_t note, std::uint8_t velocity) { return {Kind::noteOn, note, velocity}; }
        static DownResult stateChange() { return {Kind::stateChange, 0, 0}; }
        static DownResult passthrough() { return {Kind::passthrough, 0, 0}; }
        friend bool operator==(const DownResult&, const DownResult&) = default;
    };

    MusicalTypingEngine() = default;
    MusicalTypingEngine(const MusicalTypingEngine&) = delete;
    MusicalTypingEngine& operator=(const MusicalTypingEngine&) = delete;

    // Published for display: every write notifies, also when the value stays.
    Observable<std::uint8_t> baseNote{MusicalTypingMap::defaultBaseNote};
    Observable<std::int64_t> velocityLevel{MusicalTypingMap::defaultVelocityLevel};

    // The key map in force.
    MusicalTypingMapSettings map = MusicalTypingMapSettings::defaults();
    // Whether the auto pedal follows the held keys.
    bool autoPedalEnabled = false;

    const std::map<std::int64_t, std::uint8_t>& downNotes() const { return downNotes_; }
    std::int64_t rootOffset() const { return rootOffset_; }
    bool isAutoPedalDown() const { return isAutoPedalDown_; }

    DownResult press(std::int64_t keyCode);
    // The note the key started, when it was held.
    std::optional<std::uint8_t> lift(std::int64_t keyCode);
    bool isHeld(std::int64_t keyCode) const { return downNotes_.count(keyCode) > 0; }
    // Every held key's note, one per key; nothing stays held.
    std::vector<std::uint8_t> drainHeldNotes();
    std::uint8_t currentVelocity() const;
    // A change of the auto pedal to act on; asked after every press, lift and drain.
    std::optional<bool> pedalTransition();
    // Transposes by the offset clamped to -12...12.
    void applyRootOffset(std::int64_t offset);
    // Takes the key map, the root offset and the auto-pedal option.
    void applyTypingSettings(const AppSettings& settings);
    // Back to the starting octave (for the current root offset) and level; held notes are forgotten.
    void reset();

    // The notes the map's note keys reach from a base note, within 0...127.
    static std::set<std::uint8_t> coveredNotes(const MusicalTypingMapSettings& map, std::uint8_t baseNote,
                                               bool enabled);

private:
    // Moves the base note unless it would leave 5...104.
    void shiftBaseNote(std::int64_t delta);
    void stepVelocityLevel(std::int64_t delta);

    std::map<std::int64_t, std::uint8_t> downNotes_;
    std::int64_t rootOffset_ = 0;
    bool isAutoPedalDown_ = false;
};

}  // namespace qarn
