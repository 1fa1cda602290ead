/*
 * Keeps a folder's memory anchors and summary in one JSON file and merges such memories without
 * repeats. Loading is forgiving: a missing, broken or newer file gives an empty payload. Decoding
 * is strict and throws at the first bad field. Because a broken file looks empty to the caller,
 * saving first has an unloadable one copied aside and only then replaces it. dedupe and
 * mergeSummaries work on values alone and touch no file.
 */
#include "ai/chat/AIMemoryStore.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "foundation/UndecodableFileCopy.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// Both tables are indexed by the enum's numeric value, so their order must follow the order of
// MemoryAnchorKind. The raw words are what the file stores: changing one makes files that contain
// it fail to decode.
constexpr std::string_view memoryKindRaw[] = {"userNeed", "clarification", "plan", "approval", "goal", "other"};
constexpr const char* memoryKindDisplay[] = {"需求", "澄清", "计划", "批准", "目标", "其他"};

Date readMemoryDate(const Json& value, const std::string& path) {
    if (!value.is_string()) throw JsonError(path, "expected an ISO-8601 date");
    auto date = Date::fromISO8601(value.get_ref<const std::string&>());
    if (!date) throw JsonError(path, "not a whole-second ISO-8601 date");
    return *date;
}

// Returns a reference into the given object, which must outlive its use. The error carries the
// path of the enclosing object and names the key in its text.
const Json& requiredMember(const Json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end()) throw JsonError(path, std::string("missing key \"") + key + "\"");
    return *it;
}

const std::string& requiredString(const Json& object, const char* key, const std::string& path) {
    const Json& value = requiredMember(object, key, path);
    // The path grows by the key here, so a wrong type in the third anchor is reported as
    // anchors[2].text.
    if (!value.is_string()) throw JsonError(path + "." + key, "expected a string");
    return value.get_ref<const std::string&>();
}

// Cuts at every occurrence of `separator`, keeping empty ones.
std::vector<std::string_view> cutAt(std::string_view text, std::string_view separator) {
    // The segments are views into the text, which must stay alive while they are used. The
    // separator must not be empty, or the search would never advance. An empty text gives one
    // empty segment.
    std::vector<std::string_view> segments;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            segments.push_back(text.substr(start));
            return segments;
        }
        segments.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

bool wouldFailToLoad(const std::string& bytes) {
    try {
        // A newer schema counts as a failure although it decodes, because loadFile treats such a
        // file as empty too. The two tests must agree, or a save could replace a newer file
        // without keeping a copy.
        return AIMemoryStore::decode(bytes).schemaVersion > AIMemoryStore::currentSchemaVersion;
    } catch (const JsonError&) {
        return true;
    }
}

// A file that would load as empty is kept aside before it is replaced. Throws FileError when it
// cannot be read or copied: writing over it then would lose it.
void keepUnloadableFileAside(const fs::path& file) {
    if (const auto copy = qarn::keepUnloadableFileAside(file, AIMemoryStore::corruptCopyPrefix, wouldFailToLoad))
        Logger::warn("[AIMemory] 无法读取的 ai_memory.json 已另存为 " + copy->filename().string());
}

}  // namespace

// Handing out data() as a C string works because each view covers a whole string literal, which
// ends in a null character.
const char* rawValue(MemoryAnchorKind kind) { return memoryKindRaw[static_cast<size_t>(kind)].data(); }

std::optional<MemoryAnchorKind> memoryAnchorKindFromRaw(std::string_view raw) {
    for (MemoryAnchorKind kind : allMemoryAnchorKinds) {
        if (memoryKindRaw[static_cast<size_t>(kind)] == raw) return kind;
    }
    return std::nullopt;
}

const char* displayName(MemoryAnchorKind kind) { return memoryKindDisplay[static_cast<size_t>(kind)]; }

fs::path AIMemoryStore::memoryFileURL(const fs::path& folder) { return folder / fileName; }

MemoryPayload AIMemoryStore::emptyPayload() { return MemoryPayload{}; }

MemoryPayload AIMemoryStore::load(const fs::path& folder) { return loadFile(memoryFileURL(folder)); }

MemoryPayload AIMemoryStore::loadFile(const fs::path& file) {
    // A missing file is the normal first start and gives an empty payload without a warning.
    if (!existsNoFollow(file)) return emptyPayload();
    try {
        MemoryPayload payload = decode(readFile(file));
        if (payload.schemaVersion > currentSchemaVersion) {
            Logger::warn("[AIMemory] ai_memory.json schemaVersion 高于当前版本，忽略");
            return emptyPayload();
        }
        return payload;
    } catch (const Error& error) {
        Logger::warn("[AIMemory] ai_memory.json 解析失败，返回空记忆：" + error.describe());
        return emptyPayload();
    }
}

void AIMemoryStore::save(const MemoryPayload& payload, const fs::path& folder) {
    saveToFile(payload, memoryFileURL(folder));
}

void AIMemoryStore::saveToFile(const MemoryPayload& payload, const fs::path& file) {
    // The time is stamped on a copy, so the caller's payload keeps its old lastSessionAt.
    MemoryPayload stamped = payload;
    stamped.lastSessionAt = Date::now();
    // The bytes are ready before the file is touched, and the copy is made before the write. If
    // either step throws, the old file is still in place.
    const std::string bytes = encode(stamped);
    keepUnloadableFileAside(file);
    AtomicJSONFile::write(bytes, file);
}

