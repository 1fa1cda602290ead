// The sound library's archive extractor over any bytes, into a scratch folder: only extractor
// and file errors escape, nothing is written outside the destination, no link is made, only the
// listed paths appear, and the output stays within the given totals.
#include <sys/stat.h>

#include <cstdint>

#include "FuzzSupport.h"
#include "platform/Files.h"
#include "storage/ZipExtractor.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const fs::path archive = qarn::fuzz::scratch() / "library.zip";
    const fs::path destination = qarn::fuzz::scratch() / "payload";
    qarn::fuzz::empty(qarn::fuzz::scratch());
    fs::create_directories(destination);
    qarn::fuzz::writeFile(archive, qarn::fuzz::text(data, size));
    qarn::ZipExtractLimits limits;
    for (const char* name : {"a.wav", "x", "Piano/C4.wav", "dir/sub/b.sfz", "link"}) limits.allowed[name] = 4096;
    limits.totalBytes = 8192;
    try {
        qarn::ZipExtractor::extract(archive, destination, limits);
    } catch (const qarn::ZipExtractError&) {
    } catch (const qarn::FileError&) {}
    QARN_FUZZ_REQUIRE(qarn::fuzz::onlyBelow(qarn::fuzz::scratch(), destination, archive));
    uintmax_t total = 0;
    for (const auto& item : fs::recursive_directory_iterator(destination)) {
        struct stat info {};
        QARN_FUZZ_REQUIRE(::lstat(item.path().c_str(), &info) == 0);
        QARN_FUZZ_REQUIRE(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
        if (S_ISREG(info.st_mode)) {
            const auto relative = item.path().lexically_relative(destination).string();
            QARN_FUZZ_REQUIRE(limits.allowed.count(relative) == 1);
            QARN_FUZZ_REQUIRE(info.st_size <= 4096);
            total += static_cast<uintmax_t>(info.st_size);
        }
    }
    QARN_FUZZ_REQUIRE(total <= 8192);
    return 0;
}
