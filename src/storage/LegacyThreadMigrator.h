#pragma once
// Turns a project of the older per-thread layout, where every assistant conversation kept its own
// copy of the document in ".appdata/threads/<id>/state.json", into a project with one document
// and one conversation: one thread is retained and becomes the project's document and chat files,
// every other thread becomes an alternate take, the session state is written, and the old thread
// files are archived in ".appdata/threads-archive". A plan file there records the progress, so an
// interrupted migration resumes and a finished one is not repeated.
//
// A thread list alone is not the older layout: the thread store writes "threads.json" for the
// live threads too, but never a thread state with a document of its own. So a list counts as
// legacy only when one of its threads has such a document; any other project is left alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"
#include "platform/Json.h"

namespace qarn {

class LegacyThreadMigrator {
public:
    LegacyThreadMigrator() = delete;

    static constexpr int64_t migrationVersion = 1;
    static constexpr const char* archiveDirectoryName = "threads-archive";
    static constexpr const char* migrationFileName = "migration.json";
    // The one reason a thread is skipped.
    static constexpr const char* skippedReason = "state.json 缺失或 arrangement 解码失败";

    struct TakePlan {
        std::string threadID;
        std::string takeID;  // upper-case UUID text

        Json toJson() const;
        static TakePlan fromJson(const Json& json, const std::string& path = {});  // both keys required
        bool operator==(const TakePlan&) const = default;
    };

    struct Skipped {
        std::string threadID;
        std::string reason;

        Json toJson() const;
        static Skipped fromJson(const Json& json, const std::string& path = {});  // both keys required
        bool operator==(const Skipped&) const = default;
    };

    // The progress record "migration.json". Every key is required on reading; dates ISO-8601.
    struct Plan {
        int64_t version = migrationVersion;
        Date migratedAt;
        std::string retainedThreadID;
        bool rootPromoted = false;
        bool contentComplete = false;
        bool archived = false;
        std::string archiveSubdirectory;
        std::vector<TakePlan> takes;
        std::vector<Skipped> skipped;
        std::string state = "partial";  // "partial" or "done"

        Json toJson() const;
        // Throws JsonError.
        static Plan fromJson(const Json& json);
        bool operator==(const Plan&) const = default;
    };

    struct Report {
        enum class State { done, partial };

        int64_t migratedTakeCount = 0;
        std::vector<Skipped> skipped;
        std::string retainedThreadID;
        State state = State::done;
        std::optional<std::filesystem::path> archivedThreadsDirectory;
        std::optional<std::string> failureReason;

        bool operator==(const Report&) const = default;
    };

    // Runs or resumes the migration; nothing when there was nothing to do. Never throws.
    static std::optional<Report> migrateIfNeeded(const std::filesystem::path& projectRoot);

    static std::filesystem::path archiveDirectory(const std::filesystem::path& projectRoot);
    static std::filesystem::path migrationFileURL(const std::filesystem::path& projectRoot);
    static std::filesystem::path sessionStateFileURL(const std::filesystem::path& projectRoot);
};

const char* toString(LegacyThreadMigrator::Report::State state);
std::optional<LegacyThreadMigrator::Report::State> reportStateFromString(std::string_view text);

}  // namespace qarn
