// The region key ranges that glides read out of SFZ text: every range lies in 0...127 whatever the
// numbers say; the first-region and all-regions lookups agree; the merged table of one or two
// members is known exactly when there are ranges, and a key has an id exactly when a range holds it.
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "audio/mix/GlideRegionMap.h"
#include "audio/mix/GlideRegionTable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    using namespace qarn;
    const std::string_view text = qarn::fuzz::text(data, size);
    const auto ranges = GlideRegionMap::regionKeyRanges(text);
    for (const auto& range : ranges)
        QARN_FUZZ_REQUIRE(range.lo >= 0 && range.lo <= 127 && range.hi >= 0 && range.hi <= 127);

    const auto table = GlideRegionTable::composite({ranges});
    const auto doubled = GlideRegionTable::composite({ranges, ranges});
    QARN_FUZZ_REQUIRE(table.isKnown() == !ranges.empty());
    QARN_FUZZ_REQUIRE(doubled == table);
    for (int64_t key = 0; key < 256; ++key) {
        const auto first = GlideRegionMap::regionIndex(key, ranges);
        const auto all = GlideRegionMap::regionIndices(key, ranges);
        QARN_FUZZ_REQUIRE(first.has_value() == !all.empty());
        QARN_FUZZ_REQUIRE(!first || *first == all.front());
        if (key < 128 && table.isKnown()) QARN_FUZZ_REQUIRE(table.region(key).has_value() == first.has_value());
        if (key >= 128) QARN_FUZZ_REQUIRE(!table.region(key));
    }
    return 0;
}
