// The official sound catalogue decoded from any bytes: never throws; every accepted entry keeps
// the catalogue's rules (identifier, family location, ranges, names, tags) and the order by sort
// key and identifier; decoding is repeatable and every entry becomes one sound.
#include <cstdint>
#include <set>

#include "FuzzSupport.h"
#include "library/OfficialSoundCatalog.h"
#include "platform/Unicode.h"

// There is no try block here, so anything decode throws ends the run as a failure. An empty
// catalogue passes through the loop unchecked but must still give zero sounds in both languages.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const auto bytes = qarn::fuzz::text(data, size);
    const auto catalog = qarn::OfficialSoundCatalog::decode(bytes);
    QARN_FUZZ_REQUIRE(catalog == qarn::OfficialSoundCatalog::decode(bytes));
    std::set<std::string> ids;
    std::set<std::string> locations;
    const qarn::OfficialSoundCatalog::Entry* previous = nullptr;
    for (const auto& entry : catalog.sounds) {
        QARN_FUZZ_REQUIRE(!entry.id.empty() && entry.id == qarn::unicode::trimmed(entry.id));
        // Searching backwards from position 0 makes this a prefix test: "gm-1" fails, "my-gm-1"
        // passes.
        for (const char* reserved : {"gm-", "drumkit-", "ext:"}) QARN_FUZZ_REQUIRE(entry.id.rfind(reserved, 0) != 0);
        QARN_FUZZ_REQUIRE(ids.insert(entry.id).second);
        // The slashes keep the numbers apart, so bank 1 program 23 and bank 12 program 3 stay
        // distinct.
        QARN_FUZZ_REQUIRE(locations
                              .insert(std::string(qarn::toString(entry.family)) + "/" + std::to_string(entry.bank) +
                                      "/" + std::to_string(entry.program))
                              .second);
        QARN_FUZZ_REQUIRE(entry.program <= 127 && entry.gmFallback <= 127);
        QARN_FUZZ_REQUIRE(!entry.nameZH.empty());
        QARN_FUZZ_REQUIRE(!entry.nameEN || !entry.nameEN->empty());
        // Only an English summary without a Chinese one fails; both, neither or Chinese alone
        // pass.
        QARN_FUZZ_REQUIRE(!entry.summaryZH == !entry.summaryEN || entry.summaryZH);
        std::set<std::string> tags;
        for (const auto& tag : entry.tags)
            QARN_FUZZ_REQUIRE(!tag.empty() && tag == qarn::unicode::trimmed(tag) && tags.insert(tag).second);
        // The order is strict: with equal sort keys, two identifiers that differ only in Unicode
        // composition fail here, although the set above counts them as different.
        if (previous)
            QARN_FUZZ_REQUIRE(previous->sort < entry.sort ||
                              (previous->sort == entry.sort &&
                               qarn::unicode::normalizedNFC(previous->id) < qarn::unicode::normalizedNFC(entry.id)));
        previous = &entry;
    }
    QARN_FUZZ_REQUIRE(catalog.makeSounds("zh").size() == catalog.sounds.size());
    QARN_FUZZ_REQUIRE(catalog.makeSounds("en").size() == catalog.sounds.size());
    return 0;
}
