/*
 * Checks how the supply mode picks the endpoint, key, extra headers and flag for an AI request.
 * One form of resolve takes the raw values, the other takes the settings and applies a stricter
 * rule for local mode. Results are compared as whole values, so a stray header or key fails the
 * case.
 */
#include "ai/transport/AISupplyAssembly.h"

#include <gtest/gtest.h>

#include "ai/engine/QarnOfficialAIProvider.h"
#include "model/settings/AppSettings.h"

namespace qarn {
namespace supply_test {

using AISupplyAssembly::Destination;
using AISupplyAssembly::resolve;

TEST(AISupplyAssembly, ModeTable) {
    const std::string relay = QarnOfficialAIProvider::resolvedChatCompletionsEndpoint();
    struct Case {
        AISupplyMode mode;
        std::optional<std::string> token;
        Destination expected;
    };
    // In qarn mode the relay replaces the given endpoint and the token becomes the key, or an
    // empty key without a token. The other modes ignore the token, add no headers, and pass
    // endpoint and key on with their spaces untrimmed.
    const std::vector<Case> cases = {
        {AISupplyMode::qarn, "tok", {relay, "tok", {{"X-Qarn-Task-Id", "TASK"}}, true}},
        {AISupplyMode::qarn, std::nullopt, {relay, "", {{"X-Qarn-Task-Id", "TASK"}}, true}},
        {AISupplyMode::byok, "tok", {" https://api.example.com/v1/chat/completions ", " sk-1 ", {}, false}},
        {AISupplyMode::local, "tok", {" https://api.example.com/v1/chat/completions ", " sk-1 ", {}, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve(c.mode, "TASK", " https://api.example.com/v1/chat/completions ", " sk-1 ", c.token),
                  c.expected)
            << toString(c.mode);
    // Only the header value differs, so equality has to look inside the headers.
    Destination a{"e", "k", {{"X-Qarn-Task-Id", "A"}}, true};
    Destination b{"e", "k", {{"X-Qarn-Task-Id", "B"}}, true};
    EXPECT_NE(a, b);
}

// The local server's port is open to every program on the machine: the cloud key never goes there.
TEST(AISupplyAssembly, FromSettingsLocalSendsNoKey) {
    AppSettings settings;
    settings.aiEndpoint = "http://127.0.0.1:8080/v1/chat/completions";
    settings.aiApiKey = "sk-cloud-secret";
    settings.aiSupplyMode = AISupplyMode::local;
    EXPECT_EQ(AISupplyAssembly::resolve(settings, "T", "tok"), (Destination{settings.aiEndpoint, "", {}, false}));
    settings.aiSupplyMode = AISupplyMode::byok;
    EXPECT_EQ(AISupplyAssembly::resolve(settings, "T", "tok"),
              (Destination{settings.aiEndpoint, "sk-cloud-secret", {}, false}));
    // The settings still hold a key of their own here, and the token wins over it.
    settings.aiSupplyMode = AISupplyMode::qarn;
    EXPECT_EQ(AISupplyAssembly::resolve(settings, "T", "tok").apiKey, "tok");
}

}  // namespace supply_test
}  // namespace qarn
