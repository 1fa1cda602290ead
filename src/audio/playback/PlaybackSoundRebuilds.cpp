// Glide and load-time sound settings reaching the sources. Settings baked into a loaded instrument
// (glide on or off, its range, the load injection) rebuild a stopped track's source at once; while
// playing they only mark the change, because the next start builds every source afresh anyway.
// Runtime glide settings never reload anything.
#include <cstdio>

#include "audio/playback/PlaybackEngine.h"
#include "audio/sources/SfizzBackend.h"
#include "foundation/AIDebug.h"

namespace qarn {

namespace {

// An absent value means no override, and the log shows the factory label instead of a number.
std::string injectionMs(const std::optional<std::int64_t>& ms) { return ms ? std::to_string(*ms) : "原厂"; }

std::string rangeText(double semitones) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", semitones);
    std::string out = text;
    // Whole numbers gain a decimal part, so 2 prints as 2.0 while 2.5 stays as it is. The letters
    // catch exponents, inf and nan, which must not get the suffix.
    if (out.find_first_of(".eni") == std::string::npos) out += ".0";
    return out;
}

}  // namespace

// A null config removes the track's entry, so absence from the map means no glide. The returned
// copy lets callers hand the same value to the monitor.
std::optional<SoloTrackGlide::Config> PlaybackEngine::storeTrackGlideConfig(const std::string& trackID,
                                                                            const SoloTrackGlide::Config* config) {
    if (!config) {
        trackGlideConfigs.erase(trackID);
        return std::nullopt;
    }
    trackGlideConfigs.insert_or_assign(trackID, *config);
    return *config;
}

// Stores the value first, because the rebuild that may follow works from the stored settings. The
// change then goes to the monitor, to the track's monitor group member and to the playback source,
// each only where it applies.
void PlaybackEngine::glideSettingsDidChange(const std::string& trackID, const SoloTrackGlide::Config* config) {
    const std::optional<SoloTrackGlide::Config> value = storeTrackGlideConfig(trackID, config);
    if (monitorTrackID_ && *monitorTrackID_ == trackID) {
        monitorGlideConfig_ = value;
        scheduleMonitorReloadDebounce();
    }
    updateMonitorMemberGlide(trackID, value, true);
    // A track with no loaded source needs nothing more, as its setting is already stored.
    if (!backends_.count(trackID)) return;
    if (!isPlaying()) {
        rebuildPlaybackBackendForGlide(trackID);
        return;
    }
    glideRangeRebuildPending_ = true;
    AIDebug::log("[TD-1687] 滑音设置变更（播放中）：" + trackID + " 挂账——下一轮 play 生效");
}

void PlaybackEngine::rebuildPlaybackBackendForGlide(const std::string& trackID) {
    rebuildPlaybackBackend(trackID);
    auto it = trackGlideConfigs.find(trackID);
    AIDebug::log("[TD-1687] 滑音设置变更：停播态重装 " + trackID + " 后端（范围=" +
                 (it == trackGlideConfigs.end() ? std::string("不注入") : rangeText(it->second.rangeSemitones)) + "）");
}

// Stores and forwards the value like glideSettingsDidChange, but neither rebuilds a source nor
// marks one as pending. The monitor gets its controller override only while it has glide state.
void PlaybackEngine::glideRuntimeSettingsDidChange(const std::string& trackID, const SoloTrackGlide::Config* config) {
    const std::optional<SoloTrackGlide::Config> value = storeTrackGlideConfig(trackID, config);
    if (monitorTrackID_ && *monitorTrackID_ == trackID) {
        monitorGlideConfig_ = value;
        if (monitorGlideState_) applyGlideCCOverride();
    }
    updateMonitorMemberGlide(trackID, value, false);
    AIDebug::log("[TD-1703] 滑音运行时设置变更（不重装）：" + trackID);
}

void PlaybackEngine::scheduleMonitorReloadDebounce() {
    // Each change cancels the waiting reload, so a burst of edits ends in one rebuild,
    // monitorReloadDebounceSeconds after the last. Glide and injection changes share this one
    // timer.
    monitorReloadDebounceWorkItem_.cancel();
    std::weak_ptr<int> alive = alive_;
    monitorReloadDebounceWorkItem_ = services_.loop->postAfter(monitorReloadDebounceSeconds, [this, alive] {
        if (alive.expired()) return;
        // Tested when the timer fires, since the monitor source may have been dropped during the
        // wait.
        if (monitorBackend_) rebuildMonitorBackend();
    });
}

