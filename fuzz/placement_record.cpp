// A placement's record, read back at a start from the application-support folder: any bytes a
// damaged or foreign file holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "agent/executor/AgentPlacementRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    using namespace qarn::agent_export_detail;
    const std::string text(qarn::fuzz::text(data, size));
    const auto record = parsePlacementRecord(text);
    if (!record) return 0;
    QARN_FUZZ_REQUIRE(record->form >= 1 && record->form <= 5);
    QARN_FUZZ_REQUIRE(startsAsPlacementRecord(text));
    for (const PlacementEntry& entry : record->entries) {
        QARN_FUZZ_REQUIRE(!entry.destination.empty() && !entry.staged.empty());
        // Every record of a form knows its files one way: by inode, by content or by mark.
        QARN_FUZZ_REQUIRE(record->form != 2 || entry.digest.size() == 64);
        QARN_FUZZ_REQUIRE(record->form < 3 || !entry.mark.empty());
        QARN_FUZZ_REQUIRE(entry.contentOnly == record->entries.front().contentOnly);
    }
    QARN_FUZZ_REQUIRE(record->form >= 4 || record->lines.empty());
    for (const PlacementLine& line : record->lines) {
        // A line's state byte is where a start rewrites it.
        QARN_FUZZ_REQUIRE(line.stateOffset < text.size());
        QARN_FUZZ_REQUIRE(text[line.stateOffset] == (line.said ? '1' : '0'));
        QARN_FUZZ_REQUIRE(!line.from.empty());
    }
    if (record->form < 3) return 0;
    // What the newest form writes reads back the same, its change times where it says they are.
    std::vector<std::size_t> changeOffsets;
    const std::string written = placementRecordText(*record, &changeOffsets);
    const auto again = parsePlacementRecord(written);
    QARN_FUZZ_REQUIRE(again.has_value());
    QARN_FUZZ_REQUIRE(again->form == 5 && again->committed == record->committed && again->folder == record->folder);
    QARN_FUZZ_REQUIRE(again->entries == record->entries && again->lines == record->lines);
    QARN_FUZZ_REQUIRE(changeOffsets.size() == record->entries.size());
    for (std::size_t i = 0; i < changeOffsets.size(); ++i)
        QARN_FUZZ_REQUIRE(written.size() > changeOffsets[i] + 20 && written[changeOffsets[i] + 20] == '\0' &&
                          std::stoull(written.substr(changeOffsets[i], 20)) == record->entries[i].changed);
    QARN_FUZZ_REQUIRE(placementRecordText(*again) == written);
    return 0;
}
