#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/sources/EffectChainHolder.h"
#include "audio/sources/SamplerBackend.h"
#include "audio/sources/SpectrumAnalyzerHolder.h"
#include "foundation/LockedBox.h"
#include "platform/RenderSlot.h"

namespace qarn {

// The sound source of an audio track: ready-made clip buffers placed on a timeline that starts
// where playback started. Each block adds the parts of the buffers that fall into it, then runs the
// track's chain, feeds its analyser and applies its pan. The buffers arrive already read,
// converted, trimmed, faded, pitch-baked and stretched, so the render path only adds samples.
class AudioClipBackend final : public SamplerBackend {
public:
    struct TimelineClip {
        // The timeline sample of the clip's first sample; timeline sample 0 is the first one
        // rendered after the back-end started or restarted.
        std::int64_t startSample = 0;
        std::vector<float> left;
        // As long as `left`; a mono clip carries the same samples on both sides.
        std::vector<float> right;
        // In place of samples of its own (`left` and `right` empty), a clip may play frames
        // [sharedFrom, sharedFrom + sharedFrames) of planes it shares with other clips: the first
        // plane on the left, the second (or the first again) on the right.
        std::shared_ptr<const std::vector<std::vector<float>>> shared;
        std::int64_t sharedFrom = 0;
        std::int64_t sharedFrames = 0;

        std::int64_t frameCount() const noexcept {
            return shared ? sharedFrames : static_cast<std::int64_t>(left.size());
        }
        const float* leftSamples() const noexcept;
        const float* rightSamples() const noexcept;
        bool operator==(const TimelineClip&) const = default;
    };

    // A loop: from timeline sample `wrapAt` on, the source plays `clips` (placed from 0, the loop
    // start) over and over, `length` samples per pass, for as many passes as the transport runs.
    struct Loop {
        std::int64_t wrapAt = 0;
        std::int64_t length = 0;
        std::vector<TimelineClip> clips;
        bool operator==(const Loop&) const = default;
    };

    AudioClipBackend(double sampleRate, std::vector<TimelineClip> timeline, zfx_chain* effectChain = nullptr,
                     std::shared_ptr<SpectrumAnalyzer> analyzer = nullptr,
                     std::shared_ptr<const ZFXProcessor> chainOwner = nullptr,
                     RetireQueue& retireQueue = RetireQueue::shared());

    // Engine thread. Replaces the clip list, on the same timeline as the old one: the position
    // stays. The list is sorted by start (equal starts keep their order); a `right` of another
    // length than `left` is made to match (an empty one copies `left`, others are cut or padded
    // with silence); a shared range is cut to what its planes hold. The replaced list is released
    // on the retire queue's loop.
    void updateTimeline(std::vector<TimelineClip> timeline);
    // As above, with the loop that follows the list (none: the list plays once). A loop whose
    // length is below 1 is none.
    void updateTimeline(std::vector<TimelineClip> timeline, std::optional<Loop> loop);
    // Engine thread: the next block that is not halted renders from timeline sample 0.
    void requestRestart();
    // Engine thread, for a seek: the new list and the restart from timeline sample 0 as one value,
    // so no block plays the new list from the old position or the old list from 0.
    void restartWithTimeline(std::vector<TimelineClip> timeline);
    void restartWithTimeline(std::vector<TimelineClip> timeline, std::optional<Loop> loop);

    // Engine thread, before the source first renders: from then on, once an origin is set, the
    // source's timeline position at each block is the clock's block start minus the origin, so a
    // source that joins a running transport plays in step with it instead of from its own start.
    // The clock is written by the render thread before it renders the block.
    void followClock(const std::atomic<std::uint64_t>* blockStart);
    // Engine thread: the clock sample of timeline sample 0 (the start of the pass).
    void setClockOrigin(std::int64_t originSample);
    // A seek: the new list, its loop and the clock sample it starts at, as one value.
    void restartWithTimeline(std::vector<TimelineClip> timeline, std::optional<Loop> loop, std::int64_t originSample);

    double sampleRate() const { return sampleRate_; }
    // The stored pan, 0 ... 1.
    float pan() const;
    // The clips as the render thread sees them (sorted).
    std::shared_ptr<const std::vector<TimelineClip>> timeline() const;

    // SamplerBackend. Audio clips play no notes and load no sound.
    LoadResult loadSound(const Sound& sound, const URLResolver& urlResolver) override;
    using SamplerBackend::cc;
    using SamplerBackend::noteOff;
    using SamplerBackend::pitchBend;
    void noteOn(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void noteOff(std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void cc(std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t) override {}
    void pitchBend(std::uint8_t, std::uint16_t, std::uint32_t) override {}
    // Clamped to 0 ... 1; a value that is not a number is ignored.
    void setPan(float pan) override;
    // Halts for good: later blocks carry only the chain's response to silence, the position stops
    // and a restart request stays pending. The engine replaces halted back-ends at the next start.
    void allNotesOff() override;
    void setEffectChain(zfx_chain* chain) override;
    void setEffectChain(zfx_chain* chain, std::shared_ptr<const ZFXProcessor> owner) override;
    void setAnalyzer(std::shared_ptr<SpectrumAnalyzer> analyzer) override;
    // Nothing: the mix core applies the track's volume, the builder the clip's gain.
    void setGain(float) override {}
    std::string debugLabel() const override;
    void setDebugLabel(std::string label) override;
    // Render thread: adds no more than the clips' samples; allocates, frees and blocks on nothing.
    void renderQuantum(float* left, float* right, std::int64_t frames) override;

private:
    // What the render thread reads per block: the clip list and the count of restart requests,
    // published together.
    struct PreparedLoop {
        std::int64_t wrapAt = 0;
        std::int64_t length = 0;
        std::shared_ptr<const std::vector<TimelineClip>> clips;
    };
    struct Timeline {
        std::shared_ptr<const std::vector<TimelineClip>> clips;
        std::uint64_t restarts = 0;
        std::shared_ptr<const PreparedLoop> loop;
        // With a clock: the clock sample of timeline sample 0.
        std::optional<std::int64_t> origin;
    };

    static std::shared_ptr<const std::vector<TimelineClip>> prepared(std::vector<TimelineClip> timeline);
    static std::shared_ptr<const PreparedLoop> preparedLoop(std::optional<Loop> loop);
    void publish(std::shared_ptr<const std::vector<TimelineClip>> clips, bool restart);
    void publish(std::shared_ptr<const std::vector<TimelineClip>> clips, std::shared_ptr<const PreparedLoop> loop,
                 bool restart);
    // Adds the clips' samples that fall in timeline samples [from, from + frames).
    static void mixClips(const std::vector<TimelineClip>& clips, std::int64_t from, std::int64_t frames, float* left,
                         float* right) noexcept;

    const double sampleRate_;
    EffectChainHolder chainHolder_;
    SpectrumAnalyzerHolder analyzerHolder_;
    RenderSlot<const Timeline> timeline_;
    std::atomic<bool> halted_{false};
    std::atomic<const std::atomic<std::uint64_t>*> clock_{nullptr};
    mutable LockedBox<float> pan_{0.5f};
    // Serialises the engine-thread updates of `timeline_`, which read the current value first.
    mutable std::mutex controlLock_;
    std::string debugLabel_ = "clip";

    // Render thread only.
    std::int64_t position_ = 0;
    std::uint64_t restartsSeen_ = 0;
};

}  // namespace qarn
