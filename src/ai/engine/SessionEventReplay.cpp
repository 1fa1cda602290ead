/*
 * Rebuilds a conversation from its event log and compares a live history with it. project feeds
 * the events in list order to a Projector, which gathers an assistant message and its tool calls
 * in pending_ and moves them to the output when a later event closes them; finish closes the last
 * one. The comparisons return findings as text and change nothing: divergence looks at messages,
 * undoLedgerDivergence at tool calls, and assistantAddressability at whether live assistant texts
 * occur in the log.
 */
#include "ai/engine/SessionEventReplay.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/Unicode.h"

namespace qarn::SessionEventReplay {
namespace {

using namespace sessionevents;

struct PendingAssistant {
    std::optional<std::string> content;
    std::string reasoning;
    std::vector<AIEngineToolCall> calls;
};

class Projector {
public:
    void apply(const SessionEvent& event) {
        std::visit([&](const auto& payload) { on(event, payload); }, event.payload);
    }
    // Moves the output out, so a Projector serves one log and finish is the last call on it.
    // Without the flush, a log ending in an assistant message would lose it.
    Projection finish() {
        flushPending();
        return std::move(out_);
    }

private:
    void on(const SessionEvent&, const UserInput& p) {
        flushPending();
        out_.messages.push_back(userMessage(p));
    }
    void on(const SessionEvent&, const AssistantDelta& p) {
        flushPending();
        pending_ = PendingAssistant{p.content, p.reasoning.value_or(""), {}};
    }
    // A call without an open assistant message starts one with no text. Calls add up until the
    // next flush, so two calls in a row share a message, while a call after a tool result opens a
    // new one.
    void on(const SessionEvent& event, const ToolCalled& p) {
        if (!pending_) pending_ = PendingAssistant{};
        pending_->calls.push_back({event.toolCallId.value_or(""), p.name, p.arguments});
        if (event.toolCallId && !event.toolCallId->empty()) out_.toolCalls.push_back({*event.toolCallId, p.name});
    }
    void on(const SessionEvent& event, const ToolResult& p) {
        flushPending();
        if (p.name && event.toolCallId && !event.toolCallId->empty()) out_.toolNames[*event.toolCallId] = *p.name;
        out_.messages.push_back(AIEngineMessage::tool(event.toolCallId.value_or(""), p.content));
    }
    void on(const SessionEvent&, const SteerQueued& p) { appendUser(p.text); }
    void on(const SessionEvent&, const SteerApplied& p) { appendUser(p.text); }
    void on(const SessionEvent& event, const SystemReminder& p) {
        // Searching from position 0 makes this a starts-with test. Returning here also leaves the
        // pending message open, which appendUser would have closed.
        if (p.text.rfind("❌", 0) == 0) return;
        // Retry status lines are recorded without a message identifier and never entered the
        // history; read back as user text, the model would take them for the user's words.
        if (!event.messageId) return;
        appendUser(p.text);
    }
    void on(const SessionEvent&, const CompactApplied& p) {
        // The compacted list is the whole history, so a half-built message is dropped and not
        // flushed into it. The call list is rebuilt from the new messages, while assistantTexts
        // and toolNames keep their earlier entries.
        pending_.reset();
        out_.messages = p.messages;
        out_.toolCalls.clear();
        for (const auto& message : p.messages)
            if (message.toolCalls)
                for (const auto& call : *message.toolCalls) out_.toolCalls.push_back({call.id, call.name});
    }
    // Takes the cases without an overload of their own, such as permission and usage events. They
    // leave the pending message open, so calls on both sides of one stay in the same assistant
    // message; only a turn's end closes it.
    template <class Other> void on(const SessionEvent& event, const Other&) {
        if (event.kind == SessionEventKind::turnEnded) flushPending();
    }

    void appendUser(const std::string& text) {
        flushPending();
        out_.messages.push_back(AIEngineMessage::user(text));
    }

    static AIEngineMessage userMessage(const UserInput& p) {
        AIEngineMessage m = AIEngineMessage::user(p.text);
        std::optional<std::vector<AIEngineFileReference>> files;
        if (p.files) {
            files.emplace();
            for (const auto& f : *p.files) files->push_back({f.path, f.name, f.mimeType, f.bytes});
        }
        // With images, the text stays as typed and files go only into m.files. With files alone,
        // one line per path is put before the text: /a.txt and "hi" give "[用户拖入文件：/a.txt]", a
        // blank line, then "hi".
        if (p.images && !p.images->empty()) {
            m.images.emplace();
            for (const auto& image : *p.images)
                m.images->push_back({image.id, image.name, image.mimeType, std::nullopt});
            m.files = std::move(files);
        } else if (p.files && !p.files->empty()) {
            std::string lines;
            for (const auto& f : *p.files) {
                if (!lines.empty()) lines += "\n";
                lines += "[用户拖入文件：" + f.path + "]";
            }
            m.content = lines + "\n\n" + p.text;
            m.files = std::move(files);
        }
        return m;
    }

