/*
 * Converts the chat page's pending question or plan, its goal, brief and queue records to JSON and
 * back, and builds some of them from live session state. ChatInteractionSnapshotBuilder::make and
 * ChatWebQueueItem::from copy session data into plain records, whose toJson then writes them. A
 * pending interaction is a variant, and its "kind" text tells fromJson which record to read.
 * Nested records are read with their own path, and optional members are left out when empty.
 */
#include "ui/chat/ChatWebSnapshots.h"

#include <nlohmann/json.hpp>

namespace qarn {

namespace {

Json stringArray(const std::vector<std::string>& texts) {
    Json out = Json::array();
    for (const auto& text : texts) out.push_back(text);
    return out;
}

// Works for any record type with a toJson method. An empty vector gives [] rather than null.
template <class T> Json recordArray(const std::vector<T>& values) {
    Json out = Json::array();
    for (const auto& value : values) out.push_back(value.toJson());
    return out;
}

// Gives the text of the clarification kind as a view; make copies it into a string before storing
// it.
std::string_view selectText(AIClarificationRequest::Kind kind) { return toString(kind); }

}  // namespace

Json ChatWebClarifyInteraction::toJson() const {
    return Json{{"kind", kind},     {"requestId", requestId},          {"question", question},
                {"select", select}, {"options", stringArray(options)}, {"allowCustom", allowCustom}};
}

// Reads each member by name. The kind is stored as found and not checked here;
// ChatWebInteractionSnapshot::fromJson does the check before it calls this.
ChatWebClarifyInteraction ChatWebClarifyInteraction::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    ChatWebClarifyInteraction out;
    out.kind = r.require<std::string>("kind");
    out.requestId = r.require<std::string>("requestId");
    out.question = r.require<std::string>("question");
    out.select = r.require<std::string>("select");
    out.options = r.list<std::string>("options", true);
    out.allowCustom = r.require<bool>("allowCustom");
    return out;
}

Json ChatWebPlanStep::toJson() const { return Json{{"title", title}, {"detail", detail}, {"scope", scope}}; }

ChatWebPlanStep ChatWebPlanStep::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // Three strings filled by position, so this order has to match the struct's declaration.
    return {r.require<std::string>("title"), r.require<std::string>("detail"), r.require<std::string>("scope")};
}

Json ChatWebPlanInteraction::toJson() const {
    return Json{{"kind", kind},
                {"requestId", requestId},
                {"title", title},
                {"summary", summary},
                {"steps", recordArray(steps)}};
}

ChatWebPlanInteraction ChatWebPlanInteraction::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    ChatWebPlanInteraction out;
    out.kind = r.require<std::string>("kind");
    out.requestId = r.require<std::string>("requestId");
    out.title = r.require<std::string>("title");
    out.summary = r.require<std::string>("summary");
    // Each step is built by ChatWebPlanStep::fromJson with the step's own path, and the steps keep
    // their array order.
    out.steps = r.objects(
        "steps", [](const JsonReader& step) { return ChatWebPlanStep::fromJson(step.json(), step.path()); }, true);
    return out;
}

const std::string& ChatWebInteractionSnapshot::kind() const {
    // The written return type matters: without it the lambda would return a copy, and this method
    // would hand out a reference to a temporary. The result refers into payload, so it must not
    // outlive the snapshot. Each type in the variant needs a kind member for this to compile.
    return std::visit([](const auto& p) -> const std::string& { return p.kind; }, payload);
}

const std::string& ChatWebInteractionSnapshot::requestId() const {
    // Returns a reference into payload under the same conditions as kind().
    return std::visit([](const auto& p) -> const std::string& { return p.requestId; }, payload);
}

