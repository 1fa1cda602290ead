// Audition: single notes of a track heard while editing it, through the track's own instrument and
// mix gain, whether the transport runs or not. A plain track sounds through one audition source; a
// layered track, or one of its layers, through one monitor-style channel per layer.
#include <algorithm>
#include <cmath>
#include <span>

#include "audio/playback/PlaybackEngine.h"
#include "audio/sources/SfizzBackend.h"
#include "foundation/Logger.h"
#include "library/SFZAssetStore.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"

namespace qarn {

namespace {

// An absent time becomes "-", so a key can tell it from a time of 0, which gives "0".
std::string msText(const std::optional<std::int64_t>& ms) { return ms ? std::to_string(*ms) : "-"; }

// Maps the stored pan from -100...100 to 0...1. A track without an entry, or with a value that is
// not a number, counts as centred and gives 0.5; -50 gives 0.25, and 150 is clamped to 100 and
// gives 1.
float auditionPan(const std::map<std::string, float>& pans, const std::string& trackID) {
    auto it = pans.find(trackID);
    float p = it == pans.end() || std::isnan(it->second) ? 0.0f : std::clamp(it->second, -100.0f, 100.0f);
    return (p + 100.0f) / 200.0f;
}

// Needs a channel that still owns its backend, so it has to run before the backend is moved to the
// retire queue. Effects and analyzer are detached before the notes and the glide are stopped.
void silenceLayerChannel(PlaybackEngine::MonitorGroupChannel& channel) {
    channel.backend->setEffectChain(nullptr, nullptr);
    channel.backend->setAnalyzer(nullptr);
    channel.backend->allNotesOff();
    channel.glideRamp->stop();
    channel.glideState->reset();
}

}  // namespace

// Names what a layer's channel was built from; equal keys mean the channel can be kept. Track "t1"
// with sound "s", attack 5, no release time and no reversal gives "t1|s|a5|r-|x0". Routing is left
// out because ensureAuditionLayers updates it in place.
std::string PlaybackEngine::auditionLayerKey(const std::string& trackID, const std::string& soundID,
                                             const SoundLoadInjection& injection) {
    return trackID + "|" + soundID + "|a" + msText(injection.envelope.attackMs) + "|r" +
           msText(injection.envelope.releaseMs) + "|x" + (injection.reversesSamples ? "1" : "0");
}

// A plan from the provider wins: its layers sound and the single source is not touched. Without a
// provider or a plan, the note goes through the one source kept by ensureAuditionChannel.
void PlaybackEngine::startAuditionNote(const std::string& trackID, const std::string& soundID, std::uint8_t note,
                                       std::uint8_t velocity, const SoundLoadInjection& soundInjection,
                                       const VelocityResponse& velocityResponse) {
    // Both are seven-bit MIDI values; a larger one is dropped before a sound is loaded or a
    // channel changed.
    if (note > 127 || velocity > 127) return;
    if (auditionTargetProvider_) {
        if (auto plan = auditionTargetProvider_(trackID)) {
            startAuditionLayers(*plan, note, velocity);
            return;
        }
    }
    ensureAuditionChannel(trackID, soundID, soundInjection);
    // Set anew for each note, so a changed velocity response takes effect without loading the
    // sound again.
    auditionRouting_ = LayerRouter(std::nullopt, std::nullopt, std::nullopt, velocityResponse);
    if (!auditionBackend_) return;
    if (!auditionBackendFactory) installMixLoop();
    // The router may refuse the note, and then nothing is sent; otherwise its own note and
    // velocity are played instead of the ones passed in.
    if (auto routed = auditionRouting_.routeNoteOn(note, velocity, 0, {}, nullptr))
        auditionBackend_->noteOn(0, routed->note, routed->velocity, 0);
}

// Keeps the current source only while track, sound and injection all match. After a failed load
// there is no backend, so the next note with the same arguments tries to load again.
void PlaybackEngine::ensureAuditionChannel(const std::string& trackID, const std::string& soundID,
                                           const SoundLoadInjection& soundInjection) {
    if (auditionBackend_ && auditionSoundID_ == soundID && auditionTrackID_ == trackID &&
        auditionSoundInjection_ == soundInjection)
        return;
    if (auditionBackend_) {
        auditionBackend_->allNotesOff();
        // The published mix snapshot still renders it until the rebuild below replaces it.
        services_.retireQueue->retire(std::move(auditionBackend_));
    }
    auditionSoundID_ = soundID;
    auditionTrackID_ = trackID;
    auditionSoundInjection_ = soundInjection;
    // The backend may be null here; the identity above is stored all the same, and callers test
    // the backend before playing.
    auditionBackend_ = makeAuditionBackend(soundID, soundInjection);
    if (auditionBackend_) auditionBackend_->setPan(auditionPan(storedPans_, trackID));
    // Needed even when no new backend was made, so that the published mix stops referring to the
    // retired one.
    rebuildMixSnapshot();
}

// A factory, when set, replaces the whole loading path and gets only the sound identifier.
// Otherwise a monitor backend is made and loaded with the sound; null means that nothing can be
// played.
std::shared_ptr<SamplerBackend> PlaybackEngine::makeAuditionBackend(const std::string& soundID,
                                                                    const SoundLoadInjection& soundInjection) {
    if (auditionBackendFactory) return auditionBackendFactory(soundID);
    auto sfizz = std::dynamic_pointer_cast<SfizzBackend>(
        makeMonitorBackend(std::nullopt, std::nullopt, soundInjection));
    if (!sfizz) return nullptr;
    sfizz->setDebugLabel("audition");
    const SoundLibraryStore& library = SoundLibraryStore::shared();
    const SFZAssetStore* assets = sfzAssetStore;
    const SamplerBackend::LoadResult result = sfizz->loadSound(
        TrackSoundResolver::sound(soundID, false, library),
        [&library, assets](const SoundAssetRef& asset) { return TrackSoundResolver::url(asset, library, assets); });
    // One loaded layer is enough: a sound with some assets missing still plays, and only a load
    // without any layer is logged and given up.
    if (result.loadedLayers > 0) return sfizz;
    Logger::warn("[Sfizz] 卷帘试听音色无可用资产: " + soundID + " missing=" + std::to_string(result.missing));
    return nullptr;
}

// Offers the note to each layer, whose own router decides whether it sounds and with which note
// and velocity, so one key may start several layers or none.
void PlaybackEngine::startAuditionLayers(const AuditionTargetPlan& plan, std::uint8_t note, std::uint8_t velocity) {
    ensureAuditionLayers(plan);
    if (auditionLayerChannels_.empty()) return;
    if (!auditionBackendFactory) installMixLoop();
    // Held in a local for the whole loop, because the span below only points at these values.
    const auto cc = monitorCCState_.values();
    const std::span<const std::uint8_t> ccState(cc.data(), cc.size());
    for (auto& [id, channel] : auditionLayerChannels_) {
        // The router gets this map at note-on, and stopAuditionNote hands the same one back at
        // note-off, so the release can be matched to what was started.
        MonitorNoteMap& map = auditionLayerNoteMaps_[id];
        if (auto routed = channel.routing.routeNoteOn(note, velocity, 0, ccState, &map))
            channel.backend->noteOn(0, routed->note, routed->velocity, 0);
    }
}

// Compares the keys of the planned layers with those of the existing channels. Any difference,
// even in one layer, rebuilds the whole set; equal keys keep the channels and refresh only their
// routing.
void PlaybackEngine::ensureAuditionLayers(const AuditionTargetPlan& plan) {
    std::vector<std::string> wanted, present;
    for (const auto& track : plan.tracks)
        wanted.push_back(auditionLayerKey(track.id.string(), track.soundID, soundInjectionFor(track)));
    for (const auto& [id, channel] : auditionLayerChannels_)
        present.push_back(auditionLayerKey(id, channel.soundID, channel.soundInjection));
    // Sorted because the plan and the channel container may list the same layers in different
    // orders, which must not cause a rebuild.
    std::sort(wanted.begin(), wanted.end());
    std::sort(present.begin(), present.end());
    if (wanted != present) {
        releaseAuditionLayers();
        for (const auto& track : plan.tracks) {
            const std::string id = track.id.string();
            // A track listed twice in the plan keeps its first channel.
            if (auditionLayerChannels_.count(id)) continue;
            // A layer whose channel cannot be made is skipped and the others still sound. The key
            // lists then differ at the next note, which builds the set again.
            if (auto channel = makeMonitorMemberChannel(id, track.soundID, track.effects, LayerRouter(track),
                                                        SoloTrackGlide::config(track), soundInjectionFor(track))) {
                auditionLayerChannels_.insert_or_assign(id, std::move(*channel));
                auditionLayerNoteMaps_[id] = MonitorNoteMap();
            }
        }
        // releaseAuditionLayers has already published a mix without the old channels; this one
        // brings in the new ones.
        rebuildMixSnapshot();
        return;
    }
    // Adds a map only where one is missing; existing maps keep their entries for notes still held.
    for (const auto& [id, channel] : auditionLayerChannels_) auditionLayerNoteMaps_.try_emplace(id);
    for (const auto& track : plan.tracks) {
        auto it = auditionLayerChannels_.find(track.id.string());
        if (it == auditionLayerChannels_.end()) continue;
        LayerRouter routing(track);
        // Replaced only when it differs; the backend stays in place, so nothing is loaded again.
        if (!(it->second.routing == routing)) it->second.routing = std::move(routing);
    }
}

void PlaybackEngine::stopAuditionNote(std::uint8_t note) {
    if (note > 127) return;
    if (!auditionLayerChannels_.empty()) {
        for (auto& [id, channel] : auditionLayerChannels_) {
            auto map = auditionLayerNoteMaps_.find(id);
            // The router turns the key into the pitch to release, and gives nothing when this
            // layer has none to stop. A layer without a note map passes null.
            if (auto pitch = channel.routing.routeNoteOff(note,
                                                          map == auditionLayerNoteMaps_.end() ? nullptr : &map->second))
                channel.backend->noteOff(0, *pitch, 0);
        }
        return;
    }
    if (auditionBackend_) auditionBackend_->noteOff(0, note, 0);
}

// Does nothing without layers, which also spares a rebuild of the mix. Backends and effect
// processors go to the retire queue instead of being dropped here, since the published mix refers
// to them until the rebuild at the end.
void PlaybackEngine::releaseAuditionLayers() {
    if (auditionLayerChannels_.empty()) return;
    for (auto& [id, channel] : auditionLayerChannels_) {
        // Comes before the moves below, because it calls the backend.
        silenceLayerChannel(channel);
        if (channel.effectProcessor) services_.retireQueue->retire(std::move(channel.effectProcessor));
        services_.retireQueue->retire(std::move(channel.backend));
    }
    auditionLayerChannels_.clear();
    auditionLayerNoteMaps_.clear();
    rebuildMixSnapshot();
}

void PlaybackEngine::releaseAuditionChannel() {
    // Stands before the check of the single source, so that layers are released even when no such
    // source exists.
    releaseAuditionLayers();
    if (!auditionBackend_) return;
    auditionBackend_->allNotesOff();
    services_.retireQueue->retire(std::move(auditionBackend_));
    // With the identity, injection and routing back at their defaults, nothing of the released
    // source carries over to the next audition.
    auditionSoundID_.reset();
    auditionTrackID_.reset();
    auditionSoundInjection_ = SoundLoadInjection{};
    auditionRouting_ = LayerRouter::passThrough();
    rebuildMixSnapshot();
}

}  // namespace qarn
