// Writes while the model still streams a call: routing of each progress report, the note targets
// declared on the way, and the final execution that answers for what was already written.
#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "ai/chat/AISession.h"
#include "ai/chat/AISessionStreamingDetail.h"
#include "arranger/Arranger.h"
#include "edit/ArrangementQuery.h"
#include "foundation/AIDebug.h"
#include "model/document/ArrangementRevert.h"
#include "model/document/TrackVersion.h"

namespace qarn {

namespace ai_streaming_detail {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text, std::string_view characters) {
    while (!text.empty() && characters.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

std::optional<Json> wholeObject(std::string_view arguments) {
    // Streaming text is almost never complete; only a text that ends in a brace is worth a parse.
    const std::string_view body = trimmed(arguments, " \t\n\r");
    if (body.empty() || body.back() != '}') return std::nullopt;
    Json parsed = Json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

}  // namespace ai_streaming_detail

// --- State --------------------------------------------------------------------------------------

AIStreamedArguments& AISession::StreamingState::arguments(const AIService::AIToolCall& call) {
    auto reader = streamedArguments.find(call.id);
    if (reader == streamedArguments.end()) {
        const std::string elements = call.name == "addNotes" || call.name == "writeNotes" ? "notes"
                                     : call.name == "writeCC"                             ? "events"
                                     : call.name == "setChords"                           ? "chords"
                                                                                          : "";
        reader = streamedArguments.emplace(call.id, AIStreamedArguments(elements)).first;
    }
    reader->second.read(call.arguments);
    return reader->second;
}

void AISession::StreamingState::endTurn() {
    streamingTargetTrackID.reset();
    streamingTargetQueue.clear();
    turnPushMark.reset();
    turnUndosTaken = 0;
    lastCall.reset();
    streamingWroteNotes = false;
    callsWithOwnStep.clear();
    endCalls();
    callsExecuted = false;
    executedCallIDs.clear();
    requestBase.reset();
    streamedChanges.clear();
    openStretch.reset();
    streamedPushSerials.clear();
    documentSeen.reset();
}

void AISession::StreamingState::endCalls() {
    streamedDeclareCallIDs.clear();
    streamedNoteCallIDs.clear();
    streamedTrackIDs.clear();
    boundTrackReferences.clear();
    boundTrackNames.clear();
    pendingResolvedElements.clear();
    streamedNoteFingerprints.clear();
    preexistingNoteIDs.clear();
    noteSnapshotMarks.clear();
    pendingClearTracks.clear();
    clearDocumentsAtDeclaration.clear();
    consumedClearCallIDs.clear();
    clearCallTracks.clear();
    streamedCCCallIDs.clear();
    streamedCCControllers.clear();
    streamedCCModes.clear();
    ccReplaceCleared.clear();
    ccDocumentsAtStart.clear();
    streamedCCTrackIDs.clear();
    streamedCCPoints.clear();
    pendingCCElements.clear();
    streamedCCLeft.clear();
    streamedCCElements.clear();
    ccEventsBefore.clear();
    streamedChordCallIDs.clear();
    streamedChordElements.clear();
    streamedChordSlots.clear();
    streamedChordFrames.clear();
    streamedChordsLeft.clear();
    chordPositionsOthersWrote.clear();
    streamedChordsAtStart.clear();
    streamedChordDocuments.clear();
    streamedChordCounts.clear();
    lastStreamedChordCallID.reset();
    pendingTrackCalls.clear();
    pendingTrackCallOrder.clear();
    streamedArguments.clear();
    // A placeholder that no final track call adopted stays in the project as it is; its entry
    // would only let a later call of the same id adopt it.
    provisionalTrackIDs.clear();
}

void AISession::endStreamingTurn() { streaming.endTurn(); }

void AISession::beginModelRequest() {
    auto& s = streaming;
    closeStreamedStretch();
    if (s.requestBase) {
        const StreamingState::RequestBase& base = *s.requestBase;
        // A call of the previous request that never ran (the stream broke off, or the round ended
        // before it) must leave nothing: what it streamed goes out of the document and out of
        // every step that holds it, also when someone else's step came in between, and a step it
        // pushed goes when that leaves it empty.
        std::vector<Arranger::DocumentChange> unexecuted;
        for (const StreamingState::StreamedChange& change : s.streamedChanges)
            if (!s.executedCallIDs.count(change.callID))
                unexecuted.push_back({change.before, change.after, change.snapshotsBefore, change.pushed});
        if (!unexecuted.empty()) {
            arranger.takeBackChanges(unexecuted, base.undoPushes, s.streamedPushSerials);
            AIDebug::log("流式重发：撤回上次请求未执行调用的流式写入（" + std::to_string(unexecuted.size()) + " 段）");
            if (onSync) onSync();
        }
        if (!s.callsExecuted) {
            s.streamingTargetQueue = base.targetQueue;
            s.streamingTargetTrackID = base.targetTrackID;
            s.streamingWroteNotes = base.wroteNotes;
        }
    }
    s.endCalls();
    s.callsExecuted = false;
    s.executedCallIDs.clear();
    s.streamedChanges.clear();
    s.openStretch.reset();
    s.streamedPushSerials.clear();
    s.documentSeen.reset();
    s.requestBase = StreamingState::RequestBase{arranger.undoPushCount(), s.streamingTargetQueue,
                                                s.streamingTargetTrackID, s.streamingWroteNotes};
}

// --- Reading incomplete argument text -------------------------------------------------------------

std::optional<std::string> AISession::extractTrackRef(std::string_view arguments) {
    AIStreamedArguments reader;
    reader.read(arguments);
    return reader.text("track");
}

// --- Routing -----------------------------------------------------------------------------------

void AISession::recordStretchPushes() {
    auto& s = streaming;
    if (!s.openStretch) return;
    for (uint64_t serial = s.openStretch->pushMark + 1; serial <= arranger.undoPushCount(); ++serial)
        s.openStretch->pushed.insert(serial);
    s.openStretch->pushMark = arranger.undoPushCount();
}

void AISession::closeStreamedStretch() {
    auto& s = streaming;
    if (!s.openStretch) return;
    // Within a report only the stream pushes; outside one, another author's push comes before the
    // store that closes the stretch, and is not the stretch's.
    if (s.inStreamedReport) recordStretchPushes();
    StreamingState::OpenStretch stretch = std::move(*s.openStretch);
    s.openStretch.reset();
    if (arranger.storeCount() == stretch.openedAt) return;
    // Read before any other store: the document is still what the stretch's last write left.
    auto after = std::make_shared<const Arrangement>(arranger.arrangement());
    s.streamedChanges.push_back({std::move(stretch.callID), std::move(stretch.before), after, stretch.snapshotsBefore,
                                 std::move(stretch.pushed), stretch.pushesAtOpen, arranger.undoPushCount()});
    s.documentSeen = std::move(after);
    s.documentSeenStores = arranger.storeCount();
}

void AISession::attributeStreamedWrites(const std::string& callID) {
    auto& s = streaming;
    if (s.openStretch && s.openStretch->callID == callID) return;
    closeStreamedStretch();
    // Copied once for all the stretches that start from it, until the next store.
    const uint64_t stores = arranger.storeCount();
    if (!s.documentSeen || s.documentSeenStores != stores) {
        s.documentSeen = std::make_shared<const Arrangement>(arranger.arrangement());
        s.documentSeenStores = stores;
    }
    s.openStretch = StreamingState::OpenStretch{callID,
                                                s.documentSeen,
                                                stores,
                                                arranger.snapshotsTaken(),
                                                {},
                                                arranger.undoPushCount(),
                                                arranger.undoPushCount()};
}

void AISession::handleStreamingToolCall(const AIService::AIToolCall& call) {
    if (turnCancelled) {
        AIDebug::log("TD-542 停止后丢弃流式回调：call=" + call.name);
        return;
    }
    if (streamingToolCallHandler) streamingToolCallHandler(call);
    auto& s = streaming;
    if (!streamedStretchWatch) {
        std::weak_ptr<AISession> weak = weak_from_this();
        streamedStretchWatch = arranger.objectWillChange().subscribe([weak] {
            const auto self = weak.lock();
            if (self && !self->streaming.inStreamedReport) self->closeStreamedStretch();
        });
    }
    const uint64_t pushes = arranger.undoPushCount();
    // This report's writes join the call's stretch while nobody else stored since its last write.
    attributeStreamedWrites(call.id);
    // A streamed call is a step of its own within the turn, as a call run whole is: the reply's
    // undo then takes back exactly it.
    const bool ownStep = s.callsWithOwnStep.count(call.id) != 0;
    if (!ownStep) arranger.claimStepForNextStore(true);
    s.inStreamedReport = true;
    routeStreamingToolCall(call);
    s.inStreamedReport = false;
    if (!ownStep) {
        arranger.claimStepForNextStore(false);
        if (arranger.undoPushCount() != pushes) s.callsWithOwnStep.insert(call.id);
    }
    recordStretchPushes();
    for (uint64_t serial = pushes + 1; serial <= arranger.undoPushCount(); ++serial)
        s.streamedPushSerials.insert(serial);
}

void AISession::routeStreamingToolCall(const AIService::AIToolCall& call) {
    namespace d = ai_streaming_detail;
    const std::string& name = call.name;
    // Nothing ties a call without an id to its final execution, which therefore runs the ordinary
    // handler: it must find nothing written yet. Only the plan draft, which writes nothing, follows.
    if (call.id.empty()) {
        if (name == "submitPlan") handleStreamingPlanCall(call);
        return;
    }
    if (name == "addCustomTrack" || name == "addVocalSynthTrack") return d::trackPendingTrackCall(*this, call);
    if (name == "clearNotes") return d::observeStreamingClear(*this, call);
    if (name == "submitPlan") return handleStreamingPlanCall(call);
    if (name == "writeCC") return d::handleStreamingCCCall(*this, call);
    if (name == "setChords") return d::handleStreamingChordCall(*this, call);
    if (name == "beginNoteStream") return d::observeStreamingDeclare(*this, call);
    if (name != "addNotes" && name != "writeNotes") return;

    std::vector<Json> fresh = streaming.arguments(call).takeElements();
    if (!fresh.empty())
        AIDebug::log("TD-381 流式回调：call=" + call.id + " args=" + std::to_string(call.arguments.size()) +
                     "字 新闭合=" + std::to_string(fresh.size()));
    const auto bound = streaming.streamedTrackIDs.find(call.id);
    if (bound != streaming.streamedTrackIDs.end()) {
        if (!fresh.empty()) d::writeStreamNotes(*this, call.id, bound->second, fresh);
        return;
    }
    d::bindStreamingTarget(*this, call, std::move(fresh));
}

void AISession::registerStreamingTarget(const std::string& trackID) {
    streaming.streamingTargetTrackID = trackID;
    AIDebug::log("TD-587.11 流式回退目标注册：" + trackID + "（卷帘手递手/最近写入轨）");
}

namespace ai_streaming_detail {

std::string joinedQueue(const std::vector<std::string>& queue) {
    std::string text;
    for (const std::string& id : queue) text += (text.empty() ? "" : ",") + id;
    return text;
}

std::optional<std::string> resolveStreamingTrack(AISession& session, const AIService::AIToolCall& call) {
    return resolveTrackReference(session, session.streaming.arguments(call).text("track"));
}

std::optional<std::string> resolveTrackReference(const AISession& session,
                                                 const std::optional<std::string>& reference) {
    if (!reference) return std::nullopt;
    return ArrangementQuery::resolveTrackID(*reference, session.arranger.arrangement().tracks);
}

void observeStreamingDeclare(AISession& session, const AIService::AIToolCall& call) {
    auto& s = session.streaming;
    const auto trackID = resolveStreamingTrack(session, call);
    if (!trackID) return;
    if (const auto declared = s.streamedDeclareCallIDs.find(call.id); declared != s.streamedDeclareCallIDs.end()) {
        if (declared->second == *trackID) return;
        // A later occurrence of the key names another track, which the call's run reads.
        const auto queued = std::find(s.streamingTargetQueue.begin(), s.streamingTargetQueue.end(), declared->second);
        if (queued != s.streamingTargetQueue.end()) *queued = *trackID;
        if (s.streamingTargetTrackID == declared->second) s.streamingTargetTrackID = *trackID;
        declared->second = *trackID;
        return;
    }
    s.streamedDeclareCallIDs.emplace(call.id, *trackID);
    s.streamingTargetQueue.push_back(*trackID);
    s.streamingTargetTrackID = *trackID;
    AIDebug::log("TD-952 流式声明观察：beginNoteStream → track=" + *trackID + " 入队后=[" +
                 joinedQueue(s.streamingTargetQueue) + "]");
}

void autoSaveBeforeRewrite(AISession& session, const std::string& trackID) {
    const Arrangement& arrangement = session.arranger.arrangement();
    const auto index = session.arranger.trackIndex(trackID);
    if (!index) return;
    const Track& track = arrangement.tracks[*index];
    const auto lanes = arrangement.automation.find(trackID);
    const TrackSnapshot snapshot = TrackSnapshot::capture(
        track, lanes == arrangement.automation.end() ? std::vector<AutomationLane>{} : lanes->second);
    if (!track.versions.empty() && track.versions.front().snapshot == snapshot) return;
    if (session.arranger.saveTrackVersion(trackID, TrackVersion::Source::ai, std::string("AI 重写前存档")))
        AIDebug::log("TD-464 自动存档：轨=" + trackID + "（AI 重写前，旧内容保留）");
}

void observeStreamingClear(AISession& session, const AIService::AIToolCall& call) {
    auto& s = session.streaming;
    const auto trackID = resolveStreamingTrack(session, call);
    if (!trackID) return;
    auto& tracks = s.clearCallTracks[call.id];
    if (tracks.count(*trackID)) return;
    // A later occurrence of the key names another track: the clear the call's run reads is that
    // one, and one not yet carried out on the track named before is no longer declared.
    if (!s.consumedClearCallIDs.count(call.id))
        for (const std::string& was : tracks) s.pendingClearTracks.erase(was);
    tracks = {*trackID};
    s.pendingClearTracks.insert(*trackID);
    s.clearDocumentsAtDeclaration[*trackID] = s.documentNow(session.arranger);
    AIDebug::log("TD-463.3 流式 clear 声明：轨=" + *trackID + "（后续 addNotes 写入前先清旧）");
    autoSaveBeforeRewrite(session, *trackID);
}

// The final clearNotes: when a streamed note write already carried out its clear, clearing again
// would wipe the notes written since. Either way the declaration is used up.
std::optional<std::string> finishStreamedClear(AISession& session, const std::string& callID, const Json& args) {
    auto& s = session.streaming;
    const auto declared = s.clearCallTracks.find(callID);
    if (declared == s.clearCallTracks.end()) return std::nullopt;
    std::optional<std::string> finalTrack;
    if (args.is_object() && args.contains("track") && args["track"].is_string())
        finalTrack = ArrangementQuery::resolveTrackID(args["track"].get<std::string>(),
                                                      session.arranger.arrangement().tracks);
    const bool consumed = s.consumedClearCallIDs.count(callID) > 0;
    for (const std::string& trackID : declared->second) s.pendingClearTracks.erase(trackID);
    const bool sameTrack = finalTrack && declared->second.count(*finalTrack);
    s.clearCallTracks.erase(declared);
    if (consumed && sameTrack) {
        AIDebug::log("TD-463.3 流式 clear 已执行：call=" + callID + " 不再重复清除");
        return std::string("已执行（流式）");
    }
    // Not carried out while it streamed: run now, it still takes only what the track held when
    // the clear became known.
    if (sameTrack && s.clearDocumentsAtDeclaration.count(*finalTrack)) {
        carryOutDeclaredClear(session, *finalTrack);
        return std::string("已执行");
    }
    return std::nullopt;
}

void carryOutDeclaredClear(AISession& session, const std::string& trackID) {
    auto& s = session.streaming;
    const auto declared = s.clearDocumentsAtDeclaration.find(trackID);
    const std::shared_ptr<const Arrangement> then = declared == s.clearDocumentsAtDeclaration.end() ? nullptr
                                                                                                    : declared->second;
    s.clearDocumentsAtDeclaration.erase(trackID);
    const auto index = session.arranger.trackIndex(trackID);
    const auto indexThen = then ? ArrangementQuery::trackIndex(trackID, then->tracks) : std::nullopt;
    if (!index) return;
    if (!indexThen) {
        // Declared before the track was there: nothing it held then.
        return;
    }
    // By identifier, at its song position: a note or point as it was then goes, wherever a merge
    // of blocks has put it since.
    std::map<UUID, std::pair<double, MIDINote>> notesThen;
    std::map<UUID, std::pair<double, MIDICCEvent>> eventsThen;
    std::set<UUID> blocksThen;
    for (const Block& block : then->tracks[*indexThen].blocks) {
        blocksThen.insert(block.id);
        const double start = std::trunc(block.startTick);
        for (const MIDINote& note : block.notes) notesThen.insert({note.id, {block.startTick + note.startTick, note}});
        for (const MIDICCEvent& event : block.ccEvents)
            eventsThen.insert({event.id, {start + double(event.startTick), event}});
    }
    Arrangement next = session.arranger.arrangement();
    Track& track = next.tracks[*index];
    const std::string receiving = track.id.string();
    std::erase_if(track.blocks, [&](Block& block) {
        const double start = std::trunc(block.startTick);
        const auto noteAsThen = [&](const MIDINote& note) {
            const auto was = notesThen.find(note.id);
            return was != notesThen.end() && was->second.second == note &&
                   was->second.first == block.startTick + note.startTick;
        };
        // A point another author wrote since, as it was or not, is theirs.
        const auto eventAsThen = [&](const MIDICCEvent& event) {
            const auto was = eventsThen.find(event.id);
            const double at = start + double(event.startTick);
            return was != eventsThen.end() && was->second.second == event && was->second.first == at &&
                   !session.arranger.othersWroteControllerPoint(receiving, event.controller, uint32_t(at));
        };
        const bool takes = std::any_of(block.notes.begin(), block.notes.end(), noteAsThen) ||
                           std::any_of(block.ccEvents.begin(), block.ccEvents.end(), eventAsThen);
        if (takes) {
            std::erase_if(block.notes.mutate(), noteAsThen);
            std::erase_if(block.ccEvents.mutate(), eventAsThen);
        }
        return (takes || blocksThen.count(block.id)) && block.notes.empty() && block.ccEvents.empty();
    });
    if (next == session.arranger.arrangement()) return;
    session.arranger.replaceArrangement(std::move(next));
    session.arranger.stampEdit("clearNotesPreview(trackID:)");
}

}  // namespace ai_streaming_detail

// --- Final execution --------------------------------------------------------------------------

bool AISession::streamedCallChanged(const std::string& callID) {
    closeStreamedStretch();
    for (const StreamingState::StreamedChange& change : streaming.streamedChanges)
        if (change.callID == callID && change.before && change.after && !sameContent(*change.before, *change.after))
            return true;
    return false;
}

void AISession::noteLastCall(const std::optional<std::string>& callID, bool streamed) {
    closeStreamedStretch();
    StreamingState::LastCall call;
    if (streamed && callID)
        for (const StreamingState::StreamedChange& change : streaming.streamedChanges)
            if (change.callID == *callID && change.before && change.after) call.stretches.push_back(change);
    call.pushesAfter = arranger.undoPushCount();
    streaming.lastCall = std::move(call);
}

void AISession::takeBackRestOfLastCall(uint64_t undoneSerial) {
    auto& s = streaming;
    if (!s.lastCall) return;
    const StreamingState::LastCall call = std::move(*s.lastCall);
    s.lastCall.reset();
    // Only when the step undone is the call's: pushed while it streamed or ran.
    if (call.stretches.empty() || undoneSerial > call.pushesAfter ||
        undoneSerial <= call.stretches.front().pushesAtOpen)
        return;
    // A stretch that ended before the step undone was pushed lies under it.
    takeBackStretchesOfLastCall(call, undoneSerial);
}

bool AISession::takeBackLastCallUnderOthers() {
    auto& s = streaming;
    const UndoStack& stack = arranger.undoStack();
    if (!s.lastCall || s.lastCall->stretches.empty() || stack.depth() == 0) return false;
    // Pushed while the call was open: after its first write began, before it ran. Nothing of the
    // reply's lies between, since only other authors act while a call streams.
    const uint64_t top = stack.serialAt(stack.depth() - 1);
    if (top > s.lastCall->pushesAfter || top <= s.lastCall->stretches.front().pushesAtOpen) return false;
    const StreamingState::LastCall call = std::move(*s.lastCall);
    s.lastCall.reset();
    return takeBackStretchesOfLastCall(call, UINT64_MAX);
}

bool AISession::takeBackStretchesOfLastCall(const StreamingState::LastCall& call, uint64_t under) {
    std::vector<Arranger::DocumentChange> changes;
    std::set<uint64_t> pushed;
    uint64_t mark = UINT64_MAX;
    for (const StreamingState::StreamedChange& change : call.stretches) {
        if (change.pushesAtClose >= under) continue;
        changes.push_back({change.before, change.after, change.snapshotsBefore, change.pushed});
        pushed.insert(change.pushed.begin(), change.pushed.end());
        mark = std::min(mark, change.pushesAtOpen);
    }
    if (changes.empty()) return false;
    arranger.takeBackChanges(changes, mark, pushed);
    AIDebug::log("撤销本轮最后调用：连同被别人步骤隔开的流式写入（" + std::to_string(changes.size()) + " 段）");
    return true;
}

std::optional<std::string> AISession::handleStreamedExecute(const std::string& name,
                                                            const std::optional<std::string>& callID,
                                                            const Json& args) {
    namespace d = ai_streaming_detail;
    if (!callID || callID->empty()) {
        // Without an id nothing ties the call to a streamed clear, so every declaration goes.
        if (name == "clearNotes") streaming.pendingClearTracks.clear();
        return std::nullopt;
    }
    if (name == "beginNoteStream") {
        if (streaming.streamedDeclareCallIDs.count(*callID)) return std::string("已执行（流式）：已声明流式目标轨");
        return std::nullopt;
    }
    if (name == "clearNotes") return d::finishStreamedClear(*this, *callID, args);
    if (name == "addNotes" || name == "writeNotes") return d::reconcileStreamedNotes(*this, *callID, args);
    if (name == "writeCC") return d::reconcileStreamedCC(*this, *callID, args);
    if (name == "setChords") return d::reconcileStreamedChords(*this, *callID, args);
    return std::nullopt;
}

}  // namespace qarn
