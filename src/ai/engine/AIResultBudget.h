#pragma once
// Caps the results of the tools whose output can grow large, and archives the full text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

struct AIResultBudget {
    enum class Strategy { head };
    int64_t maxBytes = 0;
    Strategy strategy = Strategy::head;
    bool operator==(const AIResultBudget& other) const { return maxBytes == other.maxBytes; }
};

const char* toString(AIResultBudget::Strategy strategy);
std::optional<AIResultBudget::Strategy> resultBudgetStrategyFromString(std::string_view text);

namespace AIResultBudgetTable {
inline constexpr int64_t suggestFillMaxBytes = 3072;
inline constexpr int64_t getTrackNotesMaxBytes = 4096;
}  // namespace AIResultBudgetTable

class AIResultArtifactStoring {
public:
    virtual ~AIResultArtifactStoring() = default;
    // Keeps the full result and returns the path the model can be pointed to; none on failure.
    virtual std::optional<std::string> store(const std::string& fullResult, const std::string& toolName) = 0;
};

// Writes each full result to its own file in a folder of the temporary folder that only the user
// can enter ("qarn-results-<uid>", mode 0700, files 0600). Creating the store removes archive
// files older than a day.
class AITempFileResultArtifactStore final : public AIResultArtifactStoring {
public:
    AITempFileResultArtifactStore();
    // The archive folder under `temporaryFolder` instead of the user's temporary folder.
    explicit AITempFileResultArtifactStore(std::filesystem::path temporaryFolder);
    std::optional<std::string> store(const std::string& fullResult, const std::string& toolName) override;
    // The folder, or none when it could not be made safe.
    const std::optional<std::filesystem::path>& folder() const { return folder_; }

    static constexpr double pruneAgeSeconds = 24 * 60 * 60;

private:
    std::optional<std::filesystem::path> folder_;
};

namespace AIResultBudgetApplier {
std::string apply(const std::string& toolName, const std::string& result, AIResultArtifactStoring* artifactStore);
// The longest prefix of whole characters within the budget.
std::string_view utf8SafePrefix(std::string_view text, int64_t maxBytes);
std::optional<std::string> shapeSuggestFill(const std::string& text);
std::string truncateSuffix(int64_t originalBytes, const AIResultBudget& budget,
                           const std::optional<std::string>& artifactPath);
}  // namespace AIResultBudgetApplier

}  // namespace qarn
