// Every fuzz target in one plain program: `fuzz_replay <target> <file or folder>...` feeds each file
// (folders read whole, sorted) to that target once. Fails when nothing was fed, so a missing corpus
// is seen. Each target's entry point is renamed by the build (see fuzz/CMakeLists.txt), and the
// generated list below names them all, so one link serves every target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#define QARN_FUZZ_TARGET(name) extern "C" int qarnFuzzTarget_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef QARN_FUZZ_TARGET

namespace {

struct Target {
    std::string_view name;
    int (*run)(const std::uint8_t*, std::size_t);
};

constexpr Target kTargets[] = {
#define QARN_FUZZ_TARGET(name) {#name, &qarnFuzzTarget_##name},
#include "fuzz_targets.inc"
#undef QARN_FUZZ_TARGET
};

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...\ntargets:", program);
    for (const Target& target : kTargets) std::fprintf(stderr, " %.*s", int(target.name.size()), target.name.data());
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage(argv[0]);
    const std::string_view wanted = argv[1];
    const auto target = std::find_if(std::begin(kTargets), std::end(kTargets),
                                     [&](const Target& t) { return t.name == wanted; });
    if (target == std::end(kTargets)) {
        std::fprintf(stderr, "no fuzz target '%s'\n", argv[1]);
        return usage(argv[0]);
    }

    std::vector<std::filesystem::path> files;
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else {
            files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::fprintf(stderr, "%s\n", file.c_str());
        target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs replayed\n", files.size());
    return files.empty() ? 1 : 0;
}
