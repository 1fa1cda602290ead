#pragma once
// The assistant's long-term memory of one chat thread: remembered anchors and a rolling
// conversation summary, stored as "ai_memory.json". Static operations without state; the chat
// session decides what becomes an anchor and how the memory reaches the prompt.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"

namespace qarn {

enum class MemoryAnchorKind { userNeed, clarification, plan, approval, goal, other };

inline constexpr std::array<MemoryAnchorKind, 6> allMemoryAnchorKinds = {
    MemoryAnchorKind::userNeed, MemoryAnchorKind::clarification, MemoryAnchorKind::plan,
    MemoryAnchorKind::approval, MemoryAnchorKind::goal,          MemoryAnchorKind::other};

// "userNeed", "clarification", …: the stored form.
const char* rawValue(MemoryAnchorKind kind);
std::optional<MemoryAnchorKind> memoryAnchorKindFromRaw(std::string_view raw);
// "需求", "澄清", "计划", "批准", "目标", "其他".
const char* displayName(MemoryAnchorKind kind);

struct MemoryAnchor {
    MemoryAnchorKind kind = MemoryAnchorKind::other;
    std::string text;  // as the session holds it, not trimmed
    Date createdAt;
    bool operator==(const MemoryAnchor&) const = default;
};

struct MemoryPayload {
    int64_t schemaVersion = 1;
    std::vector<MemoryAnchor> anchors;
    std::optional<std::string> summary;
    std::optional<Date> lastSessionAt;
    bool operator==(const MemoryPayload&) const = default;
};

class AIMemoryStore {
public:
    AIMemoryStore() = delete;

    static constexpr int64_t currentSchemaVersion = 1;
    static constexpr const char* fileName = "ai_memory.json";
    // A file that could not be loaded is kept aside under this name plus a UTC stamp before a save
    // replaces it.
    static constexpr const char* corruptCopyPrefix = "ai_memory.json.corrupt-";
    static constexpr const char* summaryHeader = "【对话摘要】";
    static constexpr const char* executedPrefix = "已执行：";

    static std::filesystem::path memoryFileURL(const std::filesystem::path& folder);
    static MemoryPayload emptyPayload();

    // Never fail: a missing file, one that cannot be read or decoded, or one of a newer schema
    // gives the empty payload (the last two logged).
    static MemoryPayload load(const std::filesystem::path& folder);
    static MemoryPayload loadFile(const std::filesystem::path& file);

    // Writes a copy stamped with the current time as `lastSessionAt`, atomically. The folder must
    // exist. A file already there that would not load is kept aside first, since one bad anchor or
    // a newer schema would otherwise lose everything it holds; when that copy cannot be made,
    // nothing is written. Throws FileError or JsonError.
    static void save(const MemoryPayload& payload, const std::filesystem::path& folder);
    static void saveToFile(const MemoryPayload& payload, const std::filesystem::path& file);

    // The file form; decode throws JsonError for a malformed file (the schema version is the
    // loader's check).
    static std::string encode(const MemoryPayload& payload);
    static MemoryPayload decode(std::string_view bytes);

    // Drops anchors whose kind and trimmed text repeat an earlier one; the first wins, unchanged.
    static std::vector<MemoryAnchor> dedupe(const std::vector<MemoryAnchor>& anchors);
    // Joins two summaries line by line: the first input's line wins for a key, executed actions
    // gather in one last line without repeats.
    static std::string mergeSummaries(std::string_view first, std::string_view second);
};

}  // namespace qarn
