// ".library_registry.json" as the registry of imported SFZ libraries reads it: an unusable file
// loads empty and is kept aside before it is replaced; what is read writes back and reads the
// same; removing any recorded import deletes nothing outside the SFZ root, and only .sfz files.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "library/SFZLibraryRegistry.h"
#include "platform/Files.h"
#include "platform/Json.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const fs::path scratch = qarn::fuzz::scratch();
    qarn::fuzz::empty(scratch);
    const fs::path root = scratch / "SFZ";
    const std::string_view bytes = qarn::fuzz::text(data, size);
    qarn::fuzz::writeFile(root / qarn::SFZLibraryRegistry::fileName, bytes);
    // Files a hostile asset list might name.
    qarn::fuzz::writeFile(scratch / "outside.sfz", "x");
    qarn::fuzz::writeFile(scratch / "outside/000_A.sfz", "x");
    qarn::fuzz::writeFile(root / "piano/000/notes.txt", "x");
    qarn::fuzz::writeFile(root / "piano/samples/a.wav", "x");

    qarn::SFZLibraryRegistry registry(root);
    const std::vector<qarn::SFZLibraryCollection> loaded = registry.collections();
    for (const qarn::SFZLibraryCollection& c : loaded)
        QARN_FUZZ_REQUIRE(qarn::SFZLibraryCollection::fromJson(c.toJson()) == c);

    registry.add("/lib/x", {"piano/000/000_X.sfz"}, 1);
    QARN_FUZZ_REQUIRE(qarn::SFZLibraryRegistry(root).collections() == registry.collections());
    if (loaded.empty()) {
        bool emptyList = false;
        try {
            const qarn::Json parsed = qarn::json::parse(bytes);
            emptyList = parsed.is_array() && parsed.empty();
        } catch (const qarn::JsonError&) {}
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(root))
            if (entry.path().filename().string().starts_with(qarn::SFZLibraryRegistry::undecodableCopyPrefix))
                kept = kept || qarn::readFile(entry.path()) == bytes;
        QARN_FUZZ_REQUIRE(kept != emptyList);
    }

    for (const qarn::SFZLibraryCollection& c : loaded) registry.remove(c.id);
    QARN_FUZZ_REQUIRE(fs::exists(scratch / "outside.sfz") && fs::exists(scratch / "outside/000_A.sfz"));
    QARN_FUZZ_REQUIRE(fs::exists(root / "piano/000/notes.txt"));
    QARN_FUZZ_REQUIRE(fs::exists(root / qarn::SFZLibraryRegistry::fileName));
    return 0;
}
