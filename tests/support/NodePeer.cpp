/*
 * Finds the Node.js program and runs commands whose output is collected in memory, then written to
 * a file once they have ended.
 */
#include "support/NodePeer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "platform/ChildProcess.h"

namespace qarn::testing {

namespace {

// `write` may take only part of the bytes, so the rest is offered again until none is left; an
// interrupted call is repeated.
bool writeNodeOutput(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> findNode() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // Empty PATH entries are skipped, and the first folder with an executable `node` wins.
        const std::filesystem::path candidate = std::filesystem::path(folder) / "node";
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

int runToEnd(const std::vector<std::string>& command, const std::filesystem::path& outputFile) {
    ProcessOptions options;
    options.arguments = command;
    options.error = ProcessOptions::Output::inherit;
    // 1 << 30 bytes, or 1 GiB, of output.
    options.outputLimit = std::size_t(1) << 30;
    // A peer left running by a test that died would hold its ports and files.
    options.endWithParent = true;
    ProcessResult result;
    try {
        result = runProcess(std::move(options));
    } catch (const ProcessLaunchError&) {
        // Returns before the file is opened, so a failed launch leaves an earlier output file as
        // it was.
        return -1;
    }
    const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const bool written = writeNodeOutput(fd, result.output.text);
    ::close(fd);
    if (!written) return -1;
    // No exit code becomes -1, the same answer as a failed launch or write.
    return result.exitCode.value_or(-1);
}

}  // namespace qarn::testing
