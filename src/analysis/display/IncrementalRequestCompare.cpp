/*
 * Compares two mixdown requests field by field, so that an edit limited to part of a song can be
 * told from one that affects all of it. The `same...` functions return true for equality, while
 * `paramFieldsChanged` looks at a single track and returns true for a difference. Lists are
 * compared position by position, so a changed order usually counts as a change, and numbers must
 * match exactly. Nothing is stored or modified.
 */
#include "analysis/display/IncrementalRequestCompare.h"

#include <optional>

namespace qarn::IncrementalRequestCompare {

namespace {

// Present in one and absent in the other differs; two absent entries are equal.
template <class Map, class Equal>
bool entryDiffers(const Map& old, const Map& fresh, const std::string& id, Equal equal) {
    const auto a = old.find(id);
    const auto b = fresh.find(id);
    if ((a == old.end()) != (b == fresh.end())) return true;
    // Past the check above, `a` at the end means that both entries are absent, so neither iterator
    // is dereferenced.
    return a != old.end() && !equal(a->second, b->second);
}

// For values with their own equality; effects and automation lanes pass a comparison function
// instead.
template <class Map> bool entryDiffers(const Map& old, const Map& fresh, const std::string& id) {
    return entryDiffers(old, fresh, id, [](const auto& x, const auto& y) { return x == y; });
}

// A muted lane is compared as fully as an active one, so moving a point on it still counts as a
// difference.
bool sameLanes(const std::vector<AutomationLane>& a, const std::vector<AutomationLane>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].target == b[i].target) || a[i].isMuted != b[i].isMuted) return false;
        if (a[i].points.size() != b[i].points.size()) return false;
        for (std::size_t p = 0; p < a[i].points.size(); ++p) {
            const AutomationPoint& x = a[i].points[p];
            const AutomationPoint& y = b[i].points[p];
            if (x.tick != y.tick || x.value != y.value || x.interpolation != y.interpolation) return false;
        }
    }
    return true;
}

// The start tick is included, so merely moving a clip makes the lists differ and leads
// `paramFieldsChanged` to report the track.
bool sameClips(const std::vector<AudioClip>& a, const std::vector<AudioClip>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const AudioClip& x = a[i];
        const AudioClip& y = b[i];
        if (x.startTick != y.startTick || x.durationSec != y.durationSec || x.playbackRate != y.playbackRate ||
            x.trimStart != y.trimStart || x.trimLength != y.trimLength || !(x.asset() == y.asset()))
            return false;
    }
    return true;
}

// The first match wins, and null means none. The pointer refers into `items`, so it is valid only
// while that list lives unchanged.
template <class Item> const Item* firstWithID(const std::vector<Item>& items, const std::string& id) {
    for (const Item& item : items)
        if (item.id.string() == id) return &item;
    return nullptr;
}

}  // namespace

// Tempo and time signature slots place ticks in time, so one differing slot can move everything
// after it. Sizes are compared first, which keeps the shared index valid for both lists.
bool sameClock(const MixdownRequest& old, const MixdownRequest& fresh) {
    if (old.tempoSlots.size() != fresh.tempoSlots.size() || old.timeSignatures.size() != fresh.timeSignatures.size())
        return false;
    for (std::size_t i = 0; i < old.tempoSlots.size(); ++i) {
        if (old.tempoSlots[i].tick != fresh.tempoSlots[i].tick || old.tempoSlots[i].tempo != fresh.tempoSlots[i].tempo)
            return false;
    }
    for (std::size_t i = 0; i < old.timeSignatures.size(); ++i) {
        const TimeSignatureSlot& a = old.timeSignatures[i];
        const TimeSignatureSlot& b = fresh.timeSignatures[i];
        if (a.tick != b.tick || a.beatsPerBar != b.beatsPerBar || a.beatUnit != b.beatUnit) return false;
    }
    return true;
}

bool sameRenderParams(const MixdownRequest& old, const MixdownRequest& fresh) {
    return old.sampleRate == fresh.sampleRate && old.sfizzGain == fresh.sfizzGain && old.tailSec == fresh.tailSec &&
           old.blockSize == fresh.blockSize;
}

// Used for track effects as well as the master chain. A disabled slot is still compared in full,
// so changing its parameters counts as a difference.
bool sameMasterEffects(const std::vector<EffectSlot>& a, const std::vector<EffectSlot>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].kind == b[i].kind) || a[i].isEnabled != b[i].isEnabled || !(a[i].params == b[i].params) ||
            a[i].mix != b[i].mix)
            return false;
    }
    return true;
}

// A track can appear in several of these sources, such as the MIDI data and the timeline; the set
// lists it once.
std::set<std::string> trackIDs(const MixdownRequest& request) {
    std::set<std::string> ids;
    for (const auto& entry : request.midiData) ids.insert(entry.first);
    if (request.timeline)
        for (const auto& entry : request.timeline->tracks) ids.insert(entry.first);
    for (const AudioTrackItem& item : request.audioTracks) ids.insert(item.id.string());
    for (const Track& track : request.vocalSynthTracks) ids.insert(track.id.string());
    return ids;
}

// Covers a track's settings, not its notes: MIDI data and the timeline are not compared, so a pure
// note edit returns false and stays open to patching.
bool paramFieldsChanged(const MixdownRequest& old, const MixdownRequest& fresh, const std::string& trackID) {
    if (entryDiffers(old.trackInstruments, fresh.trackInstruments, trackID)) return true;
    if (entryDiffers(old.trackPrograms, fresh.trackPrograms, trackID)) return true;
    if (entryDiffers(old.trackDrumFlags, fresh.trackDrumFlags, trackID)) return true;
    if (entryDiffers(old.trackVolumes, fresh.trackVolumes, trackID)) return true;
    if (entryDiffers(old.trackPans, fresh.trackPans, trackID)) return true;
    if (entryDiffers(old.trackEffects, fresh.trackEffects, trackID, sameMasterEffects)) return true;
    if (entryDiffers(old.automation, fresh.automation, trackID, sameLanes)) return true;

    const AudioTrackItem* oldAudio = firstWithID(old.audioTracks, trackID);
    const AudioTrackItem* newAudio = firstWithID(fresh.audioTracks, trackID);
    // A track found on only one side is not reported here; `plan` compares the ID sets before it
    // calls this.
    if (oldAudio && newAudio) {
        if (oldAudio->isEnabled != newAudio->isEnabled || oldAudio->volumeDb != newAudio->volumeDb ||
            oldAudio->panPos != newAudio->panPos || oldAudio->isMono != newAudio->isMono ||
            !sameClips(oldAudio->clips, newAudio->clips))
            return true;
    }

    const Track* oldVocal = firstWithID(old.vocalSynthTracks, trackID);
    const Track* newVocal = firstWithID(fresh.vocalSynthTracks, trackID);
    if (!oldVocal || !newVocal) return false;
    // Only these two fields decide for a vocal track; a difference in its other fields is not
    // reported.
    return oldVocal->isEnabled != newVocal->isEnabled || oldVocal->vocalRender != newVocal->vocalRender;
}

}  // namespace qarn::IncrementalRequestCompare
