#pragma once
// Where a project keeps the state of its assistant conversations ("threads"), all under the
// application-data folder ".appdata": the thread list "threads.json", one folder per thread
// below "threads/" (except the thread "main", whose chat files lie beside "arrangement.json"),
// and the session state "session-state.json". Static operations on a project folder; no state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Date.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "storage/UndoStack.h"

namespace qarn {

class ThreadStore {
public:
    ThreadStore() = delete;

    static constexpr const char* mainThreadID = "main";
    static constexpr const char* sessionStateFileName = "session-state.json";
    // Copies of a thread list that could not be read start with this name, in ".appdata".
    static constexpr const char* corruptMetasPrefix = "threads.json.corrupt-";

    // One entry of the thread list.
    struct Meta {
        std::string id;
        std::string title;
        Date createdAt;
        Date updatedAt;
        std::optional<std::string> customTitle;
        bool pinned = false;
        bool archived = false;

        // Dates as ISO-8601 text; "customTitle" only when present.
        Json toJson() const;
        // Every key optional (missing or null: "" / `readTime` / absent / false); a value of the
        // wrong type or a date that is not whole-second ISO-8601 throws JsonError.
        static Meta fromJson(const Json& json, Date readTime, const std::string& path = {});
        bool operator==(const Meta&) const = default;
    };

    // The restorable editing state of one thread, and the session state of the project.
    struct State {
        std::optional<std::vector<uint8_t>> arrangementData;  // JSON bytes of an Arrangement
        std::optional<UndoStack::State> undo;

        // Each key left out when its field is absent; the bytes as Base64 text.
        Json toJson() const;
        // Both keys optional; anything else malformed throws JsonError.
        static State fromJson(const Json& json, const std::string& path = {});
        bool operator==(const State&) const = default;
    };

    // Refusals of the save operations, before anything is written.
    class ThreadError : public Error {
    public:
        enum class Case { invalidThreadID, documentInThreadState };
        // An identifier that cannot name one folder ("", ".", "..", "/" or NUL inside).
        static ThreadError invalidThreadID(std::string id);
        // A thread's own copy of the document belongs to the older layout that the migration
        // archives; the project's document lives in "arrangement.json" and the session state.
        static ThreadError documentInThreadState(std::string id);
        Case errorCase() const { return case_; }
        const std::string& threadID() const { return id_; }
        std::string describe() const override;

    private:
        ThreadError(Case c, std::string message, std::string id);
        Case case_;
        std::string id_;
    };

    // A thread identifier names a folder verbatim, so only one plain path component is usable.
    static bool isValidThreadID(std::string_view id);

    // Paths. Identifiers are used verbatim; "main" is compared exactly (letter case counts).
    // Callers that touch the files themselves check isValidThreadID first.
    static std::filesystem::path appDataDirectory(const std::filesystem::path& projectRoot);
    static std::filesystem::path threadDirectory(const std::filesystem::path& projectRoot, std::string_view id);
    static std::filesystem::path sessionStateFileURL(const std::filesystem::path& projectRoot);
    static std::filesystem::path historyFileURL(const std::filesystem::path& projectRoot, std::string_view id);
    static std::filesystem::path memoryFileURL(const std::filesystem::path& projectRoot, std::string_view id);
    static std::filesystem::path metasFileURL(const std::filesystem::path& projectRoot);
    static std::filesystem::path stateFileURL(const std::filesystem::path& projectRoot, std::string_view id);

    // The thread list; empty when it is missing or invalid. An invalid list is logged and a copy of
    // it is kept beside it (corruptMetasPrefix + time stamp) before the empty list is returned,
    // since the next save replaces it. A list that is there but cannot be read is logged and its
    // FileError thrown: the caller must not take it for an empty one.
    static std::vector<Meta> loadMetas(const std::filesystem::path& projectRoot);
    // Creates ".appdata" as needed and replaces "threads.json" atomically. Throws.
    static void saveMetas(const std::vector<Meta>& metas, const std::filesystem::path& projectRoot);

    // A thread's state; absent when missing, invalid (logged) or when the identifier is not a valid
    // one. A file that is there but cannot be read is logged and its FileError thrown.
    static std::optional<State> loadState(const std::filesystem::path& projectRoot, std::string_view id);
    // Creates the thread's folder as needed and replaces its "state.json". Throws ThreadError for
    // an invalid identifier or a state that carries a document, else the file system's errors.
    static void saveState(const State& state, const std::filesystem::path& projectRoot, std::string_view id);

    // The session state; absent when missing or invalid, silently. A file that is there but cannot
    // be read is logged and its FileError thrown.
    static std::optional<State> loadSessionState(const std::filesystem::path& projectRoot);
    static void saveSessionState(const State& state, const std::filesystem::path& projectRoot);

    // The file forms, for readers that report failures their own way. Throw JsonError.
    static std::vector<Meta> decodeMetas(std::string_view bytes, Date readTime);
    static State decodeState(std::string_view bytes);

    // Reads a file of this store whole, whatever its size (a session state holds a document and all
    // its undo snapshots); nothing when missing. Throws FileError when it is there but cannot be
    // read.
    static std::optional<std::string> readStoreFile(const std::filesystem::path& file);
};

}  // namespace qarn
