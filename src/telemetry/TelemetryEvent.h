#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qarn {

enum class TelemetryEventName { launch, activeDay, exportProject, presetApply, templateOpen, crash };

// The wire value ("launch", "active_day", "export", "preset_apply", "template_open", "crash").
std::string_view wireName(TelemetryEventName name);
std::optional<TelemetryEventName> telemetryEventName(std::string_view wire);
inline constexpr TelemetryEventName allTelemetryEventNames[] = {
    TelemetryEventName::launch,      TelemetryEventName::activeDay,    TelemetryEventName::exportProject,
    TelemetryEventName::presetApply, TelemetryEventName::templateOpen, TelemetryEventName::crash,
};

// A property value: written as the bare JSON string, number or boolean.
using TelemetryPropValue = std::variant<std::string, int64_t, bool>;
using TelemetryProps = std::map<std::string, TelemetryPropValue>;

struct TelemetryEvent {
    TelemetryEventName event = TelemetryEventName::launch;
    std::string version;
    std::string platform;
    std::string day;
    TelemetryProps props;

    bool operator==(const TelemetryEvent&) const = default;

    // Compact JSON with the keys "event", "version", "platform", "day" and "props".
    std::string toJSON() const;
    // All five keys required, other keys ignored; nothing for anything else.
    static std::optional<TelemetryEvent> fromJSON(std::string_view text);
};

struct TelemetryBatch {
    std::string installID;
    std::vector<TelemetryEvent> events;  // oldest first

    // {"install_id": ..., "events": [...]}
    std::string toJSON() const;
    static std::optional<TelemetryBatch> fromJSON(std::string_view text);
};

}  // namespace qarn
