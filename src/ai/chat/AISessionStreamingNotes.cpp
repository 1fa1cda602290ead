// Streamed note calls: their target track (declared, named, fallback or a placeholder for a track
// call still streaming), the batches written as elements complete, and the reconciliation with the
// final arguments.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "ai/chat/AISession.h"
#include "ai/chat/AISessionStreamingDetail.h"
#include "arranger/Arranger.h"
#include "edit/ArrangementQuery.h"
#include "edit/NoteEditor.h"
#include "foundation/AIDebug.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/document/AppConstants.h"
#include "platform/Unicode.h"
#include "theory/BlockAnalyzer.h"

namespace qarn {

namespace ai_streaming_detail {

// An element that does not parse as a note is dropped without a message, so the result can be
// shorter than `elements` and positions in the two lists need not match. Both the stream and the
// reconciliation read notes through here, which keeps their fingerprints comparable.
std::vector<NoteEditor::NoteInput> parsedNotes(const std::vector<Json>& elements) {
    std::vector<NoteEditor::NoteInput> inputs;
    inputs.reserve(elements.size());
    for (const Json& element : elements)
        if (auto input = NoteEditor::NoteInput::fromJson(element)) inputs.push_back(std::move(*input));
    return inputs;
}

// Answers a pointer into the given arrangement, or null when no track has the ID. The pointer
// holds only as long as that arrangement's track list is not changed, so look the track up again
// after a write.
const Track* findTrack(const Arrangement& arrangement, const std::string& trackID) {
    for (const Track& track : arrangement.tracks)
        if (track.id.string() == trackID) return &track;
    return nullptr;
}

// A stored note as the note input that would have written it.
NoteEditor::NoteInput storedInput(const Block& block, const MIDINote& note) {
    // Stored starts count from the block, note inputs from the start of the project, so the two
    // are added. A block at 1920 holding a note at 479.6 gives 2399.6, rounded to 2400. The clamps
    // come before the cast because converting a double outside the 32-bit range is undefined.
    const double tick = std::max(0.0, std::round(block.startTick + note.startTick));
    return NoteEditor::NoteInput(static_cast<uint32_t>(std::min(tick, 4294967295.0)), note.durationTicks, note.note,
                                 note.velocity, note.lyrics);
}

// The IDs of the notes on the track at this moment, empty when the track does not exist.
// `writeStreamNotes` stores the set as a call's baseline: a note whose ID is not in it arrived
// after the call began to write.
std::set<std::string> noteIDsOnTrack(const Arrangement& arrangement, const std::string& trackID) {
    std::set<std::string> ids;
    if (const Track* track = findTrack(arrangement, trackID))
        for (const Block& block : track->blocks)
            for (const MIDINote& note : block.notes) ids.insert(note.id.string());
    return ids;
}

void writeStreamNotes(AISession& session, const std::string& callID, const std::string& trackID,
                      const std::vector<Json>& elements) {
    // Order matters in this method: a pending clear runs first, then the baseline of note IDs is
    // taken, then the notes are added, and the bookkeeping that reconciliation relies on is
    // written only after the add succeeded.
    auto& s = session.streaming;
    const std::vector<NoteEditor::NoteInput> inputs = parsedNotes(elements);
    // Leaves before the pending clear is touched, so a batch without one readable note does not
    // empty the track.
    if (inputs.empty()) return;
    // A declared clear waits until the first notes for its track arrive. With a document kept from
    // the declaration, the selective clear runs; otherwise the track's notes are cleared outright.
    if (s.pendingClearTracks.count(trackID)) {
        if (s.clearDocumentsAtDeclaration.count(trackID)) carryOutDeclaredClear(session, trackID);
        else session.arranger.clearNotesPreview(trackID);
        // Dropped once carried out: left in place, the next batch would clear the notes that this
        // batch is about to write.
        s.pendingClearTracks.erase(trackID);
        // Marks each clear call that named this track as consumed. A call that listed several
        // tracks is marked as soon as one of them is cleared here.
        for (const auto& [clearCall, tracks] : s.clearCallTracks)
            if (tracks.count(trackID)) s.consumedClearCallIDs.insert(clearCall);
        s.streamingWroteNotes = true;
        AIDebug::log("TD-463.3 替换语义：轨=" + trackID + " 流式写入前清除旧音符");
    }
    if (!s.activeAITurn) session.ensureAITurn();
    // Taken once per call, after the clear and before the first add. Taken again on a later batch,
    // it would hold the call's own notes, and `takeBackStreamedNotes` would then pass over them as
    // notes that were there before.
    if (!s.preexistingNoteIDs.count(callID))
        s.preexistingNoteIDs[callID] = noteIDsOnTrack(session.arranger.arrangement(), trackID);
    // On an error the method returns before any fingerprint is recorded. `missingInputs` compares
    // against those fingerprints, so the notes of the failed batch count as missing later.
    const NoteEditor::EditResult result = session.arranger.addNotesPreview(trackID, inputs);
    if (result.errorMessage) {
        // Nothing landed: the call stays unwritten for these notes, so reconciliation adds them.
        AIDebug::log("TD-352 流式写入失败：track=" + trackID + " " + *result.errorMessage);
        return;
    }
    s.streamingWroteNotes = true;
    s.streamedNoteCallIDs.insert(callID);
    s.boundTrackNames.insert_or_assign(callID, session.trackDisplayName(trackID));
    // `emplace` keeps the mark of the first successful batch, while the name above is replaced on
    // each batch. Reconciliation hands this mark to `amendSince` to reach the snapshots taken from
    // there on.
    s.noteSnapshotMarks.emplace(callID, session.arranger.snapshotsTaken());
    // The fingerprints form a set, so identical notes leave one entry, and its size can be below
    // the number of notes written.
    auto& fingerprints = s.streamedNoteFingerprints[callID];
    for (const NoteEditor::NoteInput& input : inputs) fingerprints.insert(NoteEditor::fingerprint(input));
    AIDebug::log("TD-352 流式写入：track=" + trackID + " 本批 " + std::to_string(inputs.size()) +
                 " 音符 createdBlocks=" + std::to_string(result.createdBlocks));
    if (session.onSync) session.onSync();
}

}  // namespace ai_streaming_detail

std::optional<std::string> AISession::pendingTrackCallID(const AIService::AIToolCall& call) const {
    return ai_streaming_detail::pendingTrackCallFor(*this, extractTrackRef(call.arguments));
}

namespace ai_streaming_detail {

// Placeholders are made in call order (see `bindStreamingTarget`), so the numbered tracks are the
// project's, then the placeholders of the first track calls; the calls without one come next and
// take the numbers after them, in the order they were called.
std::optional<std::string> pendingTrackCallFor(const AISession& session, const std::optional<std::string>& reference) {
    // Only calls without a placeholder are candidates, in call order; one that has its placeholder
    // is already a track in the arrangement.
    if (!reference) return std::nullopt;
    const auto& streaming = session.streaming;
    std::vector<std::string> candidates;
    for (const std::string& id : streaming.pendingTrackCallOrder)
        if (!streaming.provisionalTrackIDs.count(id)) candidates.push_back(id);
    if (candidates.empty()) return std::nullopt;
    // Leading digits are enough to make the reference a number: "4 Bass" is read as 4.
    size_t digits = 0;
    while (digits < reference->size() && (*reference)[digits] >= '0' && (*reference)[digits] <= '9') ++digits;
    if (digits > 0) {
        uint64_t number = 0;
        // Eighteen digits always fit in 64 bits. A longer run of digits, like the number 0, is not
        // taken as a track number and goes on to the name match.
        bool fits = digits <= 18;
        for (size_t i = 0; fits && i < digits; ++i) number = number * 10 + uint64_t((*reference)[i] - '0');
        if (fits && number > 0) {
            const uint64_t numbered = ArrangementQuery::numberedTracks(session.arranger.arrangement().tracks).size();
            // With three numbered tracks and two candidates, "4" gives the first candidate and "5"
            // the second. "2" belongs to an existing track and "6" is past the end, so both answer
            // nothing, without trying the names.
            if (number > numbered && number - numbered <= candidates.size()) return candidates[number - numbered - 1];
            return std::nullopt;
        }
    }
    // Names match without regard to case and in both directions: "bass" finds a call named "Slap
    // Bass", and "Slap Bass 2" finds one named "bass". The earliest matching call wins, and calls
    // whose name has not arrived yet are skipped.
    const std::string wanted = unicode::lowercased(*reference);
    for (const std::string& id : candidates) {
        const auto record = streaming.pendingTrackCalls.find(id);
        if (record == streaming.pendingTrackCalls.end() || !record->second.name) continue;
        const std::string name = unicode::lowercased(*record->second.name);
        if (name.find(wanted) != std::string::npos || wanted.find(name) != std::string::npos) return id;
    }
    return std::nullopt;
}

void trackPendingTrackCall(AISession& session, const AIService::AIToolCall& call) {
    // Can run repeatedly for the same call while its arguments arrive. The first run creates the
    // record and gives the call its place in the order; later runs only update the record, so the
    // call is never listed twice.
    auto& s = session.streaming;
    auto found = s.pendingTrackCalls.find(call.id);
    if (found == s.pendingTrackCalls.end()) {
        AISession::StreamingState::PendingTrackCall fresh;
        fresh.isVocal = call.name == "addVocalSynthTrack";
        found = s.pendingTrackCalls.emplace(call.id, fresh).first;
        s.pendingTrackCallOrder.push_back(call.id);
    }
    AISession::StreamingState::PendingTrackCall& record = found->second;
    // Each member once its value is complete, by its last occurrence, as the call's run reads it.
    const AIStreamedArguments& arguments = s.arguments(call);
    // A member that is absent or of another type leaves the record as it was, so the values
    // gathered so far survive until a usable one arrives.
    if (const Json* name = arguments.member("name"); name && name->is_string()) record.name = name->get<std::string>();
    if (const Json* program = arguments.member("program"); program && program->is_number_integer()) {
        // A MIDI program is 0...127.
        const int64_t value = program->is_number_unsigned() ? int64_t(std::min<uint64_t>(program->get<uint64_t>(), 127))
                                                            : program->get<int64_t>();
        record.program = static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 127));
    }
    if (const Json* drum = arguments.member("drum"); drum && drum->is_boolean()) record.isDrum = drum->get<bool>();
}

