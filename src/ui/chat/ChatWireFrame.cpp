/*
 * Turns a frame's payload into a JSON object and then into the script text that hands it to the
 * page. deliverJS calls jsonObject, which visits the payload with ObjectBuilder; the helpers above
 * it drop or replace parts that cannot be encoded, so that one bad event does not cost the whole
 * frame. Two builders at the end derive a progress frame and the slash-command list from their
 * inputs. No state is kept between calls.
 */
#include "ui/chat/ChatWireFrame.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/L10n.h"
#include "ui/chat/ChatWebWire.h"

namespace qarn {

namespace {

// The guard makes the script do nothing, instead of throwing, while the page has not yet defined
// the function. The open parenthesis is closed in deliverJS.
constexpr std::string_view deliverPrefix = "window.__td993Deliver && window.__td993Deliver(";

// The JSON writer refuses what a strict encoder refuses (non-finite numbers, text that is not
// UTF-8); nlohmann alone would write NaN as null, so each item is written once as the check.
bool encodable(const Json& value) {
    // The written text is thrown away; only whether the writer throws matters. The price is that a
    // checked object is written twice, here and in deliverJS.
    try {
        json::write(value);
        return true;
    } catch (const JsonError&) {
        return false;
    }
}

std::optional<Json> encodedEvent(const SessionEvent& event) {
    // The date writer clamps a non-finite time to a valid date; such an event is not sent.
    if (event.timestamp && !std::isfinite(event.timestamp->timeIntervalSinceReferenceDate())) return std::nullopt;
    // Catches every std::exception, not only JsonError, so a failure while the event is being
    // converted also costs just that event.
    try {
        Json object = toJson(event);
        if (!object.is_object() || !encodable(object)) return std::nullopt;
        return object;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Keeps the order of the events and closes the gaps left by skipped ones: of three events with a
// bad second, the page gets two. The enricher runs after the check, so its result is not tested
// here; if the writer refuses that result, deliverJS gives none for the whole frame.
Json eventArray(const std::vector<SessionEvent>& events, const ChatWireFrame::EventEnricher& enrich) {
    Json out = Json::array();
    for (const auto& event : events) {
        auto object = encodedEvent(event);
        if (!object) continue;
        out.push_back(enrich ? enrich(std::move(*object), event) : std::move(*object));
    }
    return out;
}

// Milliseconds in `seconds`, truncated toward zero; kept inside the integer range, 0 for NaN.
int64_t truncatedMilliseconds(double seconds) {
    // 1.9996 s becomes 1999 and -0.0005 s becomes 0. Converting a double outside the int64_t range
    // is undefined, so both ends are handled before the cast. NaN needs its own test, since it
    // would fail both comparisons and reach the cast.
    const double ms = std::trunc(seconds * 1000.0);
    if (std::isnan(ms)) return 0;
    if (ms >= 9.2233720368547748e18) return std::numeric_limits<int64_t>::max();
    if (ms <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ms);
}

// One overload for each alternative of Payload; std::visit does not compile if one is missing. The
// enricher is held by reference, so a builder must not outlive the call that made it.
struct ObjectBuilder {
    const ChatWireFrame::EventEnricher& enrich;

    std::optional<Json> operator()(const ChatWireFrame::Theme& f) const {
        Json out{{"type", "theme"}, {"appearance", f.appearance}, {"uiFontSizePx", f.uiFontSizePx}};
        // An empty palette leaves the key out, so the page sees no "palette" member rather than an
        // empty object.
        if (!f.palette.empty()) {
            Json palette = Json::object();
            for (const auto& [key, value] : f.palette) palette[key] = value;
            out["palette"] = std::move(palette);
        }
        return out;
    }
    std::optional<Json> operator()(const ChatWireFrame::Config& f) const {
        Json out = f.snapshot.toJson();
        if (!out.is_object() || !encodable(out)) return std::nullopt;
        // Set after the snapshot is written, so it replaces a "type" the snapshot might carry
        // itself.
        out["type"] = "config";
        return out;
    }
    std::optional<Json> operator()(const ChatWireFrame::Stream& f) const {
        // Absent and empty texts are treated alike. With neither text the frame is still produced,
        // as an object holding only "type". The texts are not checked here; invalid UTF-8 shows up
        // only when deliverJS writes the object.
        Json out{{"type", "stream"}};
        if (f.content && !f.content->empty()) out["content"] = *f.content;
        if (f.reasoning && !f.reasoning->empty()) out["reasoning"] = *f.reasoning;
        return out;
    }
    std::optional<Json> operator()(const ChatWireFrame::Events& f) const {
        return Json{{"type", "events"}, {"events", eventArray(f.events, enrich)}};
    }
    std::optional<Json> operator()(const ChatWireFrame::Resync& f) const {
        Json payload{{"schemaVersion", f.schemaVersion},
                     {"traceId", f.traceId},
                     {"sessionId", f.sessionId},
                     {"events", eventArray(f.events, enrich)},
                     {"cards", Json::array()}};
        return Json{{"type", "resync"}, {"payload", std::move(payload)}};
    }
    std::optional<Json> operator()(const ChatWireFrame::Interaction& f) const {
        // Stays null both when nothing is pending and when the snapshot cannot be encoded; the
        // page cannot tell the two apart.
        Json payload = nullptr;
        if (f.snapshot) {
            Json object = f.snapshot->toJson();
            if (object.is_object() && encodable(object)) payload = std::move(object);
        }
        return Json{{"type", "interaction"}, {"payload", std::move(payload)}};
    }
    std::optional<Json> operator()(const ChatWireFrame::Progress& f) const {
        // Here toolName is always present and null when there is no tool, unlike the snapshots,
        // which leave out an absent member.
        return Json{{"type", "progress"},       {"phase", f.phase},
                    {"step", f.step},           {"elapsedMs", f.elapsedMs},
                    {"stalledMs", f.stalledMs}, {"toolName", f.toolName ? Json(*f.toolName) : Json(nullptr)}};
    }
    std::optional<Json> operator()(const ChatWireFrame::LongTask& f) const {
        return Json{{"type", "longTask"}, {"paused", f.paused}};
    }
    std::optional<Json> operator()(const ChatWireFrame::Hello&) const {
        return Json{{"type", "hello"}, {"protocolVersion", ChatWebWire::protocolVersion}, {"mode", "native"}};
    }
};

}  // namespace

std::string_view toString(ChatWebAppearance appearance) {
    return appearance == ChatWebAppearance::dark ? "dark" : "light";
}

std::optional<ChatWebAppearance> chatWebAppearanceFromString(std::string_view text) {
    if (text == "dark") return ChatWebAppearance::dark;
    if (text == "light") return ChatWebAppearance::light;
    return std::nullopt;
}

std::string_view ChatWireFrame::typeName() const {
    // Indexed by the variant's position, so the order must match the alternatives of Payload:
    // Stream is at index 2 and gives "stream". The names must also equal the "type" values
    // ObjectBuilder writes.
    static constexpr std::string_view names[] = {"theme",       "config",   "stream",   "events", "resync",
                                                 "interaction", "progress", "longTask", "hello"};
    return names[payload.index()];
}

std::optional<Json> ChatWireFrame::jsonObject(const EventEnricher& enrichEvent) const {
    return std::visit(ObjectBuilder{enrichEvent}, payload);
}

std::optional<std::string> ChatWireFrame::deliverJS(const EventEnricher& enrichEvent) const {
    auto object = jsonObject(enrichEvent);
    if (!object) return std::nullopt;
    std::string script(deliverPrefix);
    // The writer appends to the prefix already in the string. For theme, stream and progress
    // frames, the ids of a resync and whatever an enricher returned, this is the first check that
    // the content can be encoded.
    try {
        json::write(*object, script);
    } catch (const JsonError&) {
        return std::nullopt;
    }
    script.push_back(')');
    return script;
}

ChatWireFrame ChatWireFrame::progress(const AISession::AITurnProgress& p, Date now) {
    Progress out;
    switch (p.phase) {
        case AISession::AITurnProgress::Phase::thinking: out.phase = "thinking"; break;
        case AISession::AITurnProgress::Phase::streaming: out.phase = "streaming"; break;
        case AISession::AITurnProgress::Phase::tool: out.phase = "tool"; break;
    }
    out.step = p.step;
    // A turn started 2.5 s ago whose last data came 0.25 s ago gives 2500 and 250. If `now` lies
    // before both times, elapsedMs goes negative while stalledMs stays 0.
    out.elapsedMs = truncatedMilliseconds(now.timeIntervalSince(p.turnStartedAt));
    out.stalledMs = std::max<int64_t>(0, truncatedMilliseconds(now.timeIntervalSince(p.lastDataAt)));
    out.toolName = p.toolName;
    return {out};
}

std::vector<ChatWebSlashCommand> ChatWireFrame::slashCommandCatalog() {
    struct Entry {
        const char* name;
        const char* key;
        const char* fallback;
        const char* inputHint;
    };
    static constexpr Entry entries[] = {
        {"compact", "chat.slash.compact.description", "立即压缩旧对话轮次（折叠进会话摘要，保留最近轮）", "/compact"},
        {"goal", "chat.slash.goal.description", "设定自主执行目标；不带参数=查看当前目标", "/goal <目标描述>"},
        {"clear", "chat.slash.clear.description", "清空对话上下文开新会话（工程不受影响）", "/clear"},
        {"snapshot", "chat.slash.snapshot.description", "保存当前工程状态为快照（不带名称=自动命名）",
         "/snapshot [名称]"},
    };
    std::vector<ChatWebSlashCommand> out;
    // Only the description goes through the translation; name and input hint are passed on as
    // written in the table. The lookup sits in the loop and not in the static table, which would
    // otherwise fix the language.
    for (const auto& e : entries)
        out.push_back({e.name, L10n::shared().t(e.key, e.fallback), std::string(e.inputHint), std::string("builtin")});
    return out;
}

}  // namespace qarn
