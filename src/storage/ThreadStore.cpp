/*
 * Maps thread identifiers to files below a project folder and turns records into JSON text and
 * back. Loading runs from readStoreFileOrReport through decodeMetas or decodeState, and keeps
 * three results apart: a missing file is an empty result, an unreadable one is an exception, and a
 * malformed one is an empty result. Saving encodes the whole text first, then creates the folder,
 * then replaces the file atomically. No state is held between calls, so a caller changes the
 * thread list by loading it, editing it and saving it whole.
 */
#include "storage/ThreadStore.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "foundation/PathComponent.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "platform/UUID.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// These names are the layout on disk: with one of them changed, the files of existing projects
// would no longer be found.
constexpr const char* appDataName = ".appdata";
constexpr const char* metasFileName = "threads.json";
constexpr const char* threadsFolderName = "threads";
constexpr const char* stateFileName = "state.json";
constexpr const char* historyFileName = "ai_history.json";
constexpr const char* memoryFileName = "ai_memory.json";

// The fallback stands in for an absent date only; text that does not parse is an error. The last
// line relies on fail() throwing, as it reads the optional without another check.
Date readDate(const JsonReader& reader, std::string_view key, Date fallback) {
    const std::optional<std::string> text = reader.optional<std::string>(key);
    if (!text) return fallback;
    const std::optional<Date> date = Date::fromISO8601(*text);
    if (!date) reader.fail(key, "expected an ISO-8601 date, found \"" + *text + "\"");
    return *date;
}

// For "main" the history is "ai_history.json" directly in the project folder; for "t1" it is
// ".appdata/threads/t1/ai_history.json".
fs::path chatFileURL(const fs::path& projectRoot, std::string_view id, const char* name) {
    if (id == ThreadStore::mainThreadID) return projectRoot / name;
    return ThreadStore::threadDirectory(projectRoot, id) / name;
}

void createFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A folder that exists already is not an error for create_directories, so callers need not
    // test for it.
    if (ec) throw FileError(folder, "create folder", ec.value());
}

std::vector<fs::path> keptCopies(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A folder that cannot be listed gives no copies, or those found before the error; the worst
    // result is one more copy kept.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(ThreadStore::corruptMetasPrefix, 0) == 0) out.push_back(it->path());
    return out;
}

// Whether this damaged list is kept already, so that reading it again and again keeps one copy.
bool copyAlreadyKept(const fs::path& folder, const std::string& bytes) {
    for (const fs::path& copy : keptCopies(folder)) {
        std::error_code ec;
        // Comparing sizes first avoids reading copies that cannot match. A copy whose size cannot
        // be read is passed over.
        if (fs::file_size(copy, ec) != bytes.size() || ec) continue;
        try {
            // Equality is by full content, and a copy that cannot be read counts as different, so
            // the damaged list is then kept once more.
            if (readFile(copy) == bytes) return true;
        } catch (const FileError&) {}
    }
    return false;
}

// Keeps a thread list that could not be used beside it, because the next save replaces it.
// Failures are logged; the caller goes on.
void keepCorruptMetas(const fs::path& projectRoot, const std::string& bytes) {
    const fs::path folder = ThreadStore::appDataDirectory(projectRoot);
    if (copyAlreadyKept(folder, bytes)) return;
    const std::string stamp = pathcomponent::utcStamp();
    // The stamp alone can repeat when two different damaged lists are met close together; the
    // second then gets eight characters of a UUID as well, so the first copy is not overwritten.
    fs::path target = folder / (std::string(ThreadStore::corruptMetasPrefix) + stamp);
    if (existsNoFollow(target))
        target = folder /
                 (std::string(ThreadStore::corruptMetasPrefix) + stamp + "-" + UUID::random().string().substr(0, 8));
    try {
        writeFileAtomically(target, bytes);
    } catch (const FileError& e) {
        Logger::warn("[ThreadStore] 无法保留损坏的 threads.json 副本：" + e.describe());
    }
}

// Reads a file of this store; nothing when it is missing. A file that is there but cannot be read
// is logged under `what` and the error passed on: reading it as absent would let the next save
// replace what could not be read.
std::optional<std::string> readStoreFileOrReport(const fs::path& file, const std::string& what) {
    try {
        return ThreadStore::readStoreFile(file);
    } catch (const FileError& e) {
        Logger::warn("[ThreadStore] " + what + "读取失败：" + e.describe());
        throw;
    }
}

}  // namespace

// --- Errors ------------------------------------------------------------------------------------

ThreadStore::ThreadError::ThreadError(Case c, std::string message, std::string id)
    : Error(std::move(message)), case_(c), id_(std::move(id)) {}

