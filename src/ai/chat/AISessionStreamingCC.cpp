// Streamed controller data and streamed chords: written while the call streams, settled by the
// final call.
#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "ai/chat/AISession.h"
#include "ai/chat/AISessionStreamingDetail.h"
#include "arranger/Arranger.h"
#include "arranger/ChordInputMapper.h"
#include "edit/ArrangementQuery.h"
#include "edit/CCControllerCatalog.h"
#include "foundation/AIDebug.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/catalogue/InstrumentName.h"
#include "model/document/AppConstants.h"
#include "model/document/ArrangementRevert.h"
#include "model/layers/TrackWriteTarget.h"

namespace qarn {

namespace ai_streaming_detail {

std::optional<int64_t> decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

std::optional<int64_t> controllerFromJson(const Json& value) {
    if (value.is_number_integer())
        return value.is_number_unsigned() ? int64_t(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX))
                                          : value.get<int64_t>();
    if (value.is_number_float()) {
        const double raw = value.get<double>();
        if (std::isfinite(raw) && raw == std::trunc(raw) && std::fabs(raw) < 1e15) return int64_t(raw);
        return std::nullopt;
    }
    if (value.is_string()) {
        if (auto number = CCControllerCatalog::controllerNumber(value.get<std::string>())) return *number;
    }
    return std::nullopt;
}

// The track that holds the blocks a track's controller data goes to: a layer's parent.
std::optional<size_t> receivingTrack(const Arrangement& arrangement, const std::string& trackID) {
    const auto index = ArrangementQuery::trackIndex(trackID, arrangement.tracks);
    if (!index) return std::nullopt;
    const auto target = TrackWriteTarget::blockTargetIndex(static_cast<int64_t>(*index), arrangement);
    if (!target || *target < 0 || size_t(*target) >= arrangement.tracks.size()) return std::nullopt;
    return size_t(*target);
}

std::optional<std::string> familyOf(const Arrangement& arrangement, const std::string& trackID) {
    const auto index = ArrangementQuery::trackIndex(trackID, arrangement.tracks);
    if (!index) return std::nullopt;
    const Track& track = arrangement.tracks[*index];
    const Sound sound = TrackSoundResolver::sound(track, SoundLibraryStore::shared());
    return InstrumentName::semanticGroup(sound.name, sound.gmFallback, track.isDrumTrack);
}

// Keeps the controller's events of the receiving track, by block, as they were when the call began
// (as they are now for a track made since).
void rememberEventsBefore(AISession& session, const std::string& callID, const std::string& trackID,
                          uint8_t controller) {
    auto& before = session.streaming.ccEventsBefore;
    if (before.count(callID)) return;
    auto& saved = before[callID];
    const auto start = session.streaming.ccDocumentsAtStart.find(callID);
    const bool heldThen = start != session.streaming.ccDocumentsAtStart.end() && start->second &&
                          ArrangementQuery::trackIndex(trackID, start->second->tracks);
    const Arrangement& arrangement = heldThen ? *start->second : session.arranger.arrangement();
    const auto receiving = receivingTrack(arrangement, trackID);
    if (!receiving) return;
    for (const Block& block : arrangement.tracks[*receiving].blocks) {
        std::vector<MIDICCEvent>& events = saved[block.id.string()];
        for (const MIDICCEvent& event : block.ccEvents)
            if (event.controller == controller) events.push_back(event);
    }
}

// The controller's events at a song tick of a track's blocks, by identifier and value, sorted.
std::vector<std::pair<UUID, uint8_t>> idsAtTick(const Track& track, uint8_t controller, uint32_t tick) {
    std::vector<std::pair<UUID, uint8_t>> ids;
    for (const Block& block : track.blocks)
        for (const MIDICCEvent& event : block.ccEvents)
            if (event.controller == controller && std::trunc(block.startTick) + double(event.startTick) == double(tick))
                ids.push_back({event.id, event.value});
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Keeps what the stream left at each of `ticks`, by event identifier.
void recordLeft(AISession& session, const std::string& callID, const Track& track, uint8_t controller,
                const std::set<uint32_t>& ticks) {
    auto& left = session.streaming.streamedCCLeft[callID];
    for (const uint32_t tick : ticks) left[tick] = idsAtTick(track, controller, tick);
}

// Takes the call's writes back tick by tick: a tick that still holds the very events the stream
// left there (its clear included) gets its events from before the call again; one the other author
// wrote since keeps that author's, also a value written as the stream's.
void restoreEventsBefore(AISession& session, const std::string& callID, const std::string& trackID,
                         uint8_t controller) {
    auto& s = session.streaming;
    const auto saved = s.ccEventsBefore.find(callID);
    if (saved == s.ccEventsBefore.end()) return;
    static const std::map<uint32_t, std::vector<std::pair<UUID, uint8_t>>> none;
    const auto leftEntry = s.streamedCCLeft.find(callID);
    const auto& left = leftEntry == s.streamedCCLeft.end() ? none : leftEntry->second;
    const auto receiving = receivingTrack(session.arranger.arrangement(), trackID);
    if (receiving) {
        Arrangement next = session.arranger.arrangement();
        Track& track = next.tracks[*receiving];
        bool changed = false;
        std::set<uint32_t> taken;
        for (const auto& [tick, ids] : left)
            if (idsAtTick(track, controller, tick) == ids) taken.insert(tick);
        for (Block& block : track.blocks) {
            static const std::vector<MIDICCEvent> nothing;
            const auto kept = saved->second.find(block.id.string());
            const std::vector<MIDICCEvent>& before = kept == saved->second.end() ? nothing : kept->second;
            const double start = std::trunc(block.startTick);
            const auto atTaken = [&](uint32_t tick) { return taken.count(uint32_t(start + double(tick))) != 0; };
            const bool touched =
                std::any_of(block.ccEvents.begin(), block.ccEvents.end(),
                            [&](const MIDICCEvent& e) { return e.controller == controller && atTaken(e.startTick); }) ||
                std::any_of(before.begin(), before.end(), [&](const MIDICCEvent& e) { return atTaken(e.startTick); });
            if (!touched) continue;
            std::vector<MIDICCEvent> events = block.ccEvents;
            std::erase_if(events,
                          [&](const MIDICCEvent& e) { return e.controller == controller && atTaken(e.startTick); });
            for (const MIDICCEvent& event : before)
                if (atTaken(event.startTick)) events.push_back(event);
            block.ccEvents.mutate() = std::move(events);
            changed = true;
        }
        if (changed && !(next == session.arranger.arrangement())) {
            session.arranger.replaceArrangement(std::move(next));
            session.arranger.stampEdit("writeCCEventsPreview(trackID:controller:events:)");
        }
    }
    s.ccEventsBefore.erase(saved);
    s.streamedCCLeft.erase(callID);
    s.ccReplaceCleared.erase(callID);
    s.streamedCCPoints.erase(callID);
}

// The controller's values at a song tick on the track that receives a track's controller data.
std::multiset<uint8_t> valuesAtTick(const Arrangement& arrangement, const std::string& trackID, uint8_t controller,
                                    uint32_t tick) {
    std::multiset<uint8_t> values;
    const auto receiving = receivingTrack(arrangement, trackID);
    if (!receiving) return values;
    for (const Block& block : arrangement.tracks[*receiving].blocks)
        for (const MIDICCEvent& event : block.ccEvents)
            if (event.controller == controller && std::trunc(block.startTick) + double(event.startTick) == double(tick))
                values.insert(event.value);
    return values;
}

// A replace call's clear of what the controller held before the call: each value still as it was
// and not written by the stream goes, as it would have had the call said its mode before its
// first point; a value the other author wrote since stays, also one written as it was.
int64_t clearEventsBefore(AISession& session, const std::string& callID, uint8_t controller, Track& track) {
    auto& s = session.streaming;
    const auto saved = s.ccEventsBefore.find(callID);
    if (saved == s.ccEventsBefore.end()) return 0;
    const auto pointsEntry = s.streamedCCPoints.find(callID);
    int64_t removed = 0;
    for (Block& block : track.blocks) {
        const auto kept = saved->second.find(block.id.string());
        if (kept == saved->second.end() || kept->second.empty()) continue;
        const double start = std::trunc(block.startTick);
        // By identifier: a value the other author wrote since, even as it was, is theirs and stays.
        std::map<uint32_t, std::multiset<std::pair<UUID, uint8_t>>> before, now;
        for (const MIDICCEvent& event : kept->second) before[event.startTick].insert({event.id, event.value});
        for (const MIDICCEvent& event : block.ccEvents)
            if (event.controller == controller) now[event.startTick].insert({event.id, event.value});
        std::set<uint32_t> going;
        for (const auto& [tick, ids] : before) {
            const uint32_t songTick = uint32_t(start + double(tick));
            const bool streamed = pointsEntry != s.streamedCCPoints.end() && pointsEntry->second.count(songTick);
            if (!streamed && now[tick] == ids &&
                !session.arranger.othersWroteControllerPoint(track.id.string(), controller, songTick))
                going.insert(tick);
        }
        if (going.empty()) continue;
        removed += int64_t(std::erase_if(block.ccEvents.mutate(), [&](const MIDICCEvent& e) {
            return e.controller == controller && going.count(e.startTick);
        }));
        auto& left = s.streamedCCLeft[callID];
        for (const uint32_t tick : going) left[uint32_t(start + double(tick))].clear();
    }
    return removed;
}

// A value the stream writes where the call's own clear took the same one keeps that event's
// identifier: the point was rewritten as it was, which is no change.
void keepIdentifiersOfCleared(const std::map<std::string, std::vector<MIDICCEvent>>& before, uint8_t controller,
                              const Track& was, Track& track) {
    std::set<UUID> had, held;
    for (const Block& block : was.blocks)
        for (const MIDICCEvent& event : block.ccEvents) had.insert(event.id);
    for (const Block& block : track.blocks)
        for (const MIDICCEvent& event : block.ccEvents) held.insert(event.id);
    for (Block& block : track.blocks) {
        const auto kept = before.find(block.id.string());
        if (kept == before.end()) continue;
        const auto fresh = [&](const MIDICCEvent& e) { return e.controller == controller && !had.count(e.id); };
        if (std::none_of(block.ccEvents.begin(), block.ccEvents.end(), fresh)) continue;
        for (MIDICCEvent& event : block.ccEvents.mutate()) {
            if (!fresh(event)) continue;
            for (const MIDICCEvent& old : kept->second)
                if (old.startTick == event.startTick && old.value == event.value && !held.count(old.id)) {
                    event.id = old.id;
                    held.insert(old.id);
                    break;
                }
        }
    }
}

using StreamedCCElement = AISession::StreamingState::StreamedCCElement;

}  // namespace ai_streaming_detail

// The document as this report finds it, shared by the reports that follow until someone stores.
std::shared_ptr<const Arrangement> AISession::StreamingState::documentNow(const Arranger& arranger) {
    const uint64_t stores = arranger.storeCount();
    if (!documentSeen || documentSeenStores != stores) {
        documentSeen = std::make_shared<const Arrangement>(arranger.arrangement());
        documentSeenStores = stores;
    }
    return documentSeen;
}

namespace ai_streaming_detail {

void writeStreamCCEvents(AISession& session, const std::string& callID, const std::string& trackID, uint8_t controller,
                         const std::vector<StreamedCCElement>& elements) {
    auto& s = session.streaming;
    std::vector<CCEditor::CCInput> events;
    events.reserve(elements.size());
    // A point written after its text came leaves a tick another author wrote since as they left it:
    // kept among the call's points, so its run neither writes it again nor counts it as written.
    std::vector<CCEditor::CCInput> heldByOthers;
    const auto receivingNow = receivingTrack(session.arranger.arrangement(), trackID);
    for (const StreamedCCElement& element : elements) {
        const auto event = CCEditor::CCInput::fromJson(*element.element);
        if (!event) continue;
        std::optional<std::vector<std::pair<UUID, uint8_t>>> before;
        if (element.trackID == trackID && element.controller == controller) {
            before = element.before;
        } else if (element.arrivedIn) {
            const auto then = receivingTrack(*element.arrivedIn, trackID);
            before = then ? idsAtTick(element.arrivedIn->tracks[*then], controller, event->tick)
                          : std::vector<std::pair<UUID, uint8_t>>{};
        }
        if (before && receivingNow &&
            *before != idsAtTick(session.arranger.arrangement().tracks[*receivingNow], controller, event->tick)) {
            heldByOthers.push_back(*event);
            continue;
        }
        events.push_back(*event);
    }
    // What each point's tick holds before this write, for a write of it again.
    std::vector<StreamedCCElement> writing;
    for (const StreamedCCElement& element : elements)
        if (const auto event = CCEditor::CCInput::fromJson(*element.element); event && receivingNow)
            writing.push_back(
                {element.element, nullptr, trackID, controller,
                 idsAtTick(session.arranger.arrangement().tracks[*receivingNow], controller, event->tick)});
    for (const CCEditor::CCInput& event : heldByOthers) s.streamedCCPoints[callID][event.tick].push_back(event.value);
    if (events.empty()) return;
    const std::optional<std::string> family = familyOf(session.arranger.arrangement(), trackID);
    if (std::holds_alternative<CCControllerCatalog::Incompatible>(
            CCControllerCatalog::compatibility(controller, family))) {
        AIDebug::log("TD-465 流式拒绝：CC" + std::to_string(controller) + " × family=" + family.value_or("nil") +
                     "（不适用）");
        return;
    }
    const auto receiving = receivingTrack(session.arranger.arrangement(), trackID);
    if (!receiving) return;
    // What it writes belongs to the turn's undo step, as a streamed note does.
    if (!s.activeAITurn) session.ensureAITurn();
    rememberEventsBefore(session, callID, trackID, controller);
    // The replace clear and the points as one store, after the family check and a batch that
    // parsed, without an undo step of its own: it joins the reply's.
    Arrangement next = session.arranger.arrangement();
    Track& track = next.tracks[*receiving];
    const auto mode = s.streamedCCModes.find(callID);
    if (mode != s.streamedCCModes.end() && mode->second == CCEditor::WriteMode::replace &&
        s.ccReplaceCleared.insert(callID).second) {
        const int64_t removed = clearEventsBefore(session, callID, controller, track);
        AIDebug::log("TD-465 流式 replace：清 CC" + std::to_string(controller) + " 旧事件 " + std::to_string(removed) +
                     " 条");
    }
    const CCEditor::EditResult result = CCEditor::writeCC(events, controller, CCEditor::WriteMode::merge, track,
                                                          next.timeSignatures);
    if (result.errorMessage) return;
    keepIdentifiersOfCleared(s.ccEventsBefore[callID], controller, session.arranger.arrangement().tracks[*receiving],
                             track);
    std::set<uint32_t> ticks;
    for (const CCEditor::CCInput& event : events) ticks.insert(event.tick);
    recordLeft(session, callID, track, controller, ticks);
    if (!(next == session.arranger.arrangement())) {
        session.arranger.replaceArrangement(std::move(next));
        session.arranger.stampEdit("writeCCEventsPreview(trackID:controller:events:)");
    }
    s.streamingWroteNotes = true;
    s.streamedCCCallIDs.insert(callID);
    s.boundTrackNames.insert_or_assign(callID, session.trackDisplayName(trackID));
    auto& points = s.streamedCCPoints[callID];
    for (const CCEditor::CCInput& event : events) points[event.tick].push_back(event.value);
    auto& written = s.streamedCCElements[callID];
    written.insert(written.end(), std::make_move_iterator(writing.begin()), std::make_move_iterator(writing.end()));
    AIDebug::log("TD-465 流式写入：track=" + trackID + " CC" + std::to_string(controller) + " 本批 " +
                 std::to_string(events.size()) + " 事件");
    if (session.onSync) session.onSync();
}

// A replace call that said its mode after its first points clears once it has said it.
void clearOnceReplaceIsSaid(AISession& session, const std::string& callID) {
    auto& s = session.streaming;
    const auto mode = s.streamedCCModes.find(callID);
    const auto controller = s.streamedCCControllers.find(callID);
    const auto trackID = s.streamedCCTrackIDs.find(callID);
    if (mode == s.streamedCCModes.end() || mode->second != CCEditor::WriteMode::replace ||
        controller == s.streamedCCControllers.end() || trackID == s.streamedCCTrackIDs.end() ||
        !s.ccEventsBefore.count(callID) || s.ccReplaceCleared.count(callID))
        return;
    const auto receiving = receivingTrack(session.arranger.arrangement(), trackID->second);
    if (!receiving) return;
    s.ccReplaceCleared.insert(callID);
    Arrangement next = session.arranger.arrangement();
    const int64_t removed = clearEventsBefore(session, callID, controller->second, next.tracks[*receiving]);
    AIDebug::log("TD-465 流式 replace（模式后到）：清 CC" + std::to_string(controller->second) + " 旧事件 " +
                 std::to_string(removed) + " 条");
    if (removed == 0) return;
    session.arranger.replaceArrangement(std::move(next));
    session.arranger.stampEdit("clearCCEvents(trackID:controller:barFrom:barTo:)");
    if (session.onSync) session.onSync();
}

// The call's mode once its text says it: a complete "mode" value (its last), or the whole call,
// which without one merges.
std::optional<CCEditor::WriteMode> settledCCMode(const AIStreamedArguments& arguments) {
    if (const Json* mode = arguments.member("mode"))
        return mode->is_string() && mode->get_ref<const std::string&>() == "replace" ? CCEditor::WriteMode::replace
                                                                                     : CCEditor::WriteMode::merge;
    if (arguments.closed()) return CCEditor::WriteMode::merge;
    return std::nullopt;
}

std::optional<uint8_t> settledController(const Json* value) {
    if (!value || !(value->is_number() || value->is_string())) return std::nullopt;
    const auto number = controllerFromJson(*value);
    if (!number || *number < 0 || *number > 127) return std::nullopt;
    return uint8_t(*number);
}

// What the call's text says so far, and what its stream wrote under.
struct CCSettings {
    std::optional<uint8_t> controller;
    std::optional<std::string> trackID;
    std::optional<std::string> reference;
    std::optional<CCEditor::WriteMode> mode;
};

CCSettings streamedSettings(const AISession& session, const std::string& callID) {
    const auto& s = session.streaming;
    CCSettings settings;
    if (const auto c = s.streamedCCControllers.find(callID); c != s.streamedCCControllers.end())
        settings.controller = c->second;
    if (const auto t = s.streamedCCTrackIDs.find(callID); t != s.streamedCCTrackIDs.end()) settings.trackID = t->second;
    if (const auto r = s.boundTrackReferences.find(callID); r != s.boundTrackReferences.end())
        settings.reference = r->second;
    if (const auto m = s.streamedCCModes.find(callID); m != s.streamedCCModes.end()) settings.mode = m->second;
    return settings;
}

void adoptSettings(AISession& session, const std::string& callID, const CCSettings& settings) {
    auto& s = session.streaming;
    if (settings.controller) s.streamedCCControllers[callID] = *settings.controller;
    if (settings.trackID) s.streamedCCTrackIDs[callID] = *settings.trackID;
    if (settings.reference) s.boundTrackReferences[callID] = *settings.reference;
    if (settings.mode) s.streamedCCModes[callID] = *settings.mode;
}

// The stream wrote under a controller, track or mode that a later occurrence of its key changed
// (or its run reads otherwise): what it wrote is taken back where it still stands, the agent's
// writes since stay, and the points are written again under what the text says now, as they would
// have been had it said that first.
void rewriteUnder(AISession& session, const std::string& callID, const CCSettings& was, const CCSettings& now,
                  std::vector<StreamedCCElement> elements) {
    auto& s = session.streaming;
    AIDebug::log("TD-465 流式参数后到改变：call=" + callID + " → 撤回已写并按新参数重写");
    if (was.trackID && was.controller) restoreEventsBefore(session, callID, *was.trackID, *was.controller);
    s.ccEventsBefore.erase(callID);
    s.streamedCCLeft.erase(callID);
    s.ccReplaceCleared.erase(callID);
    s.streamedCCPoints.erase(callID);
    s.streamedCCElements.erase(callID);
    s.streamedCCCallIDs.erase(callID);
    s.streamedCCControllers.erase(callID);
    s.streamedCCTrackIDs.erase(callID);
    s.streamedCCModes.erase(callID);
    adoptSettings(session, callID, now);
    if (now.controller && now.trackID && !elements.empty())
        writeStreamCCEvents(session, callID, *now.trackID, *now.controller, elements);
}

void handleStreamingCCCall(AISession& session, const AIService::AIToolCall& call) {
    auto& s = session.streaming;
    const std::string& id = call.id;
    if (!s.ccDocumentsAtStart.count(id) && s.openStretch && s.openStretch->callID == id)
        s.ccDocumentsAtStart[id] = s.openStretch->before;
    const AIStreamedArguments& arguments = s.arguments(call);
    std::vector<Json> fresh = s.streamedArguments.at(id).takeElements();
    const CCSettings was = streamedSettings(session, id);
    CCSettings now = was;
    if (const auto controller = settledController(arguments.member("controller"))) now.controller = controller;
    if (const auto mode = settledCCMode(arguments)) now.mode = mode;
    // The text that resolved the track at the first write still means that track.
    if (const std::optional<std::string> reference = arguments.text("track"); reference && reference != was.reference)
        if (auto trackID = resolveTrackReference(session, reference)) {
            now.trackID = std::move(trackID);
            now.reference = reference;
        }
    if (s.streamedCCCallIDs.count(id) && (now.controller != was.controller || now.trackID != was.trackID ||
                                          (was.mode == CCEditor::WriteMode::replace && now.mode != was.mode))) {
        rewriteUnder(session, id, was, now, s.streamedCCElements[id]);
    } else {
        adoptSettings(session, id, now);
    }
    if (now.controller && now.trackID) {
        std::vector<StreamedCCElement> all;
        if (auto waiting = s.pendingCCElements.find(id); waiting != s.pendingCCElements.end()) {
            all = std::move(waiting->second);
            s.pendingCCElements.erase(waiting);
        }
        for (Json& element : fresh) all.push_back({std::make_shared<const Json>(std::move(element)), nullptr});
        if (!all.empty()) writeStreamCCEvents(session, id, *now.trackID, *now.controller, all);
        clearOnceReplaceIsSaid(session, id);
        return;
    }
    if (!fresh.empty()) {
        auto& waiting = s.pendingCCElements[id];
        const std::shared_ptr<const Arrangement> arrived = s.documentNow(session.arranger);
        for (Json& element : fresh) waiting.push_back({std::make_shared<const Json>(std::move(element)), arrived});
    }
}

std::optional<std::string> reconcileStreamedCC(AISession& session, const std::string& callID, const Json& args) {
    auto& s = session.streaming;
    if (!s.streamedCCCallIDs.count(callID)) return std::nullopt;
    const CCSettings was = streamedSettings(session, callID);
    if (!was.controller || !was.trackID) return std::nullopt;

    // What was streamed was read only from complete values, as the run reads them; should the run
    // still read another controller, mode, track or list of points, the stream's writes are taken
    // back where they stand and the call's points written under what it says, never by running it
    // as sent over what the agent wrote meanwhile.
    CCSettings read = was;
    if (args.is_object()) {
        read.controller = settledController(args.contains("controller") ? &args["controller"] : nullptr);
        const auto boundBy = s.boundTrackReferences.find(callID);
        if (boundBy != s.boundTrackReferences.end() && args.contains("track") && args["track"] == boundBy->second)
            read.trackID = was.trackID;
        else if (args.contains("track") && args["track"].is_string())
            read.trackID = ArrangementQuery::resolveTrackID(args["track"].get<std::string>(),
                                                            session.arranger.arrangement().tracks);
        else read.trackID.reset();
        read.mode = args.contains("mode") && args["mode"].is_string() && args["mode"].get<std::string>() == "replace"
                        ? CCEditor::WriteMode::replace
                        : CCEditor::WriteMode::merge;
    }
    const auto reader = s.streamedArguments.find(callID);
    const bool pointsRepeated = reader != s.streamedArguments.end() && reader->second.elementsRepeated();
    if (!read.controller || !read.trackID) {
        AIDebug::log("TD-465 流式参数与最终不符：call=" + callID + " → 撤回流式写入，走正常执行");
        restoreEventsBefore(session, callID, *was.trackID, *was.controller);
        s.streamedCCCallIDs.erase(callID);
        return std::nullopt;
    }
    if (read.controller != was.controller || read.trackID != was.trackID || pointsRepeated ||
        (was.mode == CCEditor::WriteMode::replace && read.mode != was.mode)) {
        // A point the stream wrote keeps what its tick held before it, for the write again.
        const std::vector<StreamedCCElement> streamed = s.streamedCCElements[callID];
        std::vector<StreamedCCElement> events;
        if (args.contains("events") && args["events"].is_array())
            for (const Json& item : args["events"]) {
                if (!item.is_object()) continue;
                const auto same = std::find_if(streamed.begin(), streamed.end(),
                                               [&](const StreamedCCElement& e) { return *e.element == item; });
                events.push_back(
                    same != streamed.end() ? *same : StreamedCCElement{std::make_shared<const Json>(item), nullptr});
            }
        rewriteUnder(session, callID, was, read, std::move(events));
        if (!s.streamedCCCallIDs.count(callID)) return std::nullopt;
    } else if (read.mode) {
        // A mode the stream never got to, or a replace it had yet to read: the call means what its
        // whole arguments say.
        s.streamedCCModes[callID] = *read.mode;
    }
    clearOnceReplaceIsSaid(session, callID);
    const uint8_t controller = *read.controller;
    const std::string trackID = *read.trackID;

    if (!receivingTrack(session.arranger.arrangement(), trackID)) {
        AIDebug::log("TD-465 流式目标轨已删除：call=" + callID + " 不再补写");
        return std::string(
            "未写入：本调用流式写入的轨道在调用执行前已被删除，写入的控制器数据随轨道删除，本次没有留下任何数据");
    }
    if (args.empty() || !args.contains("events") || !args["events"].is_array()) return std::nullopt;
    std::vector<CCEditor::CCInput> final;
    for (const Json& item : args["events"]) {
        if (!item.is_object()) continue;
        if (auto event = CCEditor::CCInput::fromJson(item)) final.push_back(*event);
    }
    if (final.empty()) return std::nullopt;
    // What the stream wrote is judged by what it wrote, not by what the track holds now: the other
    // author may have changed or removed those points while the call was held.
    const auto pointsEntry = s.streamedCCPoints.find(callID);
    std::vector<CCEditor::CCInput> missing;
    // A point the stream wrote whose tick no longer holds just the value the stream left there:
    // the other author changed or removed it, so the call does not have it.
    int64_t heldByOthers = 0;
    for (const CCEditor::CCInput& event : final) {
        bool written = false;
        if (pointsEntry != s.streamedCCPoints.end())
            if (const auto at = pointsEntry->second.find(event.tick); at != pointsEntry->second.end()) {
                written = std::find(at->second.begin(), at->second.end(), event.value) != at->second.end();
                if (written && valuesAtTick(session.arranger.arrangement(), trackID, controller, event.tick) !=
                                   std::multiset<uint8_t>{at->second.back()})
                    ++heldByOthers;
            }
        if (!written) missing.push_back(event);
    }
    if (!missing.empty()) {
        session.arranger.writeCCEventsPreview(trackID, controller, missing);
        AIDebug::log("TD-465 轨上一致性补齐：call " + callID + " 补 " + std::to_string(missing.size()) + " 条 CC" +
                     std::to_string(controller));
    }
    std::string answer = "已执行（流式）：写入 " + std::to_string(int64_t(final.size()) - heldByOthers) + " 条 CC" +
                         std::to_string(controller) + "（" + CCControllerCatalog::displayName(controller) + "）";
    if (heldByOthers >= 1) answer += "（另有 " + std::to_string(heldByOthers) + " 条因该位置已被别人改写而未写入）";
    return answer;
}

// --- Chords ------------------------------------------------------------------------------------

namespace {

// By what a listener hears and sees: position, length and chord, not the identifier.
bool sameSlots(const std::vector<ChordSlot>& a, const std::vector<ChordSlot>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ChordSlot& x, const ChordSlot& y) {
        return x.startTick == y.startTick && x.lengthTicks == y.lengthTicks && x.chord == y.chord;
    });
}

std::map<double, std::vector<ChordSlot>> byStart(const std::vector<ChordSlot>& slots) {
    std::map<double, std::vector<ChordSlot>> positions;
    for (const ChordSlot& slot : slots) positions[slot.startTick].push_back(slot);
    return positions;
}

bool sameMetre(const std::vector<TimeSignatureSlot>& a, const std::vector<TimeSignatureSlot>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const TimeSignatureSlot& x, const TimeSignatureSlot& y) {
                          return x.tick == y.tick && x.beatsPerBar == y.beatsPerBar && x.beatUnit == y.beatUnit;
                      });
}

