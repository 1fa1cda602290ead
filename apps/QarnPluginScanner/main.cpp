// QarnPluginScanner: probes the installed plug-ins in a process of its own, so that one that
// crashes or hangs takes only this process down. One line per step goes to the protocol stream
// and is flushed at once; when the output stops without "DONE", the last probe line names the
// plug-in to blame.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Unicode.h"
#include "plugins/PluginDescriptor.h"
#include "plugins/PluginScanLines.h"
#include "plugins/PluginScannerProcessLauncher.h"
#include "plugins/Vst3BundleSearch.h"
#include "plugins/vst3/vst3_host.h"

namespace {

using namespace qarn;

// Skip files hold a few hundred keys at most; anything far larger is not one.
constexpr std::uint64_t kMaxSkipFileBytes = 16u << 20;

// Standard output as it was at the start. Descriptor 1 itself points at standard error from then
// on, so that whatever a plug-in prints cannot mix with the protocol.
int protocolFd = -1;

void writeLine(std::string line) {
    line += '\n';
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(protocolFd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

void takeOverStandardOutput() {
    protocolFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

// A scan that nobody reads any more ends with the program that started it, also when that one was
// killed: the kernel ends this process when its parent goes. A parent that went before this ran
// is no longer the parent the launcher named.
void endWithParent() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char* parent = std::getenv(PluginScannerExecutable::parentVariable);
    if (parent && std::to_string(getppid()) != parent) _exit(128 + SIGKILL);
}

// Ends the process with 128 + the signal number, writing and flushing nothing. It runs on a stack of
// its own, so that a stack overflow ends the same way.
[[noreturn]] void silentFatalExit(int signal) { _exit(128 + signal); }

alignas(16) char fatalSignalStack[64 * 1024];

void installFatalHandlers() {
    stack_t stack{};
    stack.ss_sp = fatalSignalStack;
    stack.ss_size = sizeof fatalSignalStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = silentFatalExit;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(signal, &action, nullptr);
}

// Ends the scan: nothing a plug-in left behind (threads, destructors, atexit handlers) runs after
// "DONE" to hang the exit or get the last plug-in blamed.
[[noreturn]] void finish() {
    writeLine("DONE");
    _exit(0);
}

constexpr const char* kUsage =
    "Usage: QarnPluginScanner [--vst3-roots FOLDERS] [--au-scan 0|1] [--skip-file FILE]\n"
    "\n"
    "Probes the installed VST3 plug-ins in this process and writes one line per step to standard\n"
    "output, ending with DONE. A run that stops without DONE was ended by the plug-in of its last\n"
    "PROBE-VST3 line.\n"
    "\n"
    "  --vst3-roots FOLDERS  scan these folders (joined by \":\") and their sub-folders instead of\n"
    "                        the standard ones; a bundle (Name.vst3) given as one is probed as one\n"
    "  --au-scan 0|1         Audio Unit pass (Linux has none)\n"
    "  --skip-file FILE      pass over the plug-ins whose keys (vst3path:PATH) are lines of FILE\n"
    "  --help                print this text and exit";

struct Scan {
    std::optional<std::vector<std::string>> vst3RootsOverride;
    bool auScan = true;
    std::optional<std::string> skipFile;
    std::set<std::string> skipSet;
    bool help = false;
};

Scan parseArguments(int argc, char** argv) {
    Scan scan;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            scan.help = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const char* value = argv[i + 1];
        if (option == "--vst3-roots") {
            scan.vst3RootsOverride = vst3RootsFromOption(value);
        } else if (option == "--au-scan") {
            scan.auScan = std::string_view(value) == "1";
        } else if (option == "--skip-file") {
            scan.skipFile = value;
        } else {
            continue;
        }
        ++i;
    }
    return scan;
}

std::set<std::string> readSkipKeys(const std::string& path) {
    try {
        return skipKeysFromText(readFile(path, kMaxSkipFileBytes));
    } catch (...) {
        return {};
    }
}

// Reads a NUL-terminated field of at most `size` bytes; a field that is not valid UTF-8 gives "".
std::string cArrayString(const char* field, std::size_t size) {
    const std::string_view text(field, strnlen(field, size));
    return unicode::isValidUTF8(text) ? std::string(text) : std::string();
}
template <std::size_t N> std::string cArrayString(const char (&field)[N]) { return cArrayString(field, N); }

std::vector<std::string> standardRoots() {
    std::vector<std::string> roots;
    const std::int32_t count = vst3_host_standard_path_count();
    for (std::int32_t i = 0; i < count; ++i) {
        char buffer[4096];
        if (vst3_standard_path_at(i, buffer, sizeof buffer) != 0) continue;
        roots.push_back(unicode::wellFormedUTF8(std::string_view(buffer, strnlen(buffer, sizeof buffer))));
    }
    return roots;
}

// The path with each byte of what is not UTF-8 written as \xHH, for a log line.
std::string printablePath(std::string_view path) {
    std::string out;
    for (std::size_t offset = 0; offset < path.size();) {
        const unicode::DecodedCodePoint decoded = unicode::decodeUTF8(path, offset);
        const std::size_t length = std::max<std::size_t>(decoded.length, 1);
        if (decoded.valid) {
            out.append(path.substr(offset, length));
        } else {
            for (std::size_t k = 0; k < length; ++k) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(path[offset + k]));
                out += hex;
            }
        }
        offset += length;
    }
    return out;
}

