// Edits made while playing: a changed arrangement becomes new tick and sample timelines, built on a
// worker, swapped into the running dispatch hub on the main thread; sources follow the tracks that
// came and went, and the audio side is rebuilt when its material changed.
#include <cmath>

#include "audio/mix/PlaybackLoopMath.h"
#include "audio/mix/PlaybackTimeline.h"
#include "audio/mix/PlaybackTimelineBuilder.h"
#include "audio/mix/SampleTimelineBuilder.h"
#include "audio/mix/TrackLevelStore.h"
#include "audio/playback/PlaybackCrashDiagnostics.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackEngineParts.h"
#include "audio/sources/SfizzBackend.h"
#include "foundation/AIDebug.h"
#include "model/document/AppConstants.h"
#include "platform/WorkerPool.h"

namespace qarn {

// A build's inputs beside its two timelines.
struct PlaybackEngine::LiveBuildInputs {
    Arrangement arrangement;
    std::map<std::string, std::vector<Block>> auditionBlocks;
    std::map<std::string, SoloTrackGlide::Config> glides;
    // Sample rate the sample timeline was made at, handed to the next build beside that timeline.
    double rate = 0;
    // Both pointers may be exchanged in applyTimelineSwap for the equal objects already held or
    // playing, so that the next build can recognise them by address.
    std::shared_ptr<const PlaybackTimeline> timeline;
    std::shared_ptr<const SampleTimeline> sampleTimeline;
};

// What one background build hands back to the main thread.
struct PlaybackEngine::LiveBuild {
    // The value of refreshGeneration_ when the refresh was requested; the main thread drops the
    // build if the counter has moved since.
    std::int64_t generation = 0;
    std::shared_ptr<LiveBuildInputs> inputs;
    // The build the tracks were taken from, and whether each timeline came out equal to its.
    std::shared_ptr<const LiveBuildInputs> earlier;
    bool timelineSameAsEarlier = false;
    bool sampleTimelineSameAsEarlier = false;
    std::shared_ptr<const PlaybackTimeline> timeline;
    // Made from the tempo and start time captured with the job; a retime replaces it, because it
    // moves both the pass start and possibly the tempo.
    std::function<double(double)> rel;
    std::shared_ptr<const SampleTimeline> sampleTimeline;
    // False leaves audio at its default, and the swap then does not read it.
    bool audioBuilt = false;
    AudioTimelineSnapshot audio;
};

// Gathers a burst of edits into one refresh: each call cancels the waiting timer and starts the
// delay again. It also raises the generation, so a build already on a worker is outdated. If edits
// take generations 5 and 6, build 5 finishing late finds 6 in refreshGeneration_ and is dropped.
void PlaybackEngine::requestPlaybackRefresh() {
    if (!isPlaying()) return;
    refreshWorkItem_.cancel();
    const std::int64_t generation = ++refreshGeneration_;
    std::weak_ptr<int> alive = alive_;
    refreshWorkItem_ = services_.loop->postAfter(refreshDelaySeconds, [this, alive, generation] {
        if (!alive.expired()) applyPlaybackRefresh(generation);
    });
}

void PlaybackEngine::refreshAudioTimelinesForSessionEdits() {
    if (isPlaying()) requestPlaybackRefresh();
}

// Cancelling the timer stops a refresh that has not begun; raising the generation also discards
// one whose build is already running, which cannot be interrupted.
void PlaybackEngine::cancelLiveRefresh() {
    refreshWorkItem_.cancel();
    ++refreshGeneration_;
}

// What decides whether the audio side is rebuilt: clips and vocal renders by track id, the tempo
// and metre maps, and the start bar. An edit outside these, such as another soundID, leaves the
// signature equal and the audio alone.
PlaybackEngine::AudioRefreshSignature PlaybackEngine::audioSignature(const Arrangement& arrangement) const {
    AudioRefreshSignature signature;
    for (const auto& track : arrangement.audioTracks) signature.clips[track.id.string()] = track.clips;
    for (const auto& track : arrangement.tracks)
        if (track.isVocalSynth && track.vocalRender)
            signature.vocalRenders.emplace(track.id.string(), *track.vocalRender);
    signature.tempos = arrangement.tempos;
    signature.timeSignatures = arrangement.timeSignatures;
    signature.startBar = playbackStartBar;
    return signature;
}

// Collects on the calling thread what the build needs, then hands it to a worker. The provider may
// return nothing, in which case playback goes on with what it has.
void PlaybackEngine::applyPlaybackRefresh(std::int64_t generation) {
    if (!isPlaying() || !playbackContentProvider_) return;
    std::optional<PlaybackContent> content = playbackContentProvider_();
    if (!content) return;

    // The region tables come from the instruments loaded now; the rest of each glide is the track's.
    std::map<std::string, SoloTrackGlide::Config> glides = SoloTrackGlide::configs(content->arrangement);
    for (auto& [id, config] : glides) {
        // The empty table stays for a track with no backend, with a backend of another kind, or
        // with no sound loaded yet.
        config.regionTable = GlideRegionTable::empty();
        if (auto found = backends_.find(id); found != backends_.end())
            if (auto sfizz = std::dynamic_pointer_cast<SfizzBackend>(found->second);
                sfizz && sfizz->hasLoadedSoundForDiagnostics())
                config.regionTable = sfizz->glideRegionTableForDiagnostics();
    }
    // With no signature recorded there is nothing to compare against, so the audio is built.
    const bool rebuildAudio = !lastAudioRefreshSignature ||
                              !(*lastAudioRefreshSignature == audioSignature(content->arrangement));

    // The job owns copies of its inputs and reads no engine member on the worker, since the main
    // thread goes on changing them. The captured this is used only inside the function posted back
    // to the loop.
    auto job = [gate = buildGate_, loop = services_.loop, alive = std::weak_ptr<int>(alive_), this,
                arrangement = std::move(content->arrangement), auditionBlocks = std::move(content->auditionBlocks),
                rebuildAudio, root = projectRoot, rate = currentRenderSampleRate(), startBar = playbackStartBar,
                glides = std::move(glides), tempo = playbackTempo, startTime = playbackStartTime, generation,
                earlier = lastLiveBuild_]() mutable {
        auto built = std::make_shared<LiveBuild>();
        built->generation = generation;
        auto inputs = std::make_shared<LiveBuildInputs>();
        // With an earlier build, the builder gets its inputs and result to take unchanged tracks
        // from, and reports whether the outcome is equal. The first build has no such source and
        // starts from nothing.
        if (earlier) {
            built->timeline = std::make_shared<const PlaybackTimeline>(PlaybackTimelineBuilder::build(
                arrangement, auditionBlocks, true,
                {earlier->arrangement, earlier->auditionBlocks, true, *earlier->timeline},
                &built->timelineSameAsEarlier));
        } else {
            built->timeline = std::make_shared<const PlaybackTimeline>(
                PlaybackTimelineBuilder::build(arrangement, auditionBlocks, true));
        }
        if (rebuildAudio) {
            built->audio = AudioTimelineSnapshot::build(arrangement, root, rate, startBar);
            built->audioBuilt = true;
        }
        // Needs the tick timeline made above, and the earlier rate and glides too, since the
        // samples depend on them as well as on the ticks.
        if (earlier) {
            built->sampleTimeline = std::make_shared<const SampleTimeline>(SampleTimelineBuilder::build(
                *built->timeline, rate, glides,
                {*earlier->timeline, earlier->rate, earlier->glides, *earlier->sampleTimeline},
                &built->sampleTimelineSameAsEarlier));
        } else {
            built->sampleTimeline = std::make_shared<const SampleTimeline>(
                SampleTimelineBuilder::build(*built->timeline, rate, glides));
        }
        built->rel = makeTickToRelSec(built->timeline->tempoSlots, tempo, startTime);
        // The inputs are moved out only here, after the last builder has read them; moving them
        // sooner would give the builders emptied containers.
        inputs->arrangement = std::move(arrangement);
        inputs->auditionBlocks = std::move(auditionBlocks);
        inputs->glides = std::move(glides);
        inputs->rate = rate;
        inputs->timeline = built->timeline;
        inputs->sampleTimeline = built->sampleTimeline;
        built->inputs = std::move(inputs);
        built->earlier = std::move(earlier);
        // The gate is tested and the post made under one lock, so closing the gate cannot fall
        // between the two.
        std::lock_guard<std::mutex> held(gate->lock);
        if (!gate->open) return;
        // Runs on the main loop. The alive test comes first because the other two read engine
        // members, which are gone once the engine is.
        loop->post([this, alive, built] {
            if (alive.expired() || !isPlaying() || refreshGeneration_ != built->generation) return;
            applyTimelineSwap(std::move(*built));
        });
    };
    // A background runner supplied in the services takes the job; otherwise the shared pool does.
    if (services_.background) services_.background(std::move(job));
    else WorkerPool::shared().submit(std::move(job));
}

void PlaybackEngine::applyTimelineSwap(LiveBuild built) {
    // 1. The hub: an equal timeline stays, so nothing ringing is touched. Against the build it was
    // made from, the build already knows.
    const auto playing = hub_->timeline();
    // The flag counts only if the hub still plays the very object the build compared with; if
    // another timeline has been put there since, the contents are compared in full. With nothing
    // playing the result is false.
    const bool samplesKept = playing && (built.earlier && playing == built.earlier->sampleTimeline
                                             ? built.sampleTimelineSameAsEarlier
                                             : *playing == *built.sampleTimeline);
    // The document's own loop replaces whatever was set before.
    const Arrangement& arrangement = built.inputs->arrangement;
    if (arrangement.loopEnabled) loopBarsState = LoopBars{arrangement.loopStartBar, arrangement.loopEndBar, true};
    else loopBarsState.reset();
    const std::vector<TempoSlot>& tempoSlots = built.sampleTimeline->tempoSlots;
    const std::vector<TimeSignatureSlot>& timeSignatures = built.sampleTimeline->timeSignatures;
    // Other tempo or metre maps put the music under the clock elsewhere: the pass goes on from the
    // bar it has reached, as a new pass from there (so inside a loop it plays). A change that moves
    // neither that bar's sample nor the loop's (one later in the song) leaves the clock alone.
    bool retimed = false;
    std::uint64_t retimedFrom = 0;
    double retimedBar = 0;
    if (playing && (playing->tempoSlots != tempoSlots || playing->timeSignatures != timeSignatures)) {
        const double rate = currentRenderSampleRate();
        // The clock position is folded back into the loop before it is turned into a bar, and the
        // bar is found with the old maps, because those are what has been heard so far.
        retimedFrom = hub_->clock.position();
        const auto [loopStart, loopEnd] = hub_->loopRegion();
        const double musical = static_cast<double>(PlaybackLoopMath::wrappedPosition(retimedFrom, loopStart, loopEnd));
        retimedBar = barAtSeconds(musical / rate, playing->tempoSlots, playing->timeSignatures);
        const auto loop = loopParams(tempoSlots, timeSignatures);
        // Both ends must match to the sample; if the document has no loop now, the hub must have
        // none either.
        const bool loopStays = loop ? loopStart == loop->absStart && loopEnd == loop->absEnd : !loopStart;
        // Differences of up to one sample count as rounding. At 48000 Hz, 20 beats at a steady 120
        // BPM lie at 10 s, sample 480000; at 60 BPM the same bar lies at 20 s, sample 960000, so
        // the pass is retimed.
        retimed = !loopStays ||
                  std::abs(std::round(secondsAtBar(retimedBar, tempoSlots, timeSignatures) * rate) - musical) > 1;
    }
    // Keeping the playing object in the inputs lets the next refresh take the quick pointer test.
    // A retime does its own swap below, together with the clock.
    if (samplesKept) built.inputs->sampleTimeline = playing;
    else if (!retimed) hub_->swap(built.sampleTimeline);

    // 2. The loop into the hub.
    if (retimed) {
        playbackStartBar = retimedBar;
        playbackStartTime = secondsAtBar(retimedBar, tempoSlots, timeSignatures);
        // A missing, infinite, NaN, zero or negative first tempo leaves playbackTempo as it was.
        if (!tempoSlots.empty() && std::isfinite(tempoSlots.front().tempo) && tempoSlots.front().tempo > 0)
            playbackTempo = tempoSlots.front().tempo;
        built.rel = makeTickToRelSec(tempoSlots, playbackTempo, playbackStartTime);
        // Worked out again rather than reused from above, now that the start bar, start time and
        // tempo have moved.
        const auto params = loopParams(tempoSlots, timeSignatures);
        // Timeline, new start and loop ends go to the hub in one call, along with the position the
        // retime was reckoned from.
        hub_->swapAt(built.sampleTimeline, retimedFrom, static_cast<std::uint64_t>(passStartSample()),
                     params ? std::optional(params->absStart) : std::nullopt,
                     params ? std::optional(params->absEnd) : std::nullopt);
        loopEngagedThisPass = params.has_value();
        PlaybackCrashDiagnostics::record("retime bar=" + std::to_string(retimedBar) +
                                         " targetSample=" + std::to_string(passStartSample()));
    } else {
        // Done even when the timeline was kept, since an edit may have changed the loop alone.
        applyLoopToHub(tempoSlots, timeSignatures);
    }

    // 3. The holder and the sources of tracks that came and went.
    const auto held = heldTimeline();
    // The same test as for the samples, made separately: the tick timeline can stay equal while
    // the samples differ, for instance after a change of glide.
    const bool ticksKept = held && (built.earlier && held == built.earlier->timeline ? built.timelineSameAsEarlier
                                                                                     : *held == *built.timeline);
    // What plays and is held is what the next build takes its unchanged tracks from.
    if (ticksKept) built.inputs->timeline = held;
    // Stored after both kept pointers have been put in, so it describes what really plays and is
    // held.
    lastLiveBuild_ = built.inputs;
    if (!ticksKept) {
        // The three fields change under one lock, so a reader holding it never pairs a new
        // timeline with the old rel. The generation stays put when an equal timeline is kept.
        timelineHolder_.withLock([&](HeldTimeline& state) {
            state.timeline = built.timeline;
            state.rel = built.rel;
            state.generation += 1;
        });
        attachMissingMIDIBackends(*built.timeline);
        detachStaleMIDIBackends(arrangement);
    }

    // 4. Instruments whose sound changed.
    std::map<std::string, std::string> wanted;
    for (const auto& track : arrangement.tracks) wanted[track.id.string()] = track.soundID;
    wanted[AppConstants::chordTrackID] = "gm-" + std::to_string(int{arrangement.chordProgram});
    for (const auto& [id, soundID] : wanted) {
        // A track without a backend has nothing to load into.
        if (!backends_.count(id)) continue;
        auto loaded = trackSoundIDMap.find(id);
        // Skips tracks whose recorded sound is already the wanted one, so an edit to notes reloads
        // no instrument.
        if (loaded != trackSoundIDMap.end() && loaded->second == soundID) continue;
        setInstrument(soundID, id);
        trackSoundIDMap[id] = soundID;
    }

    // 5. The audio side, when its material changed; after a retime every source starts its list
    // afresh from the new pass, as after a seek (the build's lists count from the old one).
    AudioRefreshSignature signature = audioSignature(arrangement);
    if (retimed) {
        refreshAudioTimelines(arrangement, "retime", true);
        lastAudioRefreshSignature = std::move(signature);
    } else if (built.audioBuilt && !(lastAudioRefreshSignature && *lastAudioRefreshSignature == signature)) {
        // Compared once more because the signature may have been renewed while the worker was
        // building; an equal one means the audio is already in place.
        lastAudioRefreshSignature = std::move(signature);
        applyAudioTimelineSnapshot(built.audio, arrangement);
    }

    // 6.
    PlaybackCrashDiagnostics::record("refresh maxTick=" + std::to_string(built.timeline->maxTicks()) +
                                     " midiTracks=" + std::to_string(built.timeline->tracks.size()) +
                                     " audioTracks=" + std::to_string(arrangement.audioTracks.size()));
    // Counts applied builds, including those that kept both timelines.
    ++liveSwapCount_;
}

void PlaybackEngine::attachMissingMIDIBackends(const PlaybackTimeline& timeline) {
    for (const auto& [id, events] : timeline.tracks) {
        if (backends_.count(id)) continue;
        attachMIDITrackNode(id);
        // Only a track with no level entry gets a silent one; an existing entry keeps its values.
        if (!levelStore_->levels.get().count(id)) {
            levelStore_->update(id, {0.0f, 0.0f});
            levelStore_->stepBallistics();
        }
        // In the log, 99 means that the track has no channel.
        auto channel = channels_.find(id);
        PlaybackCrashDiagnostics::record("hotAddMIDI " + id +
                                         " ch=" + std::to_string(channel == channels_.end() ? 99 : channel->second));
        // Looked up again because attaching may not have left a backend for this id.
        if (auto backend = backends_.find(id); backend != backends_.end()) loadPlaybackSound(*backend->second, id);
    }
}

void PlaybackEngine::detachStaleMIDIBackends(const Arrangement& arrangement) {
    std::set<std::string> live;
    for (const auto& track : arrangement.tracks) live.insert(track.id.string());
    // The ids are gathered first, since erasing from backends_ while looping over it would
    // invalidate the loop's iterator.
    std::vector<std::string> stale;
    for (const auto& [id, backend] : backends_)
        if (!live.count(id)) stale.push_back(id);
    if (stale.empty()) return;
    const double rate = currentRenderSampleRate();
    for (const auto& id : stale) {
        // This copy of the pointer keeps the backend alive after its map entry is erased below.
        std::shared_ptr<SamplerBackend> backend = backends_.at(id);
        // Notes are ended and the effect chain taken off before the backend may go into the pool,
        // so a later user does not inherit them.
        backend->allNotesOff();
        backend->setEffectChain(nullptr);
        auto sfizz = std::dynamic_pointer_cast<SfizzBackend>(backend);
        // A backend with customised loading is not pooled.
        if (sfizz && !sfizz->hasLoadCustomisation()) sfizzPool_.store(sfizz, id, rate);
        backends_.erase(id);
        trackEffects_.removeProcessor(id);
        trackEffects_.analyzers.erase(id);
        channels_.erase(id);
        trackInstruments.erase(id);
        trackSoundIDMap.erase(id);
        levelStore_->remove(id);
        publishedLevelKeys_.erase(id);
        levelStore_->stepBallistics();
        PlaybackCrashDiagnostics::record("liveRemoveMIDI " + id);
    }
    // Once after the whole batch, and not reached when nothing was stale.
    rebuildMixSnapshot();
}

}  // namespace qarn