// Where each entry of a call goes: a slot, or no place.
struct EntryPlace {
    std::optional<ChordSlot> slot;
    // A later frame's chord starting where a chord of an earlier frame (one the stream wrote)
    // starts has no place; nor has an entry no slot can be built for.
    bool onStreamsOwn = false;
};

// Each entry laid out under the frame its stream first wrote it in; entries not written yet take
// the document's frame now, so they land where the call's bars are now.
std::vector<EntryPlace> layOutStreamChords(AISession& session, const std::string& callID,
                                           const std::vector<Json>& entries) {
    using Frame = AISession::StreamingState::ChordFrame;
    const Arrangement& arrangement = session.arranger.arrangement();
    auto& frames = session.streaming.streamedChordFrames[callID];
    while (frames.size() < entries.size())
        frames.push_back(
            Frame{arrangement.tempos.empty() ? AppConstants::defaultTempo : arrangement.tempos.front().tempo,
                  arrangement.timeSignatures});
    std::vector<EntryPlace> places(entries.size());
    std::vector<std::optional<ChordSlot>> layout;
    const Frame* laidOutIn = nullptr;
    std::map<double, const Frame*> taken;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Frame& frame = frames[i];
        if (!laidOutIn || laidOutIn->tempo != frame.tempo || !sameMetre(laidOutIn->metre, frame.metre)) {
            layout = ChordInputMapper::layout(entries, frame.tempo, frame.metre);
            laidOutIn = &frame;
        }
        if (!layout[i]) continue;
        const auto holder = taken.find(layout[i]->startTick);
        if (holder != taken.end() && holder->second != laidOutIn) {
            places[i].onStreamsOwn = true;
            continue;
        }
        taken.emplace(layout[i]->startTick, laidOutIn);
        places[i].slot = *layout[i];
    }
    return places;
}

}  // namespace

