// The assistant engine's readers of outside text: the first byte picks one, the rest is its input.
// 0: a chat message of the event log (JSON); 1: a tool result through the result budget;
// 2: a provider's failure text (the second byte is an HTTP status less 300, 255 for none, then
// the text); 3: a tool call's argument text as the repeat check reads it.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "ai/engine/AIEngineMessage.h"
#include "ai/engine/AIProviderFailure.h"
#include "ai/engine/AIResultBudget.h"
#include "ai/engine/AISoftReminder.h"
#include "platform/Json.h"
#include "platform/Unicode.h"

namespace {

using namespace qarn;

void message(std::string_view text) {
    AIEngineMessage decoded;
    try {
        decoded = messageFromJson(json::parse(text));
    } catch (const JsonError&) {
        return;
    }
    if (decoded.toolCalls)
        for (const auto& call : *decoded.toolCalls) (void)call.hasCompleteArguments();
    const std::string written = json::write(toJson(decoded));
    const AIEngineMessage again = messageFromJson(json::parse(written));
    QARN_FUZZ_REQUIRE(json::write(toJson(again)) == written);
    QARN_FUZZ_REQUIRE(!again.files);
}

class KeepingStore final : public AIResultArtifactStoring {
public:
    std::optional<std::string> store(const std::string& fullResult, const std::string&) override {
        kept = fullResult;
        return "/archive";
    }
    std::string kept;
};

void budget(std::uint8_t selector, std::string_view text) {
    const std::string tool = selector % 2 ? "suggestFill" : "getTrackNotes";
    const size_t limit = selector % 2 ? 3072 : 4096;
    const std::string result(text);
    KeepingStore store;
    const std::string out = AIResultBudgetApplier::apply(tool, result, &store);
    if (result.size() <= limit) {
        QARN_FUZZ_REQUIRE(out == result);
        return;
    }
    const size_t suffix = out.find("\n[结果已按预算截断 originalBytes=" + std::to_string(result.size()));
    if (out == result) return;  // a failed result passes whole
    QARN_FUZZ_REQUIRE(suffix != std::string::npos && suffix <= limit);
    QARN_FUZZ_REQUIRE(store.kept == result);
    if (tool == "getTrackNotes") QARN_FUZZ_REQUIRE(result.compare(0, suffix, out, 0, suffix) == 0);
    const std::string_view cut = AIResultBudgetApplier::utf8SafePrefix(result, static_cast<int64_t>(limit));
    QARN_FUZZ_REQUIRE(cut.size() <= limit);
    if (unicode::isValidUTF8(result)) {
        // Whole characters: the cut text plus the rest has as many characters as the whole.
        QARN_FUZZ_REQUIRE(unicode::characterCount(cut) +
                              unicode::characterCount(std::string_view(result).substr(cut.size())) ==
                          unicode::characterCount(result));
    }
}

void failure(fuzz::InputCursor& input) {
    const std::uint8_t status = input.byte();
    const std::optional<int> code = status < 255 ? std::optional<int>(status + 300) : std::nullopt;
    const std::string text(input.rest());
    const AIProviderFailure f = AIProviderFailureClassifier::classify(code, text, 30.0);
    QARN_FUZZ_REQUIRE(f.retryable || !f.retryAfterSeconds);
    QARN_FUZZ_REQUIRE(!f.authSubcode || f.code == AIProviderFailureCode::auth);
    const AIProviderFailure inlined = AIProviderFailureClassifier::classifyInline(text.substr(0, text.size() / 2),
                                                                                  text);
    QARN_FUZZ_REQUIRE(!inlined.retryAfterSeconds);
    (void)AIProviderFailureClassifier::isMessageShapeViolation(text);
}

void arguments(std::string_view text) {
    const std::string once = AISoftReminder::stableJSON(std::string(text));
    QARN_FUZZ_REQUIRE(AISoftReminder::stableJSON(once) == once);
    (void)AISoftReminder::callSignature({"id", "tool", std::string(text)});
    (void)AIEngineToolCall{"id", "tool", std::string(text)}.hasCompleteArguments();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const std::uint8_t selector = input.byte();
    switch (selector % 4) {
        case 0: message(input.rest()); break;
        case 1: budget(selector / 4, input.rest()); break;
        case 2: failure(input); break;
        default: arguments(input.rest()); break;
    }
    return 0;
}
