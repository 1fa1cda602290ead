/*
 * Shortens an oversized tool result and tells the model where the whole text went. `apply` is the
 * way in: failed results, tools without a budget and results that fit come back unchanged. A
 * suggestFill result is first thinned as JSON, and whatever still exceeds the budget is cut at a
 * character boundary. The untouched original then goes to the store, if there is one, and the path
 * or its absence picks the wording of the closing suffix.
 */
#include "ai/engine/AIResultBudget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/Date.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"
#include "platform/UserFolders.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// The openings of failed tool results; these pass uncut.
bool isFailedResult(std::string_view result) {
    // Only the opening counts, so a success that mentions one of these words further on can still
    // be cut. `substr` stops at the end of the text, so a result shorter than a marker just fails
    // to match.
    for (std::string_view marker : {"错误：", "失败", "拒绝执行", "工具不存在：", "参数解析失败"})
        if (result.substr(0, marker.size()) == marker) return true;
    return false;
}

// None means the tool has no cap, and its result passes whole at any length.
std::optional<int64_t> budgetFor(std::string_view toolName) {
    if (toolName == "suggestFill") return AIResultBudgetTable::suggestFillMaxBytes;
    if (toolName == "getTrackNotes") return AIResultBudgetTable::getTrackNotesMaxBytes;
    return std::nullopt;
}

// A folder only the current user can enter: made with mode 0700, or an existing one that is a
// real folder owned by the user (its mode tightened to 0700). None otherwise, so nothing is
// written where another user could read it or plant a link.
std::optional<fs::path> privateFolder(const fs::path& path) {
    // An existing entry is let through here because the checks below decide whether it is
    // acceptable.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat info {};
    // `lstat` looks at the entry itself, so even a link to a proper folder is refused.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
    if ((info.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return std::nullopt;
    return path;
}

// The prefix and the extension take 11 characters (7 + 4), so at least one more must stand between
// them. `store` has to keep to this pattern, or its files are never pruned.
bool isArchiveName(const std::string& name) {
    return name.size() > 11 && name.rfind("result-", 0) == 0 && name.compare(name.size() - 4, 4, ".txt") == 0;
}

void pruneOldArchives(const fs::path& folder, double maxAgeSeconds) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    const auto maxAge = std::chrono::duration_cast<fs::file_time_type::duration>(
        std::chrono::duration<double>(maxAgeSeconds));
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& file = it->path();
        if (!isArchiveName(file.filename().string())) continue;
        // Kept apart from `ec`: trouble with one file only skips that file, while an error in `ec`
        // ends the walk.
        std::error_code statError;
        if (!fs::is_regular_file(fs::symlink_status(file, statError))) continue;
        auto modified = fs::last_write_time(file, statError);
        if (statError || now - modified <= maxAge) continue;
        fs::remove(file, statError);
    }
}

}  // namespace

const char* toString(AIResultBudget::Strategy) { return "head"; }

namespace {

// The suffix written straight into the result, which is built once.
void appendTruncateSuffix(std::string& out, int64_t originalBytes, const AIResultBudget& budget,
                          const std::optional<std::string>& artifactPath) {
    char number[24];
    auto appendNumber = [&](int64_t value) {
        auto [end, error] = std::to_chars(number, number + sizeof number, value);
        out.append(number, error == std::errc() ? end : number);
    };
    out += "\n[结果已按预算截断 originalBytes=";
    appendNumber(originalBytes);
    out += " maxBytes=";
    appendNumber(budget.maxBytes);
    out += " strategy=";
    out += toString(budget.strategy);
    out += ']';
    if (artifactPath) {
        out += "\n完整结果已存档：";
        out += *artifactPath;
        out += "（需要候选明细时按此路径取全量）";
    } else {
        out += "\n完整结果存档不可用——请收窄区间（fromBar/toBar）或减少候选数后重发";
    }
}

}  // namespace

std::optional<AIResultBudget::Strategy> resultBudgetStrategyFromString(std::string_view text) {
    if (text == "head") return AIResultBudget::Strategy::head;
    return std::nullopt;
}

AITempFileResultArtifactStore::AITempFileResultArtifactStore()
    : AITempFileResultArtifactStore(userfolders::temporary()) {}