// Writes the record it holds, then sets "kind" from the constant for that type. The type held
// therefore decides the text, whatever the record's own kind member says, and fromJson can choose
// the same type again.
Json ChatWebInteractionSnapshot::toJson() const {
    if (const auto* clarify = std::get_if<ChatWebClarifyInteraction>(&payload)) {
        Json out = clarify->toJson();
        out["kind"] = std::string(ChatInteractionKind::clarification);
        return out;
    }
    // std::get throws std::bad_variant_access for any other type, so a new interaction type needs
    // its own branch above this line.
    Json out = std::get<ChatWebPlanInteraction>(payload).toJson();
    out["kind"] = std::string(ChatInteractionKind::plan);
    return out;
}

// Reads "kind" first, then gives the same object and path to the matching record, which reads the
// key once more.
ChatWebInteractionSnapshot ChatWebInteractionSnapshot::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    const auto kind = r.require<std::string>("kind");
    if (kind == ChatInteractionKind::clarification) return {ChatWebClarifyInteraction::fromJson(json, path)};
    if (kind == ChatInteractionKind::plan) return {ChatWebPlanInteraction::fromJson(json, path)};
    // An unknown kind is an error reported at the path of "kind"; no default type is assumed.
    throw JsonError(r.pathOf("kind"), "未知交互形状 kind=" + kind);
}

// Builds the snapshot of what the session is waiting for. A clarification goes before a plan
// approval: if both are set, only the clarification is returned. With neither, the result is
// empty.
std::optional<ChatWebInteractionSnapshot> ChatInteractionSnapshotBuilder::make(
    const std::optional<AISession::Clarification>& clarification,
    const std::optional<AISession::PlanApproval>& planApproval) {
    if (clarification) {
        ChatWebClarifyInteraction out;
        // The request's id travels as text, and ChatWebInteractionSnapshot::requestId() gives that
        // text back for either type.
        out.requestId = clarification->id.string();
        out.question = clarification->request.question;
        out.select = std::string(selectText(clarification->request.kind));
        out.options = clarification->request.options;
        out.allowCustom = clarification->request.allowCustom;
        return ChatWebInteractionSnapshot{std::move(out)};
    }
    if (planApproval) {
        ChatWebPlanInteraction out;
        out.requestId = planApproval->id.string();
        out.title = planApproval->document.title;
        out.summary = planApproval->document.summary;
        // Copies the steps in document order; the braces fill title, detail and scope by position.
        for (const auto& step : planApproval->document.steps)
            out.steps.push_back({step.title, step.detail, step.scope});
        return ChatWebInteractionSnapshot{std::move(out)};
    }
    return std::nullopt;
}

Json ChatWebGoalPlanItem::toJson() const { return Json{{"id", id}, {"content", content}, {"status", status}}; }

ChatWebGoalPlanItem ChatWebGoalPlanItem::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // Filled by position; all three are strings, so the compiler would not notice a changed order.
    return {r.require<std::string>("id"), r.require<std::string>("content"), r.require<std::string>("status")};
}

Json ChatWebGoalIteration::toJson() const {
    return Json{{"iteration", iteration}, {"items", recordArray(items)}, {"updatedAt", updatedAt}};
}

// Reads one iteration with its list of plan items. The iteration is a whole number, while
// updatedAt is read as a double and may carry a fraction.
ChatWebGoalIteration ChatWebGoalIteration::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    ChatWebGoalIteration out;
    out.iteration = r.require<int64_t>("iteration");
    out.items = r.objects(
        "items", [](const JsonReader& item) { return ChatWebGoalPlanItem::fromJson(item.json(), item.path()); }, true);
    out.updatedAt = r.require<double>("updatedAt");
    return out;
}

Json ChatWebGoalVerification::toJson() const {
    Json out{{"iteration", iteration}, {"outcome", outcome}, {"at", at}};
    // The row is optional. A present value of 0 is still written, because the test is for
    // presence.
    if (anchorRowId) out["anchorRowId"] = *anchorRowId;
    return out;
}