void bindStreamingTarget(AISession& session, const AIService::AIToolCall& call, std::vector<Json> elements) {
    // Chooses the track for a call's notes in a fixed order: the existing track it names, a
    // placeholder for the streaming track call it names, the front of the declared queue, the
    // single declared target. If none applies, the elements are parked under the call's ID until a
    // later batch brings them here again.
    auto& s = session.streaming;
    const std::optional<std::string> reference = s.arguments(call).text("track");
    const std::optional<std::string> explicitTrack = resolveTrackReference(session, reference);
    std::vector<Json> all;
    const auto waitingEntry = s.pendingResolvedElements.find(call.id);
    size_t waitingCount = 0;
    // Elements parked by earlier batches go in front of the fresh ones, which keeps the order the
    // call gave them. The entry is erased here so that they cannot be written a second time.
    if (waitingEntry != s.pendingResolvedElements.end()) {
        all = std::move(waitingEntry->second);
        waitingCount = all.size();
        s.pendingResolvedElements.erase(waitingEntry);
    }
    const size_t freshCount = elements.size();
    all.insert(all.end(), std::make_move_iterator(elements.begin()), std::make_move_iterator(elements.end()));
    // Returns before a target is chosen, so a batch with no elements does not use up an entry of
    // the declared queue.
    if (all.empty()) return;

    // A call that names a track goes to that track, also when a track call still streaming will
    // make it; declared and fallback targets serve calls that name none that is known.
    std::optional<std::string> target;
    if (explicitTrack) {
        target = explicitTrack;
        s.consumeDeclaredTarget(*target);
    } else if (auto pending = pendingTrackCallFor(session, reference)) {
        session.ensureAITurn();
        // The track calls before the matched one get their placeholders first, so that each
        // placeholder holds the number its call gives its track, and a later number or a final
        // call finds the track it means.
        std::optional<std::string> placeholder;
        // With calls A, B and C waiting and the reference matching B, A and B get placeholders in
        // that order and C gets none. A call that already has one is skipped, so repeated batches
        // do not create a second track for it.
        for (const std::string& id : s.pendingTrackCallOrder) {
            if (s.provisionalTrackIDs.count(id)) continue;
            const auto record = s.pendingTrackCalls.find(id);
            if (record == s.pendingTrackCalls.end()) break;
            // The placeholder is the track call's write, not the note call's: when the track call
            // runs and the note call never does, the track stays and only the notes go.
            session.attributeStreamedWrites(id);
            const std::string made = session.arranger.ensureProvisionalTrack(
                record->second.name, record->second.program, record->second.isDrum, record->second.isVocal);
            s.streamingWroteNotes = true;
            s.provisionalTrackIDs[id] = made;
            if (id == *pending) {
                placeholder = made;
                break;
            }
        }
        // Attribution goes back to the note call before its notes are written; otherwise they
        // would count as writes of the last track call handled in the loop.
        session.attributeStreamedWrites(call.id);
        // The loop stopped before it reached the matched call. Everything is parked again, the
        // elements that had been waiting included, and the next batch tries anew.
        if (!placeholder) {
            s.pendingResolvedElements[call.id] = std::move(all);
            return;
        }
        s.streamedTrackIDs[call.id] = *placeholder;
        // The text of the reference is kept beside the track so that reconciliation can tell
        // whether the final arguments still name the track in the same words. Dereferencing is
        // sound here, as `pendingTrackCallFor` answers nothing without a reference.
        s.boundTrackReferences[call.id] = *reference;
        AIDebug::log("TD-396 待定轨落点：call=" + call.id + " 匹配建轨=" + *pending + " 占位轨=" + *placeholder +
                     " 缓存 " + std::to_string(waitingCount) + " + 本批 " + std::to_string(freshCount));
        writeStreamNotes(session, call.id, *placeholder, all);
        return;
    } else if (!s.streamingTargetQueue.empty()) {
        // Each declared target in the queue serves one binding: it is removed as it is taken, so
        // the next call that falls back to the queue gets the following one.
        target = s.streamingTargetQueue.front();
        s.streamingTargetQueue.erase(s.streamingTargetQueue.begin());
    } else if (s.streamingTargetTrackID) {
        target = s.streamingTargetTrackID;
        s.consumeDeclaredTarget(*target);
    } else {
        s.pendingResolvedElements[call.id] = std::move(all);
        if (waitingCount == 0)
            AIDebug::log("TD-354 兜底缓存：call=" + call.id + " 首批缓存 " + std::to_string(freshCount) +
                         " 音符（缺 track 且未 beginNoteStream）");
        return;
    }
    s.streamedTrackIDs[call.id] = *target;
    // Recorded only when the reference itself chose the track. For a declared or fallback target
    // nothing is recorded, so reconciliation resolves the final `track` and moves the notes if it
    // names another one.
    if (explicitTrack) s.boundTrackReferences[call.id] = *reference;
    if (waitingCount > 0)
        AIDebug::log("TD-354 track 后到（兜底）：call=" + call.id + " 缓存 " + std::to_string(waitingCount) +
                     " + 本批 " + std::to_string(freshCount) + " 一次写入");
    writeStreamNotes(session, call.id, *target, all);
}

