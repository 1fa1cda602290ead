// Audio tracks and rendered vocal tracks in playback: their clip lists built for the start bar and
// the loop, their sources attached to the mix, and the rebuilds after a seek or loop change.
#include <algorithm>
#include <cmath>

#include "audio/mix/SpectrumAnalyzer.h"
#include "audio/mix/TrackLevelStore.h"
#include "audio/mix/ZFXProcessor.h"
#include "audio/playback/PlaybackCrashDiagnostics.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackEngineParts.h"
#include "audio/sources/AudioClipTimelineBuilder.h"
#include "audio/sources/VocalSynthClipFactory.h"
#include "foundation/AIDebug.h"
#include "foundation/Logger.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "storage/AssetResolver.h"

namespace qarn {

namespace {

constexpr double audioTPQ = 480;
constexpr float vocalVolume = 1.0f;
constexpr float vocalPan = 64.0f;

using Clips = std::vector<AudioClipBackend::TimelineClip>;

// Makes the bar-to-seconds function for an arrangement. The first slots give the base tempo and
// metre, with 120 and 4/4 standing in for empty lists; the full lists go along so that later
// changes count too.
PlaybackEngine::BarToSec arrangementBarToSec(const std::vector<TempoSlot>& tempos,
                                             const std::vector<TimeSignatureSlot>& timeSignatures) {
    const double tempo = tempos.empty() ? 120.0 : tempos.front().tempo;
    const int64_t beatsPerBar = timeSignatures.empty() ? 4 : timeSignatures.front().beatsPerBar;
    const int64_t beatUnit = timeSignatures.empty() ? 4 : timeSignatures.front().beatUnit;
    return PlaybackEngine::makeBarToSecCore(tempo, beatsPerBar, beatUnit, timeSignatures, tempos);
}

// Every clip that starts before `limit`, cut so that it ends there.
Clips cutAt(Clips clips, std::int64_t limit) {
    // The limit is a sample position on the same scale as startSample. With a limit of 48000, a
    // clip of 10000 samples starting at 40000 keeps 8000, and one starting at 48000 is dropped.
    Clips kept;
    kept.reserve(clips.size());
    for (auto& clip : clips) {
        // This test must come before the cast below: a clip past the limit would give a negative
        // difference, which turns into a huge size and would leave the clip uncut.
        if (clip.startSample >= limit) continue;
        const auto room = static_cast<std::size_t>(limit - clip.startSample);
        // Each channel is cut by its own length, so a channel that is already shorter, or empty,
        // stays as it is.
        if (clip.left.size() > room) clip.left.resize(room);
        if (clip.right.size() > room) clip.right.resize(room);
        kept.push_back(std::move(clip));
    }
    return kept;
}

// The render clip of a vocal track: its rendered file from the bar of its first note.
std::optional<AudioClip> vocalRenderClip(const Track& track, const std::optional<std::filesystem::path>& root,
                                         const std::vector<TimeSignatureSlot>& timeSignatures) {
    // Gives nothing when the track has no render or its file does not resolve, and the callers
    // differ in what they do then: a snapshot keeps an entry without clips, scheduling skips the
    // track with a warning, and a refresh empties the source the track already has.
    if (!track.vocalRender) return std::nullopt;
    const AssetResolver::Resolved resolved = AssetResolver::resolve(*track.vocalRender, root);
    if (!resolved.isOK()) return std::nullopt;
    const double bar = VocalSynthClipFactory::firstNoteStartBar(track, timeSignatures, audioTPQ);
    return VocalSynthClipFactory::makeClip(resolved.url, bar, {}, timeSignatures);
}

std::string vocalDisplayName(const Track& track) {
    return track.displayName(TrackSoundResolver::name(track, SoundLibraryStore::shared()));
}

}  // namespace

// --- Snapshots -----------------------------------------------------------------------------------

AudioTimelineSnapshot AudioTimelineSnapshot::build(const Arrangement& arrangement,
                                                   const std::optional<std::filesystem::path>& projectRoot,
                                                   double sampleRate, double startBar,
                                                   const std::function<bool()>& isCancelled) {
    // An empty function means the build cannot be cancelled, so it is tested before it is called.
    const auto cancelled = [&isCancelled] { return isCancelled && isCancelled(); };
    const auto barToSec = arrangementBarToSec(arrangement.tempos, arrangement.timeSignatures);
    AudioTimelineSnapshot snapshot;
    // The cancel test also goes into the builder, as one track's clips can take long. The callers
    // below test again after each build and return before its result is stored.
    const auto built = [&](const std::string& id, const std::vector<AudioClip>& clips) {
        return AudioClipTimelineBuilder::build(id, clips, projectRoot, sampleRate, arrangement.tempos, startBar,
                                               arrangement.timeSignatures, barToSec, "快照/刷新", isCancelled);
    };
    for (const auto& track : arrangement.audioTracks) {
        const std::string id = track.id.string();
        // The ID is noted before the enabled test. Pruning removes the sources of tracks missing
        // from modelIDs but only empties those missing from enabledIDs, so a disabled track keeps
        // its source and effects for when it is enabled again.
        snapshot.modelIDs.insert(id);
        if (!track.isEnabled) continue;
        if (cancelled()) {
            snapshot.cancelled = true;
            return snapshot;
        }
        snapshot.enabledIDs.insert(id);
        auto result = built(id, track.clips);
        if (cancelled()) {
            snapshot.cancelled = true;
            return snapshot;
        }
        // The model clips travel with the finished timeline because a loop needs a second build
        // from the loop's start bar, which is made only when the snapshot is applied or scheduled.
        snapshot.audio.push_back(
            {id, std::move(result.timeline), track.effects, track.volumeDb, track.panPos, result.endSec, track.clips});
    }
    for (const auto& track : arrangement.tracks) {
        if (!track.isVocalSynth) continue;
        const std::string id = track.id.string();
        snapshot.modelIDs.insert(id);
        // A vocal track without a render counts as part of the model but not as playing, so a
        // source it had before is emptied by pruning and not removed.
        if (!track.vocalRender || !track.isEnabled) continue;
        if (cancelled()) {
            snapshot.cancelled = true;
            return snapshot;
        }
        snapshot.enabledIDs.insert(id);
        // The entry is stored even when the render file cannot be resolved. Its empty timeline
        // then replaces whatever the track's source was playing once the snapshot is applied;
        // scheduling at play start leaves such entries out.
        Built entry{id, {}, track.effects, vocalVolume, vocalPan, 0, {}};
        if (auto clip = vocalRenderClip(track, projectRoot, arrangement.timeSignatures)) {
            entry.clips = {*clip};
            auto result = built(id, entry.clips);
            if (cancelled()) {
                snapshot.cancelled = true;
                return snapshot;
            }
            entry.timeline = std::move(result.timeline);
            entry.endSec = result.endSec;
        }
        snapshot.vocal.push_back(std::move(entry));
    }
    return snapshot;
}

// Does the slow clip building ahead of play start. The result carries the start bar it was built
// for, and scheduleAudioTracks uses it only for exactly that bar. Returns null on cancellation,
// including one that comes after the last track was built.
std::shared_ptr<PreparedPlayback> PlaybackEngine::prepareAudioSnapshot(
    const Arrangement& arrangement, const std::optional<std::filesystem::path>& projectRoot, double sampleRate,
    double startBar, const std::function<bool()>& isCancelled) {
    AudioTimelineSnapshot snapshot = AudioTimelineSnapshot::build(arrangement, projectRoot, sampleRate, startBar,
                                                                  isCancelled);
    if (snapshot.cancelled || (isCancelled && isCancelled())) return nullptr;
    return std::make_shared<PreparedPlayback>(std::move(snapshot), startBar);
}

// --- Loop and sources ----------------------------------------------------------------------------

PlaybackEngine::LoopedTimeline PlaybackEngine::audioTimelineWithLoop(Clips timeline,
                                                                     const std::optional<LoopParams>& params,
                                                                     const std::function<Clips()>& buildLoopSpan) {
    // Without a loop, or with one shorter than a sample, the timeline passes through unchanged and
    // buildLoopSpan is not called. The callers' builders dereference loopBarsState, so loopParams
    // must give a value only while that state is set.
    if (!params || params->len < 1) return {std::move(timeline), std::nullopt};
    // The first pass ends at the loop end; every later pass plays the loop's own span, from the
    // loop start, however the play began and however long it runs.
    LoopedTimeline looped;
    // Both cuts are in samples, but from different origins: endRel counts from where play began,
    // len from the loop start. For a loop of 192000 samples entered halfway, the first pass is cut
    // at 96000 and the span for later passes at 192000.
    looped.clips = cutAt(std::move(timeline), params->endRel);
    looped.loop = AudioClipBackend::Loop{params->endRel, params->len,
                                         buildLoopSpan ? cutAt(buildLoopSpan(), params->len) : Clips{}};
    return looped;
}

std::shared_ptr<AudioClipBackend> PlaybackEngine::attachAudioBackendIfNeeded(const std::string& trackID,
                                                                             const std::vector<EffectSlot>& effects,
                                                                             float pan,
                                                                             const LoopedTimeline& timeline) {
    // A track that already has a source gets it back untouched: the effects, pan and timeline
    // passed in are ignored. Callers that may meet an existing source must therefore hand it the
    // new timeline themselves.
    if (auto it = audioBackends_.find(trackID); it != audioBackends_.end()) return it->second;
    const double rate = currentRenderSampleRate();
    std::shared_ptr<ZFXProcessor> processor;
    std::shared_ptr<SpectrumAnalyzer> analyzer;
    // A processor and analyzer are made only if at least one effect is enabled; otherwise the
    // source runs without a chain. An analyzer already registered for the track is reused, so
    // whoever holds it keeps seeing the live one.
    if (std::any_of(effects.begin(), effects.end(), [](const EffectSlot& slot) { return slot.isEnabled; })) {
        processor = trackEffects_.createProcessor(trackID, rate, effects);
        auto& registered = trackEffects_.analyzers[trackID];
        if (!registered) registered = std::make_shared<SpectrumAnalyzer>(8192);
        analyzer = registered;
    }
    auto source = std::make_shared<AudioClipBackend>(rate, Clips{}, processor ? processor->chain() : nullptr, analyzer,
                                                     processor, *services_.retireQueue);
    // Not yet in the mix: no block can play the list before its loop arrives. Joining a running
    // transport, it plays in step with the clock from its first block.
    source->updateTimeline(timeline.clips, timeline.loop);
    source->followClock(&blockStartSample_);
    source->setClockOrigin(passStartSample());
    // A pan stored for this track wins over the one from the model.
    auto stored = storedPans_.find(trackID);
    const float value = stored != storedPans_.end() ? stored->second : pan;
    // NaN is replaced first because clamp would let it through. The range -100 to 100 then maps to
    // 0 to 1: 0 becomes 0.5 and 50 becomes 0.75.
    const float clamped = std::isnan(value) ? -100.0f : std::clamp(value, -100.0f, 100.0f);
    source->setPan(std::clamp((clamped + 100.0f) / 200.0f, 0.0f, 1.0f));
    source->setDebugLabel("audio:" + trackID);
    // The source is registered and the mix rebuilt last, once its timeline, clock and pan are set,
    // so it does not join the mix half prepared.
    audioBackends_[trackID] = source;
    rebuildMixSnapshot();
    PlaybackCrashDiagnostics::record("hotAddAudio " + trackID);
    return source;
}

// Drops everything kept per track: processor, analyzer, source, level and published level key. It
// does not rebuild the mix, so the caller must do that afterwards; pruneAudioBackends does it once
// for the whole batch.
void PlaybackEngine::removeAudioBackend(const std::string& trackID) {
    trackEffects_.removeProcessor(trackID);
    trackEffects_.analyzers.erase(trackID);
    audioBackends_.erase(trackID);
    levelStore_->remove(trackID);
    publishedLevelKeys_.erase(trackID);
    levelStore_->stepBallistics();
    PlaybackCrashDiagnostics::record("liveRemoveAudio " + trackID);
}

void PlaybackEngine::pruneAudioBackends(const std::set<std::string>& modelIDs, const std::set<std::string>& playing) {
    // The IDs are copied out first. Removing inside the loop would invalidate its iterator, and
    // the map key handed over by reference would be destroyed while removeAudioBackend still uses
    // it.
    std::vector<std::string> removed;
    for (const auto& [id, source] : audioBackends_)
        if (!modelIDs.count(id)) removed.push_back(id);
    for (const auto& id : removed) removeAudioBackend(id);
    if (!removed.empty()) rebuildMixSnapshot();
    // Sources left here belong to tracks still in the model. Those not playing get an empty list
    // and no loop but stay attached, so enabling the track again needs only a new timeline.
    for (auto& [id, source] : audioBackends_)
        if (!playing.count(id)) source->updateTimeline({}, std::nullopt);
}

PlaybackEngine::LoopedTimeline PlaybackEngine::loopedAudioTimeline(const std::string& trackID, Clips clips,
                                                                   const std::vector<AudioClip>& source,
                                                                   const Arrangement& arrangement,
                                                                   const std::optional<LoopParams>& params) {
    // The span for later passes is built from the loop's start bar, not from where play began, and
    // only if audioTimelineWithLoop finds a loop. The lambda runs before this call returns, so
    // capturing by reference holds.
    return audioTimelineWithLoop(std::move(clips), params, [&] {
        return AudioClipTimelineBuilder::build(trackID, source, projectRoot, currentRenderSampleRate(),
                                               arrangement.tempos, loopBarsState->start, arrangement.timeSignatures,
                                               arrangementBarToSec(arrangement.tempos, arrangement.timeSignatures), "-")
            .timeline;
    });
}

void PlaybackEngine::applyAudioTimelineSnapshot(const AudioTimelineSnapshot& snapshot, const Arrangement& arrangement) {
    // A cancelled snapshot lists only the tracks reached so far. Applying it would make pruning
    // take the rest for deleted tracks and remove their sources.
    if (snapshot.cancelled) return;
    const auto params = loopParams(arrangement.tempos, arrangement.timeSignatures);
    const auto apply = [&](const AudioTimelineSnapshot::Built& built, const std::vector<EffectSlot>& effects,
                           float pan) {
        // The snapshot is const, so its timeline is copied. Attaching reads the looped list by
        // reference and must come before the moves below. The update is what reaches a source that
        // already existed; for a new one it repeats the list it was attached with.
        auto looped = loopedAudioTimeline(built.id, built.timeline, built.clips, arrangement, params);
        auto source = attachAudioBackendIfNeeded(built.id, effects, pan, looped);
        source->updateTimeline(std::move(looped.clips), std::move(looped.loop));
    };
    for (const auto& built : snapshot.audio) {
        // An audio track without effects of its own takes those pending under its ID, if there are
        // any. They matter only when the source is created, since an existing one keeps its chain.
        std::vector<EffectSlot> effects = built.effects;
        if (effects.empty())
            if (auto it = trackEffects_.pendingEffects.find(built.id); it != trackEffects_.pendingEffects.end())
                effects = it->second;
        apply(built, effects, built.pan);
    }
    for (const auto& built : snapshot.vocal) apply(built, built.effects, vocalPan);
    pruneAudioBackends(snapshot.modelIDs, snapshot.enabledIDs);
}

// --- Scheduling at play start --------------------------------------------------------------------

bool PlaybackEngine::scheduleAudioTracks(const std::vector<AudioTrackItem>& audioTracks,
                                         const std::vector<Track>& vocalSynthTracks, double tempo, double startBar,
                                         int64_t beatsPerBar, int64_t beatUnit,
                                         const std::vector<TimeSignatureSlot>& timeSignatures,
                                         const std::vector<TempoSlot>& tempoSlots,
                                         const std::shared_ptr<PreparedPlayback>& prepared) {
    // A start bar that is negative, infinite or NaN plays from bar 0. The function first makes
    // sure the transport runs, then collects one entry per playable track, attaches the sources
    // and finally starts any armed recording.
    const double bar = std::isfinite(startBar) && startBar > 0 ? startBar : 0;
    const auto enabledAudio = std::count_if(audioTracks.begin(), audioTracks.end(),
                                            [](const AudioTrackItem& track) { return track.isEnabled; });
    AIDebug::log("[TD-1116] 调度进: 音频轨=" + std::to_string(audioTracks.size()) +
                 " enabled=" + std::to_string(enabledAudio) + " 歌手轨=" + std::to_string(vocalSynthTracks.size()) +
                 " startBar=" + std::to_string(bar) + " projectRoot=" + (projectRoot ? projectRoot->string() : "nil") +
                 " prepared=" + (prepared ? "true" : "false"));
    playbackStartBar = bar;
    // Old sources go first, so that attaching below creates each one anew with the current
    // effects, pan and loop instead of returning a leftover.
    audioBackends_.clear();
    audioEntryOrder.clear();

    // When something else has already started the transport, its clock, start time and tempo are
    // kept and the tracks simply join it.
    if (!isPlaying()) {
        if (!installMixLoop()) {
            Logger::error("音频引擎启动失败");
            AIDebug::log("[TD-1116] 调度出: 引擎启动失败（installMixLoop=false）");
            // The source map was emptied above, so the mix is rebuilt even on failure; otherwise
            // it would still reflect the old sources.
            rebuildMixSnapshot();
            return false;
        }
        // A start by this path alone: the track switches were cleared by the stop before it and
        // are taken over again by the caller's mute and solo states (see Arranger::performPlay).
        const double startTime = makeBarToSecCore(tempo, beatsPerBar, beatUnit, timeSignatures, tempoSlots)(bar);
        playbackStartTime = std::isfinite(startTime) && startTime > 0 ? startTime : 0;
        playbackTempo = tempo;
        const double startSample = std::round(playbackStartTime * currentRenderSampleRate());
        // The clock counts samples: a start at 2 s with a rate of 48000 seeks to 96000. The upper
        // bound keeps the cast defined, since converting a double too large for the integer type
        // is undefined behaviour.
        hub_->clock.seek(startSample > 0 && startSample < 9.2e18 ? static_cast<std::uint64_t>(startSample) : 0);
        installMetering();
        publishRenderValues();
        rebuildMixGainSnapshot();
        // Set only after the clock, metering and gains are in place, so that the playing state is
        // not announced with values from the previous run.
        setPlayingState(true);
    }

    const auto barToSec = makeBarToSecCore(tempo, beatsPerBar, beatUnit, timeSignatures, tempoSlots);
    const auto params = loopParams(tempoSlots, timeSignatures);
    const double rate = currentRenderSampleRate();
    const auto build = [&](const std::string& id, const std::vector<AudioClip>& clips, double from,
                           const std::string& origin) {
        return AudioClipTimelineBuilder::build(id, clips, projectRoot, rate, tempoSlots, from, timeSignatures, barToSec,
                                               origin);
    };

    struct Entry {
        std::string id;
        std::vector<EffectSlot> effects;
        float pan = 0;
        Clips timeline;
        double endSec = 0;
        bool isVocal = false;
        std::optional<std::string> logDetail;
        std::vector<AudioClip> clips;
    };
    std::vector<Entry> entries;
    // The prepared bar is compared with the start bar as passed in, and exactly, because clip
    // positions in a timeline depend on the bar it was built from. For another bar, or after a
    // cancellation, the timelines are built here on the calling thread.
    if (prepared && prepared->startBar() == startBar && !prepared->isCancelled()) {
        for (const auto& built : prepared->snapshot.audio)
            entries.push_back(
                {built.id, built.effects, built.pan, built.timeline, built.endSec, false, {}, built.clips});
        for (const auto& built : prepared->snapshot.vocal)
            if (!built.timeline.empty())
                entries.push_back(
                    {built.id, built.effects, vocalPan, built.timeline, built.endSec, true, {}, built.clips});
        AIDebug::log("[TD-1392.M] 调度使用后台准备快照: 条目=" + std::to_string(entries.size()) +
                     " startBar=" + std::to_string(bar));
    } else {
        for (const auto& track : audioTracks) {
            if (!track.isEnabled) continue;
            const std::string id = track.id.string();
            auto result = build(id, track.clips, bar, "调度音频");
            entries.push_back(
                {id, track.effects, track.panPos, std::move(result.timeline), result.endSec, false, {}, track.clips});
        }
        for (const auto& track : vocalSynthTracks) {
            if (!track.isEnabled) continue;
            const std::string id = track.id.string();
            auto clip = vocalRenderClip(track, projectRoot, timeSignatures);
            // A missing render silences only this track; the others are still scheduled and the
            // call still succeeds.
            if (!clip) {
                Logger::warn("[VocalSynth] 调度跳过（渲染文件缺失或不可读）: " + vocalDisplayName(track));
                continue;
            }
            auto result = build(id, {*clip}, bar, "调度歌手");
            const std::string where = track.vocalRender->storageDescription();
            entries.push_back({id,
                               track.effects,
                               vocalPan,
                               std::move(result.timeline),
                               result.endSec,
                               true,
                               vocalDisplayName(track) + " 渲染=" + where,
                               {*clip}});
        }
    }

    std::vector<std::string> order;
    double maxEnd = 0;
    for (auto& entry : entries) {
        std::vector<EffectSlot> effects = entry.effects;
        if (effects.empty())
            if (auto it = trackEffects_.pendingEffects.find(entry.id); it != trackEffects_.pendingEffects.end())
                effects = it->second;
        const std::string origin = entry.isVocal ? "调度歌手" : "调度音频";
        // The first-pass timeline is moved out of the entry, while the loop span is built from
        // entry.clips, which stay intact.
        auto looped = audioTimelineWithLoop(std::move(entry.timeline), params, [&] {
            return build(entry.id, entry.clips, loopBarsState->start, origin).timeline;
        });
        // The returned source needs no further update here: the map was emptied above, so a
        // track's first entry creates its source with this timeline and loop.
        attachAudioBackendIfNeeded(entry.id, effects, entry.pan, looped);
        if (entry.isVocal) Logger::info("[VocalSynth] 调度: " + entry.logDetail.value_or(entry.id) + " 挂载音频轨后端");
        order.push_back(entry.id);
        maxEnd = std::max(maxEnd, entry.endSec);
    }

    // Gives a zero level to each source that has none published yet, so its meter exists before
    // the first sound. Levels already published are left alone.
    const auto published = levelStore_->levels.get();
    for (const auto& [id, source] : audioBackends_) {
        if (published.count(id)) continue;
        levelStore_->update(id, {0.0f, 0.0f});
        levelStore_->stepBallistics();
    }
    audioEntryOrder = std::move(order);
    rebuildMixSnapshot();
    // A start while a take runs is ignored.
    startRecordingIfArmed(startBar);
    startMIDIRecordingIfArmed(startBar, tempo);
    AIDebug::log("[TD-1116] 调度出: ok=true backends=" + std::to_string(audioBackends_.size()) +
                 " maxAudioEnd=" + std::to_string(maxEnd));
    return true;
}

// --- Direct rebuild (seek, loop change) ----------------------------------------------------------

void PlaybackEngine::refreshAudioTimelines(const Arrangement& arrangement, const std::string& caller, bool restart) {
    AIDebug::log("[TD-1334] 刷新入口 caller=" + caller + " playbackStartBar=" + std::to_string(playbackStartBar) +
                 " isPlaying=" + (isPlaying() ? "Y" : "N"));
    const bool anyVocal = std::any_of(arrangement.tracks.begin(), arrangement.tracks.end(),
                                      [](const Track& track) { return track.isVocalSynth && track.vocalRender; });
    // Sources left over from deleted tracks keep this from returning early, because the pruning at
    // the end still has to remove them.
    if (arrangement.audioTracks.empty() && !anyVocal && audioBackends_.empty()) return;
    const auto barToSec = arrangementBarToSec(arrangement.tempos, arrangement.timeSignatures);
    const double rate = currentRenderSampleRate();
    const auto params = loopParams(arrangement.tempos, arrangement.timeSignatures);
    // Timelines start at playbackStartBar, so after a seek the caller must have set it before
    // refreshing.
    const auto apply = [&](const std::string& id, const std::vector<AudioClip>& clips,
                           const std::vector<EffectSlot>& effects, float pan) {
        auto first = AudioClipTimelineBuilder::build(id, clips, projectRoot, rate, arrangement.tempos, playbackStartBar,
                                                     arrangement.timeSignatures, barToSec, "-")
                         .timeline;
        auto looped = loopedAudioTimeline(id, std::move(first), clips, arrangement, params);
        auto source = attachAudioBackendIfNeeded(id, effects, pan, looped);
        // A restart also gives the source the current pass start as its new origin, as a seek
        // needs. Without it only the list and loop are exchanged and the source goes on from its
        // present position.
        if (restart) source->restartWithTimeline(std::move(looped.clips), std::move(looped.loop), passStartSample());
        else source->updateTimeline(std::move(looped.clips), std::move(looped.loop));
    };

    std::set<std::string> handled, modelIDs;
    std::vector<std::string> order;
    for (const auto& track : arrangement.audioTracks) {
        const std::string id = track.id.string();
        modelIDs.insert(id);
        if (!track.isEnabled) continue;
        handled.insert(id);
        order.push_back(id);
        std::vector<EffectSlot> effects = track.effects;
        if (effects.empty())
            if (auto it = trackEffects_.pendingEffects.find(id); it != trackEffects_.pendingEffects.end())
                effects = it->second;
        apply(id, track.clips, effects, track.panPos);
    }
    for (const auto& track : arrangement.tracks) {
        if (!track.isVocalSynth) continue;
        const std::string id = track.id.string();
        modelIDs.insert(id);
        if (!track.vocalRender || !track.isEnabled) continue;
        handled.insert(id);
        order.push_back(id);
        if (auto clip = vocalRenderClip(track, projectRoot, arrangement.timeSignatures)) {
            apply(id, {*clip}, track.effects, vocalPan);
        } else if (auto it = audioBackends_.find(id); it != audioBackends_.end()) {
            // This track is in handled, so pruning will not empty it. Without this call a source
            // whose render file has gone would keep playing its old clips.
            it->second->updateTimeline({}, std::nullopt);
        }
    }
    // Pruning waits until both passes have filled the sets; run after the audio tracks alone, it
    // would remove the sources of all vocal tracks.
    pruneAudioBackends(modelIDs, handled);
    audioEntryOrder = std::move(order);
}

}  // namespace qarn