ThreadStore::ThreadError ThreadStore::ThreadError::invalidThreadID(std::string id) {
    // The text is put together before the identifier is moved into the error.
    std::string message = "对话标识不能用作文件夹名：\"" + id + "\"";
    return ThreadError(Case::invalidThreadID, std::move(message), std::move(id));
}

ThreadStore::ThreadError ThreadStore::ThreadError::documentInThreadState(std::string id) {
    std::string message = "对话状态不再保存自己的编曲文档：\"" + id + "\"";
    return ThreadError(Case::documentInThreadState, std::move(message), std::move(id));
}

std::string ThreadStore::ThreadError::describe() const {
    const char* name = case_ == Case::invalidThreadID ? "invalidThreadID" : "documentInThreadState";
    return std::string(name) + "(\"" + id_ + "\")";
}

// --- Records -----------------------------------------------------------------------------------

Json ThreadStore::Meta::toJson() const {
    Json out = Json::object();
    out["id"] = id;
    out["title"] = title;
    out["createdAt"] = AtomicJSONFile::encodeDate(createdAt, true);
    out["updatedAt"] = AtomicJSONFile::encodeDate(updatedAt, true);
    // Left out when absent, so a title that was never customised reads back as absent and not as
    // an empty string.
    if (customTitle) out["customTitle"] = *customTitle;
    out["pinned"] = pinned;
    out["archived"] = archived;
    return out;
}

ThreadStore::Meta ThreadStore::Meta::fromJson(const Json& json, Date readTime, const std::string& path) {
    const JsonReader reader(json, path);
    Meta meta;
    // A missing identifier is accepted as "" here. Such an entry stays in the list, but
    // isValidThreadID refuses it when its state is loaded or saved.
    meta.id = reader.get<std::string>("id", "");
    meta.title = reader.get<std::string>("title", "");
    meta.createdAt = readDate(reader, "createdAt", readTime);
    meta.updatedAt = readDate(reader, "updatedAt", readTime);
    meta.customTitle = reader.optional<std::string>("customTitle");
    meta.pinned = reader.get<bool>("pinned", false);
    meta.archived = reader.get<bool>("archived", false);
    return meta;
}

Json ThreadStore::State::toJson() const {
    Json out = Json::object();
    if (arrangementData) out["arrangementData"] = Base64::encode(*arrangementData);
    if (undo) out["undo"] = undo->toJson();
    return out;
}

ThreadStore::State ThreadStore::State::fromJson(const Json& json, const std::string& path) {
    const JsonReader reader(json, path);
    State state;
    if (const std::optional<std::string> text = reader.optional<std::string>("arrangementData")) {
        state.arrangementData = Base64::decode(*text);
        // Text that is present but not Base64 is an error, so damaged data is not mistaken for a
        // state without a document.
        if (!state.arrangementData) reader.fail("arrangementData", "invalid Base64");
    }
    // The nested path is passed on so that an error inside the undo state names its place in the
    // whole file.
    if (const Json* undo = reader.find("undo")) state.undo = UndoStack::State::fromJson(*undo, reader.pathOf("undo"));
    return state;
}

// All or nothing: one malformed entry throws and no list is returned, so a caller does not save a
// shortened list over the full one without noticing.
std::vector<ThreadStore::Meta> ThreadStore::decodeMetas(std::string_view bytes, Date readTime) {
    const Json value = json::parse(bytes);
    if (!value.is_array()) throw JsonError("", "expected an array of threads");
    std::vector<Meta> metas;
    metas.reserve(value.size());
    // The index becomes the error path: a fault in the third entry is reported below "[2]".
    for (size_t i = 0; i < value.size(); ++i)
        metas.push_back(Meta::fromJson(value[i], readTime, "[" + std::to_string(i) + "]"));
    return metas;
}

ThreadStore::State ThreadStore::decodeState(std::string_view bytes) { return State::fromJson(json::parse(bytes)); }

// --- Paths -------------------------------------------------------------------------------------

bool ThreadStore::isValidThreadID(std::string_view id) { return pathcomponent::isPlain(id); }

fs::path ThreadStore::appDataDirectory(const fs::path& projectRoot) { return projectRoot / appDataName; }

fs::path ThreadStore::threadDirectory(const fs::path& projectRoot, std::string_view id) {
    // The identifier is copied into a string because a string_view need not cover the whole text
    // it points into.
    return appDataDirectory(projectRoot) / threadsFolderName / fs::path(std::string(id));
}