using StreamChordCount = AISession::StreamingState::ChordWriteCount;

// The call lays the chord track out as `entries`, one position at a time. Its first write takes
// every position, as the call replaces the whole track; after that a position the stream wrote
// changes only while it still holds the very slots the stream left, and one it never wrote only
// while it is empty, so the other author's slot set (even as it was) or removed meanwhile stays.
// Answers where the entries went.
StreamChordCount writeStreamChords(AISession& session, const std::string& callID, const std::vector<Json>& entries) {
    auto& s = session.streaming;
    const std::vector<EntryPlace> places = layOutStreamChords(session, callID, entries);
    std::vector<ChordSlot> laidOut;
    for (const EntryPlace& place : places)
        if (place.slot) laidOut.push_back(*place.slot);
    const bool first = !s.streamedChordSlots.count(callID);
    auto& left = s.streamedChordSlots[callID];
    const auto wanted = byStart(laidOut);
    auto current = byStart(session.arranger.arrangement().chords);
    // A slot the call writes as the track held it when the call began is that slot, identifier and
    // all: a rewrite as it is changes nothing.
    auto& atStart = s.streamedChordsAtStart[callID];
    if (first) {
        atStart = current;
        s.streamedChordDocuments[callID] = s.documentNow(session.arranger);
    }
    std::set<double> starts;
    for (const auto& [start, slots] : wanted) starts.insert(start);
    for (const auto& [start, slots] : left) starts.insert(start);
    if (first)
        for (const auto& [start, slots] : current) starts.insert(start);
    static const std::vector<ChordSlot> none;
    // By provenance: what changed since the stream's last write, another author wrote.
    auto& others = s.chordPositionsOthersWrote[callID];
    auto& seen = s.streamedChordsLeft[callID];
    if (!first) {
        for (const auto& [start, slots] : current)
            if (const auto was = seen.find(start); was == seen.end() ? !slots.empty() : !(was->second == slots))
                others.insert(start);
        for (const auto& [start, slots] : seen)
            if (!slots.empty() && !current.count(start)) others.insert(start);
    }
    // A slot of another author's that spans a tick keeps it from a chord the stream never wrote.
    const auto insideOthers = [&](double tick) {
        for (const ChordSlot& slot : session.arranger.arrangement().chords)
            if (others.count(slot.startTick) && slot.startTick < tick && tick < slot.endTick()) return true;
        return false;
    };
    bool changed = false;
    std::set<double> held;
    for (const double start : starts) {
        std::vector<ChordSlot>& now = current[start];
        // A slot another author wrote since is theirs, even one written as it was.
        const auto written = left.find(start);
        const bool theirs = others.count(start) ||
                            (written != left.end() ? !(now == written->second)
                                                   : !first && (!now.empty() || insideOthers(start)));
        if (theirs) {
            held.insert(start);
            AIDebug::log("TD-468 和弦位已被另一方改动：call=" + callID + " tick=" + std::to_string(int64_t(start)));
            continue;
        }
        const auto next = wanted.find(start);
        const std::vector<ChordSlot>& slots = next == wanted.end() ? none : next->second;
        if (!sameSlots(now, slots)) {
            const auto held = atStart.find(start);
            now = held != atStart.end() && sameSlots(held->second, slots) ? held->second : slots;
            changed = true;
        }
        left[start] = now;
    }
    if (changed) {
        std::vector<ChordSlot> chords;
        for (auto& [start, slots] : current) chords.insert(chords.end(), slots.begin(), slots.end());
        session.arranger.applyChords(std::move(chords));
        // Back to the chord track as it was, slot for slot, with nothing else changed since: the
        // call has changed nothing, and the document keeps the stamp it had.
        if (const auto start = s.streamedChordDocuments.find(callID);
            start != s.streamedChordDocuments.end() && start->second) {
            const Arrangement& now = session.arranger.arrangement();
            if (now.chords == start->second->chords && !(now.modifiedAt == start->second->modifiedAt) &&
                sameContent(*start->second, now)) {
                Arrangement kept = now;
                kept.modifiedAt = start->second->modifiedAt;
                session.arranger.replaceArrangement(std::move(kept));
            }
        }
    }
    seen = byStart(session.arranger.arrangement().chords);
    StreamChordCount count;
    for (const EntryPlace& place : places) {
        if (place.onStreamsOwn) ++count.onStreamsOwn;
        else if (!place.slot) ++count.dropped;
        else if (held.count(place.slot->startTick)) ++count.heldByOthers;
        else ++count.written;
    }
    s.streamedChordCounts[callID] = count;
    return count;
}

