// Section plans the model sends with updateSection, read by `SectionPlanAICodec::decode` (parsed
// with a nesting limit far past the decoder's own depth cap). No plan deeper than the cap comes
// out; a root with nothing in it is refused; what comes out encodes and decodes to the same shape
// with nothing skipped; encoding never fails to write.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "ai/tools/SectionPlanAICodec.h"
#include "platform/Json.h"

namespace {

int depthOf(const qarn::SectionPlanNode& root) {
    int deepest = 0;
    std::function<void(const qarn::SectionPlanNode&, int)> walk = [&](const qarn::SectionPlanNode& node, int depth) {
        deepest = std::max(deepest, depth);
        for (const auto& child : node.children) walk(child, depth + 1);
    };
    walk(root, 1);
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::Json value;
    try {
        value = qarn::json::parse(qarn::fuzz::text(data, size), 4096);
    } catch (const qarn::JsonError&) {
        return 0;
    }
    namespace codec = qarn::SectionPlanAICodec;
    const auto decoded = codec::decode(value);
    if (!decoded) return 0;
    QARN_FUZZ_REQUIRE(decoded->skippedNodes >= 0);
    QARN_FUZZ_REQUIRE(!decoded->node.text.empty() || !decoded->node.children.empty());
    QARN_FUZZ_REQUIRE(depthOf(decoded->node) <= codec::maxDepth);

    const qarn::Json encoded = codec::encode(decoded->node);
    const auto again = codec::decode(encoded);
    QARN_FUZZ_REQUIRE(again && again->skippedNodes == 0);
    QARN_FUZZ_REQUIRE(codec::encode(again->node) == encoded);
    try {
        (void)qarn::json::write(encoded);
    } catch (const qarn::JsonError&) {
        // Texts of the input are valid UTF-8 once parsed; nothing else can fail to write.
        QARN_FUZZ_REQUIRE(false);
    }
    return 0;
}