ChatWebGoalVerification ChatWebGoalVerification::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // The order follows the struct, with the optional row last.
    return {r.require<int64_t>("iteration"), r.require<std::string>("outcome"), r.require<double>("at"),
            r.optional<int64_t>("anchorRowId")};
}

// Nests two lists, verifications and iterations, each written through its record's toJson.
// Optional members are added after the fixed ones and only when set.
Json ChatWebGoalSnapshot::toJson() const {
    Json out{{"targetId", targetId},
             {"objective", objective},
             {"timeUsedSeconds", timeUsedSeconds},
             {"status", status},
             {"iteration", iteration},
             {"verifications", recordArray(verifications)},
             {"iterations", recordArray(iterations)}};
    if (summaryTitle) out["summaryTitle"] = *summaryTitle;
    // Left out when no value is set, so a reader must not expect the key in each goal.
    if (activeRunStartedAtMs) out["activeRunStartedAtMs"] = *activeRunStartedAtMs;
    return out;
}

ChatWebGoalSnapshot ChatWebGoalSnapshot::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    ChatWebGoalSnapshot out;
    out.targetId = r.require<std::string>("targetId");
    out.objective = r.require<std::string>("objective");
    out.summaryTitle = r.optional<std::string>("summaryTitle");
    out.timeUsedSeconds = r.require<int64_t>("timeUsedSeconds");
    out.activeRunStartedAtMs = r.optional<int64_t>("activeRunStartedAtMs");
    out.status = r.require<std::string>("status");
    out.iteration = r.require<int64_t>("iteration");
    // Verifications and iterations are separate lists, both carrying an iteration number; nothing
    // here checks that the numbers match.
    out.verifications = r.objects(
        "verifications", [](const JsonReader& v) { return ChatWebGoalVerification::fromJson(v.json(), v.path()); },
        true);
    out.iterations = r.objects(
        "iterations", [](const JsonReader& v) { return ChatWebGoalIteration::fromJson(v.json(), v.path()); }, true);
    return out;
}

// This record has no optional members: all nine keys are written, even when a text is empty.
Json ChatWebBriefSnapshot::toJson() const {
    return Json{{"vibe", vibe},
                {"intentRhythm", intentRhythm},
                {"intentMelody", intentMelody},
                {"intentHarmony", intentHarmony},
                {"intentLayering", intentLayering},
                {"narrative", narrative},
                {"boundary", boundary},
                {"mix", mix},
                {"updatedAtMs", updatedAtMs}};
}

// Reads with require throughout, in step with toJson, which writes each of these keys.
ChatWebBriefSnapshot ChatWebBriefSnapshot::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    ChatWebBriefSnapshot out;
    out.vibe = r.require<std::string>("vibe");
    out.intentRhythm = r.require<std::string>("intentRhythm");
    out.intentMelody = r.require<std::string>("intentMelody");
    out.intentHarmony = r.require<std::string>("intentHarmony");
    out.intentLayering = r.require<std::string>("intentLayering");
    out.narrative = r.require<std::string>("narrative");
    out.boundary = r.require<std::string>("boundary");
    out.mix = r.require<std::string>("mix");
    // Read as a double, unlike the goal's activeRunStartedAtMs, which is an int64_t.
    out.updatedAtMs = r.require<double>("updatedAtMs");
    return out;
}

// Copies a queued session item into a plain record, turning its id into text. The braces fill id,
// text and kind by position.
ChatWebQueueItem ChatWebQueueItem::from(const AISession::SteerQueueItem& item) {
    return {item.id.string(), item.text, item.kind};
}

Json ChatWebQueueItem::toJson() const { return Json{{"id", id}, {"text", text}, {"kind", kind}}; }

ChatWebQueueItem ChatWebQueueItem::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // The same order of members as in from, and again three strings that could be swapped
    // unnoticed.
    return {r.require<std::string>("id"), r.require<std::string>("text"), r.require<std::string>("kind")};
}

}  // namespace qarn
