/*
 * Gives fuzz targets a private scratch folder, repeatable identifiers, a quiet log and a check on
 * where files were written. The folder is made on the first call of scratch(), which prepare()
 * triggers, and is removed at normal exit. The path and the identifier counter live in
 * function-local statics, so callers across the process share them. prepare() does its work once,
 * however often it is called.
 */
#include "FuzzSupport.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "foundation/Logger.h"
#include "platform/Environment.h"
#include "platform/UUID.h"

namespace qarn::fuzz {

namespace {

std::filesystem::path& scratchPath() {
    static std::filesystem::path path;
    return path;
}

std::uint64_t& identifierCounter() {
    static std::uint64_t counter = 0;
    return counter;
}

void removeScratch() {
    std::error_code ignored;
    if (!scratchPath().empty()) std::filesystem::remove_all(scratchPath(), ignored);
}

}  // namespace

void prepare() {
    static const bool ready = [] {
        environment::markRunningTests();
        Logger::setSinkForTesting([](const LogEntry&) {});
        setenv("QARN_APP_SUPPORT_HOME", (scratch() / "support").c_str(), 1);
        return true;
    }();
    (void)ready;
}

void restartIdentifiers() {
    identifierCounter() = 0;
    UUID::setGeneratorForTesting([] {
        std::array<std::uint8_t, 16> bytes{};
        const std::uint64_t value = ++identifierCounter();
        // Big-endian into the last eight bytes, so counter 1 ends in 01. Bytes 6 and 8 are then
        // overwritten with the marks of a version 4 UUID.
        for (int i = 0; i < 8; ++i) bytes[15 - i] = std::uint8_t(value >> (8 * i));
        bytes[6] = 0x40;
        bytes[8] = 0x80;
        return UUID(bytes);
    });
}

void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::abort();
}

const std::filesystem::path& scratch() {
    std::filesystem::path& path = scratchPath();
    if (path.empty()) {
        std::string pattern = "/tmp/qf-XXXXXX";
        if (!mkdtemp(pattern.data())) fail("mkdtemp", __FILE__, __LINE__);
        path = pattern;
        // Registered after the static path exists, so at exit the handler runs before that path is
        // destroyed.
        std::atexit(removeScratch);
    }
    return path;
}

void empty(const std::filesystem::path& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        std::filesystem::remove_all(entry.path(), error);
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

bool onlyBelow(const std::filesystem::path& root, const std::filesystem::path& allowedA,
               const std::filesystem::path& allowedB) {
    const auto inside = [](const std::filesystem::path& path, const std::filesystem::path& folder) {
        const std::string p = path.string(), f = folder.string();
        // The slash test keeps siblings out: /tmp/ab begins with /tmp/a but is not inside it.
        return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
    };
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::none, error), end;
    for (; !error && it != end; it.increment(error))
        if (!inside(it->path(), allowedA) && !inside(it->path(), allowedB)) return false;
    // A walk that broke off counts as a failure.
    return !error;
}

}  // namespace qarn::fuzz