// --- Reconciliation ---------------------------------------------------------------------------

std::set<std::string> takeBackStreamedNotes(AISession& session, const std::string& callID, const std::string& trackID,
                                            const std::set<std::string>& wanted) {
    const Arrangement& arrangement = session.arranger.arrangement();
    const auto index = session.arranger.trackIndex(trackID);
    // A track that is gone yields an empty set, the same answer as when no note matched.
    if (!index) return {};
    const auto before = session.streaming.preexistingNoteIDs.find(callID);
    NoteEditor::NoteIDs ids;
    std::set<std::string> removed;
    for (const Block& block : arrangement.tracks[*index].blocks)
        for (const MIDINote& note : block.notes) {
            const std::string id = note.id.string();
            // A note that was there before the call's first write is passed over even when its
            // fingerprint is wanted; this is what spares an identical older note.
            if (before != session.streaming.preexistingNoteIDs.end() && before->second.count(id)) continue;
            // The fingerprint is made from the note as it stands now. One edited since the stream
            // wrote it no longer matches and stays on the track.
            std::string print = NoteEditor::fingerprint(storedInput(block, note));
            if (!wanted.count(print)) continue;
            ids.insert(id);
            removed.insert(std::move(print));
        }
    if (ids.empty()) return removed;
    // The deletion works on a copy that then replaces the arrangement as a whole. With nothing to
    // delete, the return above avoids a replacement and an edit stamp for no change.
    Arrangement next = arrangement;
    NoteEditor::deleteNotes(ids, std::nullopt, next.tracks[*index], next.timeSignatures);
    session.arranger.replaceArrangement(std::move(next));
    session.arranger.stampEdit("deleteNotesPreview(trackID:inputs:)");
    return removed;
}