    void flushPending() {
        if (!pending_) return;
        PendingAssistant p = std::move(*pending_);
        pending_.reset();
        const bool hasText = p.content && !p.content->empty();
        AIEngineMessage m;
        m.role = "assistant";
        // A message with calls but no text leaves content unset, while one without calls gets ""
        // when it has no text.
        if (!p.calls.empty()) {
            if (hasText) m.content = p.content;
            m.toolCalls = std::move(p.calls);
        } else {
            m.content = p.content.value_or("");
        }
        if (!p.reasoning.empty()) m.reasoningContent = p.reasoning;
        out_.messages.push_back(std::move(m));
        if (hasText) out_.assistantTexts.push_back(*p.content);
    }

    Projection out_;
    std::optional<PendingAssistant> pending_;
};

std::string excerpt(const std::optional<std::string>& content) {
    return content ? unicode::truncated(*content, 40) : "nil";
}

std::string quotedNames(const std::vector<ReplayedToolCall>& calls) {
    std::string out = "[";
    for (size_t i = 0; i < calls.size(); ++i) {
        if (i) out += ", ";
        // The replace handler swaps out invalid UTF-8, where the default one would throw and lose
        // the finding.
        out += Json(calls[i].name).dump(-1, ' ', false, Json::error_handler_t::replace);  // escaped
    }
    return out + "]";
}

}  // namespace

Projection project(const std::vector<SessionEvent>& events) {
    Projector projector;
    for (const auto& event : events) projector.apply(event);
    return projector.finish();
}

std::vector<std::string> divergence(const std::vector<AIEngineMessage>& live,
                                    const std::vector<AIEngineMessage>& projected) {
    std::vector<std::string> findings;
    if (live.size() != projected.size())
        findings.push_back("消息条数不一致：live=" + std::to_string(live.size()) +
                           " projected=" + std::to_string(projected.size()));
    // With 3 live and 2 projected messages, indexes 0 and 1 are compared and the third shows up
    // only in the count finding.
    const size_t shorter = std::min(live.size(), projected.size());
    for (size_t k = 0; k < shorter; ++k) {
        if (live[k] == projected[k]) continue;
        findings.push_back("第 " + std::to_string(k) + " 条消息不一致：live(role=" + live[k].role +
                           " content=" + excerpt(live[k].content) + ") ≠ projected(role=" + projected[k].role +
                           " content=" + excerpt(projected[k].content) + ")");
    }
    return findings;
}

// Compares identifiers, names and order but prints names only, so two lists that look alike in the
// finding differ in an identifier.
std::vector<std::string> undoLedgerDivergence(const std::vector<AIEngineMessage>& live, const Projection& projected) {
    std::vector<ReplayedToolCall> liveCalls;
    for (const auto& message : live)
        if (message.toolCalls)
            for (const auto& call : *message.toolCalls) liveCalls.push_back({call.id, call.name});
    if (liveCalls == projected.toolCalls) return {};
    return {"undo 台账不一致：live=" + quotedNames(liveCalls) + " projected=" + quotedNames(projected.toolCalls)};
}

std::vector<std::string> assistantAddressability(const std::vector<AIEngineMessage>& live,
                                                 const std::vector<SessionEvent>& events) {
    // Counts how often the log carries each text, in deltas and in compacted histories. Each live
    // message then uses up one occurrence: "ok" twice live but once in the log gives one finding,
    // for the second.
    std::map<std::string, int64_t> carried;
    for (const auto& event : events) {
        if (const auto* delta = std::get_if<AssistantDelta>(&event.payload)) {
            if (delta->content && !delta->content->empty()) ++carried[*delta->content];
        } else if (const auto* compact = std::get_if<CompactApplied>(&event.payload)) {
            for (const auto& message : compact->messages)
                if (message.role == "assistant" && message.content && !message.content->empty())
                    ++carried[*message.content];
        }
    }
    std::vector<std::string> findings;
    for (const auto& message : live) {
        if (message.role != "assistant" || !message.content || message.content->empty()) continue;
        auto found = carried.find(*message.content);
        if (found != carried.end() && found->second > 0) {
            --found->second;
        } else {
            findings.push_back("assistant 文本无法寻址到事件：" + unicode::truncated(*message.content, 40));
        }
    }
    return findings;
}

}  // namespace qarn::SessionEventReplay