void handleStreamingChordCall(AISession& session, const AIService::AIToolCall& call) {
    auto& s = session.streaming;
    std::vector<Json> fresh = s.arguments(call).takeElements();
    if (!fresh.empty()) {
        auto& list = s.streamedChordElements[call.id];
        AIDebug::log("TD-468 流式和弦：call=" + call.id + " 新闭合=" + std::to_string(fresh.size()) +
                     " args=" + std::to_string(call.arguments.size()) + "字");
        list.insert(list.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    }
    s.lastStreamedChordCallID = call.id;
    const auto list = s.streamedChordElements.find(call.id);
    if (list == s.streamedChordElements.end() || list->second.empty()) return;
    const std::vector<Json>& settled = list->second;
    if (!s.activeAITurn) session.ensureAITurn();
    s.streamedChordCallIDs.insert(call.id);
    s.streamingWroteNotes = true;
    const StreamChordCount applied = writeStreamChords(session, call.id, settled);
    AIDebug::log("TD-468 流式落轨：call=" + call.id + " 已见=" + std::to_string(settled.size()) +
                 " 有效=" + std::to_string(applied.written) + " 条");
}

std::optional<std::string> reconcileStreamedChords(AISession& session, const std::string& callID, const Json& args) {
    auto& s = session.streaming;
    if (!s.streamedChordCallIDs.count(callID)) return std::nullopt;
    if (!args.is_object() || !args.contains("chords") || !args["chords"].is_array()) {
        AIDebug::log("TD-468 流式已应用但参数缺失：" + callID + " → 走正常执行");
        return std::nullopt;
    }
    std::vector<Json> chords;
    for (const Json& item : args["chords"])
        if (item.is_object()) chords.push_back(item);
    const auto total = static_cast<int64_t>(chords.size());
    StreamChordCount applied;
    if (s.lastStreamedChordCallID == callID) {
        applied = writeStreamChords(session, callID, chords);
        AIDebug::log("TD-468 和弦最终态重放：call=" + callID + " " + std::to_string(total) + " 条 → " +
                     std::to_string(applied.written) + " 有效");
    } else {
        // A later call replaced the whole track since: this one answers with what its stream did.
        applied = s.streamedChordCounts[callID];
        AIDebug::log("TD-468 和弦流式跳过（已被后写覆盖）：call=" + callID);
    }
    s.streamedChordElements.erase(callID);
    s.streamedChordCounts.erase(callID);
    std::string answer = "已执行（流式）：写入 " + std::to_string(applied.written) + " 个和弦";
    if (applied.dropped >= 1) answer += "（另有 " + std::to_string(applied.dropped) + " 条因根音非法被丢弃）";
    if (applied.heldByOthers >= 1)
        answer += "（另有 " + std::to_string(applied.heldByOthers) + " 个因该位置已被别人改写而未写入）";
    if (applied.onStreamsOwn >= 1)
        answer += "（另有 " + std::to_string(applied.onStreamsOwn) + " 个因该位置已有本调用先写入的和弦而未写入）";
    if (session.onSync) session.onSync();
    return answer;
}

}  // namespace ai_streaming_detail

