// The growing arguments of a submitPlan call folded into the live plan draft. The first byte seeds
// the fragment lengths, the rest is the text. Nothing escapes, every drafted step has a title, and
// once the whole text is a JSON object its title and summary are the draft's.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "ai/chat/AIPlanDraftBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    std::uint32_t seed = input.byte() * 2654435761u + 1;
    const std::string_view text = input.rest();

    qarn::AISession::PlanDraft draft;
    qarn::IncrementalJSONArrayParser parser;
    size_t length = 0;
    do {
        seed = seed * 1103515245u + 12345u;
        length = std::min(text.size(), length + (seed >> 16) % 24);
        qarn::PlanDraftBuilder::update(draft, text.substr(0, length), parser);
        for (const qarn::AISession::PlanStep& step : draft.steps) QARN_FUZZ_REQUIRE(!step.title.empty());
    } while (length < text.size());

    const qarn::Json whole = qarn::Json::parse(text.begin(), text.end(), nullptr, false);
    if (!whole.is_discarded() && whole.is_object()) {
        if (auto title = whole.find("title"); title != whole.end() && title->is_string())
            QARN_FUZZ_REQUIRE(draft.title == title->get<std::string>());
        if (auto summary = whole.find("summary"); summary != whole.end() && summary->is_string())
            QARN_FUZZ_REQUIRE(draft.summary == summary->get<std::string>());
    }
    if (auto value = qarn::PlanDraftBuilder::extractString("title", text))
        QARN_FUZZ_REQUIRE(value->size() <= text.size());
    return 0;
}
