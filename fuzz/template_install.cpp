// A template package from the official service validated and installed into a scratch root.
// Only the installer's error escapes; nothing is written outside "DemoProjects", no link is made,
// no staging or temporary package stays; an installed template is stamped with its revision and
// holds the package's document; a refused package leaves no installation behind.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "FuzzSupport.h"
#include "content/RemoteTemplateInstaller.h"
#include "content/TemplatePackageValidator.h"
#include "presets/PresetPackTool.h"
#include "storage/ZipArchive.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const fs::path root = qarn::fuzz::scratch() / "template-root";
    const fs::path demo = root / "DemoProjects";
    fs::create_directories(root);
    const std::string bytes(qarn::fuzz::text(data, size));
    // A temporary folder of its own, so that what the installer leaves there can be seen.
    static const fs::path temporary = [] {
        const fs::path folder = qarn::fuzz::scratch() / "tmp";
        fs::create_directories(folder);
        ::setenv("TMPDIR", folder.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
        return folder;
    }();

    // The validator alone, on a file.
    const fs::path file = qarn::fuzz::scratch() / "template.qarnzip";
    qarn::fuzz::writeFile(file, bytes);
    const auto issues = qarn::TemplatePackageValidator::validate(file, "t", qarn::PresetPackTool::builtinSoundIDSet());
    for (const auto& issue : issues) QARN_FUZZ_REQUIRE(!issue.message.empty());
    fs::remove(file);

    bool installed = false;
    try {
        const fs::path target = qarn::RemoteTemplateInstaller::install(bytes, "t", 3, root);
        QARN_FUZZ_REQUIRE(target == demo / "t");
        installed = true;
    } catch (const qarn::RemoteTemplateInstaller::InstallError& error) {
        QARN_FUZZ_REQUIRE(!error.errorDescription().empty());
    }
    QARN_FUZZ_REQUIRE(qarn::fuzz::onlyBelow(root, demo, demo));
    for (const auto& entry : fs::recursive_directory_iterator(root)) QARN_FUZZ_REQUIRE(!entry.is_symlink());
    if (fs::exists(demo)) {
        for (const auto& entry : fs::directory_iterator(demo)) {
            const std::string name = entry.path().filename().string();
            QARN_FUZZ_REQUIRE(name == "t" || name == ".remote");
        }
    }
    // Temporary packages and folders are gone again.
    QARN_FUZZ_REQUIRE(fs::is_empty(temporary));
    if (installed) {
        QARN_FUZZ_REQUIRE(issues.empty());
        QARN_FUZZ_REQUIRE(qarn::RemoteTemplateInstaller::installedRevision("t", root) == 3);
        std::string document;
        for (const auto& entry : qarn::ZipArchive::readData(bytes)) {
            if (entry.path == "arrangement.json" && document.empty()) document = entry.data;
        }
        std::ifstream in(demo / "t" / "arrangement.json", std::ios::binary);
        const std::string onDisk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        QARN_FUZZ_REQUIRE(onDisk == document || document.empty());
    } else {
        QARN_FUZZ_REQUIRE(!fs::exists(demo / "t"));
        QARN_FUZZ_REQUIRE(!qarn::RemoteTemplateInstaller::installedRevision("t", root));
    }
    qarn::fuzz::empty(root);
    return 0;
}
