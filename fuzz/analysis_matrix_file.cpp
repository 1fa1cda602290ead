// Matrix cache files as the disk store reads them back: a file either decodes to exactly one
// matrix, which encodes to the same bytes (the reserved field aside), or it is refused, and the
// store's read then deletes it and finds nothing.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "analysis/display/AnalysisMatrixFileCodec.h"
#include "analysis/display/AnalysisResultStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const std::string_view bytes = qarn::fuzz::text(data, size);
    const qarn::AnalysisCacheKey key{"trackMatrix", "abc"};
    const std::string& tag = qarn::TimeFrequencyMatrixAnalyzer::cacheVersion();

    const auto decoded = qarn::AnalysisMatrixFileCodec::decode(bytes, key, tag);
    if (decoded) {
        const auto encoded = qarn::AnalysisMatrixFileCodec::encode(*decoded, key, tag);
        QARN_FUZZ_REQUIRE(encoded.has_value());
        std::string expected(bytes);
        for (std::size_t i = 52; i < 56; ++i) expected[i] = 0;
        QARN_FUZZ_REQUIRE(*encoded == expected);
        QARN_FUZZ_REQUIRE(decoded->bandCount() + 1 == int(decoded->bandEdges.size()));
        for (const auto& column : decoded->frames) QARN_FUZZ_REQUIRE(int(column.size()) == decoded->bandCount());
    }
    // Bytes written for one key or tag never read under another (a file written for "abd" does
    // read under "abd", but then not under "abc").
    if (decoded) {
        QARN_FUZZ_REQUIRE(!qarn::AnalysisMatrixFileCodec::decode(bytes, {"trackMatrix", "abd"}, tag));
        QARN_FUZZ_REQUIRE(!qarn::AnalysisMatrixFileCodec::decode(bytes, key, tag + "x"));
    }

    static const std::filesystem::path root = qarn::fuzz::scratch() / "AnalysisCache";
    static qarn::AnalysisResultStore store(root, tag);
    const std::filesystem::path file = root / store.fileName(key);
    qarn::fuzz::writeFile(file, bytes);
    const auto loaded = store.load(key);
    QARN_FUZZ_REQUIRE(loaded.has_value() == decoded.has_value());
    // Compared as bytes: values that are not numbers never compare equal.
    if (loaded)
        QARN_FUZZ_REQUIRE(qarn::AnalysisMatrixFileCodec::encode(*loaded, key, tag) ==
                          qarn::AnalysisMatrixFileCodec::encode(*decoded, key, tag));
    QARN_FUZZ_REQUIRE(std::filesystem::exists(file) == decoded.has_value());
    return 0;
}
