// An outside SFZ library as the importer reads it: instrument text from the input, with two
// samples beside it. Nothing is written outside the tree, every written file is an instrument of
// the tree's layout, and the sweep that follows keeps every sample a written instrument names.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "library/SFZLibraryCleanup.h"
#include "library/SFZLibraryImporter.h"
#include "library/SFZSampleReference.h"
#include "platform/Files.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const fs::path scratch = qarn::fuzz::scratch();
    qarn::fuzz::empty(scratch);
    const fs::path library = scratch / "lib";
    const fs::path tree = scratch / "SFZ";
    qarn::fuzz::InputCursor input(data, size);
    const std::uint8_t program = input.byte();
    qarn::fuzz::writeFile(library / "samples/a.wav", "A");
    qarn::fuzz::writeFile(library / "samples/b c.wav", "B");
    qarn::fuzz::writeFile(tree / "piano/samples/a.wav", "other");
    qarn::fuzz::writeFile(library / "0" / (std::to_string(program % 130) + "_X.sfz"), input.rest());

    const auto result = qarn::SFZLibraryImporter::importLibrary(library, tree, {});
    QARN_FUZZ_REQUIRE(qarn::fuzz::onlyBelow(scratch, library, tree));
    QARN_FUZZ_REQUIRE(result.importedAssets == static_cast<int>(result.importedAssetPaths.size()));
    for (const std::string& path : result.importedAssetPaths) {
        QARN_FUZZ_REQUIRE(path.ends_with(".sfz") && std::count(path.begin(), path.end(), '/') == 2);
        const std::string text = qarn::readFile(tree / path);
        std::vector<fs::path> used;
        const std::string family = path.substr(0, path.find('/'));
        for (const std::string& name : qarn::SFZSampleReference::names(text))
            if (!name.empty() && name != "." && name != ".." && fs::exists(tree / family / "samples" / name))
                used.push_back(tree / family / "samples" / name);
        qarn::SFZLibraryCleanup::sweepSamples(tree);
        for (const fs::path& sample : used) QARN_FUZZ_REQUIRE(fs::exists(sample));
    }
    return 0;
}