void writeLogLine(const std::string& text) {
    const std::string line = "QarnPluginScanner: " + text + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void probeBundle(const Scan& scan, const std::string& path) {
    // The launcher splits its input at every line break: a path holding one would arrive cut in
    // two, and a crash in it could never be pinned on its skip key.
    if (containsScanLineBreak(path)) return;
    // Protocol lines, descriptors, skip keys and the blacklist are UTF-8 text: such a path could
    // travel in none of them, so the bundle is never loaded.
    if (!unicode::isValidUTF8(path)) {
        writeLogLine("passed over a bundle whose path is not UTF-8: " + printablePath(path));
        return;
    }
    writeLine("VST3-BUNDLE " + path);
    const std::string key = "vst3path:" + path;
    if (scan.skipSet.count(key) > 0) {
        writeLine("SKIP " + key);
        return;
    }
    writeLine("PROBE-VST3 " + path);
    Vst3ProbeInfo info{};
    const std::int32_t result = vst3_probe_bundle(path.c_str(), &info);
    if (result != 0) {
        writeLine("VST3FAIL " + path + " " + std::to_string(result));
        return;
    }
    const PluginDescriptor descriptor{PluginDescriptor::vst3Fingerprint(cArrayString(info.uid)),
                                      PluginFormat::vst3,
                                      cArrayString(info.name),
                                      cArrayString(info.vendor),
                                      cArrayString(info.version),
                                      path,
                                      cArrayString(info.subCategories),
                                      false,
                                      info.isInstrument != 0};
    std::string line;
    try {
        line = "VST3 " + json::write(descriptor.toJson());
    } catch (...) {
        return;
    }
    writeLine(line);
}

}  // namespace

int main(int argc, char** argv) {
    endWithParent();
    installFatalHandlers();
    takeOverStandardOutput();
    Scan scan = parseArguments(argc, argv);
    if (scan.help) {
        writeLine(kUsage);
        return 0;
    }
    if (scan.skipFile) scan.skipSet = readSkipKeys(*scan.skipFile);
    // Linux has no Audio Unit components: with or without "--au-scan 1" that pass finds none.
    const std::vector<std::string> roots = scan.vst3RootsOverride ? *scan.vst3RootsOverride : standardRoots();
    const Vst3BundleSearch::Result found = Vst3BundleSearch::find(roots);
    for (const std::string& root : found.cutShort) {
        writeLogLine("searched only the first " + std::to_string(Vst3BundleSearch::maxEntries) + " entries below " +
                     printablePath(root));
    }
    for (const std::string& bundle : found.bundles) probeBundle(scan, bundle);
    finish();
}
