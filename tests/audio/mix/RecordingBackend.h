#pragma once
#include <cstdint>
#include <vector>

#include "audio/mix/MixTestSources.h"

namespace qarn::testing {

// A sound source that only writes down what it is sent, with each event's offset. Its log is
// reserved up front, so that recording allocates nothing on the render thread.
class RecordingBackend : public QuietSource {
public:
    enum class Kind { noteOn, noteOff, cc, pitchBend, allNotesOff };
    struct Event {
        Kind kind;
        std::uint8_t number = 0;  // pitch or controller
        std::uint16_t value = 0;  // velocity, controller value or bend
        std::uint32_t delay = 0;
        bool operator==(const Event&) const = default;
    };

    explicit RecordingBackend(std::size_t capacity = 4096) { events.reserve(capacity); }

    void noteOn(std::uint8_t, std::uint8_t note, std::uint8_t velocity, std::uint32_t delay) override {
        events.push_back({Kind::noteOn, note, velocity, delay});
    }
    void noteOff(std::uint8_t, std::uint8_t note, std::uint32_t delay) override {
        events.push_back({Kind::noteOff, note, 0, delay});
    }
    void cc(std::uint8_t, std::uint8_t controller, std::uint8_t value, std::uint32_t delay) override {
        events.push_back({Kind::cc, controller, value, delay});
    }
    void pitchBend(std::uint8_t, std::uint16_t value, std::uint32_t delay) override {
        events.push_back({Kind::pitchBend, 0, value, delay});
    }
    void allNotesOff() override { events.push_back({Kind::allNotesOff}); }

    // The log so far, emptied.
    std::vector<Event> take() {
        std::vector<Event> out(events.begin(), events.end());
        events.clear();
        return out;
    }

    std::vector<Event> events;
};

}  // namespace qarn::testing
