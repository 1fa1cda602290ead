// The capability reader of GGUF model headers over any bytes, from memory and from a file: both
// give the same answer, again on a second read; the template flags come together, a reasoning-effort
// template also counts as thinking, and a context length is never negative.
#include <cstdint>

#include "FuzzSupport.h"
#include "ai/transport/LocalAIModelCapabilityDetector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    using qarn::LocalAIModelCapabilityDetector;
    const std::string_view bytes = qarn::fuzz::text(data, size);

    const auto fromBuffer = LocalAIModelCapabilityDetector::parse(bytes);
    const auto path = qarn::fuzz::scratch() / "gguf" / "model.gguf";
    qarn::fuzz::writeFile(path, bytes);
    const auto fromFile = LocalAIModelCapabilityDetector::detect(path);
    qarn::fuzz::empty(qarn::fuzz::scratch());

    QARN_FUZZ_REQUIRE(fromBuffer == fromFile);
    QARN_FUZZ_REQUIRE(LocalAIModelCapabilityDetector::parse(bytes) == fromBuffer);
    if (fromBuffer) {
        const auto& c = *fromBuffer;
        QARN_FUZZ_REQUIRE(size >= 24);
        QARN_FUZZ_REQUIRE(c.supportsTools.has_value() == c.supportsThinking.has_value());
        QARN_FUZZ_REQUIRE(c.supportsThinking.has_value() == c.supportsReasoningEffort.has_value());
        QARN_FUZZ_REQUIRE(c.supportsReasoningEffort != true || c.supportsThinking == true);
        QARN_FUZZ_REQUIRE(!c.contextLimit || *c.contextLimit >= 0);
    }
    return 0;
}
