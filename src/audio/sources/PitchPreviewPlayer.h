#pragma once
// Hears pitch edits of an audio clip at once, apart from the playback engine: the decoded source,
// a segment per edited note kept in step with the notes, preview windows with the segments laid
// over the source, and short bursts of single notes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "audio/sources/AudioFileProcessor.h"
#include "audio/sources/PitchShiftRenderer.h"
#include "foundation/PCMSampleBuffer.h"
#include "model/document/TunedNote.h"
#include "platform/AudioDeviceBackend.h"
#include "platform/Observable.h"
#include "theory/HumAnalysis.h"

namespace qarn {

class EventLoop;

// The output of the preview: plays a float buffer once or looping and reports the end of a
// non-looping one on the main loop.
class PitchPreviewPlayback {
public:
    virtual ~PitchPreviewPlayback() = default;
    // False when the output cannot start; `onDone` is then never called.
    virtual bool play(const PCMSampleBuffer& buffer, bool loops, std::function<void()> onDone) = 0;
    virtual void stop() = 0;
};

// The preview through the audio device backend's one-buffer playback on the default output.
class PitchPreviewDevicePlayback : public PitchPreviewPlayback {
public:
    PitchPreviewDevicePlayback(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop);
    bool play(const PCMSampleBuffer& buffer, bool loops, std::function<void()> onDone) override;
    void stop() override;
    // Why the last play could not start; empty when it did.
    const std::string& lastError() const { return lastError_; }

private:
    AudioBufferPlayer player_;
    std::string lastError_;
};

class PitchPreviewPlayer : public std::enable_shared_from_this<PitchPreviewPlayer> {
public:
    // Without a playback, the device playback on the process's backend. Results of background work
    // come back on `loop` (the main loop when none is given).
    static std::shared_ptr<PitchPreviewPlayer> create(std::shared_ptr<PitchPreviewPlayback> playback = nullptr,
                                                      EventLoop* loop = nullptr);
    static std::shared_ptr<PitchPreviewPlayer> shared();

    void sync(const std::filesystem::path& source, const std::vector<HumFrame>& frames,
              const std::vector<TunedNote>& notes, bool synchronous);
    // `region` must start at the file's first sample.
    void prime(const std::filesystem::path& source, AudioFileProcessor::DecodedRegion region);
    bool isReady(const TunedNote& note) const;
    void auditionBurst(const TunedNote& note, const std::vector<HumFrame>& frames, const std::filesystem::path& source,
                       double windowSec);
    std::optional<PCMSampleBuffer> mixBuffer(double fromSec, double toSec) const;
    void play(const PCMSampleBuffer& buffer, bool loops, std::function<void()> onDone);
    void stop();

    std::int64_t renderCount() const { return renderCount_; }
    Observable<bool> isPlaying{false};

    // For tests: what is cached and in flight.
    std::size_t cachedCount() const { return cache_.size(); }
    std::size_t inflightCount() const { return inflight_.size(); }
    bool isDecoding() const { return decoding_; }

private:
    PitchPreviewPlayer(std::shared_ptr<PitchPreviewPlayback> playback, EventLoop& loop);

    using Region = std::shared_ptr<const AudioFileProcessor::DecodedRegion>;
    struct InFlight {
        TunedNote note;
        std::uint64_t generation = 0;
    };

    const PitchShiftRenderer::NoteSegment* cached(const TunedNote& note) const;
    // Replaces the source state; a new source empties the cache and what is in flight belongs to
    // the old one.
    void changeSource(const std::filesystem::path& source, Region region, bool emptyInflight);
    void landRender(const TunedNote& note, std::uint64_t generation, PitchShiftRenderer::NoteSegment segment);
    void startPlaying(const PCMSampleBuffer& buffer);

    EventLoop& loop_;
    std::vector<std::pair<TunedNote, PitchShiftRenderer::NoteSegment>> cache_;
    std::vector<InFlight> inflight_;
    Region region_;
    std::optional<std::filesystem::path> loadedSource_;
    // Advances whenever `loadedSource_` changes; a background render lands only in its own.
    std::uint64_t sourceGeneration_ = 0;
    std::int64_t renderCount_ = 0;
    std::shared_ptr<PitchPreviewPlayback> playback_;
    std::function<void()> doneHandler_;
    bool decoding_ = false;
};

}  // namespace qarn
