/*
 * Renders a whole mixdown request offline, block by block, into two output planes, a streaming
 * sink, per-track sinks or a mix of these. runEngine builds a source for each track, a chain
 * holder for each bus, the mixer, the sample timeline and the gains, then runs the block loop. Two
 * helpers work beside that loop: a control thread that brings automated values up to date before a
 * block reads them, and a worker pool that shares the rendering. Everything the mixer's hooks read
 * is set before the first block, and both helpers are stopped before results are measured or an
 * abort is reported.
 */
#include "audio/mix/MixdownRenderEngine.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "audio/mix/GainControl.h"
#include "audio/mix/GlideRegionTable.h"
#include "audio/mix/MixCore.h"
#include "audio/mix/MixdownControlThread.h"
#include "audio/mix/MixdownMidiEvents.h"
#include "audio/mix/MixdownRendererError.h"
#include "audio/mix/MixdownStatistics.h"
#include "audio/mix/ParallelRenderPool.h"
#include "audio/mix/PlaybackTimelineBuilder.h"
#include "audio/mix/SampleDispatchHub.h"
#include "audio/mix/SampleTimelineBuilder.h"
#include "audio/sources/AudioClipBackend.h"
#include "audio/sources/AudioClipTimelineBuilder.h"
#include "audio/sources/ExternalInstrumentBackend.h"
#include "audio/sources/SfizzBackend.h"
#include "audio/sources/SfizzSynth.h"
#include "audio/sources/SilentSource.h"
#include "audio/sources/VocalSynthClipFactory.h"
#include "dsp/zfx/ZfxChain.h"
#include "foundation/LockedBox.h"
#include "foundation/Logger.h"
#include "foundation/PCMSampleBuffer.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/document/AppConstants.h"
#include "platform/ConcurrentBuild.h"
#include "platform/HugePages.h"
#include "platform/NetworkError.h"
#include "platform/RenderThread.h"
#include "platform/Thread.h"
#include "storage/AssetResolver.h"

