/*
 * Appends scrubbed records as JSON lines to a trace file and compares two traces by structure or
 * by message roles. Each record passes through the redactor before it is serialised, and one mutex
 * keeps threads sharing the object from mixing their lines. Writing is best effort: a record that
 * cannot be serialised, or a file that cannot be opened, is passed over silently. Both comparisons
 * parse the texts and pair records by position. The structural one reduces records to shapes
 * without values, so different wording in the same fields gives no finding.
 */
#include "ai/engine/AITurnTraceLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/UserFolders.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// Every missing folder is made private: the trace holds whole conversations.
void makePrivateFolders(const fs::path& folder) {
    // An empty path ends the recursion; it is what parent_path gives for a bare file name.
    if (folder.empty()) return;
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    // Parents come first because mkdir creates one level only. If /a exists, a request for /a/b/c
    // creates b and then c, while the mode of /a is left alone.
    makePrivateFolders(folder.parent_path());
    // EEXIST is tolerated because another process may create the folder after the check above.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw FileError(folder, "create folder", errno);
    // The existing name may belong to something other than a folder, so the kind is checked once
    // more.
    if (!fs::is_directory(folder, ec)) throw FileError(folder, "create folder", ENOTDIR);
}

bool isTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Copies the text piece by piece, keeping each prefix and putting three asterisks in place of the
// token characters behind it. With P for the prefix, "key Pab12, Pc" becomes "key P***, P***"; the
// comma ends the first token.
std::string maskTokens(const std::string& text) {
    const std::string_view prefix = AITraceRedactor::tokenPrefix;
    std::string out;
    size_t from = 0;
    while (true) {
        const size_t at = text.find(prefix, from);
        if (at == std::string::npos) break;
        size_t end = at + prefix.size();
        while (end < text.size() && isTokenCharacter(text[end])) ++end;
        if (end == at + prefix.size()) {  // the prefix alone: nothing to mask
            out.append(text, from, end - from);
        } else {
            out.append(text, from, at + prefix.size() - from);
            out += "***";
        }
        // The search resumes behind the whole token, so a prefix that occurs again inside a token
        // is covered by the same mask.
        from = end;
    }
    // Each match moves the position past the prefix, so zero here means that none was found.
    if (from == 0) return text;
    out.append(text, from, std::string::npos);
    return out;
}

// ---- reading traces ----

std::vector<Json> readRecords(const std::string& text) {
    // Blank lines, malformed JSON and values that are not objects are dropped. Record numbers in
    // the findings therefore count the records kept, not the lines of the text.
    std::vector<Json> records;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline, and then runs to the end of the text.
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            try {
                Json value = json::parse(std::string_view(text).substr(start, end - start));
                if (value.is_object()) records.push_back(std::move(value));
            } catch (const JsonError&) {}
        }
        start = end + 1;
    }
    return records;
}

std::string lineLabel(size_t number) { return "第" + std::to_string(number) + "行"; }

// Both traces read, the count message first when their sizes differ, then `pair` for each
// record number (from 1) the two have in common.
template <class Pair>
std::vector<std::string> compareTraces(const std::string& baselineJSONL, const std::string& candidateJSONL, Pair pair) {
    const std::vector<Json> baseline = readRecords(baselineJSONL);
    const std::vector<Json> candidate = readRecords(candidateJSONL);
    std::vector<std::string> out;
    if (baseline.size() != candidate.size())
        out.push_back("行数不一致：baseline=" + std::to_string(baseline.size()) +
                      " candidate=" + std::to_string(candidate.size()));
    // Stops at the shorter trace; surplus records show up only in the count message.
    for (size_t i = 0; i < std::min(baseline.size(), candidate.size()); ++i)
        pair(baseline[i], candidate[i], i + 1, out);
    return out;
}

// ---- shapes ----