// The fingerprints of the notes on the track that were not there before the call's first write.
std::multiset<std::string> streamedNotePrints(const AISession& session, const std::string& callID,
                                              const std::string& trackID) {
    // A multiset, because the caller uses up one entry per note: two identical notes on the track
    // must be able to answer for two identical notes in the call.
    std::multiset<std::string> prints;
    const auto before = session.streaming.preexistingNoteIDs.find(callID);
    if (const Track* track = findTrack(session.arranger.arrangement(), trackID))
        for (const Block& block : track->blocks)
            for (const MIDINote& note : block.notes)
                if (before == session.streaming.preexistingNoteIDs.end() || !before->second.count(note.id.string()))
                    prints.insert(NoteEditor::fingerprint(storedInput(block, note)));
    return prints;
}

std::optional<std::string> reconcileStreamedNotes(AISession& session, const std::string& callID, const Json& args) {
    auto& s = session.streaming;
    // No value means that this call streamed nothing, which differs from the text answers below:
    // those report on a call whose notes did reach a track.
    if (!s.streamedNoteCallIDs.count(callID)) return std::nullopt;
    const auto bound = s.streamedTrackIDs.find(callID);
    // Without a `notes` array or a bound track there is nothing to compare, so the call is
    // reported as executed and the streamed notes stay as they are.
    if (!args.is_object() || !args.contains("notes") || !args["notes"].is_array() || bound == s.streamedTrackIDs.end())
        return std::string("已执行（流式）");
    std::vector<Json> objects;
    for (const Json& item : args["notes"])
        if (item.is_object()) objects.push_back(item);
    const std::vector<NoteEditor::NoteInput> final = parsedNotes(objects);
    std::string target = bound->second;
    bool migrated = false;
    // The streamed notes the call still has as its stream wrote them, by fingerprint.
    std::multiset<std::string> kept;
    const std::set<std::string> empty;
    const auto fingerprintsEntry = s.streamedNoteFingerprints.find(callID);
    const std::set<std::string>& written = fingerprintsEntry == s.streamedNoteFingerprints.end()
                                               ? empty
                                               : fingerprintsEntry->second;

    const auto boundBy = s.boundTrackReferences.find(callID);
    // The same text as at binding is not resolved again, so a track list that changed meanwhile
    // cannot send the notes elsewhere. `contains` has to come first, because reading an absent key
    // from a const JSON object is not allowed.
    const bool sameReference = boundBy != s.boundTrackReferences.end() && args.contains("track") &&
                               args["track"] == boundBy->second;
    if (!sameReference && args.contains("track") && args["track"].is_string()) {
        const auto resolved = ArrangementQuery::resolveTrackID(args["track"].get<std::string>(),
                                                               session.arranger.arrangement().tracks);
        // A reference that resolves to no track leaves the notes on the track the stream chose.
        if (resolved && *resolved != target) {
            // Only the streamed notes still as written move: one the other author changed or removed
            // while the call was held stays as that author left it.
            std::set<std::string> streamedPrints;
            for (const NoteEditor::NoteInput& input : final)
                if (written.count(NoteEditor::fingerprint(input)))
                    streamedPrints.insert(NoteEditor::fingerprint(input));
            const std::set<std::string> taken = streamedPrints.empty()
                                                    ? std::set<std::string>{}
                                                    : takeBackStreamedNotes(session, callID, target, streamedPrints);
            // Rebuilt from the final list but limited to the fingerprints that were really taken
            // off the old track, so a note that another author changed there is not recreated on
            // the new one.
            std::vector<NoteEditor::NoteInput> moved;
            for (const NoteEditor::NoteInput& input : final)
                if (taken.count(NoteEditor::fingerprint(input))) moved.push_back(input);
            // After a move, `kept` is filled from the moved notes rather than read from the track:
            // the baseline of IDs was taken on the old track and says nothing about what the new
            // one held before.
            for (const NoteEditor::NoteInput& input : moved) kept.insert(NoteEditor::fingerprint(input));
            if (!moved.empty()) {
                AIDebug::log("TD-463 轨道迁移：call=" + callID + " 流式锁定=" + target + " 显式=" + *resolved +
                             " 迁移 " + std::to_string(moved.size()) + " 音符");
                session.arranger.addNotesPreview(*resolved, moved);
            }
            s.streamedTrackIDs[callID] = *resolved;
            target = *resolved;
            migrated = true;
        }
    }
    s.consumeDeclaredTarget(target);
    // Checked before any missing note is added, so a track deleted while the call was held
    // receives no further write. The answer says that none of the call's notes remain.
    if (!findTrack(session.arranger.arrangement(), target)) {
        AIDebug::log("TD-355 流式目标轨已删除：call=" + callID + " 不再补写");
        return std::string(
            "未写入：本调用流式写入的轨道在调用执行前已被删除，写入的音符随轨道删除，本次没有留下任何音符");
    }

    const auto reader = s.streamedArguments.find(callID);
    if (!migrated && reader != s.streamedArguments.end() && reader->second.elementsRepeated()) {
        // The call gave its notes twice and the stream wrote the first list: a note of it that the
        // run does not read is not the call's, taken back where it still stands as written.
        std::set<std::string> finalPrints, stale;
        for (const NoteEditor::NoteInput& input : final) finalPrints.insert(NoteEditor::fingerprint(input));
        for (const std::string& print : written)
            if (!finalPrints.count(print)) stale.insert(print);
        if (!stale.empty()) {
            const std::set<std::string> taken = takeBackStreamedNotes(session, callID, target, stale);
            AIDebug::log("TD-355 流式多写撤回：call " + callID + " " + std::to_string(taken.size()) + " 音符");
        }
    }
    // Read after the stale notes were taken back, so `kept` reflects what is still on the track.
    if (!migrated) kept = streamedNotePrints(session, callID, target);
    // A note the stream wrote that the other author changed or removed meanwhile is not the call's.
    int64_t heldByOthers = 0;
    // Each final note the stream wrote uses up one matching note on the track, and one that finds
    // none is counted as held by others. If the stream wrote ten notes and two were edited since,
    // eight match and the count is 2. Notes the stream did not write are skipped, as they are
    // added below.
    for (const NoteEditor::NoteInput& input : final) {
        const std::string print = NoteEditor::fingerprint(input);
        if (!written.count(print)) continue;
        if (const auto at = kept.find(print); at != kept.end()) kept.erase(at);
        else ++heldByOthers;
    }
    // Compared with what the stream wrote, not with what the track holds now. A streamed note that
    // another author deleted is therefore not missing and does not come back.
    const std::vector<NoteEditor::NoteInput> missing = AISession::missingInputs(final, written);
    if (!missing.empty()) {
        const NoteEditor::EditResult added = session.arranger.addNotesPreview(target, missing);
        if (!added.errorMessage) s.streamingWroteNotes = true;
        AIDebug::log("TD-355 一致性补齐：call " + callID + " 流式漏写 " + std::to_string(missing.size()) +
                     " 音符 → 已补齐");
    }

    // Ends in 64 bits: a start near 2^32 plus its length must not wrap to a small tick.
    uint64_t minTick = 0;
    // With a start of 4294967000 and a length of 480, the end is 4294967480; in 32 bits it would
    // wrap to 184 and lie before the start.
    uint64_t maxEnd = 0;
    if (!final.empty()) {
        minTick = final.front().tick;
        for (const NoteEditor::NoteInput& input : final) {
            minTick = std::min<uint64_t>(minTick, input.tick);
            maxEnd = std::max<uint64_t>(maxEnd, uint64_t(input.tick) + input.dur);
        }
    }
    // The region is limited to the 32-bit tick range, while `maxEnd` keeps its full value for the
    // answer below. Without final notes, both ends are 0.
    const auto regionEnd = static_cast<uint32_t>(std::min<uint64_t>(maxEnd, UINT32_MAX));
    const auto regionStart = static_cast<uint32_t>(minTick);

    // The audit counts the notes the stream had missed, so it can report some even though they
    // were added just above.
    const std::vector<NoteEditor::NoteInput>& stillMissing = missing;
    AIDebug::log("TD-356 落轨审计：call=" + callID + " 模型输出=" + std::to_string(final.size()) +
                 " 该调用流式已写=" + std::to_string(written.size()) + " 缺失=" + std::to_string(stillMissing.size()) +
                 " 轨总计=" + std::to_string(AISession::noteCountOnTrack(target, session.arranger.arrangement())) +
                 "（含同轨其他调用）");
    if (!stillMissing.empty()) {
        std::vector<std::string> prints;
        for (const NoteEditor::NoteInput& input : stillMissing) prints.push_back(NoteEditor::fingerprint(input));
        // Sorted so that the same set of notes gives the same log line whatever their order in the
        // call; at most 20 are listed.
        std::sort(prints.begin(), prints.end());
        std::string detail;
        for (size_t i = 0; i < prints.size() && i < 20; ++i) detail += (i ? " | " : "") + prints[i];
        AIDebug::log("TD-356 缺失明细：" + detail);
    }

    const Track* track = findTrack(session.arranger.arrangement(), target);
    std::optional<std::string> soundName;
    // The track's custom name takes precedence over the name of its sound. The result also goes to
    // the analyzer and into the answer.
    if (track)
        soundName = track->customName ? *track->customName
                                      : TrackSoundResolver::name(*track, SoundLibraryStore::shared());
    // These notes exist only for the analysis. They come from the call's final list and carry
    // ticks from the start of the project, so other notes on the track do not influence the
    // annotation.
    std::vector<MIDINote> analysed;
    analysed.reserve(final.size());
    for (const NoteEditor::NoteInput& input : final) {
        MIDINote note;
        note.note = input.note;
        note.velocity = input.vel;
        note.startTick = input.tick;
        note.durationTicks = input.dur;
        analysed.push_back(std::move(note));
    }
    const std::optional<BlockAnnotation> annotation = BlockAnalyzer::analyze(
        analysed, session.arranger.arrangement().timeSignatures, soundName);
    // The merge and the annotation only complete the notes the call streamed: they belong to the
    // step that holds those notes, also when someone else's step came since.
    const auto finish = [&] {
        // An empty final list has no region to merge. The merge precedes the annotation because it
        // can change which block covers the region.
        if (!final.empty()) session.arranger.coalesceTrackRegion(target, regionStart, regionEnd);
        if (annotation) session.arranger.annotateBlock(target, regionStart, regionEnd, *annotation);
    };
    const auto mark = s.noteSnapshotMarks.find(callID);
    // After a move, the snapshots since the mark may hold the notes on the old track, so only the
    // current arrangement is completed. The same goes for a call without a mark, which has no step
    // to amend.
    if (migrated || mark == s.noteSnapshotMarks.end()) {
        finish();
    } else {
        // The second function repeats the merge and the annotation of `finish` on a snapshot. It
        // finds the track by ID, since its position there may differ, and leaves a snapshot
        // without that track unchanged.
        session.arranger.amendSince(mark->second, finish, [&](Arrangement& snapshot) {
            const TrackList& tracks = snapshot.tracks;
            for (size_t i = 0; i < tracks.size(); ++i) {
                if (tracks[i].id.string() != target) continue;
                Track& held = snapshot.tracks[i];
                if (!final.empty()) NoteEditor::coalesceRegion(regionStart, regionEnd, held, snapshot.timeSignatures);
                const auto position = annotation ? Arranger::blockTouching(held, regionStart, regionEnd) : std::nullopt;
                if (position) held.blocks[*position].annotation = *annotation;
                break;
            }
        });
    }

    const int64_t bar = static_cast<int64_t>(
        AppConstants::tickToBar(static_cast<double>(maxEnd), session.arranger.arrangement().timeSignatures, 480));
    // The count is the final list minus the notes held by others: ten notes with two held are
    // reported as 8, and the 2 are named separately. Without a sound name, the track ID stands in.
    std::string answer = "已执行（流式）：" + soundName.value_or(target) + " 新增 " +
                         std::to_string(int64_t(final.size()) - heldByOthers) + " 音符";
    if (heldByOthers >= 1) answer += "（另有 " + std::to_string(heldByOthers) + " 个音符因已被别人改动或删除而未写入）";
    answer += "，覆盖 0-" + std::to_string(bar) + " 小节（最大 tick " + std::to_string(maxEnd) + "）";
    if (annotation) answer += "，标注：" + annotation->summary();
    if (session.onSync) session.onSync();
    return answer;
}

}  // namespace ai_streaming_detail

std::vector<NoteEditor::NoteInput> AISession::missingInputs(const std::vector<NoteEditor::NoteInput>& final,
                                                            const std::set<std::string>& writtenFingerprints) {
    // With nothing written, the whole list is missing. Otherwise the comparison goes by set
    // membership: for a final list A, A, B and A written, only B is missing, since one entry
    // covers both copies of A.
    if (writtenFingerprints.empty()) return final;
    std::vector<NoteEditor::NoteInput> missing;
    for (const NoteEditor::NoteInput& input : final)
        if (!writtenFingerprints.count(NoteEditor::fingerprint(input))) missing.push_back(input);
    return missing;
}

// Counts the notes in all blocks of the track, whoever wrote them, so the figure can exceed what
// one call added. An unknown track counts as 0.
int64_t AISession::noteCountOnTrack(const std::string& trackID, const Arrangement& arrangement) {
    const Track* track = ai_streaming_detail::findTrack(arrangement, trackID);
    if (!track) return 0;
    int64_t count = 0;
    for (const Block& block : track->blocks) count += static_cast<int64_t>(block.notes.size());
    return count;
}

}  // namespace qarn
