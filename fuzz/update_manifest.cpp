// The update manifest "latest.json" from arbitrary text, against a running build taken from the
// first eight bytes. Never throws; a failure always carries a message; an offered update is newer
// than the running build, offers only an http or https address and a trimmed lower-case digest.
#include <cstdint>
#include <cstring>
#include <variant>

#include "FuzzSupport.h"
#include "platform/Unicode.h"
#include "telemetry/TelemetryRules.h"
#include "telemetry/UpdateCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    std::int64_t running = 0;
    if (size >= sizeof running) {
        std::memcpy(&running, data, sizeof running);
        data += sizeof running;
        size -= sizeof running;
    }
    const auto result = qarn::UpdateCheckClient::decide(qarn::fuzz::text(data, size), running);
    QARN_FUZZ_REQUIRE(result == qarn::UpdateCheckClient::decide(qarn::fuzz::text(data, size), running));
    if (const auto* failed = std::get_if<qarn::UpdateCheckResult::Failed>(&result.value)) {
        QARN_FUZZ_REQUIRE(!failed->message.empty());
    } else if (const auto* update = std::get_if<qarn::AvailableUpdate>(&result.value)) {
        QARN_FUZZ_REQUIRE(running < update->build);
        if (update->url) QARN_FUZZ_REQUIRE(qarn::TelemetryEndpoints::isWebAddress(*update->url));
        if (update->sha256) {
            QARN_FUZZ_REQUIRE(*update->sha256 == qarn::unicode::lowercased(qarn::unicode::trimmed(*update->sha256)));
        }
        QARN_FUZZ_REQUIRE(qarn::UpdateArtifactDigest::isVerified(*update, "x") ==
                          (update->sha256 && *update->sha256 == "x"));
    }
    return 0;
}