struct SchemaNode {
    // The type decides which of the fields below carry meaning; the others stay empty.
    enum class Type { object, array, leaf } type = Type::leaf;
    std::vector<std::string> names;  // object: its members' names, beside their shapes
    std::vector<SchemaNode> shapes;
    std::vector<SchemaNode> element;  // array: none (empty array) or one
    std::string leaf;

    static SchemaNode makeLeaf(std::string name) {
        SchemaNode n;
        n.leaf = std::move(name);
        return n;
    }
    const SchemaNode* member(const std::string& name) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return &shapes[i];
        return nullptr;
    }
    void add(std::string name, SchemaNode shape) {
        // Both vectors grow together, because member finds a name's shape by its index.
        names.push_back(std::move(name));
        shapes.push_back(std::move(shape));
    }
    std::string kindName() const {
        switch (type) {
            case Type::object: return "object";
            case Type::array: return "array";
            case Type::leaf: break;
        }
        return leaf;
    }
};

SchemaNode mergePair(const SchemaNode& a, const SchemaNode& b);

std::vector<SchemaNode> merge(const std::vector<SchemaNode>& shapes) {
    if (shapes.empty()) return {};
    // Folds the shapes from the left into one. The items of [1, "a", null] give "scalar|str" and
    // then "scalar|str|null".
    SchemaNode merged = shapes.front();
    for (size_t i = 1; i < shapes.size(); ++i) merged = mergePair(merged, shapes[i]);
    return {std::move(merged)};
}

SchemaNode schemaNode(const Json& value) {
    SchemaNode node;
    if (value.is_object()) {
        node.type = SchemaNode::Type::object;
        for (auto it = value.begin(); it != value.end(); ++it) node.add(it.key(), schemaNode(*it));
    } else if (value.is_array()) {
        node.type = SchemaNode::Type::array;
        std::vector<SchemaNode> shapes;
        for (const auto& item : value) shapes.push_back(schemaNode(item));
        // The items share one merged shape, so length is not compared: [1, 2] and [5] are both an
        // array of scalar. An empty array has no element shape at all.
        node.element = merge(shapes);
    } else if (value.is_string()) {
        node.leaf = "str";
    } else if (value.is_number() || value.is_boolean()) {
        // Numbers and booleans share a name, so a change from 1 to true is not a finding.
        node.leaf = "scalar";
    } else if (value.is_null()) {
        node.leaf = "null";
    } else {
        node.leaf = "other";
    }
    return node;
}

SchemaNode mergePair(const SchemaNode& a, const SchemaNode& b) {
    using T = SchemaNode::Type;
    const bool aEmptyArray = a.type == T::array && a.element.empty();
    const bool bEmptyArray = b.type == T::array && b.element.empty();
    // An empty array tells nothing about its items, so the other shape wins. This also guarantees
    // that the front() calls below have an element.
    if (aEmptyArray) return b;
    if (bEmptyArray) return a;
    if (a.type == T::object && b.type == T::object) {
        // Builds the union of the members. Merging {"x": 1} with {"x": null, "y": "s"} gives x as
        // "scalar|null" and y as "str", so a field that only some array items have still counts as
        // present.
        SchemaNode merged = a;
        for (size_t i = 0; i < b.names.size(); ++i) {
            bool found = false;
            for (size_t j = 0; j < merged.names.size() && !found; ++j)
                if (merged.names[j] == b.names[i]) {
                    merged.shapes[j] = mergePair(merged.shapes[j], b.shapes[i]);
                    found = true;
                }
            if (!found) merged.add(b.names[i], b.shapes[i]);
        }
        return merged;
    }
    if (a.type == T::array && b.type == T::array) {
        SchemaNode merged;
        merged.type = T::array;
        merged.element.push_back(mergePair(a.element.front(), b.element.front()));
        return merged;
    }
    if (a.type == T::leaf && b.type == T::leaf)
        return SchemaNode::makeLeaf(a.leaf == b.leaf ? a.leaf : a.leaf + "|" + b.leaf);
    // Unlike kinds collapse into one leaf and their inner structure is lost, as for the items of
    // [1, {"a": 2}].
    return SchemaNode::makeLeaf("mixed");
}

