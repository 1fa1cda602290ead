// Compaction summaries and assistant replies read for section spans
// (`AICompactionSummaryNotation::parseSections`) and judged by `AICompactionContinuationJudge`.
// Every span has a name, a positive length and an end at or after its start (saturated, never
// wrapped); its written form reads back as itself.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "ai/transport/AICompactionSummaryNotation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const std::string_view text = qarn::fuzz::text(data, size);
    namespace notation = qarn::AICompactionSummaryNotation;

    for (const notation::SectionSpan& span : notation::parseSections(text)) {
        QARN_FUZZ_REQUIRE(!span.name.empty());
        QARN_FUZZ_REQUIRE(span.bars > 0 && span.startBar >= 0);
        QARN_FUZZ_REQUIRE(span.endBarExclusive() >= span.startBar);
        const std::string written = span.name + "[" + std::to_string(span.startBar) + "+" + std::to_string(span.bars) +
                                    "]";
        const auto again = notation::parseSections(written);
        QARN_FUZZ_REQUIRE(again.size() == 1 && again.front() == span);
    }
    // A later chorus start can only turn a yes into a no.
    if (qarn::AICompactionContinuationJudge::writesInChorusRange(text, 1000))
        QARN_FUZZ_REQUIRE(qarn::AICompactionContinuationJudge::writesInChorusRange(text, 0));
    (void)qarn::AICompactionContinuationJudge::rewritesBass(text);
    (void)qarn::AICompactionContinuationJudge::claimsConfirmed(text);
    return 0;
}
