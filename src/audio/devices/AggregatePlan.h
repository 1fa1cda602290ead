#pragma once
// Whether one device carries both directions or an input and an output device are joined into a
// private aggregate, and the builder of that aggregate. On Linux the backend pairs the two devices
// in one stream; the aggregate's identity and description stay as the session expects them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/Error.h"
#include "platform/Json.h"

namespace qarn {

struct AggregatePlan {
    struct Single {
        std::string deviceUID;
        bool operator==(const Single&) const = default;
    };
    struct Aggregate {
        std::string outputUID;
        std::string inputUID;
        bool operator==(const Aggregate&) const = default;
    };
    std::variant<Single, Aggregate> value;

    static AggregatePlan single(std::string deviceUID) { return {Single{std::move(deviceUID)}}; }
    static AggregatePlan aggregate(std::string outputUID, std::string inputUID) {
        return {Aggregate{std::move(outputUID), std::move(inputUID)}};
    }
    bool isAggregate() const { return std::holds_alternative<Aggregate>(value); }

    // One device when only one is given or both are the same; nothing when neither is.
    static std::optional<AggregatePlan> make(const std::optional<std::string>& outputUID,
                                             const std::optional<std::string>& inputUID);

    bool operator==(const AggregatePlan&) const = default;
};

// A refused aggregate: domain "AudioAggregateBuilder", the status as code.
class AudioAggregateError : public Error {
public:
    explicit AudioAggregateError(std::int32_t status);
    static constexpr const char* domain = "AudioAggregateBuilder";
    std::int32_t code() const noexcept { return code_; }
    std::string describe() const override;

private:
    std::int32_t code_;
};

namespace AudioAggregateBuilder {

inline constexpr const char* uidPrefix = "Qarn.PrivateAggregate.";

struct Result {
    std::uint32_t deviceID = 0;
    std::string uid;
    bool operator==(const Result&) const = default;
};

// Makes the device from a description; answers a status (0 for success) and the new device's ID.
using Creator = std::function<std::pair<std::int32_t, std::uint32_t>(const Json& description)>;

// "Qarn.PrivateAggregate." and a new upper-case UUID: a new identity every time.
std::string makeUID();
// The aggregate's description: the output device first, as the clock source and without drift
// compensation, then the input device with it.
Json description(const std::string& uid, const std::string& outputUID, const std::string& inputUID);
// Throws AudioAggregateError when the creator refuses or answers device ID 0. Without a creator
// the pairing is recorded in process under a fresh non-zero ID, for the backend to open as one
// stream. The device IDs are the backend's and take no part in the description.
Result create(std::uint32_t outputID, const std::string& outputUID, std::uint32_t inputID, const std::string& inputUID,
              const Creator& creator = {});

}  // namespace AudioAggregateBuilder

}  // namespace qarn