std::string memberPath(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "." + name;
}

void compareNodes(const SchemaNode& a, const SchemaNode& b, const std::string& path, size_t line,
                  std::vector<std::string>& out) {
    using T = SchemaNode::Type;
    const std::string label = lineLabel(line);
    if (a.type == T::object && b.type == T::object) {
        // Name differences are reported in both directions before the shared members are compared.
        // A missing member gives one message, and nothing beneath it is visited.
        for (const auto& name : a.names)
            if (!b.member(name)) out.push_back(label + " candidate 缺失字段 " + memberPath(path, name));
        for (const auto& name : b.names)
            if (!a.member(name)) out.push_back(label + " candidate 新增字段 " + memberPath(path, name));
        for (size_t i = 0; i < a.names.size(); ++i)
            if (const SchemaNode* other = b.member(a.names[i]))
                compareNodes(a.shapes[i], *other, memberPath(path, a.names[i]), line, out);
        return;
    }
    if (a.type == T::array && b.type == T::array) {
        if (a.element.empty() && b.element.empty()) return;
        // With items on one side only there is no second shape to descend into, so the difference
        // is reported at this level.
        if (a.element.empty()) {
            out.push_back(label + " baseline 空数组而 candidate 非空：" + path + "[]");
        } else if (b.element.empty()) {
            out.push_back(label + " candidate 空数组而 baseline 非空：" + path + "[]");
        } else {
            // The brackets mark the step into the items. If role is text in one trace and null in
            // the other, the path reads "messages[].role" and the change "str → null".
            compareNodes(a.element.front(), b.element.front(), path + "[]", line, out);
        }
        return;
    }
    if (a.type == T::leaf && b.type == T::leaf) {
        if (a.leaf != b.leaf) out.push_back(label + "类型变化 " + path + "：" + a.leaf + " → " + b.leaf);
        return;
    }
    // Reached when the two kinds differ, for example an object against an array or a leaf.
    out.push_back(label + "结构变化 " + path + "：" + a.kindName() + " → " + b.kindName());
}

std::optional<std::string> recordKind(const Json& record) {
    auto found = record.find("kind");
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::vector<std::string> roles(const Json& record) {
    auto found = record.find("messages");
    if (found == record.end() || !found->is_array()) return {};
    // One item that is not an object empties the whole list, whereas an object without a text role
    // is merely skipped below.
    for (const auto& item : *found)
        if (!item.is_object()) return {};
    std::vector<std::string> out;
    for (const auto& item : *found) {
        auto role = item.find("role");
        if (role != item.end() && role->is_string()) out.push_back(role->get<std::string>());
    }
    return out;
}

std::string roleList(const std::vector<std::string>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + list[i] + "\"";
    }
    return out + "]";
}

}  // namespace

