#pragma once
// A small per-user key-value store: JSON values kept in "defaults.json" in one folder.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace qarn {

// Loaded once at construction; every change rewrites the whole file atomically (pretty JSON), so
// a value set here is seen by instances created later. A file that cannot be read or parsed reads
// as empty, after a copy of it is kept beside it as "defaults.corrupted.json". Changes never
// throw: a failed write keeps the change in memory and returns false. Safe to use from any thread.
class UserDefaults {
public:
    static constexpr const char* fileName = "defaults.json";
    static constexpr const char* corruptedFileName = "defaults.corrupted.json";

    explicit UserDefaults(std::filesystem::path folder);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The store in the application-support root (`standardFolder()`), created on first use.
    static std::shared_ptr<UserDefaults> standard();
    // The application-support folder, `userfolders::appSupport()`.
    static std::filesystem::path standardFolder();
    // Drops the standard store so that the next use reads the environment and the file again.
    static void resetForTesting();

    std::optional<Json> get(std::string_view key) const;
    // Setting null removes the key. Creates the folder when missing.
    bool set(std::string_view key, Json value);
    bool remove(std::string_view key);
    // Every key and value, as one object.
    Json dictionaryRepresentation() const;

    const std::filesystem::path& filePath() const { return filePath_; }

private:
    bool persistLocked();

    std::filesystem::path folder_;
    std::filesystem::path filePath_;
    mutable std::mutex mutex_;
    std::unique_ptr<Json> values_;
};

}  // namespace qarn
