// A plug-in descriptor from arbitrary JSON text, as the scanner's result lines carry it. Only JSON
// errors escape; a descriptor that reads writes back and reads as the same descriptor.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "platform/Json.h"
#include "plugins/PluginDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    std::optional<qarn::PluginDescriptor> descriptor;
    try {
        descriptor = qarn::PluginDescriptor::fromJson(qarn::json::parse(qarn::fuzz::text(data, size)));
    } catch (const qarn::JsonError&) {
        return 0;
    }
    const std::string written = qarn::json::write(descriptor->toJson());
    const qarn::PluginDescriptor again = qarn::PluginDescriptor::fromJson(qarn::json::parse(written));
    QARN_FUZZ_REQUIRE(again == *descriptor);
    QARN_FUZZ_REQUIRE(qarn::json::write(again.toJson()) == written);
    return 0;
}