AITempFileResultArtifactStore::AITempFileResultArtifactStore(fs::path temporaryFolder) {
    // The user id in the name gives users who share one temporary folder separate archive folders.
    folder_ = privateFolder(temporaryFolder / ("qarn-results-" + std::to_string(::geteuid())));
    if (folder_) pruneOldArchives(*folder_, pruneAgeSeconds);
}

std::optional<std::string> AITempFileResultArtifactStore::store(const std::string& fullResult,
                                                                const std::string& toolName) {
    if (!folder_) return std::nullopt;
    std::string safeName = toolName;
    // A slash would turn part of the tool name into a folder that does not exist. The UUID below
    // keeps two results of the same tool from overwriting each other.
    for (char& c : safeName)
        if (c == '/') c = '_';
    fs::path file = *folder_ / ("result-" + safeName + "-" + UUID::random().string() + ".txt");
    try {
        writeFileAtomically(file, fullResult, 0600);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return file.string();
}

namespace AIResultBudgetApplier {

std::string_view utf8SafePrefix(std::string_view text, int64_t maxBytes) {
    // Clamped before the cast, since a negative count would become a huge unsigned one and let the
    // whole text through.
    if (maxBytes < 0) maxBytes = 0;
    return unicode::prefixWithinBytes(text, static_cast<size_t>(maxBytes));
}

// Keeps candidate 1 in full and reduces the others to three identifying fields; the rest of the
// root object stays. A candidate without a numeric index is also kept whole. Text that is not
// JSON, a missing or empty list, or one candidate that is not an object gives none, and `apply`
// then works on the raw text.
std::optional<std::string> shapeSuggestFill(const std::string& text) {
    Json root;
    try {
        root = json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!root.is_object()) return std::nullopt;
    auto candidates = root.find("candidates");
    if (candidates == root.end() || !candidates->is_array() || candidates->empty()) return std::nullopt;
    Json mapped = Json::array();
    for (const auto& candidate : *candidates) {
        if (!candidate.is_object()) return std::nullopt;
        auto index = candidate.find("candidateIndex");
        bool brief = false;
        if (index != candidate.end() && index->is_number()) {
            double value = index->get<double>();
            // Truncated toward zero; values past any integer are not 1 either.
            brief = !(std::isfinite(value) && std::trunc(value) == 1.0);
        }
        if (!brief) {
            mapped.push_back(candidate);
            continue;
        }
        Json kept = Json::object();
        for (const char* key : {"candidateIndex", "source", "noteCount"})
            if (auto v = candidate.find(key); v != candidate.end()) kept[key] = *v;
        mapped.push_back(std::move(kept));
    }
    (*candidates) = std::move(mapped);
    try {
        return json::write(root);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string truncateSuffix(int64_t originalBytes, const AIResultBudget& budget,
                           const std::optional<std::string>& artifactPath) {
    std::string out;
    appendTruncateSuffix(out, originalBytes, budget, artifactPath);
    return out;
}

std::string apply(const std::string& toolName, const std::string& result, AIResultArtifactStoring* artifactStore) {
    if (isFailedResult(result)) return result;
    auto budget = budgetFor(toolName);
    if (!budget || static_cast<int64_t>(result.size()) <= *budget) return result;
    std::optional<std::string> reshaped;
    if (toolName == "suggestFill") reshaped = shapeSuggestFill(result);
    std::string_view shaped = reshaped ? std::string_view(*reshaped) : std::string_view(result);
    // The budget covers the kept text only; the suffix comes on top. A 5000-byte suggestFill
    // result thinned to 900 bytes is not cut here, yet still gets the suffix with
    // originalBytes=5000 and maxBytes=3072.
    if (static_cast<int64_t>(shaped.size()) > *budget) shaped = utf8SafePrefix(shaped, *budget);
    // The store receives `result`, not `shaped`, so the archive holds the details that were
    // dropped.
    std::optional<std::string> path = artifactStore ? artifactStore->store(result, toolName) : std::nullopt;
    std::string out;
    out.reserve(shaped.size() + 256 + (path ? path->size() : 0));
    out.append(shaped);
    appendTruncateSuffix(out, static_cast<int64_t>(result.size()), {*budget, AIResultBudget::Strategy::head}, path);
    return out;
}

}  // namespace AIResultBudgetApplier

}  // namespace qarn
