/*
 * Manages the mixer buses of an arrangement and the routes that tracks take to them, as an output
 * or as sends. A setter looks up the bus or track, checks the request against the current state,
 * and hands the change to commitMixerEdit, which fixes the order of undo, change, stamp and
 * notice. Track routing goes through mutateAnyTrack first, which picks the MIDI or the audio list.
 * Tracks refer to buses by id text, so removeBus refuses while a route is left and clearBuses
 * wipes the routes itself.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/MixerValueClamp.h"
#include "model/document/RecordName.h"
#include "model/settings/AutoColorPalette.h"
#include "platform/Unicode.h"

namespace qarn {

namespace buses_detail {

// Routing and send edits share this one label, so a listener cannot tell from it which of them
// ran.
constexpr const char* anyTrackLabel = "mutateAnyTrack(trackID:midi:audio:)";

bool sendsReach(const std::vector<BusSend>& sends, std::string_view busID) {
    return std::any_of(sends.begin(), sends.end(), [&](const BusSend& send) { return send.busID == busID; });
}

}  // namespace buses_detail

// --- Queries ---------------------------------------------------------------------------------

std::optional<size_t> Arranger::busesIndex(std::string_view busID) const {
    // The result is a position, good only until the bus list changes. Callers look it up afresh
    // for each edit and use it at once.
    const auto& buses = arrangement_.buses;
    for (size_t i = 0; i < buses.size(); ++i) {
        if (buses[i].id.string() == busID) return i;
    }
    return std::nullopt;
}

// The query is trimmed and lowercased, while stored names are only lowercased. With buses "Drums"
// and "Keys", " drums " finds the first.
std::optional<std::string> Arranger::busID(std::string_view named) const {
    const std::string query = unicode::lowercased(unicode::trimmed(named));
    std::optional<std::string> found;
    for (const auto& bus : arrangement_.buses) {
        if (unicode::lowercased(bus.name) != query) continue;
        // A second match makes the name ambiguous, so the caller gets nothing rather than
        // whichever bus comes first.
        if (found) return std::nullopt;
        found = bus.id.string();
    }
    return found;
}

bool Arranger::hasBusName(std::string_view name) const {
    const std::string candidate = unicode::trimmed(name);
    // A blank name never counts as taken, so callers have to reject empty names themselves, as
    // addBus and renameBus do.
    if (candidate.empty()) return false;
    const std::string query = unicode::lowercased(candidate);
    return std::any_of(arrangement_.buses.begin(), arrangement_.buses.end(),
                       [&](const MixBus& bus) { return unicode::lowercased(bus.name) == query; });
}

std::optional<std::string> Arranger::trackOutputBusID(std::string_view trackID) const {
    // An empty result means either an unknown track or a track without an output bus. Callers that
    // must tell the two apart ask trackIDExists first.
    if (auto index = trackIndex(trackID)) return arrangement_.tracks[*index].outputBusID;
    if (auto index = audioTrackIndex(trackID)) return arrangement_.audioTracks[*index].outputBusID;
    return std::nullopt;
}

std::vector<BusSend> Arranger::trackSends(std::string_view trackID) const {
    // Returns a copy, so changing the result does not touch the track. An unknown track looks the
    // same as one without sends.
    if (auto index = trackIndex(trackID)) return arrangement_.tracks[*index].sends;
    if (auto index = audioTrackIndex(trackID)) return arrangement_.audioTracks[*index].sends;
    return {};
}

// Lists the names of MIDI tracks first, then of audio tracks. A track that uses the bus both as
// output and as send appears once, because the two tests are joined in one condition. removeBus
// relies on the list being empty exactly when no route is left.
std::vector<std::string> Arranger::trackNamesReferencing(std::string_view busID) const {
    std::vector<std::string> names;
    for (const auto& track : arrangement_.tracks) {
        if (track.outputBusID == busID || buses_detail::sendsReach(track.sends, busID)) {
            names.push_back(trackDisplayName(track));
        }
    }
    for (const auto& track : arrangement_.audioTracks) {
        if (track.outputBusID == busID || buses_detail::sendsReach(track.sends, busID)) names.push_back(track.name);
    }
    return names;
}

std::optional<int64_t> Arranger::autoBusColorIndex() const {
    if (autoColorScheme == AutoColorScheme::off) return std::nullopt;
    const auto& buses = arrangement_.buses;
    // The last bus's colour is passed along as the one to avoid next to the new bus. With three
    // buses the palette is asked for position 3 and told the colour of the bus at position 2. A
    // last bus without a colour leaves nothing to avoid.
    std::optional<int64_t> avoid = buses.empty() ? std::nullopt : buses.back().colorIndex;
    return AutoColorPalette::colorIndex(static_cast<int64_t>(buses.size()), autoColorScheme, avoid);
}

bool Arranger::trackIDExists(std::string_view trackID) const {
    return trackIndex(trackID).has_value() || audioTrackIndex(trackID).has_value();
}

// --- Committing --------------------------------------------------------------------------------

void Arranger::commitMixerEdit(bool undo, const std::string& label, const std::function<void(Arrangement&)>& change) {
    // The snapshot has to come before the change, or undo would restore the edited state. The
    // notice goes last, so listeners see the change and the new stamp together. Mute and solo pass
    // false here and add no undo step.
    if (undo) pushUndoSnapshot();
    assign(change);
    stampModified();
    notifyMutation(label);
}

// Runs exactly one of the two callbacks, with MIDI tracks searched first, and returns false
// without a commit when neither list has the id. A found track costs an undo step even if the
// callback changes nothing, so callers compare old and new values beforehand.
bool Arranger::mutateAnyTrack(std::string_view trackID, const std::function<void(Track&)>& midi,
                              const std::function<void(AudioTrackItem&)>& audio) {
    if (auto index = trackIndex(trackID)) {
        commitMixerEdit(true, buses_detail::anyTrackLabel, [&](Arrangement& a) { midi(a.tracks[*index]); });
        return true;
    }
    if (auto index = audioTrackIndex(trackID)) {
        commitMixerEdit(true, buses_detail::anyTrackLabel, [&](Arrangement& a) { audio(a.audioTracks[*index]); });
        return true;
    }
    return false;
}

// --- Buses -------------------------------------------------------------------------------------

std::optional<UUID> Arranger::addBus(std::string_view name) {
    std::string busName = RecordName::cleaned(name);
    // Uniqueness ignores letter case: with a bus "Reverb" present, "reverb" is refused. The test
    // uses the cleaned name, the same text that would be stored.
    if (busName.empty() || hasBusName(busName)) return std::nullopt;
    MixBus bus(std::move(busName));
    // Must run before the bus is appended, since the colour depends on the current count and on
    // the bus that is last right now.
    bus.colorIndex = autoBusColorIndex();
    const UUID id = bus.id;
    commitMixerEdit(true, "addBus(name:)", [&](Arrangement& a) { a.buses.push_back(bus); });
    return id;
}

bool Arranger::renameBus(std::string_view busID, std::string_view name) {
    const auto index = busesIndex(busID);
    if (!index) return false;
    std::string busName = RecordName::cleaned(name);
    if (busName.empty()) return false;
    // A rename that only changes letter case is not stored.
    if (unicode::lowercased(busName) == unicode::lowercased(arrangement_.buses[*index].name)) return true;
    // Has to follow the comparison with the bus's own name, or a bus would clash with itself when
    // only its letter case differs.
    if (hasBusName(busName)) return false;
    commitMixerEdit(true, "renameBus(busID:to:)", [&](Arrangement& a) { a.buses[*index].name = busName; });
    return true;
}

bool Arranger::removeBus(std::string_view busID) {
    const auto index = busesIndex(busID);
    if (!index) return false;
    // A bus still in use is kept, so that no track is left holding the id of a bus that is gone.
    // Clear its outputs and sends first.
    if (!trackNamesReferencing(busID).empty()) return false;
    commitMixerEdit(true, "removeBus(busID:)",
                    [&](Arrangement& a) { a.buses.erase(a.buses.begin() + static_cast<std::ptrdiff_t>(*index)); });
    return true;
}

void Arranger::clearBuses() {
    if (arrangement_.buses.empty()) return;
    // One snapshot covers the buses and all the routes, so a single undo brings everything back.
    // That is why the steps below use assign directly and not commitMixerEdit, which would notify
    // each time.
    pushUndoSnapshot();
    assign([](Arrangement& a) { a.buses.clear(); });
    for (size_t i = 0; i < arrangement_.tracks.size(); ++i) {
        assign([i](Arrangement& a) { a.tracks[i].outputBusID.reset(); });
        assign([i](Arrangement& a) { a.tracks[i].sends.clear(); });
    }
    for (size_t i = 0; i < arrangement_.audioTracks.size(); ++i) {
        assign([i](Arrangement& a) { a.audioTracks[i].outputBusID.reset(); });
        assign([i](Arrangement& a) { a.audioTracks[i].sends.clear(); });
    }
    stampModified();
    notifyMutation("clearBuses()");
}

// --- Routing and sends ---------------------------------------------------------------------------

bool Arranger::setTrackOutputBus(std::string_view trackID, const std::optional<std::string>& busID) {
    // Checked first because trackOutputBusID gives the same empty answer for an unknown track as
    // for an unrouted one.
    if (!trackIDExists(trackID)) return false;
    const auto current = trackOutputBusID(trackID);
    if (busID) {
        if (!busesIndex(*busID)) return false;
        // A request that matches the current route succeeds without an undo step or a notice. The
        // branch below does the same for detaching a track that has no output bus.
        if (current == busID) return true;
    } else if (!current) {
        return true;
    }
    return mutateAnyTrack(
        trackID, [&](Track& track) { track.outputBusID = busID; },
        [&](AudioTrackItem& track) { track.outputBusID = busID; });
}

bool Arranger::setTrackSend(std::string_view trackID, std::string_view busID, float amount) {
    if (!trackIDExists(trackID) || !busesIndex(busID)) return false;
    const float clamped = clampedMixValue(amount, -120, 6);
    // This is a copy, good for comparing only. The update below searches again in the live list,
    // because an iterator into the copy could not change the track.
    const auto sends = trackSends(trackID);
    auto existing = std::find_if(sends.begin(), sends.end(), [&](const BusSend& send) { return send.busID == busID; });
    // Compared after clamping, so sending the same out-of-range amount twice adds no second undo
    // step.
    if (existing != sends.end() && existing->amountDb == clamped) return true;
    const auto update = [&](std::vector<BusSend>& list) {
        auto first = std::find_if(list.begin(), list.end(), [&](const BusSend& send) { return send.busID == busID; });
        if (first != list.end()) {
            first->amountDb = clamped;
        } else {
            // A missing send is created here, so callers need no separate call to add one.
            list.push_back(BusSend(std::string(busID), clamped));
        }
    };
    return mutateAnyTrack(
        trackID, [&](Track& track) { update(track.sends); }, [&](AudioTrackItem& track) { update(track.sends); });
}

bool Arranger::removeTrackSend(std::string_view trackID, std::string_view busID) {
    // Covers an unknown track too, since its send list comes back empty. Without this test a
    // removal that finds nothing would still cost an undo step.
    if (!buses_detail::sendsReach(trackSends(trackID), busID)) return false;
    const auto drop = [&](std::vector<BusSend>& list) {
        // Drops every entry for the bus, whereas setTrackSend changes only the first one it finds.
        list.erase(std::remove_if(list.begin(), list.end(), [&](const BusSend& send) { return send.busID == busID; }),
                   list.end());
    };
    return mutateAnyTrack(
        trackID, [&](Track& track) { drop(track.sends); }, [&](AudioTrackItem& track) { drop(track.sends); });
}

// --- Bus mix values --------------------------------------------------------------------------------

void Arranger::setBusMuted(std::string_view busID, bool muted) {
    const auto index = busesIndex(busID);
    // An unchanged state returns early, so listeners are not told about a change that did not
    // happen.
    if (!index || arrangement_.buses[*index].isMuted == muted) return;
    commitMixerEdit(false, "setBusMuted(busID:_:)", [&](Arrangement& a) { a.buses[*index].isMuted = muted; });
}

void Arranger::setBusSolo(std::string_view busID, bool solo) {
    const auto index = busesIndex(busID);
    if (!index || arrangement_.buses[*index].isSolo == solo) return;
    commitMixerEdit(false, "setBusSolo(busID:_:)", [&](Arrangement& a) { a.buses[*index].isSolo = solo; });
}

void Arranger::setBusVolume(std::string_view busID, float volume) {
    const auto index = busesIndex(busID);
    if (!index) return;
    const float clamped = clampedMixValue(volume, -120, 6);
    // Unlike mute and solo, a volume change is undoable, so each call with a new value adds a
    // step. Comparing the clamped value keeps repeats out of the history.
    if (arrangement_.buses[*index].volumeDb == clamped) return;
    commitMixerEdit(true, "setBusVolume(busID:volume:)", [&](Arrangement& a) { a.buses[*index].volumeDb = clamped; });
}

void Arranger::setBusPan(std::string_view busID, float pan) {
    const auto index = busesIndex(busID);
    if (!index) return;
    // Pan is limited to -100 to 100 and compared afterwards, in the same way as the volume.
    const float clamped = clampedMixValue(pan, -100, 100);
    if (arrangement_.buses[*index].panPos == clamped) return;
    commitMixerEdit(true, "setBusPan(busID:pan:)", [&](Arrangement& a) { a.buses[*index].panPos = clamped; });
}

}  // namespace qarn
