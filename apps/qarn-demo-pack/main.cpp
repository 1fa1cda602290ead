// qarn-demo-pack: turns a demo source tree into the folder of packs and manifest that ships.
//
//   qarn-demo-pack SOURCE OUTPUT [--factory-pack PACK]
//       Generates every demo of SOURCE with the factory presets (PACK, default: the pack that
//       ships), prints each finding on its own line and writes OUTPUT only when no finding is an
//       error. Exit status 0 when written, 1 when an error finding kept it from being written,
//       2 when the command line or the source tree is unusable.
//   qarn-demo-pack --welcome-source FOLDER
//       Writes the source tree of the welcome demo into FOLDER.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "demos/DemoProjectTool.h"
#include "demos/WelcomeDemoSource.h"
#include "library/TrackSoundResolver.h"
#include "platform/Error.h"

namespace {

int usage() {
    std::fputs(
        "usage: qarn-demo-pack SOURCE OUTPUT [--factory-pack PACK]\n"
        "       qarn-demo-pack --welcome-source FOLDER\n",
        stderr);
    return 2;
}

int pack(const std::filesystem::path& source, const std::filesystem::path& output,
         const std::optional<std::filesystem::path>& factoryPack) {
    const auto result = qarn::DemoProjectTool::generateFactory(source, factoryPack);
    bool failed = false;
    for (const auto& issue : result.issues) {
        const bool error = issue.severity == qarn::DemoPackIssue::Severity::error;
        failed = failed || error;
        std::fprintf(stderr, "%s: %s\n", error ? "error" : "warning", issue.message.c_str());
    }
    if (failed) {
        std::fprintf(stderr, "qarn-demo-pack: nothing written to %s\n", output.c_str());
        return 1;
    }
    qarn::DemoProjectTool::write(result, output);
    std::printf("%zu demo pack(s) written to %s\n", result.packs.size(), output.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    qarn::TrackSoundResolver::installNameSource();
    try {
        if (args.size() == 2 && args[0] == "--welcome-source") {
            qarn::WelcomeDemoSource::write(args[1]);
            return 0;
        }
        std::vector<std::string> positional;
        std::optional<std::filesystem::path> factoryPack;
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--factory-pack" && i + 1 < args.size()) factoryPack = args[++i];
            else if (args[i].rfind("--", 0) == 0) return usage();
            else positional.push_back(args[i]);
        }
        if (positional.size() != 2) return usage();
        return pack(positional[0], positional[1], factoryPack);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qarn-demo-pack: %s\n", qarn::describeError(e).c_str());
        return 2;
    }
}
