// Package install of arbitrary archive bytes into a temporary folder: only the project's error
// types, nothing written outside the destination and the sound library's folder, no links made,
// and an installed document is the package's own.
#include <cstdint>
#include <fstream>
#include <set>

#include "FuzzSupport.h"
#include "library/SoundLibraryStore.h"
#include "platform/Files.h"
#include "storage/ProjectPackage.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const fs::path package = qarn::fuzz::scratch() / "package.qarnzip";
    const fs::path root = qarn::fuzz::scratch() / "install";
    const fs::path project = root / "project";
    // Sounds of the package go to the shared store, below the private support folder.
    const fs::path sounds = qarn::SoundLibraryStore::shared().baseDirectory();
    fs::create_directories(project);
    fs::create_directories(sounds);
    {
        std::ofstream out(package, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
        QARN_FUZZ_REQUIRE(out.good());
    }

    std::optional<qarn::ProjectPackage::InstallResult> result;
    try {
        result = qarn::ProjectPackage::install(package, project);
    } catch (const qarn::Error&) {
        // Refused or failed part-way: what was written still has to stay inside.
    }

    QARN_FUZZ_REQUIRE(qarn::fuzz::onlyBelow(root, project, project));
    QARN_FUZZ_REQUIRE(qarn::fuzz::onlyBelow(sounds.parent_path(), sounds, sounds));
    const std::set<fs::path> expected{package, root, qarn::fuzz::scratch() / "support"};
    for (const auto& entry : fs::directory_iterator(qarn::fuzz::scratch()))
        QARN_FUZZ_REQUIRE(expected.count(entry.path()) == 1);
    for (const auto& entry : fs::recursive_directory_iterator(root)) QARN_FUZZ_REQUIRE(!entry.is_symlink());

    if (result) {
        QARN_FUZZ_REQUIRE(result->projectRoot == project);
        QARN_FUZZ_REQUIRE(result->importedSounds >= 0 && result->skippedSounds >= 0);
        // The document on disk is the last "arrangement.json" of the archive.
        const auto entries = qarn::ZipArchive::readData(qarn::fuzz::text(data, size));
        std::string document;
        for (const auto& entry : entries)
            if (entry.path == "arrangement.json") document = entry.data;
        std::ifstream in(project / "arrangement.json", std::ios::binary);
        const std::string onDisk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        QARN_FUZZ_REQUIRE(onDisk == document);
    }
    qarn::fuzz::empty(root);
    qarn::fuzz::empty(sounds);
    qarn::SoundLibraryStore::resetForTesting();
    return 0;
}