// Only logs and clears the mark left by a change made during playback; it does not rebuild
// anything itself.
void PlaybackEngine::consumeGlideRangeRebuildPending() {
    if (!glideRangeRebuildPending_) return;
    AIDebug::log("[TD-1687] 播放链按当前滑音范围重建（上轮播放中改设置挂账）");
    glideRangeRebuildPending_ = false;
}

void PlaybackEngine::refreshGlideRegionTables() {
    // Taken by reference because the tables are written into the stored configs. A track with no
    // source, or one of another kind, gets the empty table, so one from an earlier source does not
    // linger.
    for (auto& [id, config] : trackGlideConfigs) {
        auto it = backends_.find(id);
        auto sfizz = it == backends_.end() ? nullptr : std::dynamic_pointer_cast<SfizzBackend>(it->second);
        // Without a loaded instance the backend answers with the empty table.
        config.regionTable = sfizz ? sfizz->glideRegionTableForDiagnostics() : GlideRegionTable::empty();
    }
}

// A missing entry and a default injection mean the same thing, which is why a default is erased
// rather than stored. A track without an entry that receives a default therefore returns early,
// with no reload.
void PlaybackEngine::soundInjectionSettingsDidChange(const std::string& trackID, const SoundLoadInjection& injection) {
    auto stored = trackSoundInjections.find(trackID);
    const SoundLoadInjection current = stored == trackSoundInjections.end() ? SoundLoadInjection{} : stored->second;
    if (current == injection) return;
    if (injection == SoundLoadInjection{}) trackSoundInjections.erase(trackID);
    else trackSoundInjections.insert_or_assign(trackID, injection);
    if (monitorTrackID_ && *monitorTrackID_ == trackID) {
        monitorSoundInjection_ = injection;
        scheduleMonitorReloadDebounce();
    }
    if (auto member = monitorGroupChannels_.find(trackID);
        member != monitorGroupChannels_.end() && !(member->second.soundInjection == injection)) {
        // This refers into the map, so it is read only before the replacement below. The new
        // channel copies the member's sound, effects, routing and glide and differs only in the
        // injection; if it cannot be made, the old channel stays.
        const MonitorGroupChannel& old = member->second;
        if (auto made = makeMonitorMemberChannel(trackID, old.soundID, old.effects, old.routing, old.glideConfig,
                                                 injection))
            replaceMonitorGroupChannel(trackID, std::move(*made));
    }
    if (!backends_.count(trackID)) return;
    // Stopped, the source is rebuilt now; playing, only the mark is set and the sounding source is
    // left alone.
    if (!isPlaying()) {
        rebuildPlaybackBackendForSoundInjection(trackID);
        return;
    }
    soundInjectionRebuildPending_ = true;
    AIDebug::log("[TD-1725/TD-1761] 装载期音色注入变更（播放中）：" + trackID + " 挂账——下一轮 play 生效");
}

void PlaybackEngine::rebuildPlaybackBackendForSoundInjection(const std::string& trackID) {
    rebuildPlaybackBackend(trackID);
    auto it = trackSoundInjections.find(trackID);
    // The caller has already updated the map, so a missing entry here means the injection went
    // back to its default, and the log reports that.
    const SoundLoadInjection injection = it == trackSoundInjections.end() ? SoundLoadInjection{} : it->second;
    AIDebug::log("[TD-1725/TD-1761] 装载期音色注入变更：停播态重装 " + trackID + " 后端（起音=" +
                 injectionMs(injection.envelope.attackMs) + " 释放=" + injectionMs(injection.envelope.releaseMs) +
                 " 倒放=" + (injection.reversesSamples ? "开" : "关") + "）");
}

// Like its glide counterpart, this clears the mark and logs, leaving the building of sources to
// the start of playback.
void PlaybackEngine::consumeSoundInjectionRebuildPending() {
    if (!soundInjectionRebuildPending_) return;
    AIDebug::log("[TD-1725/TD-1761] 播放链按当前装载期音色注入重建（上轮播放中改设置挂账）");
    soundInjectionRebuildPending_ = false;
}

// Compares each track's wanted injection with the stored one and sends only the differences
// through the full change path, so an unchanged track causes no rebuild. Stored entries for tracks
// outside the list are left as they are.
void PlaybackEngine::reconcileSoundInjections(const std::vector<Track>& tracks) {
    for (const auto& track : tracks) {
        const SoundLoadInjection injection = soundInjectionFor(track);
        const std::string id = track.id.string();
        auto it = trackSoundInjections.find(id);
        const SoundLoadInjection current = it == trackSoundInjections.end() ? SoundLoadInjection{} : it->second;
        if (!(current == injection)) soundInjectionSettingsDidChange(id, injection);
    }
}

}  // namespace qarn
