/*
 * Builds the ordered list of paths where the llama-server program may lie and picks the first that
 * can be run. defaultCandidates leaves testing to locate, so an entry that is missing or not
 * executable just gives way to the next.
 */
#include "ai/transport/LocalAIEngineBinaryLocator.h"

#include <unistd.h>

#include <string_view>
#include <system_error>

#include "foundation/KitResources.h"
#include "platform/Environment.h"

namespace qarn {

std::vector<std::filesystem::path> LocalAIEngineBinaryLocator::defaultCandidates() {
    std::vector<std::filesystem::path> candidates;
    if (const auto value = environment::get("QARN_LLAMA_SERVER"); value && !value->empty())
        candidates.emplace_back(*value);
    if (auto bundled = KitResources::bundle().url("llama-server", "")) candidates.push_back(std::move(*bundled));
    // A relative entry would make the current folder (a project's, say) choose the program run.
    if (const auto path = environment::get("PATH")) {
        std::string_view rest = *path;
        // Empty and relative pieces are skipped: "/a::b:/c" adds only /a/llama-server and
        // /c/llama-server. The piece after the last colon is handled before the loop ends.
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (!entry.empty() && entry.front() == '/')
                candidates.push_back(std::filesystem::path(entry) / "llama-server");
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    candidates.emplace_back("/usr/bin/llama-server");
    candidates.emplace_back("/usr/local/bin/llama-server");
    return candidates;
}

std::optional<std::filesystem::path> LocalAIEngineBinaryLocator::locate(
    const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates)
        if (isExecutableFile(candidate)) return candidate;
    return std::nullopt;
}

bool LocalAIEngineBinaryLocator::isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    // With an error code, is_regular_file returns false for a missing path instead of throwing.
    // access tests the real user id, not the effective one.
    return !path.empty() && std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace qarn
