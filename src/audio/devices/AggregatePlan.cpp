/*
 * Decides whether playback and input use one device or a joined pair, and builds the joined
 * device. Creation makes a fresh identity, describes the pair under it and passes that description
 * to the creator, or takes an ID from a process-wide counter when there is none. Failure is
 * reported by exception, so a returned result carries a non-zero device ID.
 */
#include "audio/devices/AggregatePlan.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <tuple>

#include "platform/UUID.h"

namespace qarn {

std::optional<AggregatePlan> AggregatePlan::make(const std::optional<std::string>& outputUID,
                                                 const std::optional<std::string>& inputUID) {
    // Equal identifiers fall through to the next line and give a single device.
    if (outputUID && inputUID && *outputUID != *inputUID) return aggregate(*outputUID, *inputUID);
    if (outputUID) return single(*outputUID);
    if (inputUID) return single(*inputUID);
    return std::nullopt;
}

AudioAggregateError::AudioAggregateError(std::int32_t status)
    : Error("聚合设备创建失败 (OSStatus " + std::to_string(status) + ")"), code_(status) {}

// Gives the domain, the code and the quoted message, as in AudioAggregateBuilder(-1, "...").
std::string AudioAggregateError::describe() const {
    std::string text = domain;
    text.append("(").append(std::to_string(code_)).append(", \"").append(what()).append("\")");
    return text;
}

namespace AudioAggregateBuilder {

std::string makeUID() { return uidPrefix + UUID::random().string(); }

Json description(const std::string& uid, const std::string& outputUID, const std::string& inputUID) {
    return Json{
        {"name", "Qarn Aggregate"},
        {"uid", uid},
        {"private", true},
        {"subdevices", Json::array({Json{{"uid", outputUID}, {"drift", 0}}, Json{{"uid", inputUID}, {"drift", 1}}})},
        {"master", outputUID}};
}

Result create(std::uint32_t, const std::string& outputUID, std::uint32_t, const std::string& inputUID,
              const Creator& creator) {
    std::string uid = makeUID();
    Json desc = description(uid, outputUID, inputUID);
    std::int32_t status = 0;
    std::uint32_t deviceID = 0;
    if (creator) {
        std::tie(status, deviceID) = creator(desc);
    } else {
        // Shared by all calls and atomic, so creations on different threads draw different IDs.
        static std::atomic<std::uint32_t> nextID{0x51000000u};
        deviceID = nextID.fetch_add(1);
    }
    // ID 0 counts as failure even when the status is 0; the error then carries code 0.
    if (status != 0 || deviceID == 0) throw AudioAggregateError(status);
    return {deviceID, uid};
}

}  // namespace AudioAggregateBuilder

}  // namespace qarn
