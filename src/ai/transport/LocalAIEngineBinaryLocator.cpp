#include "ai/transport/LocalAIEngineBinaryLocator.h"

#include <unistd.h>

#include <system_error>

#include "foundation/KitResources.h"
#include "platform/Environment.h"

namespace qarn {

std::vector<std::filesystem::path> LocalAIEngineBinaryLocator::defaultCandidates() {
    std::vector<std::filesystem::path> candidates;
    if (const auto value = environment::get("QARN_LLAMA_SERVER"); value && !value->empty())
        candidates.emplace_back(*value);
    if (auto bundled = KitResources::bundle().url("llama-server", "")) candidates.push_back(std::move(*bundled));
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
    return !path.empty() && std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace qarn
