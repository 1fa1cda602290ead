#pragma once
// Where the local model server program `llama-server` is looked for, and which candidate is used.
#include <filesystem>
#include <optional>
#include <vector>

namespace qarn {

class LocalAIEngineBinaryLocator {
public:
    // In order: $QARN_LLAMA_SERVER (untrimmed, when set and not empty), "llama-server" in the
    // resource bundle, "llama-server" in each absolute folder of $PATH, /usr/bin/llama-server,
    // /usr/local/bin/llama-server.
    static std::vector<std::filesystem::path> defaultCandidates();
    // The first candidate that is an executable file; an earlier one always wins.
    static std::optional<std::filesystem::path> locate(const std::vector<std::filesystem::path>& candidates);
    // A regular file (links followed) that this process may execute. A folder is no program,
    // whatever its permission bits say.
    static bool isExecutableFile(const std::filesystem::path& path);
};

}  // namespace qarn
