// The sound library manifest and the installation record read from any bytes: only JSON and
// manifest errors escape; a manifest that validates writes, reads and validates back the same,
// every path it lists stays inside a folder, and a record reads back what it writes.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "platform/Json.h"
#include "soundlib/SoundLibraryManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const auto bytes = qarn::fuzz::text(data, size);
    try {
        const auto manifest = qarn::SoundLibraryManifest::decode(bytes);
        QARN_FUZZ_REQUIRE(!manifest.version.empty());
        for (const auto& file : manifest.files) {
            QARN_FUZZ_REQUIRE(file.sha256.size() == 64);
            const auto normal = (std::filesystem::path("/root") / file.path).lexically_normal();
            QARN_FUZZ_REQUIRE(normal.string().rfind("/root/", 0) == 0);
        }
        QARN_FUZZ_REQUIRE(!manifest.archive || manifest.archive->size >= 1);
        const auto again = qarn::SoundLibraryManifest::decode(manifest.encode());
        QARN_FUZZ_REQUIRE(again == manifest);
        QARN_FUZZ_REQUIRE(again.encode() == manifest.encode());
    } catch (const qarn::JsonError&) {
    } catch (const qarn::SoundLibraryManifestError&) {}
    try {
        const auto record = qarn::SoundLibraryRegistration::decode(bytes);
        QARN_FUZZ_REQUIRE(qarn::SoundLibraryRegistration::decode(qarn::json::write(record.toJson())) == record);
    } catch (const qarn::JsonError&) {}
    return 0;
}
