#pragma once
// Steps shared by the streaming writers of notes, controller data, chords and placeholder tracks.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/chat/AISession.h"

namespace qarn::ai_streaming_detail {

bool isSpace(char c);
std::string_view trimmed(std::string_view text, std::string_view characters);
// The text as one JSON object, when it already is one.
std::optional<Json> wholeObject(std::string_view arguments);
std::string joinedQueue(const std::vector<std::string>& queue);
std::optional<std::string> resolveStreamingTrack(AISession& session, const AIService::AIToolCall& call);
std::optional<std::string> resolveTrackReference(const AISession& session, const std::optional<std::string>& reference);
// The track call still streaming that a note call's track reference names, if any.
std::optional<std::string> pendingTrackCallFor(const AISession& session, const std::optional<std::string>& reference);

void observeStreamingDeclare(AISession& session, const AIService::AIToolCall& call);
void observeStreamingClear(AISession& session, const AIService::AIToolCall& call);
void autoSaveBeforeRewrite(AISession& session, const std::string& trackID);
std::optional<std::string> finishStreamedClear(AISession& session, const std::string& callID, const Json& args);
// Carries out the clear declared for a track, no undo step of its own: what the track held when
// the clear became known goes, as it still is; what another author wrote since stays.
void carryOutDeclaredClear(AISession& session, const std::string& trackID);

void trackPendingTrackCall(AISession& session, const AIService::AIToolCall& call);
void bindStreamingTarget(AISession& session, const AIService::AIToolCall& call, std::vector<Json> elements);
void writeStreamNotes(AISession& session, const std::string& callID, const std::string& trackID,
                      const std::vector<Json>& elements);
// Takes back, without an undo step, the notes the call wrote to `trackID` whose fingerprints are
// among `fingerprints`: only notes the stream created, never the user's identical ones. Answers
// the fingerprints of the notes it took.
std::set<std::string> takeBackStreamedNotes(AISession& session, const std::string& callID, const std::string& trackID,
                                            const std::set<std::string>& fingerprints);
std::optional<std::string> reconcileStreamedNotes(AISession& session, const std::string& callID, const Json& args);

void handleStreamingCCCall(AISession& session, const AIService::AIToolCall& call);
std::optional<std::string> reconcileStreamedCC(AISession& session, const std::string& callID, const Json& args);

void handleStreamingChordCall(AISession& session, const AIService::AIToolCall& call);
std::optional<std::string> reconcileStreamedChords(AISession& session, const std::string& callID, const Json& args);

}  // namespace qarn::ai_streaming_detail
