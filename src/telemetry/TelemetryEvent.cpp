/*
 * Converts telemetry events and batches to compact JSON text and back. Single events and batches
 * go through the same per-event helpers, so both have one format. Reading runs from a non-throwing
 * parse through shape checks to conversion, and it is all or nothing: one unusable member rejects
 * the whole event, and one unusable event rejects its whole batch.
 */
#include "telemetry/TelemetryEvent.h"

#include <nlohmann/json.hpp>

namespace qarn {

namespace {

using JSON = nlohmann::json;

// Read in both directions, so each enumerator and each wire name may appear only once. An
// enumerator without a row would be written as "launch", and its own name would not be recognised
// on reading.
constexpr std::pair<TelemetryEventName, std::string_view> wireNames[] = {
    {TelemetryEventName::launch, "launch"},
    {TelemetryEventName::activeDay, "active_day"},
    {TelemetryEventName::exportProject, "export"},
    {TelemetryEventName::presetApply, "preset_apply"},
    {TelemetryEventName::templateOpen, "template_open"},
    {TelemetryEventName::crash, "crash"},
};

JSON propsToJSON(const TelemetryProps& props) {
    JSON object = JSON::object();
    // The init-capture gives the lambda an ordinary reference to the key, because C++17 does not
    // let a lambda capture a structured binding directly. The visit stores the held type itself,
    // so true stays a JSON boolean and 3 a number.
    for (const auto& [key, value] : props) std::visit([&, &key = key](const auto& v) { object[key] = v; }, value);
    return object;
}

// A boolean first, then an integer, then a text; anything else (null, fractions, containers) fails.
std::optional<TelemetryPropValue> propFromJSON(const JSON& value) {
    if (value.is_boolean()) return TelemetryPropValue(value.get<bool>());
    if (value.is_number_integer()) {
        // The parser holds non-negative integers as unsigned, and a plain conversion would wrap
        // the large ones to negative. 9223372036854775807 passes, while 9223372036854775808 is
        // refused.
        if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return TelemetryPropValue(value.get<int64_t>());
    }
    if (value.is_string()) return TelemetryPropValue(value.get<std::string>());
    return std::nullopt;
}

JSON eventToJSON(const TelemetryEvent& event) {
    return JSON{{"event", std::string(wireName(event.event))},
                {"version", event.version},
                {"platform", event.platform},
                {"day", event.day},
                {"props", propsToJSON(event.props)}};
}

std::optional<TelemetryEvent> eventFromJSON(const JSON& object) {
    if (!object.is_object()) return std::nullopt;
    // The test with contains must come first: operator[] on a const object has undefined behaviour
    // when the key is absent.
    for (const char* key : {"event", "version", "platform", "day"})
        if (!object.contains(key) || !object[key].is_string()) return std::nullopt;
    if (!object.contains("props") || !object["props"].is_object()) return std::nullopt;
    const auto name = telemetryEventName(object["event"].get<std::string>());
    if (!name) return std::nullopt;
    TelemetryEvent event{*name,
                         object["version"].get<std::string>(),
                         object["platform"].get<std::string>(),
                         object["day"].get<std::string>(),
                         {}};
    for (const auto& [key, value] : object["props"].items()) {
        auto prop = propFromJSON(value);
        if (!prop) return std::nullopt;
        event.props.emplace(key, std::move(*prop));
    }
    return event;
}

std::optional<JSON> parse(std::string_view text) {
    // With exceptions switched off, malformed text yields a discarded value, which the next line
    // turns into nothing.
    JSON value = JSON::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace

std::string_view wireName(TelemetryEventName name) {
    for (const auto& [n, wire] : wireNames)
        if (n == name) return wire;
    return "launch";
}

std::optional<TelemetryEventName> telemetryEventName(std::string_view wire) {
    for (const auto& [n, w] : wireNames)
        if (w == wire) return n;
    return std::nullopt;
}

std::string TelemetryEvent::toJSON() const {
    // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
    // Indent -1 keeps the text on one line.
    return eventToJSON(*this).dump(-1, ' ', false, JSON::error_handler_t::replace);
}

std::optional<TelemetryEvent> TelemetryEvent::fromJSON(std::string_view text) {
    const auto value = parse(text);
    if (!value) return std::nullopt;
    return eventFromJSON(*value);
}

std::string TelemetryBatch::toJSON() const {
    JSON events = JSON::array();
    // Keeps the order of the vector, so the oldest event stays first.
    for (const auto& event : this->events) events.push_back(eventToJSON(event));
    return JSON{{"install_id", installID}, {"events", std::move(events)}}.dump(-1, ' ', false,
                                                                               JSON::error_handler_t::replace);
}

std::optional<TelemetryBatch> TelemetryBatch::fromJSON(std::string_view text) {
    const auto value = parse(text);
    if (!value || !value->is_object() || !value->contains("install_id") || !(*value)["install_id"].is_string() ||
        !value->contains("events") || !(*value)["events"].is_array())
        return std::nullopt;
    TelemetryBatch batch{(*value)["install_id"].get<std::string>(), {}};
    for (const auto& item : (*value)["events"]) {
        auto event = eventFromJSON(item);
        if (!event) return std::nullopt;
        batch.events.push_back(std::move(*event));
    }
    return batch;
}

}  // namespace qarn