AITurnTraceLog::AITurnTraceLog(fs::path fileURL) : fileURL_(std::move(fileURL)) {
    makePrivateFolders(fileURL_.parent_path());
    // O_EXCL makes the call fail when the file exists, so an earlier trace keeps its content and
    // mode and later records are added to it. The failure is ignored and the descriptor closed,
    // since append opens the file anew for each record.
    const int fd = ::open(fileURL_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

void AITurnTraceLog::append(const Json& record) {
    std::string line;
    try {
        // Scrubbing and serialising happen before the lock is taken, so threads wait for each
        // other only during the file write.
        line = json::write(AITraceRedactor::scrub(record));
    } catch (const JsonError&) {
        return;
    }
    line += '\n';
    std::lock_guard lock(mutex_);
    // O_APPEND places each write at the current end of the file. Without O_CREAT, a file removed
    // after construction is not made again, and later records are dropped.
    const int fd = ::open(fileURL_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        // write may take only part of the line, so the loop moves on by what was taken and retries
        // when a signal interrupts it.
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        data += written;
        left -= static_cast<size_t>(written);
    }
    ::close(fd);
}

fs::path AITurnTraceLog::defaultFileURL() {
    fs::path folder;
    // The temporary folder serves only when no state folder can be determined.
    if (auto state = userfolders::xdgBase("XDG_STATE_HOME", ".local/state")) {
        folder = *state / "Qarn" / "logs";
    } else {
        folder = userfolders::temporary() / "Logs" / "Qarn";
    }
    return folder / "ai-turn-trace.jsonl";
}

std::shared_ptr<AITurnTraceLog> AITurnTraceLog::fromEnvironment() {
    // Callers must expect null, both when the variable is absent and when preparing the folders
    // throws.
    if (!environment::get("QARN_DEBUG_AI_TRACE")) return nullptr;
    try {
        return std::make_shared<AITurnTraceLog>(defaultFileURL());
    } catch (const std::exception&) {
        return nullptr;
    }
}

namespace AITraceRedactor {

// Entries must be in lower case, because scrub lowers a key before looking it up.
const std::set<std::string> sensitiveKeys = {"authorization", "api_key",   "apikey",       "api-key",
                                             "x_api_key",     "x-api-key", "access_token", "refresh_token",
                                             "bearer_token",  "secret",    "password"};

Json scrub(const Json& value) {
    if (value.is_object()) {
        // Builds a new value and leaves the caller's record as it was.
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string lower = it.key();
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            // The whole value under a sensitive key is replaced, even an object or array, and the
            // key keeps its spelling: {"Password": {"a": 1}} becomes {"Password": "***"}.
            out[it.key()] = sensitiveKeys.count(lower) ? Json("***") : scrub(*it);
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(scrub(item));
        return out;
    }
    // Strings under other keys are still searched for tokens, which covers those quoted inside
    // message text.
    if (value.is_string()) return maskTokens(value.get_ref<const std::string&>());
    return value;
}

}  // namespace AITraceRedactor

namespace AITraceSchemaDiff {

std::vector<std::string> diff(const std::string& baselineJSONL, const std::string& candidateJSONL) {
    return compareTraces(
        baselineJSONL, candidateJSONL,
        [](const Json& baseline, const Json& candidate, size_t line, std::vector<std::string>& out) {
            const auto a = recordKind(baseline);
            const auto b = recordKind(candidate);
            // The kind is compared by value here, because the shape below would show just "str"
            // for any text.
            if (a != b)
                out.push_back(lineLabel(line) + " kind 不一致：" + a.value_or("nil") + " → " + b.value_or("nil"));
            // The empty root path lets top-level members appear without a leading dot.
            compareNodes(schemaNode(baseline), schemaNode(candidate), "", line, out);
        });
}

std::vector<std::string> diffFiles(const fs::path& baselineFile, const fs::path& candidateFile) {
    const std::string baseline = readFile(baselineFile);
    const std::string candidate = readFile(candidateFile);
    return diff(baseline, candidate);
}

}  // namespace AITraceSchemaDiff

namespace AITraceValueDiff {

std::vector<std::string> roleSequenceDiff(const std::string& baselineJSONL, const std::string& candidateJSONL) {
    return compareTraces(
        baselineJSONL, candidateJSONL,
        [](const Json& baseline, const Json& candidate, size_t line, std::vector<std::string>& out) {
            const auto a = roles(baseline);
            const auto b = roles(candidate);
            // Order counts: user then assistant against assistant then user gives one finding that
            // shows both lists.
            if (a != b) out.push_back(lineLabel(line) + " role 序列不一致：" + roleList(a) + " → " + roleList(b));
        });
}

}  // namespace AITraceValueDiff

}  // namespace qarn
