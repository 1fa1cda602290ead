/*
 * Keeps a JSON object in memory, answers reads from it, and writes the whole object back to one
 * file after a change. The constructor fills it from disk or leaves it empty after trying to keep
 * a copy of content it can't use; later calls work on the object under the instance mutex and
 * don't read the file again. The shared instance has a mutex of its own, separate from the one
 * that guards the values.
 */
#include "platform/UserDefaults.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/Files.h"
#include "platform/UserFolders.h"

namespace qarn {

namespace {

// Far above anything a few settings need; refuses to load a file that is clearly not ours.
constexpr uint64_t maxFileBytes = 64ull << 20;

std::mutex standardMutex;
std::shared_ptr<UserDefaults> standardInstance;

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path folder)
    : folder_(std::move(folder)), filePath_(folder_ / fileName), values_(std::make_unique<Json>(Json::object())) {
    std::string bytes;
    try {
        bytes = readFile(filePath_, maxFileBytes);
    } catch (const FileError& e) {
        // No file or no folder yet is the normal first start, so there is nothing to keep a copy
        // of.
        if (e.code() == ENOENT || e.code() == ENOTDIR) return;
        std::error_code ec;
        // The bytes never reached memory, so the file itself is copied; the error code form keeps
        // a failed copy from throwing out of the constructor.
        std::filesystem::copy_file(filePath_, folder_ / corruptedFileName,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        return;
    }
    try {
        Json parsed = json::parse(bytes);
        // Valid JSON of another shape, such as [1, 2], falls through to the copy below just as a
        // parse error does.
        if (parsed.is_object()) {
            *values_ = std::move(parsed);
            return;
        }
    } catch (const JsonError&) {}
    try {
        writeFileAtomically(folder_ / corruptedFileName, bytes);
    } catch (const FileError&) {}
}

UserDefaults::~UserDefaults() = default;

std::filesystem::path UserDefaults::standardFolder() { return userfolders::appSupport(); }

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    std::lock_guard lock(standardMutex);
    if (!standardInstance) standardInstance = std::make_shared<UserDefaults>(standardFolder());
    return standardInstance;
}

void UserDefaults::resetForTesting() {
    std::lock_guard lock(standardMutex);
    // Callers that still hold the shared pointer keep the old instance alive; only the next call
    // of standard() builds a new one.
    standardInstance.reset();
}

std::optional<Json> UserDefaults::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_->find(key);
    if (it == values_->end()) return std::nullopt;
    return *it;
}

bool UserDefaults::set(std::string_view key, Json value) {
    // This comes before the lock because remove() takes the same mutex, which is not recursive.
    if (value.is_null()) return remove(key);
    // A key or value without a JSON form (NaN, invalid UTF-8) is refused, or it would block every
    // later write.
    try {
        (void)json::write(Json(std::string(key)));
        (void)json::write(value);
    } catch (const JsonError&) {
        // Nothing has been stored at this point, so a refused value leaves the earlier one for the
        // key in place.
        return false;
    }
    std::lock_guard lock(mutex_);
    (*values_)[std::string(key)] = std::move(value);
    return persistLocked();
}

bool UserDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = values_->find(key);
    // An absent key counts as success and spares the write.
    if (it == values_->end()) return true;
    values_->erase(it);
    return persistLocked();
}

Json UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    return *values_;
}

// The caller must hold mutex_, so that the object can't change while it is being written out.
bool UserDefaults::persistLocked() {
    try {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        writeFileAtomically(filePath_, json::write(*values_, json::Style::pretty));
        return true;
    } catch (const Error&) {
        return false;
    }
}

}  // namespace qarn
