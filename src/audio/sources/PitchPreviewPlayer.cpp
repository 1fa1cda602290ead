/*
 * Keeps one decoded source and a list of rendered notes, so pitch edits can be heard without
 * writing a file. sync hands edited notes to worker threads, and their results come back through
 * loop_ to landRender, which compares the source generation before caching them. mixBuffer lays
 * the cached segments over the decoded samples to make a buffer for play, while auditionBurst
 * renders a short piece of one note directly. The state has no lock, so the methods belong on the
 * thread that runs loop_.
 */
#include "audio/sources/PitchPreviewPlayer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/MainLoop.h"
#include "platform/WorkerPool.h"

namespace qarn {

namespace {

// Seconds × rate truncated towards zero, held inside the 64-bit range (NaN gives 0).
std::int64_t previewSampleIndex(double seconds, double sampleRate) {
    double value = std::trunc(seconds * sampleRate);
    if (std::isnan(value)) return 0;
    // The bound sits just below 2^63 (about 9.22e18), so the cast stays defined even for an
    // infinite product. NaN has to leave earlier because clamp would pass it through. For 0.5 s at
    // 44100 Hz the result is 22050.
    constexpr double limit = 9.0e18;
    return static_cast<std::int64_t>(std::clamp(value, -limit, limit));
}

// The whole file from its first sample; nothing when it cannot be decoded (the error is dropped).
std::shared_ptr<const AudioFileProcessor::DecodedRegion> decodePreviewSource(const std::filesystem::path& source) {
    try {
        return std::make_shared<const AudioFileProcessor::DecodedRegion>(
            AudioFileProcessor::decodeRegion(source, 0, 0));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

PitchPreviewDevicePlayback::PitchPreviewDevicePlayback(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop)
    : player_(std::move(backend), loop) {}

bool PitchPreviewDevicePlayback::play(const PCMSampleBuffer& buffer, bool loops, std::function<void()> onDone) {
    auto error = player_.play(buffer.channels, buffer.sampleRate(), loops, std::move(onDone));
    // An empty optional means the player started, so a successful play also clears the message of
    // an earlier failure.
    lastError_ = error.value_or(std::string());
    return !error;
}

void PitchPreviewDevicePlayback::stop() { player_.stop(); }

PitchPreviewPlayer::PitchPreviewPlayer(std::shared_ptr<PitchPreviewPlayback> playback, EventLoop& loop)
    : loop_(loop), playback_(std::move(playback)) {}

std::shared_ptr<PitchPreviewPlayer> PitchPreviewPlayer::create(std::shared_ptr<PitchPreviewPlayback> playback,
                                                               EventLoop* loop) {
    EventLoop& target = loop ? *loop : MainLoop::shared();
    if (!playback) playback = std::make_shared<PitchPreviewDevicePlayback>(AudioDeviceBackend::shared(), target);
    // The constructor is private, so make_shared cannot reach it. Shared ownership is required
    // because the background callbacks are built on weak_from_this.
    return std::shared_ptr<PitchPreviewPlayer>(new PitchPreviewPlayer(std::move(playback), target));
}

std::shared_ptr<PitchPreviewPlayer> PitchPreviewPlayer::shared() {
    static std::shared_ptr<PitchPreviewPlayer> player = create();
    return player;
}

const PitchShiftRenderer::NoteSegment* PitchPreviewPlayer::cached(const TunedNote& note) const {
    // Compares the whole note, so an edit that makes it unequal is a miss. The returned pointer
    // goes into cache_ and holds only until the cache next changes.
    for (const auto& [key, segment] : cache_)
        if (key == note) return &segment;
    return nullptr;
}

void PitchPreviewPlayer::changeSource(const std::filesystem::path& source, Region region, bool emptyInflight) {
    // Loading the same path again leaves the generation alone, so renders already under way for it
    // can still land.
    if (loadedSource_ != source) ++sourceGeneration_;
    loadedSource_ = source;
    region_ = std::move(region);
    cache_.clear();
    if (emptyInflight) inflight_.clear();
}

void PitchPreviewPlayer::sync(const std::filesystem::path& source, const std::vector<HumFrame>& frames,
                              const std::vector<TunedNote>& notes, bool synchronous) {
    if (loadedSource_ != source) {
        // This decode runs on the calling thread, even when synchronous is false. After a failure
        // region_ is null but the path is recorded, so another sync of the same path does not
        // decode again.
        changeSource(source, decodePreviewSource(source), true);
    }
    // Removes segments whose note was deleted or edited; mixBuffer would otherwise go on laying
    // the old rendering over the source.
    std::erase_if(cache_,
                  [&](const auto& entry) { return std::find(notes.begin(), notes.end(), entry.first) == notes.end(); });
    if (!region_ || notes.empty()) return;
    for (const auto& note : notes) {
        if (!note.hasOverlay() || cached(note)) continue;
        // A second sync may come before the first result lands; a note that is still in flight is
        // not submitted twice.
        if (std::any_of(inflight_.begin(), inflight_.end(), [&](const InFlight& f) { return f.note == note; }))
            continue;
        if (synchronous) {
            cache_.emplace_back(note, PitchShiftRenderer::renderNoteSegment(*region_, frames, note));
            ++renderCount_;
            continue;
        }
        std::uint64_t generation = sourceGeneration_;
        inflight_.push_back({note, generation});
        std::weak_ptr<PitchPreviewPlayer> weak = weak_from_this();
        EventLoop* loop = &loop_;
        // The job owns copies of the note and frames and a share of the region, so a source change
        // cannot free the audio under it. The player is held weakly and may be gone when the
        // render ends; the loop is a plain pointer and must outlive the job.
        WorkerPool::shared().submit([weak, loop, note, generation, region = region_, frames] {
            auto segment = PitchShiftRenderer::renderNoteSegment(*region, frames, note);
            loop->post([weak, note, generation, segment = std::move(segment)]() mutable {
                if (auto player = weak.lock()) player->landRender(note, generation, std::move(segment));
            });
        });
    }
}

void PitchPreviewPlayer::landRender(const TunedNote& note, std::uint64_t generation,
                                    PitchShiftRenderer::NoteSegment segment) {
    // The generation is part of the match: an equal note submitted again after a source change has
    // its own entry, which the older result must leave in place.
    auto flight = std::find_if(inflight_.begin(), inflight_.end(),
                               [&](const InFlight& f) { return f.note == note && f.generation == generation; });
    if (flight != inflight_.end()) inflight_.erase(flight);
    // Rendered from audio that is no longer loaded: it must not stand for the current source.
    if (generation != sourceGeneration_) return;
    if (!cached(note)) cache_.emplace_back(note, std::move(segment));
    ++renderCount_;
}

void PitchPreviewPlayer::prime(const std::filesystem::path& source, AudioFileProcessor::DecodedRegion region) {
    auto shared = std::make_shared<const AudioFileProcessor::DecodedRegion>(std::move(region));
    if (loadedSource_ != source) {
        changeSource(source, std::move(shared), true);
        return;
    }
    // For the same path the cached segments and the generation stay, so the new region is expected
    // to hold the same audio.
    region_ = std::move(shared);
}

bool PitchPreviewPlayer::isReady(const TunedNote& note) const { return !note.hasOverlay() || cached(note); }

void PitchPreviewPlayer::auditionBurst(const TunedNote& note, const std::vector<HumFrame>& frames,
                                       const std::filesystem::path& source, double windowSec) {
    if (region_ && loadedSource_ == source) {
        TunedNote burst = note;
        // The piece lasts at least 0.05 s, even for a shorter note. A note from 1.0 to 3.0 s with
        // a window of 0.4 ends at 1.4 s; with a window of 0.01 it ends at 1.05 s.
        burst.endSec = note.startSec + std::max(std::min(note.endSec - note.startSec, windowSec), 0.05);
        auto segment = PitchShiftRenderer::renderNoteSegment(*region_, frames, burst);
        double rate = region_->sampleRate;
        if (segment.applied && !segment.left.empty()) {
            std::vector<PCMSampleBuffer::Plane> planes{std::move(segment.left)};
            if (region_->isStereo()) planes.push_back(std::move(segment.right));
            play(PCMSampleBuffer(std::move(planes), rate), false, nullptr);
            return;
        }
        // Without an applied segment, the same stretch of the unprocessed source is played, cut to
        // the samples that exist.
        auto length = static_cast<std::int64_t>(region_->frameCount());
        std::int64_t start = std::max<std::int64_t>(0, previewSampleIndex(burst.startSec, rate));
        std::int64_t end = std::min(length, previewSampleIndex(burst.endSec, rate));
        if (end <= start) return;
        std::vector<PCMSampleBuffer::Plane> planes{
            PCMSampleBuffer::Plane(region_->left.begin() + start, region_->left.begin() + end)};
        if (region_->isStereo()) planes.emplace_back(region_->right.begin() + start, region_->right.begin() + end);
        play(PCMSampleBuffer(std::move(planes), rate), false, nullptr);
        return;
    }
    // Nothing sounds on this path: the decode only fills region_ for a later call. The flag keeps
    // it to one decode at a time and is cleared after a failure too, so the next call can try
    // again.
    if (decoding_) return;
    decoding_ = true;
    std::weak_ptr<PitchPreviewPlayer> weak = weak_from_this();
    EventLoop* loop = &loop_;
    WorkerPool::shared().submit([weak, loop, source] {
        auto region = decodePreviewSource(source);
        loop->post([weak, source, region = std::move(region)]() mutable {
            auto player = weak.lock();
            if (!player) return;
            player->decoding_ = false;
            if (region) player->changeSource(source, std::move(region), false);
        });
    });
}

std::optional<PCMSampleBuffer> PitchPreviewPlayer::mixBuffer(double fromSec, double toSec) const {
    if (!region_ || !(fromSec < toSec)) return std::nullopt;
    double rate = region_->sampleRate;
    std::int64_t lo = std::max<std::int64_t>(0, previewSampleIndex(fromSec, rate));
    std::int64_t hi = std::min(static_cast<std::int64_t>(region_->left.size()), previewSampleIndex(toSec, rate));
    if (lo >= hi) return std::nullopt;
    bool stereo = region_->isStereo();
    std::vector<PCMSampleBuffer::Plane> planes{
        PCMSampleBuffer::Plane(region_->left.begin() + lo, region_->left.begin() + hi)};
    if (stereo) planes.emplace_back(region_->right.begin() + lo, region_->right.begin() + hi);
    for (const auto& [note, segment] : cache_) {
        if (!segment.applied) continue;
        // Only the overlap of window and segment is written. With lo at 1000 and a segment
        // starting at 900, the first j is 1000, which reads segment sample 100 into output sample
        // 0. Where segments overlap, the later cache entry wins.
        std::int64_t from = std::max(lo, segment.range.lowerBound);
        std::int64_t to = std::min(hi, segment.range.upperBound);
        for (std::int64_t j = from; j < to; ++j) {
            auto at = static_cast<std::size_t>(j - segment.range.lowerBound);
            auto out = static_cast<std::size_t>(j - lo);
            if (at < segment.left.size()) planes[0][out] = segment.left[at];
            if (stereo && at < segment.right.size()) planes[1][out] = segment.right[at];
        }
    }
    return PCMSampleBuffer(std::move(planes), rate);
}

void PitchPreviewPlayer::play(const PCMSampleBuffer& buffer, bool loops, std::function<void()> onDone) {
    // Ends a running preview first, so its done handler is called before the new one is stored.
    stop();
    if (!playback_) return;
    isPlaying.set(true);
    doneHandler_ = std::move(onDone);
    std::weak_ptr<PitchPreviewPlayer> weak = weak_from_this();
    EventLoop* loop = &loop_;
    // The end report is posted rather than handled in place, so the state changes on the loop and
    // not inside the playback's own call.
    bool started = playback_->play(buffer, loops, [weak, loop] {
        loop->post([weak] {
            auto player = weak.lock();
            if (!player || !player->isPlaying.get()) return;
            player->isPlaying.set(false);
            auto done = std::move(player->doneHandler_);
            player->doneHandler_ = nullptr;
            if (done) done();
        });
    });
    if (started) return;
    // Nothing will ever report the end of a preview that never began: it ends here.
    isPlaying.set(false);
    // The handler is moved out and the member reset before the call, so a handler that starts
    // another preview does not have its new handler wiped afterwards.
    auto done = std::move(doneHandler_);
    doneHandler_ = nullptr;
    if (done) done();
}

void PitchPreviewPlayer::stop() {
    // Returning early when nothing plays makes repeated stops harmless and keeps a done handler
    // from being called again.
    if (!isPlaying.get()) return;
    playback_->stop();
    isPlaying.set(false);
    auto done = std::move(doneHandler_);
    doneHandler_ = nullptr;
    if (done) done();
}

}  // namespace qarn
