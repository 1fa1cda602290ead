// The scraping step of the web search over arbitrary pages (a limit byte, then the page): it never
// throws and always ends (the lazy pattern alone would take quadratic time on pages of unclosed
// links); the results for a limit are the start of those for a larger one; every address comes
// from the page; results never start with white space.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "ai/tools/WebFetchService.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const int64_t limit = input.byte() % 12;
    const std::string_view page = input.rest();
    const std::string none = "搜索无结果（q）";

    const std::string results = qarn::WebFetchService::parseSearchResults(page, limit, "q");
    QARN_FUZZ_REQUIRE(results == qarn::WebFetchService::parseSearchResults(page, limit, "q"));
    const std::string more = qarn::WebFetchService::parseSearchResults(page, limit + 1, "q");
    if (results == none) return 0;
    QARN_FUZZ_REQUIRE(limit > 0);
    QARN_FUZZ_REQUIRE(page.find("</a>") != std::string_view::npos);
    QARN_FUZZ_REQUIRE(more.starts_with(results));
    QARN_FUZZ_REQUIRE(more.size() == results.size() || more[results.size()] == '\n');
    QARN_FUZZ_REQUIRE(results.front() != ' ' && results.front() != '\n');
    // The text after the last separator ends an address as it stands in the page.
    const size_t lastBreak = results.rfind("\n  ");
    QARN_FUZZ_REQUIRE(lastBreak != std::string::npos);
    const std::string address = results.substr(lastBreak + 3);
    QARN_FUZZ_REQUIRE(page.find(address + "\"") != std::string_view::npos);
    return 0;
}
