// Live monitoring: the focused monitor source and its group channels, the real-time route that
// plays live notes on the MIDI input thread, the main-thread note, controller and bend operations,
// and the live glide settings.
#include <algorithm>
#include <any>
#include <chrono>
#include <cmath>
#include <mutex>
#include <span>
#include <utility>

#include "audio/mix/SpectrumAnalyzer.h"
#include "audio/mix/TrackLevelStore.h"
#include "audio/mix/ZFXProcessor.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackEngineParts.h"
#include "audio/sources/ExternalInstrumentBackend.h"
#include "audio/sources/PluginInstrumentRegistry.h"
#include "audio/sources/SfizzBackend.h"
#include "foundation/Logger.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/document/Track.h"
#include "platform/SpinLock.h"
#include "platform/UUID.h"

namespace qarn {

namespace {

using MonitorCCArray = std::array<std::uint8_t, 128>;

// Plays live notes through a focused source and optional group members, each with its own routing,
// glide state and effects. The main thread builds sources and channels, then publishes them in two
// ways: a self-contained route for the MIDI input thread and a mix snapshot for the render thread.
// Both hold their own references, so a change to a source needs a new route and a new snapshot,
// and replaced objects go to the retire queue. Notes played from the main thread use the same
// sources and glide states but separate note maps. Controller values are kept on the main thread
// and published as whole arrays.
bool isPluginSource(const SamplerBackend* backend) { return dynamic_cast<const ExternalInstrumentBackend*>(backend); }

// Decides whether a source gets an effect processor at all; a list with every slot disabled counts
// as no effects.
bool anySlotEnabled(const std::vector<EffectSlot>& effects) {
    return std::any_of(effects.begin(), effects.end(), [](const EffectSlot& slot) { return slot.isEnabled; });
}

// Maps pan from -100..100 to 0..1: -100 gives 0, 0 gives 0.5 and 50 gives 0.75. NaN counts as
// centre.
float monitorPan(float pan) {
    const float q = std::isnan(pan) ? 0.0f : std::clamp(pan, -100.0f, 100.0f);
    return (q + 100.0f) / 200.0f;
}

SamplerBackend::URLResolver monitorAssetResolver() {
    return [](const SoundAssetRef& asset) { return TrackSoundResolver::url(asset, SoundLibraryStore::shared()); };
}

// The library's sound, else "gm-0", else the built-in piano.
Sound resolveMonitorSound(const std::string& soundID) {
    return TrackSoundResolver::sound(soundID, false, SoundLibraryStore::shared());
}

// Limits are pulled into 16 to 256, so 8 becomes 16 and 1000 becomes 256. The result always fits
// the `int` it is cast to.
std::int64_t clampMonitorVoices(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 16, 256); }

// Only an SFZ source can supply a table; any other kind gets the empty one.
GlideRegionTable monitorRegionTable(const SamplerBackend& backend) {
    if (auto sfizz = dynamic_cast<const SfizzBackend*>(&backend)) return sfizz->glideRegionTableForDiagnostics();
    return GlideRegionTable::empty();
}

// The bend range to load a source with, in whole semitones from 1 to 24. A range of 24.4 rounds to
// 24 and is used, while 0.4 rounds to 0 and 24.5 to 25, and both give no value.
std::optional<std::int64_t> monitorBendRange(const std::optional<SoloTrackGlide::Config>& config) {
    if (!config || !std::isfinite(config->rangeSemitones)) return std::nullopt;
    const double rounded = std::round(config->rangeSemitones);
    if (rounded < 1 || rounded > 24) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

// The semitone span that the glide state reckons with. It falls back to 2 when there is no usable
// range, and unlike monitorBendRange() it has no upper limit.
double monitorBendDomain(const std::optional<SoloTrackGlide::Config>& config) {
    if (config && std::isfinite(config->rangeSemitones)) {
        const double rounded = std::round(config->rangeSemitones);
        if (rounded > 0) return rounded;
    }
    return 2;
}

std::int64_t monitorMsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// What the hub's handler plays on: every object it needs, captured when it was installed, so that
// a live note costs the routing, the glide decision and the source calls only. The handler runs on
// the MIDI input thread and, for synthesised messages, on the main thread at the same time: the
// route's note maps are therefore only touched under one short spin lock.
struct PlaybackEngine::MonitorRoute {
    // One playable source with all that a note needs. The note map belongs to this route alone;
    // notes started from the main thread are tracked in `monitorMainNoteMaps_`.
    struct Channel {
        std::shared_ptr<SamplerBackend> backend;
        LayerRouter routing = LayerRouter::passThrough();
        std::shared_ptr<MonitorGlideRTState> glide;
        std::shared_ptr<MonitorGlideRamp> ramp;
        MonitorNoteMap map;
    };
    Channel focused;
    std::vector<Channel> members;
    std::shared_ptr<RenderSlot<const MonitorCCArray>> cc;
    SpinLock mapsLock;

    // Asks the router which pitch the key was played as, since a layer may have transposed it.
    // Nothing comes back if there is no note to release. The lock covers the map lookup only, and
    // the source is called after it is dropped.
    std::optional<std::uint8_t> releasePitch(Channel& channel, std::uint8_t key) noexcept {
        std::lock_guard guard(mapsLock);
        return channel.routing.routeNoteOff(key, &channel.map);
    }

    // The legato step of one routed note.
    void play(Channel& channel, std::uint8_t key, LayerRouter::RoutedNote routed) noexcept {
        // No hit means that no glide applies, and the note simply starts.
        const auto hit = channel.glide->beginLegato(key);
        if (!hit) {
            channel.backend->noteOn(0, routed.note, routed.velocity, 0);
            return;
        }
        // The bend goes out before the new note, so that the note starts at the pitch the glide
        // comes from. Sent afterwards, the note would begin at the wrong pitch.
        channel.backend->pitchBend(0, hit->rampFrom, 0);
        // In a bend-only glide the old voice keeps sounding and is merely bent to the new pitch,
        // so nothing is released here and no note is started below.
        if (!hit->bendOnly)
            if (auto previous = releasePitch(channel, hit->previousKey)) channel.backend->noteOff(0, *previous, 0);
        channel.glide->startRampIfWired(channel.backend, hit->rampFrom, hit->rampTo, hit->timeMs, hit->curve);
        if (!hit->bendOnly) channel.backend->noteOn(0, routed.note, routed.velocity, 0);
    }

    void noteOn(Channel& channel, std::uint8_t key, std::uint8_t velocity, std::uint8_t midiChannel,
                std::span<const std::uint8_t> ccState) noexcept {
        std::optional<LayerRouter::RoutedNote> routed;
        {
            // The lock must end before play(), which can reach releasePitch() and take the same
            // lock again on this thread.
            std::lock_guard guard(mapsLock);
            routed = channel.routing.routeNoteOn(key, velocity, midiChannel, ccState, &channel.map);
        }
        // The router may have changed pitch and velocity, so its result is checked against the
        // 7-bit range once more.
        if (routed && routed->note < 128 && routed->velocity < 128) play(channel, key, *routed);
    }

    // The glide state decides first: lifting one key of several may bend back to another and keep
    // the voice sounding. The release uses `r.key` from that answer and not the lifted key, as the
    // two can differ.
    void noteOff(Channel& channel, std::uint8_t key) noexcept {
        const MonitorGlideRTState::NoteUpResult r = channel.glide->noteUp(key);
        if (!r.noRamp) channel.glide->startRampIfWired(channel.backend, r.rampFrom, r.rampTo, r.timeMs, r.curve);
        if (r.suppressNoteOff) return;
        if (auto pitch = releasePitch(channel, r.key)) channel.backend->noteOff(0, *pitch, 0);
    }

    void handle(const MIDIRealtimeHub::Event& event) noexcept {
        // Live data bytes are checked here too: nothing above 127 reaches a router or a source.
        if (event.data1 > 127 || event.data2 > 127 || !focused.backend) return;
        // In MIDI a note-on with velocity 0 is a note-off, so 0x90 counts as either. Any other
        // status falls through both tests and is ignored.
        const bool on = event.status == 0x90 && event.data2 > 0;
        const bool off = event.status == 0x80 || (event.status == 0x90 && event.data2 == 0);
        if (on) {
            // The array stays alive in the slot or the retire queue while this reference lives.
            const std::shared_ptr<const MonitorCCArray> values = cc->load();
            const std::span<const std::uint8_t> ccState(values->data(), values->size());
            noteOn(focused, event.data1, event.data2, event.channel, ccState);
            // The members get the same controller array as the focused source, so a chord of
            // layers is routed from one set of values even if a new array is published meanwhile.
            for (auto& member : members) noteOn(member, event.data1, event.data2, event.channel, ccState);
        } else if (off) {
            noteOff(focused, event.data1);
            for (auto& member : members) noteOff(member, event.data1);
        }
    }
};

// --- Focused channel -----------------------------------------------------------------------------

NotificationCenter& PlaybackEngine::notifications() {
    return services_.notifications ? *services_.notifications : NotificationCenter::defaultCenter();
}

// Connects a glide state and its ramp in both directions. Each callback holds the other side
// weakly, as two strong references would form a cycle and neither object would ever be freed.
void PlaybackEngine::wireGlide(const std::shared_ptr<MonitorGlideRTState>& state,
                               const std::shared_ptr<MonitorGlideRamp>& ramp) {
    std::weak_ptr<MonitorGlideRamp> weakRamp = ramp;
    state->setStartRamp(std::make_shared<const MonitorGlideRTState::StartRamp>(
        [weakRamp](const std::shared_ptr<SamplerBackend>& backend, std::uint16_t from, std::uint16_t to, double timeMs,
                   GlideCurve curve) {
            // The route holds the ramp too, so this is never its last reference.
            if (auto held = weakRamp.lock()) held->startAsync(backend, from, to, timeMs, curve, 0);
        }));
    std::weak_ptr<MonitorGlideRTState> weakState = state;
    ramp->setStepHandler([weakState](std::uint16_t value) {
        // Each ramp step is written back under the state's lock, so the state knows how far the
        // bend has got when the next note arrives.
        if (auto held = weakState.lock())
            held->box.withLock([&](MonitorGlideRTState::State& s) { s.voiceBend = value; });
    });
}

// Creates the objects that the rest of the monitor code takes for granted: glide state, ramp,
// controller slot and member table. It has to run before any other monitor operation, several of
// which use these pointers without a check.
void PlaybackEngine::setupMonitorChain() {
    monitorGlideState_ = std::make_shared<MonitorGlideRTState>();
    monitorGlideRamp_ = MonitorGlideRamp::create();
    wireGlide(monitorGlideState_, monitorGlideRamp_);
    monitorCCPublished_ = std::make_shared<RenderSlot<const MonitorCCArray>>(std::make_shared<const MonitorCCArray>(),
                                                                             *services_.retireQueue);
    monitorMemberBackendBox_ =
        std::make_shared<LockedBox<std::map<std::string, std::shared_ptr<SamplerBackend>, std::less<>>>>(
            std::map<std::string, std::shared_ptr<SamplerBackend>, std::less<>>{});
    // A source without sound or track; setMonitor() later keeps it or replaces it.
    monitorBackend_ = makeMonitorBackend(std::nullopt, std::nullopt, std::nullopt);
    std::weak_ptr<int> alive = alive_;
    soundLibraryObserver_ = notifications().addObserver(
        std::string(SoundLibraryStore::soundChangedNotification), [this, alive](const Notification& note) {
            // The callback holds the engine by raw pointer, so this token, which expires with its
            // owner, is tested before the engine is touched.
            if (alive.expired()) return;
            auto it = note.userInfo.find("soundID");
            if (it == note.userInfo.end()) return;
            if (const auto* id = std::any_cast<std::string>(&it->second)) soundLibraryChanged(*id);
        });
}

std::optional<std::int64_t> PlaybackEngine::monitorBendRangeForLoad() const {
    return monitorBendRange(monitorGlideConfig_);
}

// Tries three ways in turn: the injected factory, the plug-in registry for a plug-in sound on a
// known track, and an SFZ source. An empty result from the first two falls through to the next, so
// there is always a source. It carries no sound yet from here; loadMonitorSound() sees to that.
std::shared_ptr<SamplerBackend> PlaybackEngine::makeMonitorBackend(
    const std::optional<std::string>& soundID, const std::optional<std::string>& trackID,
    const std::optional<SoundLoadInjection>& soundInjection) {
    const SoundLoadInjection injection = soundInjection.value_or(monitorSoundInjection_);
    if (monitorBackendFactory)
        if (auto made = monitorBackendFactory(soundID, trackID, injection)) return made;
    if (soundID && trackID && SoloTrackGlide::isPluginSoundID(*soundID)) {
        static const std::vector<std::uint8_t> noState;
        // A plug-in starts from the state stored for its track, or from an empty one if there is
        // none.
        const auto state = trackInstrumentStatesMap.find(*trackID);
        if (auto plugin = PluginInstrumentRegistry::shared()->backend(
                *trackID, *soundID, currentRenderSampleRate(),
                state == trackInstrumentStatesMap.end() ? noState : state->second))
            return plugin;
    }
    SfizzBackend::Options options;
    options.sampleRate = currentRenderSampleRate();
    options.gain = sfizzGain_;
    // Voice count, bend range and sample rate are given at construction, which is why a change to
    // one of them rebuilds the source.
    options.numVoices = static_cast<int>(clampMonitorVoices(monitorVoiceLimit_));
    options.bendRangeSemitones = monitorBendRangeForLoad();
    options.soundLoadInjection = injection;
    options.retireQueue = services_.retireQueue;
    auto backend = std::make_shared<SfizzBackend>(std::move(options));
    backend->setDebugLabel("monitor");
    return backend;
}

// Reports whether the source can play this sound. A plug-in sound loads nothing here and succeeds
// only on a plug-in source; any other sound fails on one. Otherwise one loaded layer is enough,
// and missing assets are logged only when nothing loaded.
bool PlaybackEngine::loadMonitorSound(SamplerBackend& backend, const std::string& soundID) {
    if (SoloTrackGlide::isPluginSoundID(soundID)) return isPluginSource(&backend);
    if (isPluginSource(&backend)) return false;
    const SamplerBackend::LoadResult result = backend.loadSound(resolveMonitorSound(soundID), monitorAssetResolver());
    if (result.loadedLayers > 0) return true;
    Logger::warn("[Sfizz] 监听音色无可用资产: " + soundID + " missing=" + std::to_string(result.missing));
    return false;
}

void PlaybackEngine::setMonitorInstrument(const std::string& soundID) {
    monitorSoundID_ = soundID;
    loadMonitorInstrument();
}

// Loads the current sound into the current source, or replaces the source when its kind does not
// fit the sound. Without a sound or a source it does nothing.
void PlaybackEngine::loadMonitorInstrument() {
    if (!monitorSoundID_ || !monitorBackend_) return;
    const std::string soundID = *monitorSoundID_;
    const bool external = isPluginSource(monitorBackend_.get());
    if (SoloTrackGlide::isPluginSoundID(soundID)) {
        if (!external) {
            // The rebuild loads the sound and installs the route itself, so returning here leaves
            // nothing undone.
            rebuildMonitorBackend();
            return;
        }
        // A plug-in source is already playable, so only the mix loop and the route are needed.
        monitorReady_ = true;
        installMixLoop();
        installRealtimeMonitorRoute();
        return;
    }
    if (external) {
        rebuildMonitorBackend();
        return;
    }
    // An SFZ source, or one a host injected: both load sounds the same way.
    monitorReady_ = loadMonitorSound(*monitorBackend_, soundID);
    if (monitorReady_) {
        installMixLoop();
        refreshMonitorGlideRegionTable();
    }
    // Runs after a failed load too: with `monitorReady_` false it removes the handler, so live
    // notes stop reaching the source.
    installRealtimeMonitorRoute();
}

// Replaces the focused source and all group sources, for instance after a new sample rate or voice
// limit. The sound goes into the new source before the old one is given up, which keeps the gap
// between them short.
void PlaybackEngine::rebuildMonitorBackend() {
    if (!monitorBackend_) return;
    // Stopped first, as the ramp still sends its bends to the old source.
    monitorGlideRamp_->stopAndRecenter(0);
    auto fresh = makeMonitorBackend(monitorSoundID_, monitorTrackID_, std::nullopt);
    bool loaded = false;
    if (monitorSoundID_) loaded = loadMonitorSound(*fresh, *monitorSoundID_);
    // The published mix snapshot and route keep the old source until they are replaced.
    monitorBackend_->allNotesOff();
    services_.retireQueue->retire(std::move(monitorBackend_));
    monitorBackend_ = std::move(fresh);
    monitorReady_ = loaded && monitorSoundID_.has_value();
    // Group sources are built from the same rate and voice limit, so they are made anew as well.
    restoreMonitorGroupChannels();
    if (monitorTrackID_) {
        // The effect chain was attached to the old source, and the new one starts without it. The
        // same goes for the pan.
        if (monitorEffects_) rebuildMonitorEffectChain(*monitorTrackID_, *monitorEffects_);
        applyMonitorPan(*monitorBackend_, *monitorTrackID_);
    }
    rebuildMixSnapshot();
    if (monitorSoundID_) {
        installMixLoop();
        if (loaded) refreshMonitorGlideRegionTable();
    }
    // The voice the state was following ended with the old source; a glide from it would start
    // from a note that no longer sounds.
    monitorGlideState_->clearVoice();
    // The old route still plays on the old source. The notification comes after it, so observers
    // find the new chain complete.
    installRealtimeMonitorRoute();
    notifications().post(monitorChainRebuiltNotification);
}

void PlaybackEngine::setMonitorVoiceLimit(std::int64_t limit) {
    const std::int64_t clamped = clampMonitorVoices(limit);
    // The clamped values are compared, so going from 300 to 400 rebuilds nothing: both mean 256.
    if (clamped == monitorVoiceLimit_) return;
    monitorVoiceLimit_ = clamped;
    rebuildMonitorBackend();
}

// Only an SFZ source is compared and rebuilt here; a plug-in or a source of another kind is left
// as it is.
void PlaybackEngine::reconcileMonitorBackendSampleRate() {
    auto sfizz = std::dynamic_pointer_cast<SfizzBackend>(monitorBackend_);
    if (sfizz && sfizz->sampleRate() != currentRenderSampleRate()) rebuildMonitorBackend();
}

void PlaybackEngine::applyMonitorPan(SamplerBackend& backend, const std::string& trackID) {
    auto stored = storedPans_.find(trackID);
    backend.setPan(monitorPan(stored == storedPans_.end() ? 0.0f : stored->second));
}

// Gives the source a new effect processor, or none if every slot is disabled. `processor` is the
// owner's slot and receives the new one. The new chain is attached before the old processor is
// retired, so the source is never left pointing at a retired chain.
void PlaybackEngine::attachMonitorEffects(SamplerBackend& backend, const std::string& trackID,
                                          const std::vector<EffectSlot>& effects,
                                          std::shared_ptr<ZFXProcessor>& processor) {
    std::shared_ptr<ZFXProcessor> next;
    if (anySlotEnabled(effects)) {
        next = std::make_shared<ZFXProcessor>(currentRenderSampleRate(), TrackEffectRegistry::kMaxBlockSize, effects);
        backend.setEffectChain(next->chain(), next);
        auto& analyzer = trackEffects_.analyzers[trackID];
        // The analyser is stored per track and reused, so it carries on across a rebuild of the
        // source or its effects.
        if (!analyzer) analyzer = std::make_shared<SpectrumAnalyzer>(8192);
        backend.setAnalyzer(analyzer);
    } else {
        backend.setEffectChain(nullptr, nullptr);
        backend.setAnalyzer(nullptr);
    }
    // The source's holder keeps the old processor until the render thread has left it.
    if (processor) services_.retireQueue->retire(std::move(processor));
    processor = std::move(next);
}

// Sends the change to the focused channel or to a group member, depending on the track. The
// focused list is also stored, as rebuildMonitorBackend() needs it to attach the effects again.
void PlaybackEngine::rebuildMonitorEffectChain(const std::string& trackID, const std::vector<EffectSlot>& effects) {
    if (!monitorTrackID_ || *monitorTrackID_ != trackID) {
        rebuildMonitorMemberEffectChain(trackID, effects);
        return;
    }
    monitorEffects_ = effects;
    if (monitorBackend_) attachMonitorEffects(*monitorBackend_, trackID, effects, monitorEffectProcessor_);
}

// The key is the one that buildMixEntries() gives the monitor entry, so the monitor is metered
// apart from its track.
void PlaybackEngine::createMonitorLevel(const std::string& trackID) {
    levelStore_->update(monitorLevelPrefix + trackID, {0.0f, 0.0f});
    levelStore_->stepBallistics();
}

void PlaybackEngine::removeMonitorLevel(const std::string& trackID) {
    levelStore_->remove(monitorLevelPrefix + trackID);
    levelStore_->stepBallistics();
}

// Keeps the main thread's copy and publishes a new immutable array. The MIDI thread therefore
// reads either the old values or the new ones, never a mixture.
void PlaybackEngine::setMonitorCC(std::uint8_t controller, std::uint8_t value) {
    if (controller < 128) monitorCCState_.update(controller, value);
    monitorCCPublished_->store(std::make_shared<const MonitorCCArray>(monitorCCState_.values()));
}

// Moves the monitor to another track: clear everything, build the group, load the sound, then
// attach effects, pan and level. The time of the stages goes to the debug log.
void PlaybackEngine::setMonitor(const Track& track, const std::vector<EffectSlot>& effects,
                                const std::vector<Track>& groupTracks) {
    const auto start = std::chrono::steady_clock::now();
    clearMonitor();
    const std::string trackID = track.id.string();
    monitorTrackID_ = trackID;
    // Glide settings and injection come before the source, since makeMonitorBackend() and the
    // comparison below both read them.
    monitorGlideConfig_ = SoloTrackGlide::config(track);
    monitorSoundInjection_ = soundInjectionFor(track);
    if (!monitorBackend_) {
        monitorBackend_ = makeMonitorBackend(track.soundID, monitorTrackID_, std::nullopt);
    } else if (auto sfizz = std::dynamic_pointer_cast<SfizzBackend>(monitorBackend_)) {
        // The kept source can be reused unless its bend range or injection differs. Both take
        // effect when a sound is loaded, so a difference calls for a new source.
        if (sfizz->bendRangeSemitonesForLoad() != monitorBendRangeForLoad() ||
            !(sfizz->soundLoadInjectionForLoad() == monitorSoundInjection_)) {
            services_.retireQueue->retire(std::move(monitorBackend_));
            monitorBackend_ = makeMonitorBackend(track.soundID, monitorTrackID_, std::nullopt);
        }
    }
    monitorRouting_ = LayerRouter(track);
    // The group has to exist before the sound is loaded, because loading installs the route, and
    // the route copies the members it finds at that moment.
    rebuildMonitorGroupChannels(groupTracks, monitorTrackID_);
    const std::int64_t clearMs = monitorMsSince(start);
    const auto loadStart = std::chrono::steady_clock::now();
    monitorSoundID_ = track.soundID;
    loadMonitorInstrument();
    const std::int64_t loadMs = monitorMsSince(loadStart);
    // Set only after loading, so a rebuild during the load attaches no effects, and they are
    // attached once here.
    monitorEffects_ = effects;
    rebuildMonitorEffectChain(trackID, effects);
    std::set<UUID> ids;
    for (const auto& member : monitorGroupOrder_)
        if (auto id = UUID::fromString(member)) ids.insert(*id);
    ids.insert(track.id);
    levelStore_->monitorTrackIDs.set(ids);
    if (monitorBackend_) applyMonitorPan(*monitorBackend_, trackID);
    createMonitorLevel(trackID);
    // Last, so that the snapshot contains the final source and group members.
    rebuildMixSnapshot();
    Logger::debug("[监听][TD-179] setMonitor " + track.soundID + ": clear=" + std::to_string(clearMs) +
                  "ms 音色=" + std::to_string(loadMs) + "ms 总=" + std::to_string(monitorMsSince(start)) + "ms");
}

// Returns the monitor to its idle state but keeps the focused source itself for setMonitor() to
// reuse. Silence is published on both sides, with no handler for live notes and a snapshot without
// the group.
void PlaybackEngine::clearMonitor() {
    // Needs the track id, which is dropped further down.
    if (monitorTrackID_) removeMonitorLevel(*monitorTrackID_);
    if (monitorBackend_) {
        // The chain is detached before its processor is retired.
        monitorBackend_->setEffectChain(nullptr, nullptr);
        monitorBackend_->setAnalyzer(nullptr);
        if (monitorEffectProcessor_) services_.retireQueue->retire(std::move(monitorEffectProcessor_));
        monitorEffectProcessor_.reset();
        monitorBackend_->allNotesOff();
    }
    monitorTrackID_.reset();
    monitorEffects_.reset();
    monitorGlideConfig_.reset();
    monitorSoundInjection_ = SoundLoadInjection{};
    monitorRouting_ = LayerRouter::passThrough();
    monitorMainNoteMaps_.clear();
    monitorCCState_.reset();
    // A value-initialised array, so every controller reads 0 again.
    monitorCCPublished_->store(std::make_shared<const MonitorCCArray>());
    // Forgets which glide controllers were moved, so the next track starts from its own glide
    // settings.
    glideSeenCC_.clear();
    monitorGlideRamp_->stopAndRecenter(0);
    monitorGlideState_->reset();
    monitorReloadDebounceWorkItem_.cancel();
    monitorReloadDebounceWorkItem_ = TimerHandle();
    levelStore_->monitorTrackIDs.set({});
    monitorSoundID_.reset();
    monitorReady_ = false;
    teardownMonitorGroupChannels();
    services_.midiHub->setHandler(nullptr);
    rebuildMixSnapshot();
    notifications().post(monitorChainRebuiltNotification);
}

// Reloads whatever plays the changed sound: the focused source, then every group member that uses
// it. Matching ids are gathered before the first member is reloaded.
void PlaybackEngine::soundLibraryChanged(const std::string& soundID) {
    if (monitorSoundID_ && *monitorSoundID_ == soundID) loadMonitorInstrument();
    std::vector<std::string> matching;
    for (const auto& id : monitorGroupOrder_)
        if (auto it = monitorGroupChannels_.find(id);
            it != monitorGroupChannels_.end() && it->second.soundID == soundID)
            matching.push_back(id);
    for (const auto& id : matching) reloadMonitorMemberInstrument(id, soundID);
}

std::vector<std::string> PlaybackEngine::monitorChannelTrackIDs() const {
    std::vector<std::string> ids;
    if (monitorTrackID_) ids.push_back(*monitorTrackID_);
    for (const auto& id : monitorGroupOrder_)
        if (monitorGroupChannels_.count(id)) ids.push_back(id);
    for (const auto& [id, channel] : auditionLayerChannels_) ids.push_back(id);
    return ids;
}

std::shared_ptr<SamplerBackend> PlaybackEngine::monitorMemberBackend(const std::string& trackID) {
    return monitorMemberBackendBox_->withLock([&](auto& table) -> std::shared_ptr<SamplerBackend> {
        auto it = table.find(trackID);
        return it == table.end() ? nullptr : it->second;
    });
}

// --- Group channels ------------------------------------------------------------------------------

void PlaybackEngine::rebuildMonitorGroupChannels(const std::vector<Track>& members,
                                                 const std::optional<std::string>& focusID) {
    teardownMonitorGroupChannels();
    if (members.size() < 2 || !focusID) return;
    for (const auto& member : members) {
        const std::string id = member.id.string();
        if (id == *focusID || monitorGroupChannels_.count(id)) continue;
        if (auto channel = makeMonitorMemberChannel(id, member.soundID, member.effects, LayerRouter(member),
                                                    SoloTrackGlide::config(member), soundInjectionFor(member)))
            storeMonitorGroupChannel(id, std::move(*channel));
    }
}

// Unlike the focused source, a member is returned with its sound loaded, or not at all if no layer
// loaded. A source from the injected factory is passed on as it comes.
std::shared_ptr<SamplerBackend> PlaybackEngine::makeMonitorMemberBackend(const std::string& soundID,
                                                                         std::optional<std::int64_t> bendRange,
                                                                         const SoundLoadInjection& soundInjection) {
    if (monitorMemberBackendFactory) return monitorMemberBackendFactory(soundID);
    SfizzBackend::Options options;
    options.sampleRate = currentRenderSampleRate();
    options.gain = sfizzGain_;
    options.numVoices = static_cast<int>(clampMonitorVoices(monitorVoiceLimit_));
    options.bendRangeSemitones = bendRange;
    options.soundLoadInjection = soundInjection;
    options.retireQueue = services_.retireQueue;
    auto backend = std::make_shared<SfizzBackend>(std::move(options));
    if (backend->loadSound(resolveMonitorSound(soundID), monitorAssetResolver()).loadedLayers <= 0) return nullptr;
    return backend;
}

// Builds a complete channel that nothing refers to yet, so a failure leaves the caller's current
// channel untouched. The caller must store it and then see to the route and the snapshot.
std::optional<PlaybackEngine::MonitorGroupChannel> PlaybackEngine::makeMonitorMemberChannel(
    const std::string& tid, const std::string& soundID, const std::vector<EffectSlot>& effects,
    const LayerRouter& routing, const std::optional<SoloTrackGlide::Config>& glideConfig,
    const SoundLoadInjection& soundInjection) {
    std::optional<std::int64_t> bendRange;
    if (glideConfig && std::isfinite(glideConfig->rangeSemitones))
        bendRange = static_cast<std::int64_t>(std::round(glideConfig->rangeSemitones));
    auto backend = makeMonitorMemberBackend(soundID, bendRange, soundInjection);
    if (!backend) return std::nullopt;
    applyMonitorPan(*backend, tid);
    MonitorGroupChannel channel;
    channel.backend = backend;
    channel.soundID = soundID;
    channel.effects = effects;
    channel.routing = routing;
    // Each member has its own glide state and ramp, as layers can have different glide settings
    // and then move at different speeds.
    channel.glideState = std::make_shared<MonitorGlideRTState>();
    channel.glideRamp = MonitorGlideRamp::create();
    channel.soundInjection = soundInjection;
    if (glideConfig) {
        channel.glideConfig = glideConfig;
        // Read from the source after its sound is loaded, since the table describes that sound.
        channel.glideConfig->regionTable = monitorRegionTable(*backend);
    }
    channel.glideState->setBendDomain(monitorBendDomain(glideConfig));
    wireGlide(channel.glideState, channel.glideRamp);
    channel.glideRamp->setTarget(backend);
    // The state gets the settings with the live controllers applied, while `glideConfig` keeps the
    // plain ones to recompute from.
    channel.glideState->setConfig(effectiveMonitorGlideConfig(channel.glideConfig));
    if (anySlotEnabled(effects)) attachMonitorEffects(*backend, tid, effects, channel.effectProcessor);
    return channel;
}

// Stores a channel in the map, the order list and the locked table, which must agree on their ids.
// A known id keeps its place in the order; only a new one is appended.
void PlaybackEngine::storeMonitorGroupChannel(const std::string& tid, MonitorGroupChannel channel) {
    auto backend = channel.backend;
    if (!monitorGroupChannels_.count(tid)) monitorGroupOrder_.push_back(tid);
    monitorGroupChannels_.insert_or_assign(tid, std::move(channel));
    std::shared_ptr<SamplerBackend> replaced = monitorMemberBackendBox_->withLock([&](auto& table) {
        auto& slot = table[tid];
        // After the swap the captured pointer holds the previous source, or null for a new id. It
        // leaves the lock with the return and is retired outside.
        std::swap(slot, backend);
        return std::move(backend);
    });
    if (replaced) services_.retireQueue->retire(std::move(replaced));
    createMonitorLevel(tid);
}

// Silences and releases all members and empties the map, the order list and the locked table
// together. The mix snapshot and the route may still hold the sources until the caller publishes
// new ones.
void PlaybackEngine::teardownMonitorGroupChannels() {
    for (auto& [id, channel] : monitorGroupChannels_) {
        channel.backend->setEffectChain(nullptr, nullptr);
        channel.backend->setAnalyzer(nullptr);
        channel.backend->allNotesOff();
        // Dropped before the timer is cancelled, so a late tick finds nothing and sends nothing.
        channel.glideRamp->stop();
        channel.glideState->reset();
        if (channel.effectProcessor) services_.retireQueue->retire(std::move(channel.effectProcessor));
        removeMonitorLevel(id);
        services_.retireQueue->retire(std::move(channel.backend));
    }
    monitorGroupChannels_.clear();
    monitorGroupOrder_.clear();
    auto dropped = monitorMemberBackendBox_->withLock([](auto& table) {
        std::map<std::string, std::shared_ptr<SamplerBackend>, std::less<>> taken;
        // Swapping the whole table out keeps the lock short; the references are retired after it
        // is released.
        std::swap(taken, table);
        return taken;
    });
    for (auto& [id, backend] : dropped) services_.retireQueue->retire(std::move(backend));
}

// Builds all members again from their own settings. These are copied first because the teardown
// clears both the map and the order list. A member that fails to load this time drops out of the
// group.
void PlaybackEngine::restoreMonitorGroupChannels() {
    struct Entry {
        std::string id, soundID;
        std::vector<EffectSlot> effects;
        LayerRouter routing;
        std::optional<SoloTrackGlide::Config> glideConfig;
        SoundLoadInjection injection;
    };
    std::vector<Entry> entries;
    for (const auto& id : monitorGroupOrder_) {
        const MonitorGroupChannel& c = monitorGroupChannels_.at(id);
        entries.push_back({id, c.soundID, c.effects, c.routing, c.glideConfig, c.soundInjection});
    }
    teardownMonitorGroupChannels();
    for (const auto& e : entries)
        if (auto channel = makeMonitorMemberChannel(e.id, e.soundID, e.effects, e.routing, e.glideConfig, e.injection))
            storeMonitorGroupChannel(e.id, std::move(*channel));
}

// Loads a sound into the existing member source. Source, glide state and ramp stay the same
// objects, so the route and the snapshot remain valid and need no update. Plug-in members are
// skipped, and a load without any layer returns before the channel's own fields change.
void PlaybackEngine::reloadMonitorMemberInstrument(const std::string& trackID, const std::string& soundID) {
    auto it = monitorGroupChannels_.find(trackID);
    if (it == monitorGroupChannels_.end() || isPluginSource(it->second.backend.get())) return;
    MonitorGroupChannel& channel = it->second;
    if (channel.backend->loadSound(resolveMonitorSound(soundID), monitorAssetResolver()).loadedLayers <= 0) return;
    channel.soundID = soundID;
    // Notes and glides that began on the previous sound are ended, and the bend returns to centre.
    channel.backend->allNotesOff();
    channel.glideRamp->stopAndRecenter(0);
    channel.glideState->reset();
    if (channel.glideConfig) {
        // The new sound has other regions, so the table is read again before the settings go to
        // the glide state.
        channel.glideConfig->regionTable = monitorRegionTable(*channel.backend);
        channel.glideState->setConfig(effectiveMonitorGlideConfig(channel.glideConfig));
    }
}

// Applies new glide settings to the audition layer and the group member of a track, either of
// which may be missing. Without a reload only the settings change and held notes sound on; with
// one, a new channel replaces the old.
void PlaybackEngine::updateMonitorMemberGlide(const std::string& trackID,
                                              const std::optional<SoloTrackGlide::Config>& config,
                                              bool requiresReload) {
    if (auto layer = auditionLayerChannels_.find(trackID); layer != auditionLayerChannels_.end()) {
        if (!requiresReload) {
            layer->second.glideConfig = config;
            layer->second.glideState->setConfig(effectiveMonitorGlideConfig(config));
        } else if (auto made = makeMonitorMemberChannel(trackID, layer->second.soundID, layer->second.effects,
                                                        layer->second.routing, config, layer->second.soundInjection)) {
            // The new channel exists before the old one is released, so if it cannot be made, the
            // old one plays on with its old settings.
            retireMonitorChannel(std::exchange(layer->second, std::move(*made)));
            // The recorded notes belonged to the source just silenced, so a later key release must
            // not find them.
            if (auto map = auditionLayerNoteMaps_.find(trackID); map != auditionLayerNoteMaps_.end())
                map->second.reset();
            rebuildMixSnapshot();
        }
    }
    auto it = monitorGroupChannels_.find(trackID);
    if (it == monitorGroupChannels_.end()) return;
    if (!requiresReload) {
        it->second.glideConfig = config;
        it->second.glideState->setConfig(effectiveMonitorGlideConfig(config));
        return;
    }
    const MonitorGroupChannel& old = it->second;
    auto made = makeMonitorMemberChannel(trackID, old.soundID, old.effects, old.routing, config, old.soundInjection);
    if (made) replaceMonitorGroupChannel(trackID, std::move(*made));
}

// Takes the channel by value, as it must already be out of its owner's table. The ramp is stopped
// without recentring, since the source will not sound again.
void PlaybackEngine::retireMonitorChannel(MonitorGroupChannel previous) {
    previous.backend->allNotesOff();
    previous.glideRamp->stop();
    if (previous.effectProcessor) services_.retireQueue->retire(std::move(previous.effectProcessor));
    services_.retireQueue->retire(std::move(previous.backend));
}

void PlaybackEngine::replaceMonitorGroupChannel(const std::string& trackID, MonitorGroupChannel channel) {
    // An empty channel is left under the key for a moment, so storeMonitorGroupChannel() finds the
    // id and keeps the member's place in the order.
    retireMonitorChannel(std::exchange(monitorGroupChannels_.at(trackID), MonitorGroupChannel{}));
    storeMonitorGroupChannel(trackID, std::move(channel));
    // The route and the snapshot hold the previous source, so both are made anew.
    installRealtimeMonitorRoute();
    rebuildMixSnapshot();
}

void PlaybackEngine::rebuildMonitorMemberEffectChain(const std::string& trackID,
                                                     const std::vector<EffectSlot>& effects) {
    auto it = monitorGroupChannels_.find(trackID);
    if (it == monitorGroupChannels_.end()) return;
    // Stored as well as attached, because restoreMonitorGroupChannels() builds the new chain from
    // this list.
    it->second.effects = effects;
    attachMonitorEffects(*it->second.backend, trackID, effects, it->second.effectProcessor);
}

// Applies new layer routing wherever the track is playing. Only channels whose routing really
// differs are collected, so a call with equal routing returns early and cuts off no held note.
void PlaybackEngine::updateMonitorRouting(const std::string& trackID, const LayerRouter& routing) {
    std::vector<std::shared_ptr<SamplerBackend>> noted;
    if (monitorTrackID_ && *monitorTrackID_ == trackID && !(routing == monitorRouting_)) {
        monitorRouting_ = routing;
        if (monitorBackend_) noted.push_back(monitorBackend_);
    }
    if (auto it = monitorGroupChannels_.find(trackID);
        it != monitorGroupChannels_.end() && !(it->second.routing == routing)) {
        it->second.routing = routing;
        noted.push_back(it->second.backend);
    }
    if (auto it = auditionLayerChannels_.find(trackID);
        it != auditionLayerChannels_.end() && !(it->second.routing == routing)) {
        it->second.routing = routing;
        noted.push_back(it->second.backend);
    }
    if (noted.empty()) return;
    // The maps record pitches chosen by the old routing. With them cleared, held notes could no
    // longer be released one by one, which is why the sources are silenced at the end.
    if (auto map = monitorMainNoteMaps_.find(trackID); map != monitorMainNoteMaps_.end()) map->second.reset();
    if (auto map = auditionLayerNoteMaps_.find(trackID); map != auditionLayerNoteMaps_.end()) map->second.reset();
    // The route carries copies of the routers, so the change reaches the MIDI thread only through
    // a new one.
    installRealtimeMonitorRoute();
    resetMonitorGlideLedgers(trackID);
    for (const auto& backend : noted) backend->allNotesOff();
}

// --- Real-time route ------------------------------------------------------------------------------

void PlaybackEngine::installRealtimeMonitorRoute() {
    if (!monitorReady_ || !monitorBackend_) {
        services_.midiHub->setHandler(nullptr);
        return;
    }
    auto route = std::make_shared<MonitorRoute>();
    route->focused.backend = monitorBackend_;
    route->focused.routing = monitorRouting_;
    route->focused.glide = monitorGlideState_;
    route->focused.ramp = monitorGlideRamp_;
    route->cc = monitorCCPublished_;
    route->members.reserve(monitorGroupOrder_.size());
    // The order list is the guide, and `at` throws if an id in it has no channel, so the two must
    // be changed together.
    for (const auto& id : monitorGroupOrder_) {
        const MonitorGroupChannel& channel = monitorGroupChannels_.at(id);
        MonitorRoute::Channel member;
        member.backend = channel.backend;
        member.routing = channel.routing;
        member.glide = channel.glideState;
        member.ramp = channel.glideRamp;
        route->members.push_back(std::move(member));
    }
    // The hub retires the handler it replaces, and with it the previous route.
    services_.midiHub->setHandler([route](const MIDIRealtimeHub::Event& event) { route->handle(event); });
    if (!monitorGlideState_->hasStartRamp()) wireGlide(monitorGlideState_, monitorGlideRamp_);
    // The ramp's target and the glide settings follow the source just installed, with live
    // controller values applied.
    monitorGlideRamp_->setTarget(monitorBackend_);
    monitorGlideState_->setConfig(effectiveMonitorGlideConfig(monitorGlideConfig_));
    monitorGlideState_->setBendDomain(monitorBendDomain(monitorGlideConfig_));
}

// Creates an empty map at the first use of an id. These maps serve main-thread notes only and need
// no lock against the route.
MonitorNoteMap& PlaybackEngine::mainNoteMap(const std::string& trackID) { return monitorMainNoteMaps_[trackID]; }

// Plays a note from the main thread on the focused source and all members, with the same glide
// steps as the route. Pitch or velocity above 127, or a monitor that is not ready, is ignored.
void PlaybackEngine::startMonitorNote(std::uint8_t note, std::uint8_t velocity, std::uint8_t channel) {
    if (!monitorReady_ || !monitorBackend_ || note > 127 || velocity > 127) return;
    installMixLoop();
    // One copy of the controller values serves all layers of this note.
    const MonitorCCArray cc = monitorCCState_.values();
    const std::span<const std::uint8_t> ccState(cc.data(), cc.size());
    // Routing and note messages use channel 0, while the starting bend goes out on the caller's
    // channel.
    auto playOn = [&](const std::shared_ptr<SamplerBackend>& backend, MonitorGlideRTState& glide,
                      const LayerRouter& routing, MonitorNoteMap* map, std::uint8_t bendChannel) {
        // As in the route, the bend comes first, then the release of the old pitch, the ramp and
        // the new note. A bend-only glide ends here with the old voice still sounding.
        if (const auto hit = glide.beginLegato(note)) {
            backend->pitchBend(bendChannel, hit->rampFrom, 0);
            if (!hit->bendOnly)
                if (auto previous = routing.routeNoteOff(hit->previousKey, map)) backend->noteOff(0, *previous, 0);
            glide.startRampIfWired(backend, hit->rampFrom, hit->rampTo, hit->timeMs, hit->curve);
            if (hit->bendOnly) return;
        }
        if (auto routed = routing.routeNoteOn(note, velocity, 0, ccState, map))
            backend->noteOn(0, routed->note, routed->velocity, 0);
    };
    playOn(monitorBackend_, *monitorGlideState_, monitorRouting_,
           monitorTrackID_ ? &mainNoteMap(*monitorTrackID_) : nullptr, channel);
    for (const auto& id : monitorGroupOrder_) {
        MonitorGroupChannel& member = monitorGroupChannels_.at(id);
        playOn(member.backend, *member.glideState, member.routing, &mainNoteMap(id), channel);
    }
}

// Releases a note that startMonitorNote() began. Each channel decides for itself, as its glide
// state may hold the voice or hand back another key to release.
void PlaybackEngine::stopMonitorNote(std::uint8_t note, std::uint8_t channel) {
    if (!monitorReady_ || !monitorBackend_ || note > 127) return;
    const MonitorGlideRTState::NoteUpResult r = monitorGlideState_->noteUp(note);
    // A glide back to a held key uses the ramp. Without one the bend returns to centre only when
    // no key is held, as recentring earlier would shift the pitch of a voice still sounding.
    if (!r.noRamp) {
        monitorGlideRamp_->start(monitorBackend_, r.rampFrom, r.rampTo, r.timeMs, r.curve, channel);
    } else if (monitorGlideState_->box.withLock([](MonitorGlideRTState::State& s) { return s.held.empty(); })) {
        monitorGlideRamp_->stopAndRecenter(channel);
    }
    if (!r.suppressNoteOff)
        if (auto pitch = monitorRouting_.routeNoteOff(r.key,
                                                      monitorTrackID_ ? &mainNoteMap(*monitorTrackID_) : nullptr))
            monitorBackend_->noteOff(0, *pitch, 0);
    for (const auto& id : monitorGroupOrder_) {
        MonitorGroupChannel& member = monitorGroupChannels_.at(id);
        const MonitorGlideRTState::NoteUpResult m = member.glideState->noteUp(note);
        // Members start their ramp through the callback set up in wireGlide().
        if (!m.noRamp) member.glideState->startRampIfWired(member.backend, m.rampFrom, m.rampTo, m.timeMs, m.curve);
        if (!m.suppressNoteOff)
            if (auto pitch = member.routing.routeNoteOff(m.key, &mainNoteMap(id)))
                member.backend->noteOff(0, *pitch, 0);
    }
}

void PlaybackEngine::sendMonitorControl(std::uint8_t channel, std::uint8_t controller, std::uint8_t value) {
    if (!monitorReady_ || !monitorBackend_ || controller > 127 || value > 127) return;
    installMixLoop();
    // Each layer's router may block the controller for its own source. The bend argument is 8192,
    // the centre of the 14-bit range, because no bend is involved here.
    if (monitorRouting_.passesControl(controller, value, 8192, channel))
        monitorBackend_->cc(channel, controller, value, 0);
    for (const auto& id : monitorGroupOrder_) {
        const MonitorGroupChannel& member = monitorGroupChannels_.at(id);
        if (member.routing.passesControl(controller, value, 8192, channel))
            member.backend->cc(channel, controller, value, 0);
    }
    // Recorded even if no router let it through, since routing and glide decisions for later notes
    // read these values.
    setMonitorCC(controller, value);
    if (controller == SoloTrackGlide::glideSwitchCC || controller == SoloTrackGlide::glideTimeCC) {
        // From now on this controller overrides the track's glide setting, and the new settings
        // take effect at once.
        glideSeenCC_.insert(controller);
        applyGlideCCOverride();
    }
}

void PlaybackEngine::sendMonitorPitchBend(std::uint8_t channel, std::uint16_t value) {
    // Pitch bend is a 14-bit value, so 16383 is the highest allowed.
    if (!monitorReady_ || !monitorBackend_ || value > 16383) return;
    installMixLoop();
    // The router also gets the upper seven bits as a 7-bit value: the centre 8192 gives 64 and
    // 16383 gives 127. The 224 passed with it lies outside the 0 to 127 of real controllers, so it
    // cannot be mistaken for one.
    const auto upper = static_cast<std::uint8_t>(value >> 7);
    if (monitorRouting_.passesControl(224, upper, value, channel)) monitorBackend_->pitchBend(channel, value, 0);
    for (const auto& id : monitorGroupOrder_) {
        const MonitorGroupChannel& member = monitorGroupChannels_.at(id);
        if (member.routing.passesControl(224, upper, value, channel)) member.backend->pitchBend(channel, value, 0);
    }
}

// --- Glide settings -----------------------------------------------------------------------------

std::optional<SoloTrackGlide::Config> PlaybackEngine::effectiveMonitorGlideConfig(
    const std::optional<SoloTrackGlide::Config>& base) const {
    if (!base) return std::nullopt;
    const MonitorCCArray values = monitorCCState_.values();
    std::optional<std::uint8_t> cc65, cc5;
    // Only a controller that was actually moved is passed on. An untouched one also reads 0 in the
    // array, which would otherwise pass for a value sent by the player.
    if (glideSeenCC_.count(SoloTrackGlide::glideSwitchCC)) cc65 = values[SoloTrackGlide::glideSwitchCC];
    if (glideSeenCC_.count(SoloTrackGlide::glideTimeCC)) cc5 = values[SoloTrackGlide::glideTimeCC];
    return SoloTrackGlide::effectiveConfig(*base, cc65, cc5);
}

// Always starts from the stored plain settings, so overrides do not pile up from one controller
// move to the next.
void PlaybackEngine::applyGlideCCOverride() {
    monitorGlideState_->setConfig(effectiveMonitorGlideConfig(monitorGlideConfig_));
    for (const auto& id : monitorGroupOrder_) {
        const MonitorGroupChannel& member = monitorGroupChannels_.at(id);
        member.glideState->setConfig(effectiveMonitorGlideConfig(member.glideConfig));
    }
}

// Ends any running glide of the track, in the focused, group and audition channels alike, and
// recentres the bend. The settings stay; only the voice being followed is forgotten.
void PlaybackEngine::resetMonitorGlideLedgers(const std::string& trackID) {
    if (monitorTrackID_ && *monitorTrackID_ == trackID) {
        monitorGlideRamp_->stopAndRecenter(0);
        monitorGlideState_->clearVoice();
        monitorGlideState_->setConfig(effectiveMonitorGlideConfig(monitorGlideConfig_));
    }
    if (auto it = monitorGroupChannels_.find(trackID); it != monitorGroupChannels_.end()) {
        it->second.glideRamp->stopAndRecenter(0);
        it->second.glideState->clearVoice();
    }
    if (auto it = auditionLayerChannels_.find(trackID); it != auditionLayerChannels_.end()) {
        it->second.glideRamp->stopAndRecenter(0);
        it->second.glideState->clearVoice();
    }
}

// Reads the tables again from the loaded sources into the stored settings. The last call is what
// hands them to the glide states, which keep their own settings.
void PlaybackEngine::refreshMonitorGlideRegionTable() {
    if (monitorGlideConfig_ && monitorBackend_) monitorGlideConfig_->regionTable = monitorRegionTable(*monitorBackend_);
    for (auto& [id, channel] : monitorGroupChannels_)
        if (channel.glideConfig) channel.glideConfig->regionTable = monitorRegionTable(*channel.backend);
    applyGlideCCOverride();
}

}  // namespace qarn
