#pragma once
// What a local model can do, read from the metadata of its GGUF file without loading the model:
// the trained context length and, from the chat template, whether its prompt format knows tool
// calls, thinking output and a reasoning-effort setting. Model files come from anywhere, so every
// length is bounded, and nothing is allocated for bytes the input does not hold.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qarn {

struct LocalAIModelCapability {
    std::optional<int64_t> contextLimit;
    // Absent when the file has no chat template.
    std::optional<bool> supportsTools;
    std::optional<bool> supportsThinking;
    std::optional<bool> supportsReasoningEffort;

    bool operator==(const LocalAIModelCapability&) const = default;
};

class LocalAIModelCapabilityDetector {
public:
    static constexpr uint64_t maxPairs = 10000;
    static constexpr uint64_t maxStringBytes = 10'000'000;
    static constexpr uint64_t maxArrayElements = 10'000'000;

    // Nothing when the file cannot be opened as a regular file or its header is not a usable GGUF
    // header; a capability with every field absent for a usable header without the keys looked for.
    static std::optional<LocalAIModelCapability> detect(const std::filesystem::path& modelPath);
    // The same over bytes already in memory.
    static std::optional<LocalAIModelCapability> parse(std::string_view data);
    // The same from an open file, starting at its current read position. A short read is a failed
    // read. The descriptor stays open.
    static std::optional<LocalAIModelCapability> parseFile(int fd);
};

}  // namespace qarn