fs::path ThreadStore::sessionStateFileURL(const fs::path& projectRoot) {
    return appDataDirectory(projectRoot) / sessionStateFileName;
}

fs::path ThreadStore::historyFileURL(const fs::path& projectRoot, std::string_view id) {
    return chatFileURL(projectRoot, id, historyFileName);
}

fs::path ThreadStore::memoryFileURL(const fs::path& projectRoot, std::string_view id) {
    return chatFileURL(projectRoot, id, memoryFileName);
}

fs::path ThreadStore::metasFileURL(const fs::path& projectRoot) {
    return appDataDirectory(projectRoot) / metasFileName;
}

fs::path ThreadStore::stateFileURL(const fs::path& projectRoot, std::string_view id) {
    return threadDirectory(projectRoot, id) / stateFileName;
}

// --- Files -------------------------------------------------------------------------------------

std::optional<std::string> ThreadStore::readStoreFile(const fs::path& file) {
    // Testing for existence first separates the two cases: absence gives nothing, while any
    // failure of the read itself reaches the caller as an exception.
    if (!existsNoFollow(file)) return std::nullopt;
    return readFile(file);
}

std::vector<ThreadStore::Meta> ThreadStore::loadMetas(const fs::path& projectRoot) {
    const std::optional<std::string> bytes = readStoreFileOrReport(metasFileURL(projectRoot), "threads.json ");
    if (!bytes) return {};
    // Only decoding is inside the try. A read failure has already left through the line above, so
    // an empty list is not returned for a file whose content is unknown.
    try {
        // One reading time serves the whole list, so entries without dates all get the same one.
        return decodeMetas(*bytes, Date::now());
    } catch (const Error& e) {
        Logger::warn(std::string("[ThreadStore] threads.json 解析失败，返回空线程列表：") + e.describe());
        keepCorruptMetas(projectRoot, *bytes);
        return {};
    }
}

void ThreadStore::saveMetas(const std::vector<Meta>& metas, const fs::path& projectRoot) {
    Json list = Json::array();
    for (const Meta& meta : metas) list.push_back(meta.toJson());
    // Encoding comes before the folder is created, so a failure to encode leaves the disk as it
    // was.
    const std::string bytes = AtomicJSONFile::encode(list);
    createFolder(appDataDirectory(projectRoot));
    AtomicJSONFile::write(bytes, metasFileURL(projectRoot));
}

std::optional<ThreadStore::State> ThreadStore::loadState(const fs::path& projectRoot, std::string_view id) {
    // An unusable identifier is answered like a missing state, before a path is built from it;
    // saveState throws for the same identifier.
    if (!isValidThreadID(id)) return std::nullopt;
    const std::optional<std::string> bytes = readStoreFileOrReport(stateFileURL(projectRoot, id),
                                                                   "线程状态 id=" + std::string(id) + " ");
    if (!bytes) return std::nullopt;
    try {
        return decodeState(*bytes);
    } catch (const Error& e) {
        // Unlike the thread list, a malformed state is only logged; no copy is kept, and the next
        // saveState replaces the file.
        Logger::warn("[ThreadStore] 线程状态解析失败 id=" + std::string(id) + "：" + e.describe());
        return std::nullopt;
    }
}

void ThreadStore::saveState(const State& state, const fs::path& projectRoot, std::string_view id) {
    if (!isValidThreadID(id)) throw ThreadError::invalidThreadID(std::string(id));
    // loadState still returns such a state when an older file holds one, so a caller must clear
    // arrangementData before saving it back.
    if (state.arrangementData) throw ThreadError::documentInThreadState(std::string(id));
    const std::string bytes = AtomicJSONFile::encode(state.toJson());
    createFolder(threadDirectory(projectRoot, id));
    AtomicJSONFile::write(bytes, stateFileURL(projectRoot, id));
}

std::optional<ThreadStore::State> ThreadStore::loadSessionState(const fs::path& projectRoot) {
    const std::optional<std::string> bytes = readStoreFileOrReport(sessionStateFileURL(projectRoot), "会话状态");
    if (!bytes) return std::nullopt;
    try {
        // Only decoding errors end here, and the caller cannot tell them from a missing file.
        return decodeState(*bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
}

void ThreadStore::saveSessionState(const State& state, const fs::path& projectRoot) {
    // There is no check for arrangementData as in saveState, because the session state is where a
    // document may be stored along with its undo state.
    const std::string bytes = AtomicJSONFile::encode(state.toJson());
    createFolder(appDataDirectory(projectRoot));
    AtomicJSONFile::write(bytes, sessionStateFileURL(projectRoot));
}

}  // namespace qarn