std::string AIMemoryStore::encode(const MemoryPayload& payload) {
    Json anchors = Json::array();
    for (const MemoryAnchor& anchor : payload.anchors) {
        anchors.push_back(Json{{"kind", rawValue(anchor.kind)},
                               {"text", anchor.text},
                               {"createdAt", AtomicJSONFile::encodeDate(anchor.createdAt, true)}});
    }
    Json object = Json::object();
    object["schemaVersion"] = payload.schemaVersion;
    object["anchors"] = std::move(anchors);
    // Absent optionals are left out instead of written as null; decode accepts both forms.
    if (payload.summary) object["summary"] = *payload.summary;
    if (payload.lastSessionAt) object["lastSessionAt"] = AtomicJSONFile::encodeDate(*payload.lastSessionAt, true);
    return AtomicJSONFile::encode(object);
}

// Turns the bytes into a payload or throws JsonError, so one bad anchor rejects the whole file.
// The version is read but not judged here: callers compare it with the current one.
MemoryPayload AIMemoryStore::decode(std::string_view bytes) {
    const Json root = json::parse(bytes);
    if (!root.is_object()) throw JsonError("", "expected an object");
    MemoryPayload payload;
    const Json& version = requiredMember(root, "schemaVersion", "");
    if (!version.is_number_integer()) throw JsonError("schemaVersion", "expected an integer");
    payload.schemaVersion = version.get<int64_t>();
    const Json& anchors = requiredMember(root, "anchors", "");
    if (!anchors.is_array()) throw JsonError("anchors", "expected an array");
    payload.anchors.reserve(anchors.size());
    for (size_t i = 0; i < anchors.size(); ++i) {
        const std::string path = "anchors[" + std::to_string(i) + "]";
        const Json& item = anchors[i];
        if (!item.is_object()) throw JsonError(path, "expected an object");
        auto kind = memoryAnchorKindFromRaw(requiredString(item, "kind", path));
        if (!kind) throw JsonError(path + ".kind", "unknown kind");
        MemoryAnchor anchor{*kind, requiredString(item, "text", path),
                            readMemoryDate(requiredMember(item, "createdAt", path), path + ".createdAt")};
        payload.anchors.push_back(std::move(anchor));
    }
    if (auto it = root.find("summary"); it != root.end() && !it->is_null()) {
        if (!it->is_string()) throw JsonError("summary", "expected a string");
        payload.summary = it->get<std::string>();
    }
    if (auto it = root.find("lastSessionAt"); it != root.end() && !it->is_null())
        payload.lastSessionAt = readMemoryDate(*it, "lastSessionAt");
    return payload;
}

// Two anchors are the same when their kind and trimmed text match; the first one stays, with its
// text untrimmed and its own date. The same text under two kinds is kept twice.
std::vector<MemoryAnchor> AIMemoryStore::dedupe(const std::vector<MemoryAnchor>& anchors) {
    std::vector<MemoryAnchor> result;
    std::unordered_set<std::string> seen;
    for (const MemoryAnchor& anchor : anchors) {
        std::string key = std::string(rawValue(anchor.kind)) + "|" + unicode::trimmed(anchor.text);
        if (seen.insert(std::move(key)).second) result.push_back(anchor);
    }
    return result;
}

// Folds two summaries into one, with the first taking precedence. Ordinary lines are kept once per
// label, while executed items from both inputs are gathered into one closing line.
std::string AIMemoryStore::mergeSummaries(std::string_view first, std::string_view second) {
    const std::string_view executed = executedPrefix;
    std::vector<std::string> lines;
    std::vector<std::string> keys;
    std::vector<std::string> items;
    for (std::string_view input : {first, second}) {
        for (std::string_view rawLine : cutAt(input, "\n")) {
            if (rawLine.empty()) continue;
            std::string line = unicode::trimmedBlanks(rawLine);
            // The header is skipped here and written once at the end, so a merged summary can be
            // merged again without repeating it.
            if (line.empty() || line == summaryHeader) continue;
            if (line.starts_with(executed)) {
                for (std::string_view segment : cutAt(std::string_view(line).substr(executed.size()), "；")) {
                    std::string item = unicode::trimmedBlanks(segment);
                    // Items are compared whole and keep the order they were first seen in: "a；b"
                    // merged with "b；c" gives "a；b；c".
                    if (!item.empty() && std::find(items.begin(), items.end(), item) == items.end())
                        items.push_back(std::move(item));
                }
                continue;
            }
            // The key is the first non-empty part around "：". With "目标：A" in the first summary and
            // "目标：B" in the second, both have the key 目标 and only "目标：A" remains. A line without
            // the separator is its own key.
            std::string key = line;
            for (std::string_view segment : cutAt(line, "：")) {
                if (!segment.empty()) {
                    key = std::string(segment);
                    break;
                }
            }
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
            keys.push_back(std::move(key));
            lines.push_back(std::move(line));
        }
    }
    if (!items.empty()) {
        std::string joined(executed);
        for (size_t i = 0; i < items.size(); ++i) joined += (i ? "；" : "") + items[i];
        lines.push_back(std::move(joined));
    }
    // The header is written even when no line survived, so two empty inputs give the header and a
    // line break, not an empty string.
    std::string result = std::string(summaryHeader) + "\n";
    for (size_t i = 0; i < lines.size(); ++i) result += (i ? "\n" : "") + lines[i];
    return result;
}

}  // namespace qarn
