// Answers of the account service, one status (chosen by the first byte) and any body, read by every
// decoding call of the account client: only account errors escape; what decodes encodes back and
// decodes equal; route configurations come out normalised; error snippets are prefixes of the
// body within 300 bytes, and error texts are never empty.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzSupport.h"
#include "account/QarnAccountClient.h"
#include "platform/Json.h"
#include "platform/Unicode.h"

namespace {

class FixedAnswer final : public qarn::QarnAccountTransport {
public:
    FixedAnswer(int status, std::string body) : status_(status), body_(std::move(body)) {}
    qarn::QarnAccountHTTPResponse send(const qarn::QarnAccountHTTPRequest&) override { return {status_, {}, body_}; }

private:
    int status_;
    std::string body_;
};

constexpr int statuses[] = {200, 201, 202, 204, 299, 300, 400, 401, 404, 410, 429, 500};

// Runs one call; an account error is checked, anything else escaping is a fault.
template <class Call> void guarded(const std::string& body, Call&& call) {
    try {
        call();
    } catch (const qarn::QarnAccountError& error) {
        if (error.kind() == qarn::QarnAccountError::Kind::http) {
            const auto& snippet = error.bodySnippet();
            QARN_FUZZ_REQUIRE(snippet.size() <= 300 && body.compare(0, snippet.size(), snippet) == 0);
            QARN_FUZZ_REQUIRE(qarn::unicode::isValidUTF8(snippet));
            QARN_FUZZ_REQUIRE(!qarn::QarnAccountClient::errorText(error.status(), snippet).empty());
        }
    }
}

template <class Record> void roundTrips(const Record& record) {
    const qarn::Json written = qarn::json::parse(qarn::json::write(record.toJson()));
    QARN_FUZZ_REQUIRE(Record::fromJson(written) == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const int status = statuses[input.byte() % std::size(statuses)];
    const std::string body(input.rest());
    const qarn::QarnAccountClient client("http://127.0.0.1:9", std::make_shared<FixedAnswer>(status, body));

    guarded(body, [&] { roundTrips(client.captchaChallenge()); });
    guarded(body, [&] { roundTrips(client.loginWithPhoneCode("13812345678", "1")); });
    guarded(body, [&] { roundTrips(client.profile("t")); });
    guarded(body, [&] { roundTrips(client.wechatDesktopSession()); });
    guarded(body, [&] {
        const auto result = client.wechatDesktopWait("L");
        QARN_FUZZ_REQUIRE(result.login.has_value() ==
                          (result.kind == qarn::QarnWeChatDesktopWaitResult::Kind::loggedIn));
        if (result.login) roundTrips(*result.login);
    });
    guarded(body, [&] {
        const auto config = client.aiConfig("t");
        QARN_FUZZ_REQUIRE(!config.model.empty() && config.contextWindow >= 1 && config.outputReserveTokens >= 1);
        QARN_FUZZ_REQUIRE(!config.effortLevels.empty());
        QARN_FUZZ_REQUIRE(client.aiConfig("t") == config);
    });
    guarded(body, [&] { (void)client.sendPhoneCode("13812345678", std::nullopt, std::nullopt); });
    guarded(body, [&] { client.sendEmailCode("a@x.com"); });

    if (const auto code = qarn::QarnAccountClient::errorCode(body)) {
        QARN_FUZZ_REQUIRE(qarn::json::parse(body).at("error").at("code") == *code);
    }
    QARN_FUZZ_REQUIRE(!qarn::QarnAccountClient::errorText(status, body).empty());
    return 0;
}