namespace qarn::MixdownRenderer {

namespace {

constexpr double kTicksPerQuarter = 480;

// A level in dB as a linear gain: silence at −120 dB and below, and for a level that is not a
// number.
float gainOfLevel(float levelDb) {
    if (std::isnan(levelDb) || levelDb <= -120.0f) return 0.0f;
    // For example, -6 dB gives about 0.501 and 0 dB gives 1.
    return std::pow(10.0f, levelDb / 20.0f);
}

// Maps -100…100 onto 0…1: -50 becomes 0.25, and a NaN counts as centre, 0.5.
float normalisedPan(float pan) {
    const float p = std::isnan(pan) ? 0.0f : std::clamp(pan, -100.0f, 100.0f);
    return std::clamp((p + 100.0f) / 200.0f, 0.0f, 1.0f);
}

std::vector<MixCore::Send> coreSends(const std::vector<BusSend>& sends) {
    std::vector<MixCore::Send> out;
    out.reserve(sends.size());
    for (const BusSend& send : sends) out.push_back({send.busID, gainOfLevel(send.amountDb)});
    return out;
}

// A fixed seed per track, so that round robins and random regions pick the same way in every
// render of the same request, serial or parallel.
std::uint64_t seedFor(const std::string& trackID) {
    // The result depends on the identifier's bytes alone. Changing either constant changes each
    // seed, and with it which samples a render picks.
    std::uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : trackID) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// A function-local static, created on first use; the box's lock covers setting it from one thread
// while another reads it.
LockedBox<std::optional<std::int64_t>>& workerCountOverride() {
    static LockedBox<std::optional<std::int64_t>> box{std::nullopt};
    return box;
}

// What the mixer's hooks read while blocks render; fixed before the first block.
struct HookState {
    std::shared_ptr<SampleDispatchHub> hub;
    // A track without an entry here is dispatched with `noPanHandler`.
    std::map<std::string, std::function<void(float)>, std::less<>> panHandlers;
    // Stays empty. As a member it lets the dispatch hook choose between two existing functions by
    // reference rather than build one for each call.
    std::function<void(float)> noPanHandler;
    std::shared_ptr<EffectChainHolder> masterChain;
    // The value the block's master reads. The block loop writes it at the start of a block from
    // the staged copy that the control thread works on.
    GainControl masterGain;
};

}  // namespace

// The override holds for the whole process until it is set again; an empty value returns to
// counting cores.
void setWorkerCountForTesting(std::optional<std::int64_t> workers) {
    workerCountOverride().withLock([workers](std::optional<std::int64_t>& value) { value = workers; });
}

// Gives 0 when fewer than two workers would result, which means a serial render. On 16 usable
// cores, 3 entries give 3 workers, 12 entries give 8, and 1 entry gives 0. A forced count is
// limited by the entries but not by the cap of 8.
std::int64_t workerCountFor(std::int64_t entries) {
    const auto forced = workerCountOverride().withLock([](const std::optional<std::int64_t>& value) { return value; });
    std::int64_t workers = 0;
    if (forced) {
        workers = std::min(entries, *forced);
    } else {
        workers = std::min({entries, static_cast<std::int64_t>(usableCores()), std::int64_t{8}});
    }
    return workers >= 2 ? workers : 0;
}

// Rejects values the length and block arithmetic cannot work with: a rate of zero would give no
// frames, and a block size of zero would keep the loop from advancing. An override of 0 frames is
// accepted.
void checkRequest(const MixdownRequest& request, std::optional<std::int64_t> totalFramesOverride) {
    if (!std::isfinite(request.sampleRate) || request.sampleRate <= 0)
        throw MixdownRendererError::renderFailed("sample rate must be a finite number above 0 (" +
                                                 std::to_string(request.sampleRate) + ")");
    if (request.blockSize < 1)
        throw MixdownRendererError::renderFailed("block size must be at least 1 (" + std::to_string(request.blockSize) +
                                                 ")");
    if (totalFramesOverride && *totalFramesOverride < 0)
        throw MixdownRendererError::renderFailed("frame count must not be negative (" +
                                                 std::to_string(*totalFramesOverride) + ")");
}

// Works in a fixed order: check the request, build sources in mix order, settle the length,
// allocate, set gains and hooks, start the helpers, render, stop the helpers, compensate latency,
// measure. The length needs the built clips, because their ends count towards it, and the control
// thread starts only after the mixer holds its entries and gains, which it goes on to change.
// Throws CancelledError on an abort, and MixdownRendererError for bad input, missing content or a
// failed allocation.
MixdownResult runEngine(const std::shared_ptr<const MixdownRequest>& requestPtr,
                        const std::shared_ptr<const PreparedEffects>& effectsPtr, const EngineArguments& arguments,
                        RunState& run) {
    const MixdownRequest& request = *requestPtr;
    const PreparedEffects& effects = *effectsPtr;
    // Without an abort flag in the arguments this is always false.
    const auto aborted = [&arguments] { return arguments.abort && arguments.abort->isRaised(); };
    checkRequest(request, arguments.totalFramesOverride);
    if (aborted()) throw CancelledError();

    const double sampleRate = request.sampleRate;
    // Stores a second reference in `run`, which belongs to the caller. The objects therefore
    // survive this function, and the thread that processed their chains does not drop the last
    // reference on return.
    const auto keep = [&run](auto object) {
        run.keep.push_back(object);
        return object;
    };

    // Timeline and the length of the MIDI material (muted tracks included).
    const PlaybackTimeline timeline = request.timeline ? *request.timeline
                                                       : PlaybackTimelineBuilder::build(request.midiData);
    double contentEnd = request.timeline ? midiEvents(*request.timeline, request.tempoSlots).maxEndSec
                                         : midiEvents(request.midiData, request.tempoSlots).maxEndSec;

    // Volume lanes; a later lane of one key replaces an earlier one.
    std::map<std::string, std::vector<AutomationPoint>> volumeLanes;
    for (const auto& [key, lanes] : request.automation) {
        for (const AutomationLane& lane : lanes) {
            // Skipped before the assignment, so a muted lane never replaces an unmuted one of the
            // same key.
            if (lane.isMuted) continue;
            if (std::holds_alternative<AutomationTarget::Volume>(lane.target.value)) volumeLanes[key] = lane.points;
        }
    }
    std::optional<std::vector<AutomationPoint>> masterVolumeLane;
    if (const auto found = volumeLanes.find("__master__"); found != volumeLanes.end()) masterVolumeLane = found->second;

    // Gives null for a track whose chain has no enabled slot; such a track plays without effects.
    const auto processorOf = [&effects](const std::string& id) -> std::shared_ptr<ZFXProcessor> {
        const auto found = effects.trackProcessors.find(id);
        return found == effects.trackProcessors.end() ? nullptr : found->second;
    };
    const auto routeOf = [&request](const std::string& id) -> const TrackRouting* {
        const auto found = request.trackRoutes.find(id);
        return found == request.trackRoutes.end() ? nullptr : &found->second;
    };

    // Tracks that are silent for the whole render are left out of these maps, so neither pan
    // handlers nor the control thread find a backend for them.
    std::map<std::string, std::shared_ptr<SamplerBackend>> backendsByTrack;
    std::map<std::string, std::shared_ptr<AudioClipBackend>> clipBackendsByTrack;
    std::map<std::string, std::shared_ptr<SfizzBackend>> sfizzByTrack;
    std::vector<MixCore::Entry> entries;
    std::map<std::string, std::int64_t> voiceLimits;
    // Kept in `run` because the mixer's hooks hold a plain pointer to it.
    auto hooks = keep(std::make_shared<HookState>());

    // The order of calls is the order of sources in the mix. A clip player is passed twice, as the
    // general backend and as the clip, and the second is what turns MIDI dispatch off for its
    // entry.
    const auto appendEntry = [&](const std::string& id, std::shared_ptr<SamplerBackend> backend,
                                 std::shared_ptr<AudioClipBackend> clip) {
        MixCore::Entry entry;
        entry.trackID = id;
        entry.gainKey = id;
        entry.backend = std::move(backend);
        entry.clipBackend = std::move(clip);
        entry.dispatchesMIDI = !entry.clipBackend;
        if (const TrackRouting* route = routeOf(id)) {
            entry.outputBusID = route->outputBusID;
            entry.sends = coreSends(route->sends);
        }
        entries.push_back(std::move(entry));
    };

    // MIDI track sources, in ascending identifier order.
    std::set<std::string> midiTrackIDs;
    // The two sources of identifiers are joined, so a track that appears in just one of them still
    // gets an entry.
    for (const auto& [id, bytes] : request.midiData) midiTrackIDs.insert(id);
    for (const auto& [id, events] : timeline.tracks) midiTrackIDs.insert(id);
    // A request for 0 voices gets 64, and one for 1000 gets 256.
    const std::int64_t clampedVoiceLimit = std::clamp<std::int64_t>(request.voiceLimit, 64, 256);
    SoundLibraryStore& library = SoundLibraryStore::shared();
    for (const std::string& id : midiTrackIDs) {
        const std::shared_ptr<ZFXProcessor> processor = processorOf(id);
        const auto pan = request.trackPans.find(id);
        const float p = normalisedPan(pan == request.trackPans.end() ? 0.0f : pan->second);
        if (!request.isMIDITrackAudible(id)) {
            // Silent for the whole render: the sink still hears it, nothing loads or renders.
            const auto ext = request.extInstrumentBackends.find(id);
            // External instruments report no voice limit, here as in the audible case below.
            if (ext == request.extInstrumentBackends.end() || !ext->second) voiceLimits[id] = clampedVoiceLimit;
            appendEntry(id, keep(std::make_shared<SilentSource>()), nullptr);
            continue;
        }
        std::shared_ptr<SamplerBackend> source;
        // A null entry in the map counts as no external instrument, and the track falls back to
        // the sampler.
        if (const auto ext = request.extInstrumentBackends.find(id);
            ext != request.extInstrumentBackends.end() && ext->second) {
            // This backend comes from the request and may already carry a chain, so the chain is
            // set either way, to null when this render has none for the track.
            source = ext->second;
            if (processor) source->setEffectChain(processor->chain(), processor);
            else source->setEffectChain(nullptr, nullptr);
            source->setPan(p);
        } else {
            SfizzBackend::Options options;
            options.sampleRate = sampleRate;
            options.gain = request.sfizzGain;
            options.numVoices = static_cast<int>(clampedVoiceLimit);
            options.retireQueue = &run.retireQueue;
            if (const auto glide = request.trackGlideConfigs.find(id); glide != request.trackGlideConfigs.end()) {
                // 2.4 semitones becomes 2. A range that rounds to 0 or above 24, or is NaN, leaves
                // the option at its default.
                const double range = std::round(glide->second.rangeSemitones);
                if (range >= 1 && range <= 24) options.bendRangeSemitones = static_cast<std::int64_t>(range);
            }
            if (const auto injection = request.trackSoundInjections.find(id);
                injection != request.trackSoundInjections.end())
                options.soundLoadInjection = injection->second;
            // The chain is a plain pointer obtained from the processor, so the processor goes
            // along as its owner.
            options.effectChain = processor ? processor->chain() : nullptr;
            options.chainOwner = processor;
            auto sfizz = keep(std::make_shared<SfizzBackend>(std::move(options)));
            // Read back from the backend, so the result reports the limit in force rather than the
            // one requested.
            voiceLimits[id] = sfizz->configuredVoiceLimit();
            sfizz->setPan(p);
            const auto soundID = request.trackSoundIDs.find(id);
            // A track without a chosen sound plays "gm-0".
            const Sound sound = TrackSoundResolver::sound(
                soundID == request.trackSoundIDs.end() ? std::string("gm-0") : soundID->second, false, library);
            const SFZAssetStore* assetStore = request.sfzAssetStore;
            sfizz->loadSound(sound, [&library, assetStore](const SoundAssetRef& asset) {
                return TrackSoundResolver::url(asset, library, assetStore);
            });
            // Seeded before the first block. When loading published no synth there is nothing to
            // seed.
            if (const auto synth = sfizz->publishedSynth()) synth->setRandomSeed(seedFor(id));
            sfizzByTrack[id] = sfizz;
            source = sfizz;
        }
        backendsByTrack[id] = source;
        appendEntry(id, source, nullptr);
    }

    // Audio and vocal-synthesis tracks: clip players of the audible ones.
    const auto barToSec = [&request](double bar) {
        // Bars become ticks under the time signatures, and ticks become seconds under the tempo
        // list.
        return AppConstants::tickToSec(AppConstants::barToTick(bar, request.timeSignatures, kTicksPerQuarter),
                                       request.tempoSlots, kTicksPerQuarter);
    };
    // The clip players of the audible audio tracks, then of the vocal tracks with a readable render.
    // Their clips are decoded and converted concurrently (independent work); the players join
    // the mix in order.
    struct ClipTrack {
        std::string id;
        std::vector<AudioClip> clips;
        // Still on the request's -100…100 scale; normalised when the player is made.
        float pan = 0;
    };
    std::vector<ClipTrack> clipTracks;
    for (const AudioTrackItem& item : request.audioTracks) {
        // Unlike a silent MIDI track, an inaudible audio track gets no entry at all, so the
        // per-track sink does not hear of it.
        if (request.isAudioTrackAudible(item)) clipTracks.push_back({item.id.string(), item.clips, item.panPos});
    }
    for (const Track& track : request.vocalSynthTracks) {
        if (!request.isVocalSynthTrackAudible(track)) continue;
        // Stays empty when the track has no render, when its path does not resolve or when no clip
        // can be made from it. All three cases end in the warning below.
        std::optional<AudioClip> clip;
        if (track.vocalRender) {
            const AssetResolver::Resolved resolved = AssetResolver::resolve(*track.vocalRender, request.projectRoot);
            if (resolved.isOK()) {
                const double startBar = VocalSynthClipFactory::firstNoteStartBar(track, request.timeSignatures,
                                                                                 kTicksPerQuarter);
                clip = VocalSynthClipFactory::makeClip(resolved.url, startBar, "人声", request.timeSignatures);
            }
        }
        if (!clip) {
            Logger::warn("[MixdownRenderer] 虚拟歌手调度跳过（渲染文件缺失或不可读）: " + track.displayName("人声"));
            continue;
        }
        clipTracks.push_back({track.id.string(), {*clip}, track.panPos});
    }
    AudioClipTimelineBuilder::DecodedReads reads;
    // `clipTracks` must be complete before this call, since the builds read it by index from
    // several threads. Each result lands at the index of its track.
    std::vector<AudioClipTimelineBuilder::Built> builtClips = buildConcurrently<AudioClipTimelineBuilder::Built>(
        clipTracks.size(), [&](std::size_t index) {
            return AudioClipTimelineBuilder::build(clipTracks[index].id, clipTracks[index].clips, request.projectRoot,
                                                   sampleRate, request.tempoSlots, 0, request.timeSignatures, barToSec,
                                                   "导出", {}, &reads);
        });
    for (std::size_t index = 0; index < clipTracks.size(); ++index) {
        const std::string& id = clipTracks[index].id;
        const std::shared_ptr<ZFXProcessor> processor = processorOf(id);
        auto clip = keep(std::make_shared<AudioClipBackend>(sampleRate, std::move(builtClips[index].timeline),
                                                            processor ? processor->chain() : nullptr, nullptr,
                                                            processor, run.retireQueue));
        clip->setPan(normalisedPan(clipTracks[index].pan));
        clipBackendsByTrack[id] = clip;
        appendEntry(id, clip, clip);
        // Only audible clip tracks reach this point, so a muted one does not lengthen the render,
        // whereas muted MIDI tracks do.
        contentEnd = std::max(contentEnd, builtClips[index].endSec);
    }

    // Buses.
    std::vector<MixCore::BusEntry> busEntries;
    std::map<std::string, float, std::less<>> busGains;
    std::map<std::string, MixCore::BusPan, std::less<>> busPans;
    // One soloed bus is enough to silence the buses that are not soloed.
    const bool busSolo = std::any_of(request.buses.begin(), request.buses.end(),
                                     [](const MixBus& bus) { return bus.isSolo; });
    for (const MixBus& bus : request.buses) {
        const std::string id = bus.id.string();
        // Each bus gets a holder, with or without effects, so the mixer needs no special case for
        // a dry bus.
        auto holder = keep(std::make_shared<EffectChainHolder>(run.retireQueue));
        if (const auto found = effects.busProcessors.find(id); found != effects.busProcessors.end() && found->second)
            holder->setEffectChain(found->second->chain(), found->second);
        busEntries.push_back({id, holder});
        // Mute wins over solo: a bus that is both gets 0.
        busGains[id] = !bus.isMuted && (!busSolo || bus.isSolo) ? gainOfLevel(bus.volumeDb) : 0.0f;
        const float pan = std::isnan(bus.panPos) ? 0.0f : std::clamp(bus.panPos, -100.0f, 100.0f);
        // An equal-power law: -100 gives the factors 1 and 0, and the centre gives about 0.707 for
        // both, so the summed power stays the same across the range.
        const float theta = ((pan + 100.0f) / 200.0f) * 3.1415925f * 0.5f;
        busPans[id] = MixCore::BusPan{std::cos(theta), std::sin(theta)};
    }

    // Written as a negation so that a NaN end is refused along with zero.
    if (!(contentEnd > 0)) throw MixdownRendererError::noContent();

    // Length.
    const double tail = request.tailSec >= 0 ? request.tailSec : 0.0;
    const double durationSec = contentEnd + tail;
    std::int64_t totalFrames = 0;
    // An override changes the frame count only; the duration in the result remains content plus
    // tail.
    if (arguments.totalFramesOverride) {
        totalFrames = *arguments.totalFramesOverride;
    } else {
        // Rounded up so that the last partial frame is kept: 96000.48 frames become 96001.
        const double frames = std::ceil(sampleRate * durationSec);
        // The bound lies just below the largest 64-bit signed integer, since converting a larger
        // double would be undefined. A NaN fails the test too.
        if (!(frames >= 0 && frames < 9.0e18))
            throw MixdownRendererError::renderFailed("render length does not fit a frame count (" +
                                                     std::to_string(durationSec) + " s)");
        totalFrames = static_cast<std::int64_t>(frames);
    }
    // Checked for an override as well, and before any buffer is allocated.
    if (!tickAtSample(static_cast<std::uint64_t>(totalFrames), sampleRate, request.tempoSlots))
        throw MixdownRendererError::renderFailed("render length exceeds the tick range (" +
                                                 std::to_string(totalFrames) + " frames)");
    // The caller learns the length before the planes are allocated and before the first sink call.
    if (arguments.onLength) arguments.onLength(totalFrames);
    std::vector<float> outL, outR;
    const bool keepsOutput = !arguments.tracksOnly;
    try {
        if (keepsOutput) {
            // Advised before the first touch: a song-long plane otherwise faults in every 4 KiB.
            for (std::vector<float>* plane : {&outL, &outR}) {
                // Reserving takes the memory without writing to it, which leaves room for the
                // advice. The assign below stays within that capacity, so the advised block is not
                // replaced.
                plane->reserve(static_cast<std::size_t>(totalFrames));
                adviseHugePages(plane->data(), static_cast<std::size_t>(totalFrames) * sizeof(float));
                plane->assign(static_cast<std::size_t>(totalFrames), 0.0f);
            }
        }
    } catch (const std::bad_alloc&) {
        throw MixdownRendererError::bufferAllocationFailed();
    } catch (const std::length_error&) {
        // reserve throws this when the count exceeds what a vector can ever hold, before it tries
        // to allocate.
        throw MixdownRendererError::bufferAllocationFailed();
    }

    // Mixer and sample timeline.
    auto mixer = keep(std::make_shared<MixCore>(request.blockSize, run.retireQueue));
    hooks->hub = keep(std::make_shared<SampleDispatchHub>(run.retireQueue));
    std::map<std::string, SoloTrackGlide::Config> glideConfigs;
    for (const auto& [id, config] : request.trackGlideConfigs) {
        SoloTrackGlide::Config copy = config;
        const auto sfizz = sfizzByTrack.find(id);
        // Tracks on an external instrument, silent tracks and tracks whose sound did not load have
        // no regions to offer and get the empty table.
        copy.regionTable = sfizz != sfizzByTrack.end() && sfizz->second->hasLoadedSoundForDiagnostics()
                               ? sfizz->second->glideRegionTableForDiagnostics()
                               : GlideRegionTable::empty();
        glideConfigs.emplace(id, std::move(copy));
    }
    // The timeline and the clock position must be in place before the first block asks the hub for
    // its range.
    hooks->hub->swap(std::optional<SampleTimeline>(SampleTimelineBuilder::build(timeline, sampleRate, glideConfigs)));
    hooks->hub->clock.seek(0);

    // Gains. Every MIDI entry is judged by the audibility rule, whether a map names it or not.
    std::map<std::string, float, std::less<>> baseGains;
    // A track with a volume lane starts at 1 instead of its fader level; the control thread
    // supplies the lane's gain before the first block renders.
    for (const auto& [id, level] : request.trackVolumes)
        baseGains[id] = volumeLanes.count(id) ? 1.0f : gainOfLevel(level);
    std::set<std::string> judged(midiTrackIDs);
    for (const auto& [id, value] : request.trackVolumes) judged.insert(id);
    for (const auto& [id, value] : request.trackMutes) judged.insert(id);
    for (const auto& [id, value] : request.trackSolos) judged.insert(id);
    for (const std::string& id : judged) {
        // Runs after the volumes and overwrites them, so an inaudible track stays at 0 even when
        // it has a volume lane.
        if (!request.isMIDITrackAudible(id)) baseGains[id] = 0.0f;
    }
    const auto channelGain = [&](const std::string& id, float volumeDb) {
        // A gain already set above is kept, which is why this runs after the volume and audibility
        // passes.
        if (baseGains.count(id)) return;
        baseGains[id] = volumeLanes.count(id) ? 1.0f : gainOfLevel(volumeDb);
    };
    for (const AudioTrackItem& item : request.audioTracks)
        if (request.isAudioTrackAudible(item)) channelGain(item.id.string(), item.volumeDb);
    for (const Track& track : request.vocalSynthTracks)
        if (request.isVocalSynthTrackAudible(track)) channelGain(track.id.string(), track.volumeDb);
    // Buses share the gain map with tracks, under their own identifiers.
    for (const auto& [id, gain] : busGains) baseGains[id] = gain;
    mixer->entriesBox.set(entries, busEntries, mixer->capacity());
    mixer->setGains(MixCore::GainState{baseGains, 1.0f, busPans});

    // Master gain: at most +6 dB. The control thread writes a staged copy, which the block loop takes
    // over before each block: the running block's master keeps its own value.
    GainControl stagedMasterGain;
    // The NaN test has to come first: std::min would hand a NaN on to the power and from there
    // into each output sample. A level of +10 dB is cut to +6 dB, a gain of about 1.995.
    if (request.masterMuted || std::isnan(request.masterVolumeDb) || request.masterVolumeDb <= -120.0f)
        stagedMasterGain.set(0.0f);
    else stagedMasterGain.set(std::pow(10.0f, std::min(request.masterVolumeDb, 6.0f) / 20.0f));
    hooks->masterGain.set(stagedMasterGain.value());

    // Hooks.
    for (const MixCore::Entry& entry : entries) {
        // Clip players receive no MIDI, so no pan controller can reach them through dispatch.
        if (!entry.dispatchesMIDI) continue;
        SamplerBackend* backend = nullptr;
        if (const auto found = backendsByTrack.find(entry.trackID); found != backendsByTrack.end())
            backend = found->second.get();
        AudioClipBackend* clip = nullptr;
        if (const auto found = clipBackendsByTrack.find(entry.trackID); found != clipBackendsByTrack.end())
            clip = found->second.get();
        // The handler holds plain pointers; the maps and the mixer's entries keep the backends
        // alive while blocks render. For a silent track both are null and the call does nothing.
        hooks->panHandlers.emplace(entry.trackID, [backend, clip](float pan) {
            if (backend) backend->setPan(pan);
            if (clip) clip->setPan(std::clamp(pan, 0.0f, 1.0f));
        });
    }
    hooks->masterChain = keep(std::make_shared<EffectChainHolder>(run.retireQueue));
    if (effects.master) hooks->masterChain->setEffectChain(effects.master->chain(), effects.master);
    HookState* state = hooks.get();
    // May run on several workers at once for different tracks. It only looks up `panHandlers`,
    // which must not change once blocks render.
    mixer->hooks.dispatch = [state](const MixCore::Entry& entry, MixCore::SampleRange range) {
        const auto handler = state->panHandlers.find(entry.trackID);
        state->hub->dispatch(entry.trackID, *entry.backend, 1.0f,
                             handler == state->panHandlers.end() ? state->noPanHandler : handler->second,
                             SampleDispatchHub::BlockRange{range.start, range.end});
    };
    mixer->hooks.masterChain = [state] { return state->masterChain->lease(); };
    mixer->hooks.masterGain = [state] { return state->masterGain.value(); };

    // Control thread.
    MixdownControlThread::Setup setup;
    setup.request = requestPtr;
    setup.effects = effectsPtr;
    setup.baseGains = baseGains;
    setup.busPans = busPans;
    setup.mixer = mixer.get();
    setup.backendsByTrack = backendsByTrack;
    setup.clipBackendsByTrack = clipBackendsByTrack;
    setup.masterVolumeLane = masterVolumeLane;
    // Points at a local variable. `control` is declared later and therefore destroyed first, so
    // the thread has ended before the variable goes, even when an exception leaves this function.
    setup.masterGain = &stagedMasterGain;
    for (const MixCore::BusEntry& bus : busEntries) setup.busIDs.push_back(bus.busID);
    setup.retireLoop = &run.retireLoop;
    // Without automation no block needs the hand-over: nothing is retired while blocks render, so
    // what set-up retired is released here, before this thread first processes a chain.
    std::optional<MixdownControlThread> control;
    // With a control thread the retire loop is drained there and must not be run from here as
    // well.
    if (MixdownControlThread::hasWork(setup)) control.emplace(std::move(setup));
    else run.retireLoop.drain();

    // Worker pool.
    std::shared_ptr<ParallelRenderPool> pool;
    // When rendering in parallel is switched off or there are too few sources, the pool stays null
    // and this thread renders alone.
    if (parallelRenderEnabled()) {
        const std::int64_t workers = workerCountFor(static_cast<std::int64_t>(entries.size()));
        // A slot per source and per bus: a round renders one block's sources and the bus chains of
        // the block before.
        if (workers >= 2)
            pool = keep(std::make_shared<ParallelRenderPool>(
                workers, static_cast<std::int64_t>(entries.size() + busEntries.size()), request.blockSize));
    }

    // Master latency.
    std::int64_t latency = 0;
    if (effects.master) {
        // The master's delay is the sum of its external units' latency and that of the built-in
        // chain, if it has one.
        latency = effects.master->externalLatencySamples();
        if (zfx_chain* chain = effects.master->chain()) latency += zfx_chain_latency(chain);
    }
    // A latency as long as the render would shift the whole song out, so it is then reported but
    // not compensated.
    const bool compensates = latency >= 1 && latency < totalFrames;
    // Frames still to be dropped from the head of the stream. The planes are shifted after the
    // loop instead.
    std::int64_t skip = arguments.mixSink && compensates ? latency : 0;

    // Block loop, with denormals flushed as on the workers, so the serial and the parallel paths do
    // the same arithmetic and tails never fall onto the slow path.
    RenderThread::enter();
    bool wasAborted = false;
    const MixCore::TrackSink perTrack = arguments.perTrack ? MixCore::TrackSink(arguments.perTrack)
                                                           : MixCore::TrackSink();
    // With a pool, blocks overlap: while one block's sources render, the pool runs the bus chains of
    // the block before and this thread the master of the block before that, each block with sums
    // and gains of its own. The control thread brings the next block's values up to date once the
    // sources have rendered, unless it writes something the buses or the master read (an effect
    // lane of theirs): then each block runs whole, the next block's values coming while its buses
    // and master run. Either way every value is written after the last read of the block before and
    // before the first read of its own block.
    const bool pipelined = pool && !(control && control->writesAfterSources());
    std::optional<MixCore::BlockPipeline> pipeline;
    if (pipelined) pipeline.emplace(busEntries.size(), request.blockSize);
    // When false, `beginNextBlock` does nothing and the hand-over waits for the top of the loop.
    const bool controlOverlaps = pipelined && control;
    bool blockBegun = false;
    std::int64_t cursor = 0;
    std::int64_t written = 0;
    std::uint64_t blockNumber = 0;
    // Receives finished blocks in song order. In the pipelined case a block arrives here after the
    // loop has moved on, so positions in the planes follow `written` and not `cursor`.
    const auto finished = [&](const float* left, const float* right, std::int64_t n) {
        if (keepsOutput) {
            std::copy_n(left, n, outL.data() + written);
            std::copy_n(right, n, outR.data() + written);
        }
        if (arguments.mixSink) {
            // With a latency of 700 and blocks of 512, the first block is dropped whole, the
            // second loses 188 frames and passes on 324, and later blocks pass untouched.
            const std::int64_t dropped = std::min(n, skip);
            skip -= dropped;
            if (n > dropped) arguments.mixSink(left + dropped, right + dropped, n - dropped);
        }
        written += n;
        if (arguments.progress) arguments.progress(static_cast<double>(written) / static_cast<double>(totalFrames));
    };
    while (cursor < totalFrames) {
        // Looked at once per block, so an abort takes effect at the next block boundary. The
        // exception waits until the helpers have stopped.
        if (aborted()) {
            wasAborted = true;
            break;
        }
        // 1000 frames in blocks of 512 give one block of 512 and a last one of 488.
        const std::int64_t n = std::min(totalFrames - cursor, request.blockSize);
        const std::int64_t end = cursor + n;
        if (control) {
            // Skipped when the previous round already handed this block over; a second hand-over
            // would ask for the same frames twice.
            if (!blockBegun) control->beginBlock(static_cast<std::uint64_t>(cursor), static_cast<std::uint64_t>(end));
            control->awaitBlock();
        }
        blockBegun = false;
        // Must follow awaitBlock, because until then the control thread may still be writing the
        // staged value.
        hooks->masterGain.set(stagedMasterGain.value());
        const SampleDispatchHub::BlockRange range = hooks->hub->beginBlock(static_cast<double>(blockNumber + 1), n);
        const MixCore::SampleRange mixRange{range.start, range.end};
        // Passed to the mixer, which calls it once the current block's sources have rendered. From
        // then on the control thread may overwrite track gains and pans.
        const auto beginNextBlock = [&] {
            // After the last block there is nothing to hand over, so no block beyond the end is
            // begun.
            if (!controlOverlaps || end >= totalFrames) return;
            control->beginBlock(static_cast<std::uint64_t>(end),
                                static_cast<std::uint64_t>(end + std::min(totalFrames - end, request.blockSize)));
            blockBegun = true;
        };
        // The pipelined call reports blocks through `finished` itself, as they complete. The other
        // two complete their block before returning, so it is reported here from the mixer's sums.
        if (pipeline) {
            mixer->renderBlockPipelined(n, mixRange, perTrack, *pool, *pipeline, finished, beginNextBlock);
        } else {
            if (pool) mixer->renderBlockParallel(n, mixRange, perTrack, *pool, beginNextBlock);
            else mixer->renderQuantum(n, mixRange, perTrack);
            finished(mixer->sumL(), mixer->sumR(), n);
        }
        ++blockNumber;
        cursor = end;
    }
    // The last blocks are still waiting for their bus chains and master when the loop ends.
    // Without this step the end of the song would be missing; after an abort they are simply
    // discarded.
    if (pipeline && !wasAborted) mixer->flushPipeline(*pipeline, pool.get(), finished);
    RenderThread::leave();
    // The control thread writes to the mixer and to the staged gain, so it has to be gone before
    // either is given up. An abort passes through here too, which is why it throws only
    // afterwards.
    if (control) control->finish();
    if (pool) pool->shutdown();
    if (wasAborted) throw CancelledError();

    // Latency compensation: the arrays and the stream both start at the song's time 0.
    if (compensates) {
        // With a latency of 3 and 10 frames, frame 3 moves to position 0 and the last 3 frames
        // become zero.
        if (keepsOutput) {
            shiftLeftZeroFill(outL, latency);
            shiftLeftZeroFill(outR, latency);
        }
        if (arguments.mixSink) {
            // Makes up for the frames dropped at the head, so the stream has exactly `totalFrames`
            // frames, as announced through `onLength`.
            const std::vector<float> silence(static_cast<std::size_t>(latency), 0.0f);
            arguments.mixSink(silence.data(), silence.data(), latency);
        }
    }

    // Two empty planes and the figures of silence.
    if (!keepsOutput)
        return MixdownResult{PCMSampleBuffer(2, 0, sampleRate),
                             durationSec,
                             0,
                             0,
                             -70,
                             -70,
                             latency,
                             1,
                             {},
                             std::move(voiceLimits),
                             std::nullopt};
    // Has to come before the planes are moved away below, since it works on their memory directly.
    const MixdownStatistics::Figures figures = MixdownStatistics::measureAndCeil(
        outL.data(), outR.data(), totalFrames, arguments.ceilingTruePeakHint, request.loudnessStats, sampleRate);
    // Moved in: a braced list would copy both planes of the whole song.
    std::vector<PCMSampleBuffer::Plane> planes;
    planes.push_back(std::move(outL));
    planes.push_back(std::move(outR));
    return MixdownResult{PCMSampleBuffer(std::move(planes), sampleRate),
                         durationSec,
                         figures.peak,
                         figures.rms,
                         figures.lufs,
                         figures.truePeakDb,
                         latency,
                         figures.ceilingGain,
                         figures.histogram,
                         std::move(voiceLimits),
                         figures.finalTruePeak};
}

}  // namespace qarn::MixdownRenderer
