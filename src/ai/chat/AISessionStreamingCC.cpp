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

// Takes the call's writes back tick by tick: a tick that still holds what the stream left there gets
// its events from before the call again; one the other author changed since keeps that author's.
void restoreEventsBefore(AISession& session, const std::string& callID, const std::string& trackID,
                         uint8_t controller) {
    auto& s = session.streaming;
    const auto saved = s.ccEventsBefore.find(callID);
    if (saved == s.ccEventsBefore.end()) return;
    const bool cleared = s.ccReplaceCleared.count(callID) != 0;
    static const std::map<uint32_t, std::vector<uint8_t>> none;
    const auto pointsEntry = s.streamedCCPoints.find(callID);
    const auto& points = pointsEntry == s.streamedCCPoints.end() ? none : pointsEntry->second;
    const auto receiving = receivingTrack(session.arranger.arrangement(), trackID);
    if (receiving) {
        Arrangement next = session.arranger.arrangement();
        bool changed = false;
        for (Block& block : next.tracks[*receiving].blocks) {
            static const std::vector<MIDICCEvent> nothing;
            const auto kept = saved->second.find(block.id.string());
            const std::vector<MIDICCEvent>& before = kept == saved->second.end() ? nothing : kept->second;
            const double start = std::trunc(block.startTick);
            const double end = std::trunc(block.startTick + block.lengthTicks);
            std::set<uint32_t> ticks;
            for (const MIDICCEvent& event : before) ticks.insert(event.startTick);
            for (const auto& [tick, values] : points)
                if (double(tick) >= start && double(tick) < end) ticks.insert(uint32_t(double(tick) - start));
            const auto valuesAt = [&](const std::vector<MIDICCEvent>& events, uint32_t tick) {
                std::multiset<uint8_t> values;
                for (const MIDICCEvent& event : events)
                    if (event.controller == controller && event.startTick == tick) values.insert(event.value);
                return values;
            };
            std::vector<MIDICCEvent> events = block.ccEvents;
            bool blockChanged = false;
            for (const uint32_t tick : ticks) {
                std::multiset<uint8_t> left;
                if (const auto written = points.find(uint32_t(start) + tick); written != points.end())
                    left.insert(written->second.back());
                else if (!cleared) left = valuesAt(before, tick);
                if (valuesAt(events, tick) != left) continue;
                std::erase_if(events,
                              [&](const MIDICCEvent& e) { return e.controller == controller && e.startTick == tick; });
                for (const MIDICCEvent& event : before)
                    if (event.startTick == tick) events.push_back(event);
                blockChanged = true;
            }
            if (!blockChanged) continue;
            block.ccEvents.mutate() = std::move(events);
            changed = true;
        }
        if (changed) {
            session.arranger.replaceArrangement(std::move(next));
            session.arranger.stampEdit("writeCCEventsPreview(trackID:controller:events:)");
        }
    }
    s.ccEventsBefore.erase(saved);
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
// first point; a value the other author wrote since stays.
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
        std::map<uint32_t, std::multiset<uint8_t>> before, now;
        for (const MIDICCEvent& event : kept->second) before[event.startTick].insert(event.value);
        for (const MIDICCEvent& event : block.ccEvents)
            if (event.controller == controller) now[event.startTick].insert(event.value);
        std::set<uint32_t> going;
        for (const auto& [tick, values] : before) {
            const bool streamed = pointsEntry != s.streamedCCPoints.end() &&
                                  pointsEntry->second.count(uint32_t(start + double(tick)));
            if (!streamed && now[tick] == values) going.insert(tick);
        }
        if (going.empty()) continue;
        removed += int64_t(std::erase_if(block.ccEvents.mutate(), [&](const MIDICCEvent& e) {
            return e.controller == controller && going.count(e.startTick);
        }));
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

void writeStreamCCEvents(AISession& session, const std::string& callID, const std::string& trackID, uint8_t controller,
                         const std::vector<Json>& elements) {
    auto& s = session.streaming;
    std::vector<CCEditor::CCInput> events;
    events.reserve(elements.size());
    for (const Json& element : elements)
        if (auto event = CCEditor::CCInput::fromJson(element)) events.push_back(*event);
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
    if (!(next == session.arranger.arrangement())) {
        session.arranger.replaceArrangement(std::move(next));
        session.arranger.stampEdit("writeCCEventsPreview(trackID:controller:events:)");
    }
    s.streamingWroteNotes = true;
    s.streamedCCCallIDs.insert(callID);
    s.boundTrackNames.insert_or_assign(callID, session.trackDisplayName(trackID));
    auto& points = s.streamedCCPoints[callID];
    for (const CCEditor::CCInput& event : events) points[event.tick].push_back(event.value);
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

// The call's mode once its text says it: a complete "mode" value, or the whole call, which
// without one merges.
std::optional<CCEditor::WriteMode> settledCCMode(std::string_view arguments) {
    std::optional<std::string> mode;
    if (auto object = wholeObject(arguments)) {
        const auto given = object->find("mode");
        if (given != object->end() && given->is_string()) mode = given->get<std::string>();
        else return CCEditor::WriteMode::merge;
    } else {
        mode = quotedValue(arguments, "mode");
        if (!mode) return std::nullopt;
    }
    return *mode == "replace" ? CCEditor::WriteMode::replace : CCEditor::WriteMode::merge;
}

void handleStreamingCCCall(AISession& session, const AIService::AIToolCall& call) {
    auto& s = session.streaming;
    const std::string& id = call.id;
    if (!s.ccDocumentsAtStart.count(id) && s.openStretch && s.openStretch->callID == id)
        s.ccDocumentsAtStart[id] = s.openStretch->before;
    if (!s.streamedCCControllers.count(id)) {
        const auto controller = AISession::extractCCController(call.arguments);
        if (controller && *controller >= 0 && *controller <= 127)
            s.streamedCCControllers[id] = static_cast<uint8_t>(*controller);
    }
    if (!s.streamedCCModes.count(id))
        if (const auto mode = settledCCMode(call.arguments)) s.streamedCCModes[id] = *mode;
    if (!s.streamedCCTrackIDs.count(id)) {
        const std::optional<std::string> reference = s.trackReference(id, call.arguments);
        if (auto trackID = resolveTrackReference(session, reference)) {
            s.streamedCCTrackIDs[id] = *trackID;
            s.boundTrackReferences[id] = *reference;
        }
    }
    std::vector<Json> fresh = s.consumeNewElements(AISession::StreamingState::ParserTable::controllers, id,
                                                   call.arguments);
    const auto controller = s.streamedCCControllers.find(id);
    const auto track = s.streamedCCTrackIDs.find(id);
    if (controller != s.streamedCCControllers.end() && track != s.streamedCCTrackIDs.end()) {
        std::vector<Json> all;
        if (auto waiting = s.pendingCCElements.find(id); waiting != s.pendingCCElements.end()) {
            all = std::move(waiting->second);
            s.pendingCCElements.erase(waiting);
        }
        all.insert(all.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
        if (!all.empty()) writeStreamCCEvents(session, id, track->second, controller->second, all);
        clearOnceReplaceIsSaid(session, id);
        return;
    }
    if (!fresh.empty()) {
        auto& waiting = s.pendingCCElements[id];
        waiting.insert(waiting.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    }
}

std::optional<std::string> reconcileStreamedCC(AISession& session, const std::string& callID, const Json& args) {
    auto& s = session.streaming;
    if (!s.streamedCCCallIDs.count(callID)) return std::nullopt;
    const auto controllerEntry = s.streamedCCControllers.find(callID);
    const auto trackEntry = s.streamedCCTrackIDs.find(callID);
    if (controllerEntry == s.streamedCCControllers.end() || trackEntry == s.streamedCCTrackIDs.end())
        return std::nullopt;
    const uint8_t controller = controllerEntry->second;
    const std::string trackID = trackEntry->second;

    // What was streamed was read only from complete values: when the final call still names
    // another controller, mode or track, the streamed writes are taken back and the call runs as
    // sent.
    std::optional<int64_t> finalController;
    std::optional<std::string> finalTrack;
    bool finalReplace = false;
    if (args.is_object()) {
        if (args.contains("controller")) finalController = controllerFromJson(args["controller"]);
        // The text that resolved the track at the first write still means that track.
        const auto boundBy = s.boundTrackReferences.find(callID);
        if (boundBy != s.boundTrackReferences.end() && args.contains("track") && args["track"] == boundBy->second)
            finalTrack = trackID;
        else if (args.contains("track") && args["track"].is_string())
            finalTrack = ArrangementQuery::resolveTrackID(args["track"].get<std::string>(),
                                                          session.arranger.arrangement().tracks);
        finalReplace = args.contains("mode") && args["mode"].is_string() &&
                       args["mode"].get<std::string>() == "replace";
    }
    const auto modeEntry = s.streamedCCModes.find(callID);
    const bool streamedReplace = modeEntry != s.streamedCCModes.end() &&
                                 modeEntry->second == CCEditor::WriteMode::replace;
    const bool modeSaid = modeEntry != s.streamedCCModes.end();
    if (finalController != std::optional<int64_t>(controller) || finalTrack != std::optional<std::string>(trackID) ||
        (modeSaid && finalReplace != streamedReplace)) {
        AIDebug::log("TD-465 流式参数与最终不符：call=" + callID + " → 撤回流式写入，走正常执行");
        restoreEventsBefore(session, callID, trackID, controller);
        s.streamedCCCallIDs.erase(callID);
        return std::nullopt;
    }
    // A mode the stream never got to: the call means what its whole arguments say.
    if (!modeSaid) {
        s.streamedCCModes[callID] = finalReplace ? CCEditor::WriteMode::replace : CCEditor::WriteMode::merge;
        clearOnceReplaceIsSaid(session, callID);
    }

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
            now = slots;
            changed = true;
        }
        left[start] = now;
    }
    if (changed) {
        std::vector<ChordSlot> chords;
        for (auto& [start, slots] : current) chords.insert(chords.end(), slots.begin(), slots.end());
        session.arranger.applyChords(std::move(chords));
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
    std::vector<Json> fresh = s.consumeNewElements(AISession::StreamingState::ParserTable::chords, call.id,
                                                   call.arguments);
    if (!fresh.empty()) {
        auto& list = s.streamedChordElements[call.id];
        AIDebug::log("TD-468 流式和弦：call=" + call.id + " 新闭合=" + std::to_string(fresh.size()) +
                     " args=" + std::to_string(call.arguments.size()) + "字");
        list.insert(list.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    }
    s.lastStreamedChordCallID = call.id;
    const auto list = s.streamedChordElements.find(call.id);
    if (list == s.streamedChordElements.end() || list->second.empty()) return;
    if (!s.activeAITurn) session.ensureAITurn();
    s.streamedChordCallIDs.insert(call.id);
    s.streamingWroteNotes = true;
    const StreamChordCount applied = writeStreamChords(session, call.id, list->second);
    AIDebug::log("TD-468 流式落轨：call=" + call.id + " 已见=" + std::to_string(list->second.size()) +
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
    namespace d = ai_streaming_detail;
    if (auto object = d::wholeObject(arguments)) {
        const auto value = object->find("controller");
        if (value == object->end()) return std::nullopt;
        if (value->is_number_integer() || value->is_string()) return d::controllerFromJson(*value);
        return std::nullopt;
    }
    const auto start = d::valueStart(arguments, "controller", 0);
    if (!start || *start >= arguments.size()) return std::nullopt;
    const std::string_view rest = arguments.substr(*start);
    const size_t end = rest.find_first_of(",}");
    const std::string_view raw = rest.substr(0, end);
    if (raw.empty()) return std::nullopt;
    const std::string_view value = d::trimmed(raw, " \t\n\r");
    if (value.empty()) return std::nullopt;
    if (value.front() != '"') {
        // Digits still arriving would read as a smaller number ("1" of "11"): a number counts only
        // once something after it has arrived.
        const bool terminated = end != std::string_view::npos || d::isSpace(raw.back());
        if (!terminated) return std::nullopt;
        return d::decimal(value);
    }
    const std::string_view name = d::trimmed(value, "\"");
    if (name.empty()) return std::nullopt;
    if (auto number = CCControllerCatalog::controllerNumber(name)) return *number;
    return std::nullopt;
}

std::optional<std::string> AISession::extractCCMode(std::string_view arguments) {
    namespace d = ai_streaming_detail;
    if (auto object = d::wholeObject(arguments)) {
        const auto mode = object->find("mode");
        if (mode != object->end() && mode->is_string()) return mode->get<std::string>();
        return std::nullopt;
    }
    return d::quotedValue(arguments, "mode");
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