std::optional<int64_t> AISession::extractCCController(std::string_view arguments) {
    AIStreamedArguments reader;
    reader.read(arguments);
    const Json* value = reader.member("controller");
    if (!value || !(value->is_number() || value->is_string())) return std::nullopt;
    return ai_streaming_detail::controllerFromJson(*value);
}

std::optional<std::string> AISession::extractCCMode(std::string_view arguments) {
    AIStreamedArguments reader;
    reader.read(arguments);
    return reader.text("mode");
}

std::set<std::string> AISession::ccFingerprintsOnTrack(const std::string& trackID, uint8_t controller,
                                                       const Arrangement& arrangement) {
    std::set<std::string> prints;
    // The events of a layer live in its parent's blocks, where the streamed writes put them.
    const auto receiving = ai_streaming_detail::receivingTrack(arrangement, trackID);
    if (!receiving) return prints;
    for (const Block& block : arrangement.tracks[*receiving].blocks)
        for (const MIDICCEvent& event : block.ccEvents) {
            if (event.controller != controller) continue;
            const auto tick = static_cast<int64_t>(std::trunc(block.startTick)) + int64_t(event.startTick);
            prints.insert(std::to_string(tick) + "-" + std::to_string(controller) + "-" + std::to_string(event.value));
        }
    return prints;
}

}  // namespace qarn
