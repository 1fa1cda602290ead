// The mix graph: the entries the mix core renders, the values the render side reads, and the hooks
// through which the mix core asks the engine for dispatch, live input, the master chain, the master
// gain and the master tap.
#include <algorithm>

#include "audio/devices/MonitorInputBox.h"
#include "audio/mix/RealtimeLoudnessMeter.h"
#include "audio/mix/SpectrumAnalyzer.h"
#include "audio/mix/TrackLevelStore.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackEngineParts.h"
#include "audio/sources/AudioClipBackend.h"

namespace qarn {

namespace {

// Builds the list of sources that the mix core renders and publishes it together with the gate and
// pan callback of each entry. rebuildMixSnapshot() runs the steps in order: collect the entries,
// set them in the mix core, then resolve values against that very snapshot. During a block, the
// hooks bring the mix core back here, where dispatchEntry() finds the values of an entry by its
// position in the snapshot. The monitoring flags are atomics, so that the live input hook never
// touches the set of track ids.
const std::function<void(float)> noPan;

// Adds the output bus and the sends of a track, with send amounts turned from decibels into linear
// gain. A track without a route keeps the defaults of the entry.
void routeEntry(MixCore::Entry& entry, const std::map<std::string, TrackRouting>& routes) {
    auto it = routes.find(entry.trackID);
    if (it == routes.end()) return;
    entry.outputBusID = it->second.outputBusID;
    for (const auto& send : it->second.sends)
        entry.sends.push_back({send.busID, PlaybackGain::amplitude(send.amountDb)});
}

}  // namespace

// Collects entries in a fixed order: instrument tracks, audio tracks, the live monitor with its
// group, then audition sources. `trackID` names the entry for levels and dispatch, while `gainKey`
// names the track whose gain applies, so a monitor can have a meter of its own and still follow
// the track's fader.
std::vector<MixCore::Entry> PlaybackEngine::buildMixEntries() const {
    std::vector<MixCore::Entry> entries;
    entries.reserve(backends_.size() + audioBackends_.size());
    for (const auto& [id, backend] : backends_) {
        MixCore::Entry entry;
        entry.trackID = entry.gainKey = id;
        entry.backend = backend;
        // Set for instrument tracks only; clip, monitor and audition entries keep the default.
        entry.dispatchesMIDI = true;
        routeEntry(entry, trackRoutes_);
        entries.push_back(std::move(entry));
    }
    std::vector<std::pair<std::size_t, std::string>> audioOrder;
    for (const auto& [id, backend] : audioBackends_) {
        // Audio tracks follow `audioEntryOrder`. An id that is not listed gets the position past
        // the end, so it sorts last, and ties fall back to the id. With the order b, a and the
        // tracks a, b, z the result is b, a, z.
        auto at = std::find(audioEntryOrder.begin(), audioEntryOrder.end(), id);
        audioOrder.emplace_back(static_cast<std::size_t>(at - audioEntryOrder.begin()), id);
    }
    std::sort(audioOrder.begin(), audioOrder.end());
    for (const auto& [position, id] : audioOrder) {
        MixCore::Entry entry;
        entry.trackID = entry.gainKey = id;
        entry.clipBackend = audioBackends_.at(id);
        // A clip source sits in both fields: as a clip source and as the general source that the
        // mix renders.
        entry.backend = entry.clipBackend;
        routeEntry(entry, trackRoutes_);
        entries.push_back(std::move(entry));
    }
    // Live monitor sources, unless the monitor source already plays as a track's.
    const bool monitorListed = std::any_of(entries.begin(), entries.end(), [this](const MixCore::Entry& entry) {
        return entry.backend == monitorBackend_;
    });
    // Group members are added only along with the focused monitor source; if that one already
    // plays as a track's, the whole group is left out of this block of entries.
    if (monitorBackend_ && !monitorListed) {
        MixCore::Entry entry;
        entry.trackID = monitorLevelPrefix + monitorTrackID_.value_or("");
        entry.gainKey = monitorTrackID_.value_or("");
        entry.backend = monitorBackend_;
        entries.push_back(std::move(entry));
        for (const auto& id : monitorGroupOrder_) {
            MixCore::Entry member;
            member.trackID = monitorLevelPrefix + id;
            member.gainKey = id;
            member.backend = monitorGroupChannels_.at(id).backend;
            entries.push_back(std::move(member));
        }
    }
    // Audition sources play under their track's gain, never from the timeline.
    const auto listed = [&entries](const std::shared_ptr<SamplerBackend>& backend) {
        return std::any_of(entries.begin(), entries.end(),
                           [&backend](const MixCore::Entry& entry) { return entry.backend == backend; });
    };
    if (auditionBackend_ && auditionTrackID_) {
        MixCore::Entry entry;
        entry.trackID = auditionLevelPrefix + *auditionTrackID_;
        entry.gainKey = *auditionTrackID_;
        entry.backend = auditionBackend_;
        entries.push_back(std::move(entry));
    }
    for (const auto& [id, channel] : auditionLayerChannels_) {
        // A layer whose source is already in the list is skipped, as a second entry would render
        // the same source twice in one block.
        if (listed(channel.backend)) continue;
        MixCore::Entry entry;
        entry.trackID = auditionLevelPrefix + id;
        entry.gainKey = id;
        entry.backend = channel.backend;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Call after any change to the sources or routes, since the render side sees only what was
// published last.
void PlaybackEngine::rebuildMixSnapshot() {
    auto entries = buildMixEntries();
    // Counted before the entries are moved away: one level per entry and one per bus.
    const std::size_t levels = entries.size() + busCount_;
    mixCore_->entriesBox.set(std::move(entries), std::nullopt, mixCore_->capacity());
    // Has to follow the line above, because it loads the new snapshot from the box and resolves
    // one value per entry of it.
    publishRenderValues();
    levelScratch_.reserve(levels);
}

// Builds a new immutable set of values and swaps it in whole, so a block never sees half of a
// change. It must run again after a change to mute, solo, the sources or the monitored track.
void PlaybackEngine::publishRenderValues() {
    auto values = std::make_shared<RenderValues>();
    values->muted.insert(isMuted_.begin(), isMuted_.end());
    values->solo.insert(soloInsts_.begin(), soloInsts_.end());
    // One callback per track that plays, over the sources that play it.
    std::set<std::string> ids;
    for (const auto& [id, b] : backends_) ids.insert(id);
    for (const auto& [id, b] : audioBackends_) ids.insert(id);
    for (const auto& id : ids) {
        std::shared_ptr<SamplerBackend> source;
        std::shared_ptr<AudioClipBackend> clip;
        if (auto it = backends_.find(id); it != backends_.end()) source = it->second;
        if (auto it = audioBackends_.find(id); it != audioBackends_.end()) clip = it->second;
        // Solo wins over mute: with any solo active, a soloed track passes even if it is muted,
        // and all others are gated. Without a solo, only the mutes count.
        const float gate = !soloInsts_.empty() ? (soloInsts_.count(id) ? 1.0f : 0.0f)
                                               : (isMuted_.count(id) ? 0.0f : 1.0f);
        // The live monitor of the same track follows the timeline's pan too.
        std::shared_ptr<SamplerBackend> monitor = monitorTrackID_ == id ? monitorBackend_ : nullptr;
        values->tracks.emplace(
            id, RenderValues::Track{gate, [source, clip, monitor, members = monitorMemberBackendBox_, id](float pan) {
                                        if (source) source->setPan(pan);
                                        if (clip) clip->setPan(pan);
                                        if (monitor) monitor->setPan(pan);
                                        members->withLock([&](auto& table) {
                                            auto it = table.find(id);
                                            if (it != table.end()) it->second->setPan(pan);
                                        });
                                    }});
    }
    values->snapshot = mixCore_->entriesBox.load();
    if (values->snapshot) {
        for (const auto& entry : values->snapshot->entries()) {
            // `byEntry` runs parallel to the entries of the snapshot, one element each in the same
            // order. The pan pointer refers into `tracks` of the same object or to the empty
            // callback with static lifetime, so it stays valid as long as these values do.
            RenderValues::EntryValues resolved{1.0f, &noPan};
            if (auto track = values->tracks.find(entry.trackID); track != values->tracks.end()) {
                resolved = {track->second.gate, &track->second.pan};
            } else if (!values->solo.empty()) {
                resolved.gate = values->solo.count(entry.trackID) ? 1.0f : 0.0f;
            } else if (values->muted.count(entry.trackID)) {
                resolved.gate = 0.0f;
            }
            values->byEntry.push_back(resolved);
        }
    }
    renderValues_->store(std::move(values));
}

// The hooks capture the engine itself, so the engine has to outlive their use by the mix core.
void PlaybackEngine::installMixCoreHooks() {
    MixCore::Hooks& hooks = mixCore_->hooks;
    hooks.dispatch = [this](const MixCore::Entry& entry, MixCore::SampleRange range) { dispatchEntry(entry, range); };
    hooks.isPlaying = [this] { return isPlaying_->load(std::memory_order_relaxed); };
    hooks.monitorMix = [this](float* left, float* right, std::int64_t frames) { monitorMixHook(left, right, frames); };
    hooks.masterChain = [this] { return masterChainHolder_->lease(); };
    hooks.masterGain = [this] {
        // Mute gives a gain of 0 and leaves the stored decibel value alone, so unmuting returns to
        // the same level.
        if (masterMuted_.load(std::memory_order_relaxed)) return 0.0f;
        return PlaybackGain::amplitude(masterVolumeDb_.load(std::memory_order_relaxed));
    };
    hooks.renderClick = [this](float* left, float* right, std::int64_t frames) {
        renderClickBlock(left, right, frames);
    };
    hooks.masterTap = [this](const float* left, const float* right, std::int64_t frames) {
        loudnessMeter_->box()->feed(left, right, frames);
        // The loudness meter gets every block, the spectrum analyser only while it is active.
        if (masterChainAnalyzer_->isActive()) masterChainAnalyzer_->feed(left, right, frames);
    };
}

// Sends the notes of one block range to an entry's source with its gate and pan.
void PlaybackEngine::dispatchEntry(const MixCore::Entry& entry, MixCore::SampleRange range) noexcept {
    // Taken once per block by the render loop.
    const RenderValues& values = *blockValues_;
    if (values.snapshot) {
        const auto& entries = values.snapshot->entries();
        // std::less gives a total order even for pointers into different arrays, where a bare `<`
        // would be unspecified.
        const std::less<const MixCore::Entry*> before;
        // If the entry lies inside the snapshot's array, its index finds the resolved values
        // without a string lookup: an entry two places after `data()` uses `byEntry[2]`.
        if (!entries.empty() && !before(&entry, entries.data()) && before(&entry, entries.data() + entries.size())) {
            const RenderValues::EntryValues& resolved =
                values.byEntry[static_cast<std::size_t>(&entry - entries.data())];
            hub_->dispatch(entry.trackID, *entry.backend, resolved.gate, *resolved.pan, {range.start, range.end});
            return;
        }
    }
    // Reached when the entry belongs to another snapshot than the block's values, which can happen
    // because the entries are set before the values are stored. The lookup by id applies the same
    // order as publishRenderValues(): track, then solo, then mute.
    float gate = 1.0f;
    const std::function<void(float)>* pan = &noPan;
    if (auto track = values.tracks.find(entry.trackID); track != values.tracks.end()) {
        gate = track->second.gate;
        pan = &track->second.pan;
    } else if (!values.solo.empty()) {
        gate = values.solo.count(entry.trackID) ? 1.0f : 0.0f;
    } else if (values.muted.count(entry.trackID)) {
        gate = 0.0f;
    }
    hub_->dispatch(entry.trackID, *entry.backend, gate, *pan, {range.start, range.end});
}

// Adds the live input to the block and leaves what is already there. Both the switch and at least
// one monitored track are required.
void PlaybackEngine::monitorMixHook(float* left, float* right, std::int64_t frames) noexcept {
    if (!softwareMonitoring_.load(std::memory_order_relaxed) || !monitorsAnyTrack_.load(std::memory_order_relaxed))
        return;
    const int read = monitorInputBox_->read(monitorL_.data(), monitorR_.data(),
                                            static_cast<int>(std::min<std::int64_t>(frames, mixCapacity)));
    // Only the frames actually read are added, at most `mixCapacity`; the rest of the block stays
    // as it was.
    for (int i = 0; i < read; ++i) {
        left[i] += monitorL_[static_cast<std::size_t>(i)] * liveInputFactor;
        right[i] += monitorR_[static_cast<std::size_t>(i)] * liveInputFactor;
    }
}

void PlaybackEngine::setSoftwareMonitoringEnabled(bool on) { softwareMonitoring_.store(on, std::memory_order_relaxed); }

void PlaybackEngine::setMonitoringTrackIDs(std::set<std::string> trackIDs) {
    monitoringTrackIDs_ = std::move(trackIDs);
    // The render thread reads this flag in place of the set, which must not be read while it is
    // being replaced.
    monitorsAnyTrack_.store(!monitoringTrackIDs_.empty(), std::memory_order_relaxed);
}

// Zeroes all levels, then adds a zero entry for each track and the master where none is installed
// yet, so those meters exist before the first block is measured.
void PlaybackEngine::installMetering() {
    levelStore_->zeroAll();
    levelStore_->stepBallistics();
    auto seed = [this](const std::string& key) {
        if (!levelStore_->isInstalled(key)) {
            levelStore_->update(key, {0.0f, 0.0f});
            levelStore_->stepBallistics();
        }
    };
    for (const auto& [id, b] : backends_) seed(id);
    for (const auto& [id, b] : audioBackends_) seed(id);
    seed(masterLevelKey);
}

}  // namespace qarn
