// The demo manifest from arbitrary text. Only JSON errors escape; a manifest that decodes writes
// back and decodes the same, its display order is a sorted permutation of its entries, and its
// welcome entry is there exactly when one entry is marked.
#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "demos/DemoManifest.h"
#include "platform/Json.h"
#include "platform/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    std::optional<qarn::DemoManifest> manifest;
    try {
        manifest = qarn::DemoManifest::decode(qarn::fuzz::text(data, size));
    } catch (const qarn::JsonError&) {
        return 0;
    }
    const std::string written = qarn::json::write(manifest->toJson());
    const qarn::DemoManifest again = qarn::DemoManifest::decode(written);
    QARN_FUZZ_REQUIRE(again == *manifest);
    QARN_FUZZ_REQUIRE(qarn::json::write(again.toJson()) == written);

    const auto ordered = manifest->ordered();
    QARN_FUZZ_REQUIRE(ordered.size() == manifest->projects.size());
    for (size_t i = 1; i < ordered.size(); ++i) {
        const auto& a = ordered[i - 1];
        const auto& b = ordered[i];
        QARN_FUZZ_REQUIRE(a.order < b.order || (a.order == b.order && qarn::unicode::normalizedNFC(a.id) <=
                                                                          qarn::unicode::normalizedNFC(b.id)));
    }
    for (const auto& entry : manifest->projects)
        QARN_FUZZ_REQUIRE(std::count(ordered.begin(), ordered.end(), entry) ==
                          std::count(manifest->projects.begin(), manifest->projects.end(), entry));

    const auto marked = std::count_if(manifest->projects.begin(), manifest->projects.end(),
                                      [](const qarn::DemoManifestEntry& entry) { return entry.welcome; });
    const auto welcome = manifest->welcomeEntry();
    QARN_FUZZ_REQUIRE(welcome.has_value() == (marked == 1));
    if (welcome) QARN_FUZZ_REQUIRE(welcome->welcome);
    return 0;
}
