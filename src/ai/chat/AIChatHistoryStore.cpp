/*
 * Keeps a chat history as one JSON file of bounded size. A save cuts the payload down, stamps the
 * time, encodes it, copies an unloadable old file aside and only then replaces the file; a load
 * decodes, checks the schema version and applies the same bounds. Bounding goes from small to
 * large: long texts are cut, each turn of events and each exchange of cards is fitted to its own
 * limit, then the oldest turns and exchanges go whole. Sizes are those of the pretty printed JSON,
 * so the measuring functions have to follow the layout the encoder writes.
 */
#include "ai/chat/AIChatHistoryStore.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "foundation/UndecodableFileCopy.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Unicode.h"

namespace qarn::AIChatHistoryStore {

namespace fs = std::filesystem;

// The marker, which tells the original size in bytes, counts towards the limit. The result is thus
// no longer than the limit, and cutting it again at the same limit in a later load or save changes
// nothing. The limit must not be smaller than the marker, since the subtraction is unsigned.
std::string cutText(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    const std::string marker = cutMarker + std::to_string(text.size()) + "]";
    return std::string(unicode::prefixWithinBytes(text, limit - marker.size())) + marker;
}

// Escaping can make the first bytes take more room inside the object than outside it: they are
// halved until the whole object fits.
std::string cutArguments(const std::string& arguments, size_t limit) {
    if (arguments.size() <= limit) return arguments;
    // The result stays a JSON object, so readers can still parse the arguments. With a limit of
    // 1024 the first try takes up to 512 bytes; if those are all quotes, they escape to 1024
    // bytes, too many with the keys around them, and 256 are tried next. An empty head ends the
    // loop even when the object is over the limit.
    std::string_view head = unicode::prefixWithinBytes(arguments, limit / 2);
    for (;;) {
        std::string object = json::write(
            Json{{"truncatedArguments", std::string(head)}, {"originalBytes", static_cast<int64_t>(arguments.size())}});
        if (object.size() <= limit || head.empty()) return object;
        head = unicode::prefixWithinBytes(head, head.size() / 2);
    }
}

// The tool calls are part of the number of events, not added to it: 5 events with 2 calls among
// them give "5 条记录，其中工具调用 2 次".
std::string droppedEventsText(size_t events, size_t toolCalls) {
    std::string text = droppedEventsNote + std::to_string(events) + " 条记录";
    if (toolCalls > 0) text += "，其中工具调用 " + std::to_string(toolCalls) + " 次";
    return text + "]";
}

namespace {

// A null value counts as missing. The reference points into the given object and lives only as
// long as it does.
const Json& member(const Json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) throw JsonError(path, std::string("missing key \"") + key + "\"");
    return *it;
}

// Present and not null.
const Json* optionalMember(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text(const Json& value, const std::string& path) {
    if (!value.is_string()) throw JsonError(path, "expected a string");
    return value.get<std::string>();
}

bool flag(const Json& value, const std::string& path) {
    if (!value.is_boolean()) throw JsonError(path, "expected a boolean");
    return value.get<bool>();
}

int64_t whole(const Json& value, const std::string& path) {
    if (value.is_number_integer()) {
        // The JSON library also reports unsigned numbers as integers; one above INT64_MAX would
        // turn negative in the conversion below. A number with a fraction part, even 1.0, is
        // refused.
        if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            throw JsonError(path, "integer out of range");
        return value.get<int64_t>();
    }
    throw JsonError(path, "expected an integer");
}

std::vector<std::string> texts(const Json& value, const std::string& path) {
    if (!value.is_array()) throw JsonError(path, "expected an array");
    std::vector<std::string> result;
    for (size_t i = 0; i < value.size(); ++i) result.push_back(text(value[i], path + "[" + std::to_string(i) + "]"));
    return result;
}

Date date(const Json& value, const std::string& path) {
    if (!value.is_string()) throw JsonError(path, "expected an ISO-8601 date");
    auto parsed = Date::fromISO8601(value.get_ref<const std::string&>());
    if (!parsed) throw JsonError(path, "not a whole-second ISO-8601 date");
    return *parsed;
}

UUID uuid(const Json& value, const std::string& path) {
    if (!value.is_string()) throw JsonError(path, "expected a UUID string");
    auto parsed = UUID::fromString(value.get_ref<const std::string&>());
    if (!parsed) throw JsonError(path, "not a UUID");
    return *parsed;
}

// Has to stay in step with decodeCard, key by key. Optional fields are left out when unset, not
// written as null.
Json encodeCard(const CardSnapshot& card) {
    Json object{{"id", card.id.string()},
                {"isUser", card.isUser},
                {"text", card.text},
                {"mode", card.mode},
                {"msgId", card.msgID},
                {"isGoalComplete", card.isGoalComplete},
                {"isPlanApproved", card.isPlanApproved},
                {"isProgress", card.isProgress}};
    if (card.changeSummary) object["changeSummary"] = *card.changeSummary;
    if (card.tokensUsed) object["tokensUsed"] = *card.tokensUsed;
    if (card.reasoning) object["reasoning"] = *card.reasoning;
    if (card.changeItems) {
        Json items = Json::array();
        for (const AIChangeItem& item : *card.changeItems) items.push_back(item.toJSON());
        object["changeItems"] = std::move(items);
    }
    if (card.isGoalSet) object["isGoalSet"] = *card.isGoalSet;
    if (card.turnAnchors) object["turnAnchors"] = *card.turnAnchors;
    return object;
}

// Any missing or mistyped field throws with its path, such as "cards[3].id", and fails the
// decoding of the whole file, not just of this card.
CardSnapshot decodeCard(const Json& object, const std::string& path) {
    if (!object.is_object()) throw JsonError(path, "expected an object");
    CardSnapshot card;
    card.id = uuid(member(object, "id", path), path + ".id");
    card.isUser = flag(member(object, "isUser", path), path + ".isUser");
    card.text = text(member(object, "text", path), path + ".text");
    card.mode = text(member(object, "mode", path), path + ".mode");
    card.msgID = text(member(object, "msgId", path), path + ".msgId");
    card.isGoalComplete = flag(member(object, "isGoalComplete", path), path + ".isGoalComplete");
    card.isPlanApproved = flag(member(object, "isPlanApproved", path), path + ".isPlanApproved");
    card.isProgress = flag(member(object, "isProgress", path), path + ".isProgress");
    if (const Json* value = optionalMember(object, "changeSummary"))
        card.changeSummary = text(*value, path + ".changeSummary");
    if (const Json* value = optionalMember(object, "tokensUsed")) card.tokensUsed = whole(*value, path + ".tokensUsed");
    if (const Json* value = optionalMember(object, "reasoning")) card.reasoning = text(*value, path + ".reasoning");
    if (const Json* value = optionalMember(object, "changeItems")) {
        if (!value->is_array()) throw JsonError(path + ".changeItems", "expected an array");
        // Set before the loop so that an empty array is read back as an empty list and not as an
        // absent one.
        card.changeItems.emplace();
        for (size_t i = 0; i < value->size(); ++i) {
            auto item = AIChangeItem::fromJSON((*value)[i]);
            if (!item) throw JsonError(path + ".changeItems[" + std::to_string(i) + "]", "not a change item");
            card.changeItems->push_back(std::move(*item));
        }
    }
    if (const Json* value = optionalMember(object, "isGoalSet")) card.isGoalSet = flag(*value, path + ".isGoalSet");
    if (const Json* value = optionalMember(object, "turnAnchors"))
        card.turnAnchors = texts(*value, path + ".turnAnchors");
    return card;
}

// The smallest text limit a turn over its limit cuts its texts to.
constexpr size_t shortestTextLimit = 1024;

std::string cut(const std::string& text, size_t limit) { return cutText(text, limit); }

// An absent text stays absent and does not become an empty one.
std::optional<std::string> cut(const std::optional<std::string>& text, size_t limit) {
    if (!text) return std::nullopt;
    return cut(*text, limit);
}

// The limit holds for each text on its own, so the message as a whole can be larger. Images and
// files are carried over uncut.
AIEngineMessage cut(const AIEngineMessage& message, size_t limit) {
    AIEngineMessage kept{message.role, cut(message.content, limit),          message.toolCallID,
                         std::nullopt, cut(message.reasoningContent, limit), message.images,
                         message.files};
    if (message.toolCalls) {
        // Present but empty lists stay present. Arguments go through cutArguments and not through
        // the plain text cut, which would leave broken JSON.
        kept.toolCalls.emplace();
        for (const AIEngineToolCall& call : *message.toolCalls)
            kept.toolCalls->push_back({call.id, call.name, cutArguments(call.arguments, limit)});
    }
    return kept;
}

// Builds the kept payload from the cut texts, never copying a long text whole.
struct PayloadCut {
    // Holds for each text separately: an assistant delta can keep this many bytes of content and
    // as many of reasoning.
    size_t limit = storedTextLimit;
    SessionEventPayload operator()(const sessionevents::UserInput& p) const {
        return sessionevents::UserInput{cut(p.text, limit), p.images, p.files};
    }
    SessionEventPayload operator()(const sessionevents::AssistantDelta& p) const {
        return sessionevents::AssistantDelta{cut(p.content, limit), cut(p.reasoning, limit)};
    }
    SessionEventPayload operator()(const sessionevents::ToolCalled& p) const {
        return sessionevents::ToolCalled{p.name, cutArguments(p.arguments, limit)};
    }
    SessionEventPayload operator()(const sessionevents::ToolResult& p) const {
        return sessionevents::ToolResult{p.name, cut(p.content, limit)};
    }
    SessionEventPayload operator()(const sessionevents::PermissionRequested& p) const {
        return sessionevents::PermissionRequested{p.tool, cut(p.reason, limit)};
    }
    SessionEventPayload operator()(const sessionevents::SteerQueued& p) const {
        return sessionevents::SteerQueued{cut(p.text, limit), p.itemId};
    }
    SessionEventPayload operator()(const sessionevents::SteerApplied& p) const {
        return sessionevents::SteerApplied{cut(p.text, limit), p.itemId};
    }
    SessionEventPayload operator()(const sessionevents::SystemReminder& p) const {
        return sessionevents::SystemReminder{cut(p.text, limit)};
    }
    SessionEventPayload operator()(const sessionevents::CompactApplied& p) const {
        // Only the texts of the messages shrink here, not their number; fittedCheckpoint is what
        // leaves messages out.
        sessionevents::CompactApplied kept{p.trigger, {}};
        kept.messages.reserve(p.messages.size());
        for (const AIEngineMessage& message : p.messages) kept.messages.push_back(cut(message, limit));
        return kept;
    }
    // Payloads without an overload of their own are copied unchanged. A new payload type that can
    // hold a long text needs one above, or its text is stored uncut.
    template <class Other> SessionEventPayload operator()(const Other& p) const { return p; }
};

// Rebuilds the event field by field, in the order of the struct, so that the long payload is not
// copied first and cut afterwards.
SessionEvent cut(const SessionEvent& event, size_t limit) {
    return {event.seq,      event.traceId,   event.sessionId,  event.turnId,
            event.kind,     event.messageId, event.toolCallId, std::visit(PayloadCut{limit}, event.payload),
            event.timestamp};
}

// The bytes `value` takes in the pretty file as an element of an array `depth` levels down: its
// lines, each indented, and the separator after it.
size_t storedBytes(const Json& value, size_t depth) {
    // The text is encoded as if it stood alone, then two spaces per level are added to each line
    // and two bytes for the comma and the line feed. A value of 40 bytes on three lines at depth 2
    // takes 40 + 12 + 2 = 54 bytes.
    const std::string text = json::write(value, json::Style::pretty);
    const auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    return text.size() + lines * 2 * depth + 2;
}

// Array elements of the file: events and cards two levels down, a checkpoint's messages six, a
// card's change items four.
constexpr size_t elementDepth = 2;
constexpr size_t checkpointMessageDepth = 6;
constexpr size_t changeItemDepth = 4;

size_t storedBytes(const SessionEvent& event) { return storedBytes(toJson(event), elementDepth); }

// The checkpoint's messages that fit in `room` with their texts cut to `limit`: the user's
// messages and the answers without tool calls, newest first, each where it fits; then tool
// exchanges (a call and the results after it), newest first, until one does not fit. Order kept.
SessionEvent fittedCheckpoint(const SessionEvent& event, size_t limit, size_t room) {
    // Throws if the event holds another payload; fitted calls this only for events of the
    // compactApplied kind.
    const auto& whole = std::get<sessionevents::CompactApplied>(event.payload);
    SessionEvent kept = event;
    kept.payload = sessionevents::CompactApplied{whole.trigger, {}};
    // The closing bracket's line of a non-empty list, beyond what the empty one takes.
    const size_t frame = storedBytes(kept) + 2 * (checkpointMessageDepth - 1) + 2;
    // Not even the empty list is sure to fit. The event is returned without messages, and fitted
    // measures it and decides.
    if (frame > room) return kept;
    room -= frame;
    struct Block {
        // A block covers the messages from first up to but not including end, and is kept or left
        // out whole, so that a call is not separated from its results. The list of cut messages
        // stays empty until choose tries the block.
        size_t first, end, bytes = 0;
        bool isExchange;
        std::vector<AIEngineMessage> messages;
    };
    std::vector<Block> blocks;
    for (size_t i = 0; i < whole.messages.size();) {
        const AIEngineMessage& message = whole.messages[i];
        const bool calls = message.role == "assistant" && message.toolCalls && !message.toolCalls->empty();
        // For user, assistant with calls, tool, tool, assistant the blocks are [0,1), [1,4) and
        // [4,5), the middle one an exchange. A tool message with no call right before it becomes
        // an exchange of its own.
        Block block{i, i + 1, 0, calls || message.role == "tool", {}};
        if (calls)
            while (block.end < whole.messages.size() && whole.messages[block.end].role == "tool") ++block.end;
        i = block.end;
        blocks.push_back(std::move(block));
    }
    std::vector<bool> chosen(blocks.size(), false);
    // Must run at most once per block, because it appends to the block's messages and bytes. The
    // room shrinks only when the whole block fits.
    const auto choose = [&](Block& block) {
        for (size_t i = block.first; i < block.end; ++i) {
            block.messages.push_back(cut(whole.messages[i], limit));
            block.bytes += storedBytes(toJson(block.messages.back()), checkpointMessageDepth);
        }
        if (block.bytes > room) return false;
        room -= block.bytes;
        return true;
    };
    // A block that does not fit is skipped and the search goes on, so a shorter, older message can
    // still be kept.
    for (size_t i = blocks.size(); i-- > 0;)
        if (!blocks[i].isExchange) chosen[i] = choose(blocks[i]);
    // Stops at the first exchange that does not fit, so the exchanges kept are the newest ones
    // without a gap between them.
    for (size_t i = blocks.size(); i-- > 0;)
        if (blocks[i].isExchange && !(chosen[i] = choose(blocks[i]))) break;
    // Chosen newest first but put back in ascending order, so the conversation still reads in its
    // original sequence.
    auto& messages = std::get<sessionevents::CompactApplied>(kept.payload).messages;
    for (size_t i = 0; i < blocks.size(); ++i)
        if (chosen[i])
            for (AIEngineMessage& message : blocks[i].messages) messages.push_back(std::move(message));
    return kept;
}

// `event` within `room`, its texts cut shorter as far as needed; nothing when even the shortest
// cut does not fit.
std::optional<std::pair<SessionEvent, size_t>> fitted(const SessionEvent& event, size_t room) {
    // The limit is halved until the event fits, so the text loses no more than these steps
    // require: a start of 4096 would try 4096, 2048 and 1024. A checkpoint leaves out messages to
    // fit the room and so rarely gets past the first try.
    for (size_t limit = storedTextLimit; limit >= shortestTextLimit; limit /= 2) {
        SessionEvent kept = event.kind == SessionEventKind::compactApplied ? fittedCheckpoint(event, limit, room)
                                                                           : cut(event, limit);
        const size_t bytes = storedBytes(kept);
        if (bytes <= room) return std::make_pair(std::move(kept), bytes);
    }
    return std::nullopt;
}

// These kinds get room in keepTurn before assistant deltas, tool calls and results. A kind not
// listed is kept only while room is left after them.
bool isEssential(SessionEventKind kind) {
    switch (kind) {
        case SessionEventKind::userInput:
        case SessionEventKind::steerQueued:
        case SessionEventKind::steerApplied:
        case SessionEventKind::turnStarted:
        case SessionEventKind::turnEnded:
        case SessionEventKind::compactApplied: return true;
        default: return false;
    }
}

// Shares the turn of the first event, so later loads and saves count it as part of that turn. The
// sequence number is a placeholder that boundedEvents replaces.
SessionEvent droppedNote(const SessionEvent& first, size_t events, size_t toolCalls) {
    return {0,
            first.traceId,
            first.sessionId,
            first.turnId,
            SessionEventKind::systemReminder,
            first.turnId,
            std::nullopt,
            sessionevents::SystemReminder{droppedEventsText(events, toolCalls)},
            first.timestamp};
}

// One turn's events (`members`, ascending positions in `events`) within the turn limit: `kept[i]`
// is set for each kept event, and a note of what was left out goes into `notes` under the
// position it precedes.
void keepTurn(const std::vector<SessionEvent>& events, const std::vector<size_t>& members,
              std::vector<std::optional<SessionEvent>>& kept, std::multimap<size_t, SessionEvent>& notes) {
    // The usual case: the whole turn fits once its long texts are cut. The loop stops as soon as
    // the limit is passed, which saves encoding the rest of a huge turn.
    size_t total = 0;
    for (const size_t i : members) {
        kept[i] = cut(events[i], storedTextLimit);
        total += storedBytes(*kept[i]);
        if (total > storedTurnLimit) break;
    }
    if (total <= storedTurnLimit) return;
    // The attempt above may have filled some slots; they are emptied so that the selection below
    // starts afresh.
    for (const size_t i : members) kept[i].reset();

    const SessionEvent& first = events[members.front()];
    // Measured with the largest counts that can occur, so the real note cannot need more digits
    // than were reserved for it.
    const size_t noteBytes = storedBytes(droppedNote(first, members.size(), members.size()));
    // Identifiers too long for even the note: nothing of the turn fits.
    if (noteBytes > storedTurnLimit) return;
    size_t room = storedTurnLimit - noteBytes;
    // Position within members, not within events, of the last delta with visible content; it is
    // treated like an essential event so that the turn keeps its answer.
    std::optional<size_t> lastText;
    for (size_t k = 0; k < members.size(); ++k)
        if (const auto* delta = std::get_if<sessionevents::AssistantDelta>(&events[members[k]].payload))
            if (delta->content && !delta->content->empty()) lastText = k;
    // Set for the essential events, and for the results kept with their calls.
    std::vector<bool> placed(members.size(), false);
    // Goes through the turn from its start, so earlier essential events get the room first and
    // later ones may be cut shorter. With no last text the comparison with the empty optional is
    // unequal for each position.
    for (size_t k = 0; k < members.size(); ++k) {
        const size_t i = members[k];
        if (!isEssential(events[i].kind) && k != lastText) continue;
        // Marked even if the event turns out not to fit, so that the pass over the other events
        // does not try it again.
        placed[k] = true;
        if (auto fit = fitted(events[i], room)) {
            room -= fit->second;
            kept[i] = std::move(fit->first);
        }
    }

    // The result that answers each call, within the turn.
    std::unordered_map<size_t, size_t> resultOf;
    // Calls wait in order under their identifier, a missing one counting as empty. With calls at 2
    // and 3 and results at 5 and 6 under the same identifier, 2 is paired with 5 and 3 with 6.
    std::unordered_map<std::string, std::deque<size_t>> openCalls;
    for (size_t k = 0; k < members.size(); ++k) {
        const SessionEvent& event = events[members[k]];
        if (event.kind == SessionEventKind::toolCalled) {
            openCalls[event.toolCallId.value_or("")].push_back(k);
        } else if (event.kind == SessionEventKind::toolResult) {
            auto open = openCalls.find(event.toolCallId.value_or(""));
            // A result that no open call claims is left unpaired and competes for room as an event
            // of its own.
            if (open == openCalls.end() || open->second.empty()) continue;
            resultOf[open->second.front()] = k;
            open->second.pop_front();
        }
    }
    std::optional<size_t> lastKept;
    // The remaining events are taken in order, a call priced together with its result so that both
    // are kept or both left out. The first one that does not fit ends the pass: what is kept is
    // the start of the turn, not scattered pieces.
    for (size_t k = 0; k < members.size(); ++k) {
        if (placed[k]) continue;
        SessionEvent event = cut(events[members[k]], storedTextLimit);
        size_t bytes = storedBytes(event);
        std::optional<SessionEvent> result;
        const auto answer = resultOf.find(k);
        if (answer != resultOf.end()) {
            result = cut(events[members[answer->second]], storedTextLimit);
            bytes += storedBytes(*result);
        }
        if (bytes > room) break;
        room -= bytes;
        kept[members[k]] = std::move(event);
        lastKept = std::max(lastKept.value_or(k), k);
        if (result) {
            kept[members[answer->second]] = std::move(*result);
            placed[answer->second] = true;
            // A result can lie beyond events that are still to come, so the end of the kept run is
            // a maximum and not simply the latest position handled.
            lastKept = std::max(*lastKept, answer->second);
        }
    }
    size_t left = 0, leftCalls = 0;
    // Places the note only when the pass above kept nothing; the count includes essential events
    // that did not fit.
    std::optional<size_t> firstLeft;
    for (size_t k = 0; k < members.size(); ++k) {
        if (kept[members[k]]) continue;
        ++left;
        if (events[members[k]].kind == SessionEventKind::toolCalled) ++leftCalls;
        if (!firstLeft) firstLeft = k;
    }
    // Where the kept run of the turn ends, or else before the first event left out.
    if (left > 0)
        notes.emplace(lastKept ? members[*lastKept] + 1 : members[*firstLeft], droppedNote(first, left, leftCalls));
}

// Groups events by turn identifier, not by neighbourhood, since turns may be interleaved:
// identifiers A, B, A give the groups {0, 2} and {1}. Each group is bounded separately, then the
// kept events are put together in their old order.
std::vector<SessionEvent> boundedEvents(const std::vector<SessionEvent>& events) {
    std::unordered_map<std::string, size_t> turnIndex;
    std::vector<std::vector<size_t>> turns;
    for (size_t i = 0; i < events.size(); ++i) {
        const auto [found, added] = turnIndex.try_emplace(events[i].turnId, turns.size());
        if (added) turns.emplace_back();
        turns[found->second].push_back(i);
    }
    std::vector<std::optional<SessionEvent>> kept(events.size());
    std::multimap<size_t, SessionEvent> notes;
    for (const std::vector<size_t>& members : turns) keepTurn(events, members, kept, notes);

    std::vector<SessionEvent> result;
    result.reserve(events.size() + notes.size());
    // Runs one step past the last event, because a note that follows the final kept event is filed
    // under that position.
    for (size_t i = 0; i <= events.size(); ++i) {
        for (auto [note, end] = notes.equal_range(i); note != end; ++note) result.push_back(std::move(note->second));
        if (i < events.size() && kept[i]) result.push_back(std::move(*kept[i]));
    }
    // Numbers run from 0 again once anything was left out or noted. The size alone would not show
    // it: one event dropped and one note added leave it equal. An untouched list keeps its own
    // numbers.
    if (result.size() != events.size() || !notes.empty())
        for (size_t i = 0; i < result.size(); ++i) result[i].seq = static_cast<int64_t>(i);
    return result;
}

// A card with its texts and its change items cut to `limit`: items past it give way to one line
// that counts them.
CardSnapshot cut(const CardSnapshot& card, size_t limit) {
    // Filled in the order of the struct; the last field, the change items, is set below. The turn
    // anchors are carried over whole.
    CardSnapshot kept{card.id,
                      card.isUser,
                      cut(card.text, limit),
                      cut(card.changeSummary, limit),
                      card.mode,
                      card.msgID,
                      card.isGoalComplete,
                      card.isPlanApproved,
                      card.tokensUsed,
                      cut(card.reasoning, limit),
                      card.isProgress,
                      card.isGoalSet,
                      card.turnAnchors,
                      std::nullopt};
    if (!card.changeItems) return kept;
    const std::vector<AIChangeItem>& items = *card.changeItems;
    const auto countLine = [&](size_t count) {
        return AIChangeItem("", droppedChangesLine + std::to_string(count) + " 项改动未存档");
    };
    // Room is held back for the line that counts the missing items, measured with the highest
    // possible count. The limit must be larger than that line, since the subtraction is unsigned.
    const size_t room = limit - storedBytes(countLine(items.size()).toJSON(), changeItemDepth);
    // Two counts are kept because the line is needed only when something is left out. With a limit
    // of 1024 and a line of 100 bytes, items of 1000 bytes in all are kept without a line; at 1100
    // bytes only those within the first 924 stay, followed by the line.
    size_t bytes = 0, fitting = 0, fittingAll = 0;
    for (const AIChangeItem& item : items) {
        bytes += storedBytes(item.toJSON(), changeItemDepth);
        if (bytes > limit) break;
        if (bytes <= room) ++fitting;
        ++fittingAll;
    }
    if (fittingAll == items.size()) {
        kept.changeItems = items;
    } else {
        kept.changeItems.emplace(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(fitting));
        kept.changeItems->push_back(countLine(items.size() - fitting));
    }
    return kept;
}

size_t storedBytes(const CardSnapshot& card) { return storedBytes(encodeCard(card), elementDepth); }

// One exchange's cards (`cards[begin, end)`) within the exchange limit, into `kept`.
void keepExchange(const std::vector<CardSnapshot>& cards, size_t begin, size_t end,
                  std::vector<std::optional<CardSnapshot>>& kept) {
    // Works in the two stages of keepTurn: cut the texts and see whether all fits, else choose.
    // Cards left out here get no note.
    size_t total = 0;
    for (size_t i = begin; i < end && total <= storedExchangeLimit; ++i) {
        kept[i] = cut(cards[i], storedTextLimit);
        total += storedBytes(*kept[i]);
    }
    if (total <= storedExchangeLimit) return;
    for (size_t i = begin; i < end; ++i) kept[i].reset();
    size_t room = storedExchangeLimit;
    // The last card that is not the user's is taken as the reply and gets room together with the
    // user's cards, ahead of the cards in between.
    std::optional<size_t> reply;
    for (size_t i = begin; i < end; ++i)
        if (!cards[i].isUser) reply = i;
    std::vector<bool> essential(end - begin, false);
    for (size_t i = begin; i < end; ++i) {
        if (!cards[i].isUser && i != reply) continue;
        // Set before fitting, so a card too large even at the shortest cut stays out and is not
        // tried again below. Indices into this list start at the exchange, not at the first card.
        essential[i - begin] = true;
        for (size_t limit = storedTextLimit; limit >= shortestTextLimit; limit /= 2) {
            CardSnapshot card = cut(cards[i], limit);
            const size_t bytes = storedBytes(card);
            // Goes on to the next shorter limit, not to the next card.
            if (bytes > room) continue;
            room -= bytes;
            kept[i] = std::move(card);
            break;
        }
    }
    // The other cards follow in order until one does not fit, so the earliest of them are kept.
    for (size_t i = begin; i < end; ++i) {
        if (essential[i - begin]) continue;
        CardSnapshot card = cut(cards[i], storedTextLimit);
        const size_t bytes = storedBytes(card);
        if (bytes > room) break;
        room -= bytes;
        kept[i] = std::move(card);
    }
}

std::vector<CardSnapshot> boundedCards(const std::vector<CardSnapshot>& cards) {
    std::vector<std::optional<CardSnapshot>> kept(cards.size());
    for (size_t begin = 0; begin < cards.size();) {
        // An exchange runs from one user card to the next: user, reply, reply, user, reply gives
        // [0,3) and [3,5). Cards before the first user card form an exchange of their own, and
        // starting at begin + 1 ensures that the loop advances.
        size_t end = begin + 1;
        while (end < cards.size() && !cards[end].isUser) ++end;
        keepExchange(cards, begin, end, kept);
        begin = end;
    }
    std::vector<CardSnapshot> result;
    result.reserve(cards.size());
    for (std::optional<CardSnapshot>& card : kept)
        if (card) result.push_back(std::move(*card));
    return result;
}

// The room the top level of a file takes besides its events, cards and cut turns, with identifiers
// of the usual length.
constexpr size_t frameAllowance = 1024;

// droppedTurnsCount reads this text back from the file, so the wording and that parser have to
// change together; a reminder it no longer recognises would be counted as an ordinary turn.
std::string droppedTurnsText(uint64_t turns) { return droppedTurnsNote + std::to_string(turns) + droppedTurnsNoteEnd; }

// The count of the reminder an earlier save put in place of the turns it left out, when `event`
// is one.
std::optional<uint64_t> droppedTurnsCount(const SessionEvent& event) {
    if (event.kind != SessionEventKind::systemReminder || event.turnId != droppedTurnsNoteID) return std::nullopt;
    const auto* reminder = std::get_if<sessionevents::SystemReminder>(&event.payload);
    if (!reminder) return std::nullopt;
    const std::string_view text = reminder->text;
    const std::string_view head = droppedTurnsNote, tail = droppedTurnsNoteEnd;
    // Less than or equal, so that at least one character is left for the number and head and tail
    // cannot overlap.
    if (text.size() <= head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
        return std::nullopt;
    const std::string_view digits = text.substr(head.size(), text.size() - head.size() - tail.size());
    // Fifteen digits leave ample space to add further turns without overflow. Leading zeros are
    // refused because the writing side does not produce them.
    if (digits.size() > 15 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    uint64_t count = 0;
    const char* end = digits.data() + digits.size();
    // The whole middle part must be digits: "12a" stops the parser early and is not taken for a
    // count.
    if (const auto read = std::from_chars(digits.data(), end, count); read.ec != std::errc() || read.ptr != end)
        return std::nullopt;
    return count;
}

// Carries the file's own identifiers: it heads the events, which name the ledger's.
SessionEvent droppedTurnsReminder(const HistoryPayload& payload, uint64_t turns) {
    // The fixed turn identifier makes the reminder a turn of its own, which is how a later save
    // finds it again.
    return {0,
            payload.traceId,
            payload.sessionId,
            droppedTurnsNoteID,
            SessionEventKind::systemReminder,
            std::string(droppedTurnsNoteID),
            std::nullopt,
            sessionevents::SystemReminder{droppedTurnsText(turns)},
            std::nullopt};
}

size_t storedBytes(const std::string& prunedTurnID) { return storedBytes(Json(prunedTurnID), elementDepth); }

// The newest turns of `kept` (each already within its limit) within the events limit, a cut
// turn's identifier counted with its turn; older turns go whole, with their cut identifiers, and
// one reminder at the head counts them with those an earlier save left out. Returns the turns
// left out.
std::set<std::string> keepNewestTurns(HistoryPayload& kept, const std::set<std::string>& pruned) {
    std::vector<SessionEvent>& events = kept.events;
    std::unordered_map<std::string, size_t> turnIndex;
    std::vector<std::string> turnIDs;
    // turnOf maps each event to its turn's index; the other two lists hold each turn's size and
    // number of events. Turns are numbered by first appearance, so a higher index means a newer
    // turn.
    std::vector<size_t> turnOf(events.size()), turnBytes, turnEvents;
    for (size_t i = 0; i < events.size(); ++i) {
        const auto [found, added] = turnIndex.try_emplace(events[i].turnId, turnIDs.size());
        if (added) {
            turnIDs.push_back(events[i].turnId);
            turnBytes.push_back(pruned.contains(events[i].turnId) ? storedBytes(events[i].turnId) : 0);
            turnEvents.push_back(0);
        }
        turnOf[i] = found->second;
        turnBytes[found->second] += storedBytes(events[i]);
        ++turnEvents[found->second];
    }
    size_t total = 0;
    for (const size_t bytes : turnBytes) total += bytes;
    if (total <= storedEventsLimit) return {};
    // An earlier save's reminder: the first turn, that reminder alone.
    std::optional<uint64_t> earlier;
    // The total is above the limit here, so there is at least one turn and front() is valid.
    if (turnEvents.front() == 1) earlier = droppedTurnsCount(events.front());
    const size_t firstTurn = earlier ? 1 : 0;
    // Room for a reminder of every turn, whatever the count comes to.
    const uint64_t most = earlier.value_or(0) + (turnIDs.size() - firstTurn);
    const size_t reminderBytes = storedBytes(droppedTurnsReminder(kept, most));
    if (reminderBytes > storedEventsLimit) return {};
    size_t room = storedEventsLimit - reminderBytes;
    // Walks back from the newest turn and stops at the first that does not fit, even if an older
    // one would, so no gap arises in the history. If not even the newest fits, only the reminder
    // remains.
    size_t firstKept = turnIDs.size();
    while (firstKept > firstTurn && turnBytes[firstKept - 1] <= room) room -= turnBytes[--firstKept];
    if (firstKept == firstTurn) return {};

    std::vector<SessionEvent> newest;
    newest.push_back(droppedTurnsReminder(kept, earlier.value_or(0) + (firstKept - firstTurn)));
    // Goes by the turn of each event and not by a cut position, because events of kept and dropped
    // turns may be interleaved.
    for (size_t i = 0; i < events.size(); ++i)
        if (turnOf[i] >= firstKept) newest.push_back(std::move(events[i]));
    for (size_t i = 0; i < newest.size(); ++i) newest[i].seq = static_cast<int64_t>(i);
    events = std::move(newest);
    // The old reminder's identifier is not among those returned, since it stands for no single
    // turn.
    return {turnIDs.begin() + static_cast<std::ptrdiff_t>(firstTurn),
            turnIDs.begin() + static_cast<std::ptrdiff_t>(firstKept)};
}

// The newest exchanges (a user card and the cards after it) within the cards limit, whole.
void keepNewestExchanges(std::vector<CardSnapshot>& cards) {
    std::vector<size_t> bytes(cards.size());
    size_t total = 0;
    for (size_t i = 0; i < cards.size(); ++i) total += bytes[i] = storedBytes(cards[i]);
    if (total <= storedCardsLimit) return;
    // Exchanges are taken whole from the end. Sizes 50, 30 and 40 with a limit of 80 keep the last
    // two, and the first goes because only 10 are left. If the newest alone is too large, begin
    // stays at the end and all cards are erased.
    size_t room = storedCardsLimit, begin = cards.size();
    while (begin > 0) {
        size_t start = begin - 1;
        while (start > 0 && !cards[start].isUser) --start;
        size_t exchange = 0;
        for (size_t i = start; i < begin; ++i) exchange += bytes[i];
        if (exchange > room) break;
        room -= exchange;
        begin = start;
    }
    cards.erase(cards.begin(), cards.begin() + static_cast<std::ptrdiff_t>(begin));
}

// The whole within the file's limit: the newest turns and exchanges, and the cut identifiers of
// the turns kept; those that name no turn at all stay while there is room for them.
void keepNewest(HistoryPayload& kept) {
    // The set serves for lookups; the list in the payload is gone through again below, so the
    // identifiers kept stay in their order.
    std::set<std::string> pruned;
    if (kept.prunedTurnIds) pruned.insert(kept.prunedTurnIds->begin(), kept.prunedTurnIds->end());
    // Must come before the totals below, which count only the events that are left.
    const std::set<std::string> dropped = keepNewestTurns(kept, pruned);
    keepNewestExchanges(kept.cards);
    if (!kept.prunedTurnIds) return;
    std::set<std::string> keptTurns;
    size_t total = 0;
    for (const SessionEvent& event : kept.events) {
        keptTurns.insert(event.turnId);
        total += storedBytes(event);
    }
    for (const CardSnapshot& card : kept.cards) total += storedBytes(card);
    for (const std::string& id : pruned)
        if (!dropped.contains(id)) total += storedBytes(id);
    // Without room for all, only identifiers of turns that still have events are kept, as these
    // belong to something in the file.
    const bool roomForAll = total + frameAllowance <= storedFileLimit;
    std::vector<std::string> ids;
    for (const std::string& id : *kept.prunedTurnIds)
        if (!dropped.contains(id) && (roomForAll || keptTurns.contains(id))) ids.push_back(id);
    // A list emptied here becomes absent, so encode leaves out its key.
    if (ids.size() != kept.prunedTurnIds->size()) kept.prunedTurnIds = ids.empty() ? std::nullopt : std::optional(ids);
}

// Must judge a file exactly as loadFile does: a decoding error or another schema version both load
// as an empty history, and a save would then overwrite contents the user never saw.
bool wouldLoadEmpty(const std::string& bytes) {
    try {
        return decode(bytes).schemaVersion != currentSchemaVersion;
    } catch (const std::exception&) {
        return true;
    }
}

// A damaged file is copied aside before the first save replaces it. Throws FileError when it
// cannot be read or copied: writing over it then would lose it.
void keepUnloadableFileAside(const fs::path& file) {
    // The qualified name is needed because this function hides the shared one of the same name.
    if (const auto copy = qarn::keepUnloadableFileAside(file, corruptCopyPrefix, wouldLoadEmpty))
        Logger::warn("[AIChatHistory] 无法读取的 ai_history.json 已另存为 " + copy->filename().string());
}

}  // namespace

// Each call makes new identifiers, so two loads of a missing or unreadable file give different
// sessions.
HistoryPayload emptyPayload() {
    HistoryPayload payload;
    payload.traceId = UUID::random().string();
    payload.sessionId = UUID::random().string();
    return payload;
}

// Writes the payload as it stands, without bounding it; the keys have to match those decode reads.
std::string encode(const HistoryPayload& payload) {
    Json object{{"schemaVersion", payload.schemaVersion},
                {"traceId", payload.traceId},
                {"sessionId", payload.sessionId},
                {"events", toJson(payload.events)}};
    Json cards = Json::array();
    for (const CardSnapshot& card : payload.cards) cards.push_back(encodeCard(card));
    object["cards"] = std::move(cards);
    if (payload.savedAt) object["savedAt"] = AtomicJSONFile::encodeDate(*payload.savedAt, true);
    if (payload.prunedTurnIds) object["prunedTurnIds"] = *payload.prunedTurnIds;
    return AtomicJSONFile::encode(object);
}

// The events and cards are bounded first because keepNewest drops only whole turns and exchanges
// and relies on each being within its own limit. The caller's payload is not changed.
HistoryPayload bounded(const HistoryPayload& payload) {
    HistoryPayload kept{
        payload.schemaVersion,       payload.traceId, payload.sessionId,    boundedEvents(payload.events),
        boundedCards(payload.cards), payload.savedAt, payload.prunedTurnIds};
    keepNewest(kept);
    return kept;
}

// Reads the schema version but does not judge it; the callers compare it. A file of another
// version that lacks a required key throws before they get that far.
HistoryPayload decode(std::string_view bytes) {
    const Json root = json::parse(bytes);
    if (!root.is_object()) throw JsonError("", "expected an object");
    HistoryPayload payload;
    payload.schemaVersion = whole(member(root, "schemaVersion", ""), "schemaVersion");
    payload.traceId = text(member(root, "traceId", ""), "traceId");
    payload.sessionId = text(member(root, "sessionId", ""), "sessionId");
    payload.events = sessionEventsFromJson(member(root, "events", ""), "events");
    const Json& cards = member(root, "cards", "");
    if (!cards.is_array()) throw JsonError("cards", "expected an array");
    for (size_t i = 0; i < cards.size(); ++i)
        payload.cards.push_back(decodeCard(cards[i], "cards[" + std::to_string(i) + "]"));
    if (const Json* value = optionalMember(root, "savedAt")) payload.savedAt = date(*value, "savedAt");
    if (const Json* value = optionalMember(root, "prunedTurnIds"))
        payload.prunedTurnIds = texts(*value, "prunedTurnIds");
    return payload;
}

HistoryPayload loadFile(const fs::path& file) {
    if (!existsNoFollow(file)) return emptyPayload();
    HistoryPayload payload;
    // Reading is inside the block too, so a file that exists but cannot be read also gives an
    // empty history and a warning, not an exception.
    try {
        payload = decode(readFile(file));
    } catch (const std::exception& error) {
        const auto* described = dynamic_cast<const Error*>(&error);
        Logger::warn(std::string("[AIChatHistory] ai_history.json 解析失败，返回空历史：") +
                     (described ? described->describe() : std::string(error.what())));
        return emptyPayload();
    }
    // Bounded on loading as well, so that a file written with larger limits does not bring an
    // oversized history into memory.
    if (payload.schemaVersion == currentSchemaVersion) return bounded(payload);
    Logger::warn("[AIChatHistory] ai_history.json schemaVersion=" + std::to_string(payload.schemaVersion) +
                 " 非当前版本（v" + std::to_string(currentSchemaVersion) + "），按空历史重开");
    return emptyPayload();
}

void save(const HistoryPayload& payload, const fs::path& folder) { saveToFile(payload, folder / fileName); }

void saveToFile(const HistoryPayload& payload, const fs::path& file) {
    HistoryPayload stamped = bounded(payload);
    // The time goes into the bounded copy only; the caller's payload keeps its old value.
    stamped.savedAt = Date::now();
    const std::string bytes = encode(stamped);
    // Must come before the write. If the old file cannot be read or copied, this throws and the
    // file stays as it was.
    keepUnloadableFileAside(file);
    AtomicJSONFile::write(bytes, file);
}

}  // namespace qarn::AIChatHistoryStore
