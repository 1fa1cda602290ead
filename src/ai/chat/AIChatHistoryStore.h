#pragma once
// The saved form of one chat thread: its event log, its cards and the turns a rewind cut. The
// session hands it to its history sink after each finished turn.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/SessionEvent.h"
#include "ai/tools/AIChangeItem.h"
#include "platform/Date.h"
#include "platform/UUID.h"

namespace qarn::AIChatHistoryStore {

inline constexpr int64_t currentSchemaVersion = 2;

// One chat card; its creation time and notice flag are not kept.
struct CardSnapshot {
    UUID id;
    bool isUser = false;
    std::string text;
    std::optional<std::string> changeSummary;
    std::string mode;
    std::string msgID;
    bool isGoalComplete = false;
    bool isPlanApproved = false;
    std::optional<int64_t> tokensUsed;
    std::optional<std::string> reasoning;
    bool isProgress = false;
    std::optional<bool> isGoalSet;
    std::optional<std::vector<std::string>> turnAnchors;
    std::optional<std::vector<AIChangeItem>> changeItems;
    bool operator==(const CardSnapshot&) const = default;
};

struct HistoryPayload {
    int64_t schemaVersion = currentSchemaVersion;
    std::string traceId;
    std::string sessionId;
    std::vector<SessionEvent> events;
    std::vector<CardSnapshot> cards;
    std::optional<Date> savedAt;
    std::optional<std::vector<std::string>> prunedTurnIds;
    bool operator==(const HistoryPayload&) const = default;
};

// The most bytes the file keeps of one text: a card's text, reasoning or change summary, and the
// texts, tool arguments and results of the events. A reply may carry 4 MiB and a tool result more;
// kept whole, every turn would write them again and every start read them. A longer text keeps its
// first bytes, whole characters, followed by `cutMarker` and its length in bytes; tool arguments,
// which must stay a JSON object for the model, become {"truncatedArguments": their first bytes,
// "originalBytes": their length}. Either stays within the limit, so a cut text is never cut again.
inline constexpr std::size_t storedTextLimit = 16 * 1024;
inline constexpr const char* cutMarker = "\n[存档已截断 originalBytes=";

// The most bytes one turn takes in the file: its events (those of one turn identifier), and the
// cards of one exchange (a user card and the cards after it, up to the next user card), counted
// as written, indentation and escapes included. Cutting each text alone leaves the number of
// events, cards and change lines unbounded: a reply of 190 tool calls kept them all. A turn over
// its limit keeps, in this order while they fit, the user's words, its start and end and the
// reply's last text, then its other events from the first on; from the first that no longer
// fits on, the rest are left out and a reminder of `droppedEventsNote` takes their place, which
// the model reads as what the turn did beyond what it sees. A tool call is kept only with its
// result. An exchange over its limit keeps its user card and its last reply card, then the
// others from the first on. Texts that would not fit are cut shorter, to at least 1 KiB; a
// card's change items beyond its text limit give way to one line counting them
// (`droppedChangesLine`). A checkpoint (a history rewritten by compaction, pruning or rewind)
// keeps its user messages and answers, newest first, then its newest tool exchanges whole.
inline constexpr std::size_t storedTurnLimit = 64 * 1024;
inline constexpr std::size_t storedExchangeLimit = 32 * 1024;
inline constexpr const char* droppedEventsNote = "[存档省略了本回合其后的 ";
inline constexpr const char* droppedChangesLine = "… 另有 ";

// The most bytes the whole file keeps, so that it stays this size however long the project is
// used (it is read whole at every start): the events of the newest turns within
// `storedEventsLimit` and the cards of the newest exchanges within `storedCardsLimit`, each turn
// and exchange within its own limit above. Older turns go first, whole, with the turns a rewind
// cut among them; one reminder at the head of the events, `droppedTurnsNote` and their count
// (of every save so far), takes their place for the model. Older exchanges go first likewise.
inline constexpr std::size_t storedEventsLimit = 10 * storedTurnLimit;
inline constexpr std::size_t storedCardsLimit = 10 * storedExchangeLimit;
inline constexpr std::size_t storedFileLimit = 1024 * 1024;
inline constexpr const char* droppedTurnsNote = "[存档省略了此前更早的 ";
inline constexpr const char* droppedTurnsNoteEnd = " 个回合]";
// The turn and message identifier of that reminder, a turn of its own.
inline constexpr const char* droppedTurnsNoteID = "earlier-turns";

// The text that stands for a turn's events past its limit, as the model reads it.
std::string droppedEventsText(std::size_t events, std::size_t toolCalls);
// `text` within `limit` bytes: its first bytes, whole characters, `cutMarker` and its length.
std::string cutText(const std::string& text, std::size_t limit);
// Tool arguments within `limit` bytes, still a JSON object: {"truncatedArguments", "originalBytes"}.
std::string cutArguments(const std::string& arguments, std::size_t limit);

inline constexpr const char* fileName = "ai_history.json";
// A file that would load as empty is kept beside it under this prefix and a UTC stamp before a
// save replaces it.
inline constexpr const char* corruptCopyPrefix = "ai_history.json.corrupt-";

// Schema 2, fresh trace and session identifiers, nothing else.
HistoryPayload emptyPayload();
// `payload` with every text past `storedTextLimit` cut to it, every turn and exchange within its
// limit and the whole within the file's; the events are numbered again from 0 when any was left
// out.
HistoryPayload bounded(const HistoryPayload& payload);
// Never fails: a missing, damaged or other-version file gives an empty history (with a warning
// for the last two). Texts past the limit, which an older file may hold, come back cut.
HistoryPayload loadFile(const std::filesystem::path& file);
// Stamps `savedAt` on a bounded copy and writes atomically; throws on failure.
void save(const HistoryPayload& payload, const std::filesystem::path& folder);
void saveToFile(const HistoryPayload& payload, const std::filesystem::path& file);
// The file's text (pretty, sorted keys, no nulls) and its strict reading (throws JsonError).
std::string encode(const HistoryPayload& payload);
HistoryPayload decode(std::string_view bytes);

}  // namespace qarn::AIChatHistoryStore
