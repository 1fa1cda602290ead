// The ZIP reader on arbitrary bytes: only ZipError, never more content than the archive holds,
// and what it reads writes back to an archive that reads the same.
#include <cstdint>

#include "FuzzSupport.h"
#include "storage/ZipArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    std::vector<qarn::ZipArchive::Entry> entries;
    try {
        entries = qarn::ZipArchive::readData(qarn::fuzz::text(data, size));
    } catch (const qarn::ZipArchive::ZipError&) {
        return 0;
    }
    std::uint64_t content = 0, names = 0;
    for (const auto& entry : entries) {
        QARN_FUZZ_REQUIRE(entry.path.empty() || entry.path.back() != '/');  // folders are skipped
        content += entry.data.size();
        names += entry.path.size();
    }
    QARN_FUZZ_REQUIRE(entries.size() <= qarn::ZipArchive::maxEntries);
    QARN_FUZZ_REQUIRE(content + names <= size);

    const std::string written = qarn::ZipArchive::writeData(entries);
    QARN_FUZZ_REQUIRE(qarn::ZipArchive::readData(written) == entries);
    QARN_FUZZ_REQUIRE(qarn::ZipArchive::writeData(qarn::ZipArchive::readData(written)) == written);
    return 0;
}
