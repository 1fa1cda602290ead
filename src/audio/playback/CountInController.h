#pragma once
// Counts whole bars with a timer before playback starts, sounding the count-in click through its
// owner's callbacks, then starts playback at the bar asked for. Knows nothing of the engine.
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/playback/MetronomePattern.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"
#include "platform/EventLoop.h"

namespace qarn {

class CountInController {
public:
    struct Dependencies {
        std::function<std::int64_t()> countInBars = [] { return std::int64_t{0}; };
        std::function<bool()> metronomeEnabled = [] { return false; };
        std::function<float()> metronomeVolume = [] { return 1.0f; };
        std::function<double()> tempo = [] { return 120.0; };
        std::function<MetronomePattern(double bar)> metronomePatternAt = [](double) { return MetronomePattern(); };
        std::function<void(double tempo, std::int64_t beatsPerBar, std::int64_t beatUnit, std::uint32_t accentMask,
                           float volume)>
            startClick = [](double, std::int64_t, std::int64_t, std::uint32_t, float) {};
        std::function<void()> stopClick = [] {};
        std::function<void(double bar)> beginPlayback = [](double) {};
        std::function<void(const std::string&)> debugPrint = [](const std::string&) {};
    };

    // The beat a metronome started at a time in the song is anchored on.
    struct BeatAnchor {
        std::uint64_t startSample = 0;
        double beatStartSec = 0;
        std::int64_t beatInBar = 0;
        double bpm = 120;
        MetronomePattern pattern;
        bool operator==(const BeatAnchor&) const = default;
    };

    // `loop` runs the bar timer; the main loop when none is given.
    explicit CountInController(Dependencies deps, EventLoop* loop = nullptr);
    ~CountInController();
    CountInController(const CountInController&) = delete;
    CountInController& operator=(const CountInController&) = delete;

    // Counts in when the metronome is on and count-in bars are set; otherwise plays at once.
    void startTransport(double fromBar);
    // Stops counting without starting playback; the click is left to the owner.
    void cancel();
    // Ends a running count-in and plays at once.
    void skipAndPlay();

    bool isActive() const { return isActive_; }
    std::int64_t remainingBars() const { return remainingBars_; }
    double startBar() const { return startBar_; }
    std::function<void(bool isActive, std::int64_t remainingBars, double startBar)> onStateChange;

    // 4 ÷ u × beats per bar × 60 ÷ max(tempo, 20) seconds, u the beat unit when 2 or more, else 1.
    // Not finite for a tempo that is not a number.
    static double countInBarSeconds(double tempo, const MetronomePattern& pattern);
    // Rounds `sec` down to the start of its beat under the two maps; beats are counted from tick 0.
    static BeatAnchor beatAnchor(double sec, const std::vector<TempoSlot>& tempoSlots,
                                 const std::vector<TimeSignatureSlot>& timeSignatures, double sampleRate);

    // One counted bar; the timer calls it.
    void tick();

private:
    void begin(double fromBar);
    void report();

    Dependencies deps_;
    EventLoop* loop_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool isActive_ = false;
    std::int64_t remainingBars_ = 0;
    double startBar_ = 0;
    TimerHandle tickTimer_;
};

}  // namespace qarn
