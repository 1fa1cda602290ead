#pragma once
// The debug trace of assistant turns: one redacted JSON object per line. The records hold whole
// conversations, so the file is private to the user (0600 in a 0700 folder); only the keys and
// token forms of AITraceRedactor are masked, nothing else is scrubbed.
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Json.h"

namespace qarn {

class AITurnTraceLog {
public:
    // Creates the folder (and a missing file); throws FileError when the folder cannot be made.
    explicit AITurnTraceLog(std::filesystem::path fileURL);

    const std::filesystem::path& fileURL() const { return fileURL_; }
    // One record, redacted; never fails. A file removed since creation is not made again.
    void append(const Json& record);

    // "ai-turn-trace.jsonl" in $XDG_STATE_HOME/Qarn/logs (default ~/.local/state/Qarn/logs).
    static std::filesystem::path defaultFileURL();
    // A log on the default file while QARN_DEBUG_AI_TRACE is present; none otherwise or when the
    // folder cannot be made.
    static std::shared_ptr<AITurnTraceLog> fromEnvironment();

private:
    std::filesystem::path fileURL_;
    std::mutex mutex_;
};

namespace AITraceRedactor {
extern const std::set<std::string> sensitiveKeys;
// The token form masked inside strings: this prefix and a run of [A-Za-z0-9_-].
inline constexpr const char* tokenPrefix = "qk_";
Json scrub(const Json& value);
}  // namespace AITraceRedactor

namespace AITraceSchemaDiff {
std::vector<std::string> diff(const std::string& baselineJSONL, const std::string& candidateJSONL);
// Throws FileError when a file cannot be read.
std::vector<std::string> diffFiles(const std::filesystem::path& baselineFile,
                                   const std::filesystem::path& candidateFile);
}  // namespace AITraceSchemaDiff

namespace AITraceValueDiff {
std::vector<std::string> roleSequenceDiff(const std::string& baselineJSONL, const std::string& candidateJSONL);
}  // namespace AITraceValueDiff

}  // namespace qarn
