/*
 * Edits JSON and TOML configuration text in place: it finds the byte or line range of one entry
 * and changes that, so the user's comments, order and spacing elsewhere stay as they were. JSON is
 * first parsed strictly, then scanned by offset over a view of equal length with comments blanked;
 * the splice goes into the original text, and the result is parsed again before it is returned.
 * TOML is split into lines and read just far enough to find one table, and forms it cannot place
 * are refused when writing. What an insertion returns (the replaced value or lines, the containers
 * made, the line feeds added) is what the restoring and removing functions take later to undo it.
 * The functions keep no state between calls, touch no files and report failure by throwing
 * AgentSetupConfigError.
 */
#include "agent/setup/AgentSetupConfigEditor.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "platform/Unicode.h"

namespace qarn {

// The message goes to the base class for people to read, while the payload keeps the bare detail,
// key or path that describe() prints beside the case name.
AgentSetupConfigError::AgentSetupConfigError(Case kind, std::string payload, std::string message)
    : Error(std::move(message)), kind_(kind), payload_(std::move(payload)) {}

AgentSetupConfigError AgentSetupConfigError::invalidJSON(std::string detail) {
    // The message has to be built before the return statement, which moves the detail into the
    // payload and leaves nothing dependable to read from it. The factories below that take a key
    // or path follow the same order.
    std::string message = "Config file is not valid JSON: " + detail;
    return {Case::invalidJSON, std::move(detail), std::move(message)};
}
AgentSetupConfigError AgentSetupConfigError::containerNotObject(std::string key) {
    std::string message = "Config key '" + key + "' is not a JSON object.";
    return {Case::containerNotObject, std::move(key), std::move(message)};
}
AgentSetupConfigError AgentSetupConfigError::entryMismatchAfterWrite(std::string path) {
    std::string message = "Merge verification failed for '" + path + "'.";
    return {Case::entryMismatchAfterWrite, std::move(path), std::move(message)};
}
AgentSetupConfigError AgentSetupConfigError::rootNotObject() {
    return {Case::rootNotObject, {}, "Config root is not a JSON object."};
}
AgentSetupConfigError AgentSetupConfigError::uneditable(std::string detail) {
    std::string message = detail;
    return {Case::uneditable, std::move(detail), std::move(message)};
}

std::string AgentSetupConfigError::describe() const {
    switch (kind_) {
        case Case::invalidJSON: return "invalidJSON(\"" + payload_ + "\")";
        case Case::containerNotObject: return "containerNotObject(\"" + payload_ + "\")";
        case Case::entryMismatchAfterWrite: return "entryMismatchAfterWrite(\"" + payload_ + "\")";
        case Case::rootNotObject: return "rootNotObject";
        case Case::uneditable: return "uneditable(\"" + payload_ + "\")";
    }
    // Reached just when kind_ holds a value outside the cases above; without it that path would
    // leave the function with no return value.
    return what();
}

namespace {

using ConfigError = AgentSetupConfigError;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns the first offset at or after p that holds no blank, or end when nothing but blanks is
// left. Callers compare the result with end to tell an empty range from one with content.
std::size_t skipJSONSpace(std::string_view b, std::size_t p, std::size_t end) {
    while (p < end && isJSONSpace(b[p])) ++p;
    return p;
}

std::size_t scanJSONString(std::string_view b, std::size_t p) {
    for (std::size_t i = p + 1; i < b.size(); ++i) {
        if (b[i] == '\\') {
            ++i;
            continue;
        }
        if (b[i] == '"') return i + 1;
    }
    throw ConfigError::invalidJSON("unterminated string");
}

// Returns the offset just past the value that begins at or after p. It finds where a value ends
// and does not judge whether it is valid; the editing functions run the strict reader before they
// scan a file.
std::size_t scanJSONValue(std::string_view b, std::size_t p) {
    p = skipJSONSpace(b, p, b.size());
    if (p >= b.size()) throw ConfigError::invalidJSON("unexpected end of file");
    const char c = b[p];
    if (c == '"') return scanJSONString(b, p);
    if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        // Counting the one kind of bracket the value opened with is enough in well-formed text,
        // because the other kind is balanced inside it. For {"a":{"b":[1]}} the depth goes 1, 2,
        // 1, 0 and the scan stops after the last brace. Strings are jumped over whole, so a brace
        // inside one does not count.
        long depth = 0;
        for (std::size_t i = p; i < b.size();) {
            if (b[i] == '"') {
                i = scanJSONString(b, i);
                continue;
            }
            if (b[i] == c) ++depth;
            else if (b[i] == close && --depth == 0) return i + 1;
            ++i;
        }
        throw ConfigError::invalidJSON("unbalanced brackets");
    }
    while (p < b.size() && b[p] != ',' && b[p] != '}' && b[p] != ']' && !isJSONSpace(b[p])) ++p;
    return p;
}

// A half-open range of byte offsets. For a container it covers what lies between the brackets, so
// begin - 1 is the opening brace, which the indentation code relies on.
struct JSONRange {
    std::size_t begin;
    std::size_t end;
};

// Gives the range between the braces of the root object, for instance {1, 1} for "{}". Anything
// but an object at the root is refused here, since a member could not be added to it.
JSONRange rootObjectBody(std::string_view b) {
    const std::size_t p = skipJSONSpace(b, 0, b.size());
    if (p >= b.size() || b[p] != '{') throw ConfigError::rootNotObject();
    const std::size_t end = scanJSONValue(b, p);
    if (end == 0 || b[end - 1] != '}' || end - 1 <= p) throw ConfigError::invalidJSON("root object is not closed");
    return {p + 1, end - 1};
}

// Offsets of one member: the quote that opens its key, the first byte of its value and the byte
// after the value. They stay right just until the text is changed before them.
struct JSONMember {
    std::size_t keyStart;
    std::size_t valueStart;
    std::size_t valueEnd;
};

// Looks among the direct members of the range alone, because scanJSONValue jumps over each value
// with all that is nested in it; a key of the same name deeper down is not found. Where a key is
// repeated, the first one is returned. The text must be a plain view, as a comment between members
// would otherwise raise the "expected key" error.
std::optional<JSONMember> findMember(std::string_view b, JSONRange range, std::string_view key) {
    const std::string wanted = "\"" + std::string(key) + "\"";
    std::size_t p = skipJSONSpace(b, range.begin, range.end);
    for (;;) {
        if (p >= range.end) return std::nullopt;
        if (b[p] == '"') {
            const std::size_t keyStart = p;
            const std::size_t keyEnd = scanJSONString(b, p);
            std::size_t q = skipJSONSpace(b, keyEnd, range.end);
            if (q >= range.end || b[q] != ':')
                throw ConfigError::invalidJSON("expected ':' at offset " + std::to_string(q));
            q = skipJSONSpace(b, q + 1, range.end);
            const std::size_t valueEnd = scanJSONValue(b, q);
            if (b.substr(keyStart, keyEnd - keyStart) == wanted) return JSONMember{keyStart, q, valueEnd};
            p = skipJSONSpace(b, valueEnd, range.end);
            continue;
        }
        // Commas are stepped over without checking their number or place; that is the strict
        // reader's job, which has seen the file before.
        if (b[p] == ',') {
            p = skipJSONSpace(b, p + 1, range.end);
            continue;
        }
        throw ConfigError::invalidJSON("expected key at offset " + std::to_string(p));
    }
}

// The text as the scanners and the strict reader see it: comments and trailing commas (which
// VS Code's files may hold) turned into blanks, line breaks kept, so every offset is the text's own.
struct PlainView {
    std::string text;
    // Set when a block comment runs to the end of the text. Its bytes are blanked all the same, so
    // without this flag the cut-off comment would go unnoticed by the reader.
    bool openComment = false;
};

// Walks the text once and writes blanks into a copy of the same length. A comma is remembered when
// it follows a complete value and is blanked when a closing bracket comes next: in {"a":1,} the
// comma at offset 6 is pending and goes when offset 7 is read. With blankTrailingCommas off the
// commas stay, which memberRemoval needs to tell a real comma from one inside a comment.
PlainView plainView(std::string_view t, bool blankTrailingCommas = true) {
    PlainView view{std::string(t), false};
    std::string& out = view.text;
    constexpr std::size_t none = std::string::npos;
    std::size_t pendingComma = none;  // a comma after a value that nothing has followed yet
    char previous = 0;                // the last significant byte
    for (std::size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
            // Strings are passed over untouched, so the slashes of a URL inside one are not taken
            // for a comment. An escape advances by two and may step past the end of an
            // unterminated string, hence the limit.
            i = std::min(j + 1, t.size());
            pendingComma = none;
            previous = '"';
            continue;
        }
        if (c == '/' && i + 1 < t.size() && (t[i + 1] == '/' || t[i + 1] == '*')) {
            // Starts as the end of the text, which is the right end for a block comment that is
            // never closed; the two other cases set it to the line feed or to just after the
            // closing mark.
            std::size_t j = t.size();
            if (t[i + 1] == '/') {
                j = std::min(t.find('\n', i), t.size());
            } else if (const std::size_t close = t.find("*/", i + 2); close != std::string_view::npos) {
                j = close + 2;
            } else {
                view.openComment = true;
            }
            // One blank per byte, also for multi-byte characters, keeps the offsets equal to the
            // original's. Neither the pending comma nor the previous byte changes here, so a comma
            // followed by a comment and then a closing bracket still counts as trailing.
            for (std::size_t k = i; k < j; ++k)
                if (t[k] != '\n' && t[k] != '\r') out[k] = ' ';
            i = j;
            continue;
        }
        if (c == '}' || c == ']') {
            if (pendingComma != none && blankTrailingCommas) out[pendingComma] = ' ';
            pendingComma = none;
        } else if (c == ',') {
            // Only a comma that ends a member or element: "{,}" stays what it is.
            if (previous != 0 && previous != '{' && previous != '[' && previous != ',' && previous != ':')
                pendingComma = i;
            else pendingComma = none;
        } else if (!isJSONSpace(c)) {
            pendingComma = none;
        }
        if (!isJSONSpace(c)) previous = c;
        ++i;
    }
    return view;
}

// Every step reads a file with this one reader, so that what a connection could read its removal
// can read too. Nesting is bounded as the platform's reader bounds it.
constexpr int maxJSONDepth = 512;

// Derived from a standard exception so that the handlers around readJSON treat too deep a nesting
// like any other syntax error.
struct TooDeep : std::runtime_error {
    TooDeep() : std::runtime_error("nesting deeper than " + std::to_string(maxJSONDepth) + " levels") {}
};

Json readJSON(const std::string& text) {
    // The callback sees each container as it opens, with the root at depth 0. Depths 0 to 511
    // pass, which is 512 levels, and the next one throws before the parser goes deeper. Returning
    // true keeps the element in the result.
    return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t event, Json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= maxJSONDepth)
            throw TooDeep();
        return true;
    });
}

// Accepts any JSON value, not just an object, so it can read an entry's value on its own. A
// failure of any kind, nesting included, comes back as nothing; use parseRootObject where the user
// should learn the reason.
std::optional<Json> parseJSON(std::string_view text) {
    try {
        return readJSON(plainView(text).text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The strict reader's complaint without its exception tag: it says where and what.
std::string readerComplaint(const std::exception& e) {
    std::string text = e.what();
    // The library's messages begin with a tag such as "[json.exception.parse_error.101] "; the
    // text after it is kept. A message without the leading bracket, like the one of TooDeep,
    // passes unchanged.
    if (!text.empty() && text.front() == '[') {
        const std::size_t end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

// The gate for files before an edit: it either returns the parsed object or throws invalidJSON
// with a reason to show. Since the plain view keeps line breaks and offsets, the position the
// reader reports fits the user's own text.
Json parseRootObject(std::string_view text) {
    const PlainView view = plainView(text);
    // Tested on the plain view, so a file holding nothing but comments counts as empty as well. It
    // gets its own wording here instead of the reader's complaint about unexpected input.
    if (skipJSONSpace(view.text, 0, view.text.size()) == view.text.size())
        throw ConfigError::invalidJSON("the file is empty");
    if (view.openComment) throw ConfigError::invalidJSON("a comment is not closed");
    Json parsed;
    try {
        parsed = readJSON(view.text);
    } catch (const std::exception& e) {
        throw ConfigError::invalidJSON(readerComplaint(e));
    }
    if (!parsed.is_object()) throw ConfigError::invalidJSON("root is not a JSON object");
    return parsed;
}

// Decides whether an entry already starts the wanted program: the command and the arguments must
// be equal, in number and order. Other members, such as the type or settings the user added, are
// not compared, so an entry that differs in those alone is left as it is.
bool entryMatches(const Json& entry, std::string_view command, const std::vector<std::string>& arguments) {
    if (!entry.is_object()) return false;
    const auto c = entry.find("command");
    if (c == entry.end() || !c->is_string() || c->get_ref<const std::string&>() != command) return false;
    const auto a = entry.find("args");
    if (a == entry.end() || !a->is_array() || a->size() != arguments.size()) return false;
    for (std::size_t i = 0; i < arguments.size(); ++i)
        if (!(*a)[i].is_string() || (*a)[i].get_ref<const std::string&>() != arguments[i]) return false;
    return true;
}

// How the file lays itself out, so that a new entry looks like its neighbours.
struct JSONLayout {
    std::string newline = "\n";
    std::string unit = "    ";  // one level of indentation
};

// The blanks and tabs that begin the line holding byte `p`.
std::string lineIndent(std::string_view b, std::size_t p) {
    // p must not itself be a line feed, since rfind also looks at position p. On the first line
    // nothing is found and the line starts at 0.
    std::size_t start = b.rfind('\n', p);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::size_t end = start;
    while (end < b.size() && (b[end] == ' ' || b[end] == '\t')) ++end;
    return std::string(b.substr(start, end - start));
}

// Where the first member of a body begins its own line: its indentation; nothing when the body is
// empty or its first member shares the line of the opening brace.
std::optional<std::string> firstMemberIndent(std::string_view b, JSONRange body) {
    // All bytes between the line break and the first member are blanks, because the skip passed
    // over them, so that stretch is the indentation. A line break before the opening brace lies
    // outside the body and does not count.
    const std::size_t first = skipJSONSpace(b, body.begin, body.end);
    if (first >= body.end) return std::nullopt;
    const std::size_t lineBreak = b.substr(0, first).rfind('\n');
    if (lineBreak == std::string_view::npos || lineBreak < body.begin) return std::nullopt;
    return std::string(b.substr(lineBreak + 1, first - lineBreak - 1));
}

// One level of indentation is what the first member has beyond the line of the root's brace: a
// root at column 0 with members two blanks in gives a unit of two blanks. Where the first member
// does not extend the outer indentation, or shares the brace's line, the four blanks remain. A
// single CRLF anywhere in the text selects CRLF for the lines written.
JSONLayout detectLayout(std::string_view b, JSONRange root) {
    JSONLayout layout;
    if (b.find("\r\n") != std::string_view::npos) layout.newline = "\r\n";
    const std::string outer = lineIndent(b, root.begin - 1);
    if (const auto inner = firstMemberIndent(b, root);
        inner && inner->size() > outer.size() && inner->starts_with(outer))
        layout.unit = inner->substr(outer.size());
    return layout;
}

// Writes the text of the new entry. It holds references and views, not copies, so the layout, key,
// command and arguments must outlive it; insertingEntry makes one for the length of a single call.
struct EntryWriter {
    const JSONLayout& layout;
    std::string_view key;
    std::string_view command;
    const std::vector<std::string>& arguments;

    // Spread over lines, the first of which the caller places; `n` is the indentation of that line.
    std::string value(const std::string& n) const {
        using E = AgentSetupConfigEditor;
        const std::string& nl = layout.newline;
        // Indentation of the entry's own keys. With n of four blanks and a unit of two, the keys
        // stand at six, the arguments at eight and the closing brace back at four. The first line
        // carries no indentation because the caller has already written it.
        const std::string m = n + layout.unit;
        std::string text = "{" + nl + m + E::jsonString("type") + ": " + E::jsonString("stdio") + ",";
        text += nl + m + E::jsonString("command") + ": " + E::jsonString(command) + ",";
        text += nl + m + E::jsonString("args") + ": [";
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            text += nl + m + layout.unit + E::jsonString(arguments[i]);
            if (i + 1 < arguments.size()) text += ",";
        }
        return text + nl + m + "]" + nl + n + "}";
    }
    // On one line, for files written compactly.
    std::string compactValue() const {
        using E = AgentSetupConfigEditor;
        std::string text = "{" + E::jsonString("type") + ": " + E::jsonString("stdio") + ", " +
                           E::jsonString("command") + ": " + E::jsonString(command) + ", " + E::jsonString("args") +
                           ": [";
        for (std::size_t i = 0; i < arguments.size(); ++i) text += (i ? ", " : "") + E::jsonString(arguments[i]);
        return text + "]}";
    }
    // The member, with the containers of `path` from `index` on around it; nothing for `n`: compact.
    std::string member(const std::vector<std::string>& path, std::size_t index,
                       const std::optional<std::string>& n) const {
        using E = AgentSetupConfigEditor;
        // The recursion ends when no containers are left to make. For a path of x and y with index
        // 1, x exists already and the result is "y": { "key": {...} }; with index 2 it is the key
        // and its value alone.
        if (index == path.size()) return E::jsonString(key) + ": " + (n ? value(*n) : compactValue());
        // A container made here holds its member between blanks, which its removal leaves behind.
        if (!n) return E::jsonString(path[index]) + ": { " + member(path, index + 1, n) + " }";
        const std::string inner = *n + layout.unit;
        return E::jsonString(path[index]) + ": {" + layout.newline + inner + member(path, index + 1, inner) +
               layout.newline + *n + "}";
    }
};

// One change to the text: the bytes from "from" up to "to" give way to the new text. Equal offsets
// mean a pure insertion.
struct Splice {
    std::size_t from;
    std::size_t to;
    std::string text;
    bool replacesValue = false;  // [from, to) is an existing entry's value
    // How many containers the new text wraps around the entry. It is handed back to the caller so
    // that removingEntry can later take away that many and leave the containers the user had.
    std::size_t createdContainers = 0;
};

// A new first member of `body`: on a line of its own, indented like the members after it, where
// the body spans lines; on the brace's line otherwise. What it adds is exactly what the removal
// of a first member takes out again.
Splice firstMemberSplice(std::string_view b, JSONRange body, const EntryWriter& writer,
                         const std::vector<std::string>& path, std::size_t index) {
    // The containers of the path from index on are missing and get written around the entry. For a
    // path of two parts with the second one missing, that is one.
    const std::size_t created = path.size() - index;
    const std::size_t first = skipJSONSpace(b, body.begin, body.end);
    // The body has members: the new text goes right before the first of them and ends with a
    // comma, plus a line break and the same indentation where members have lines of their own. The
    // old first member thus keeps its place in the layout, and no comma after the last member has
    // to be touched.
    if (first < body.end) {
        if (const auto indent = firstMemberIndent(b, body))
            return {first, first, writer.member(path, index, indent) + "," + writer.layout.newline + *indent, false,
                    created};
        return {first, first, writer.member(path, index, std::nullopt) + ", ", false, created};
    }
    if (b.substr(body.begin, body.end - body.begin).find('\n') == std::string_view::npos)
        return {body.begin, body.begin, writer.member(path, index, std::nullopt), false, created};
    // The body is empty but spans lines. The new member is put directly after the brace with a
    // line break of its own in front, and the break already there then leads to the closing brace.
    const std::string indent = lineIndent(b, body.begin - 1) + writer.layout.unit;
    return {body.begin, body.begin, writer.layout.newline + indent + writer.member(path, index, indent), false,
            created};
}

// Goes down the path one container per call and yields at most one splice: a whole missing branch,
// a missing entry, or a new value for an entry that differs. Nothing is returned when the entry
// already matches, which makes a repeated insertion leave the file alone.
std::optional<Splice> ensureEntry(std::string_view b, JSONRange body, const std::vector<std::string>& path,
                                  std::size_t index, const EntryWriter& writer) {
    if (index == path.size()) {
        const auto member = findMember(b, body, writer.key);
        if (!member) return firstMemberSplice(b, body, writer, path, index);
        const std::string_view value = b.substr(member->valueStart, member->valueEnd - member->valueStart);
        const auto parsed = parseJSON(value);
        if (parsed && entryMatches(*parsed, writer.command, writer.arguments)) return std::nullopt;
        // A stale entry (another program path or token file) would keep the client on it.
        const std::string rewritten = value.find('\n') == std::string_view::npos
                                          ? writer.compactValue()
                                          : writer.value(lineIndent(b, member->keyStart));
        return Splice{member->valueStart, member->valueEnd, rewritten, true, 0};
    }
    const auto member = findMember(b, body, path[index]);
    if (!member) return firstMemberSplice(b, body, writer, path, index);
    // A key of the path that holds something other than an object is the user's data. It is
    // reported by name and not overwritten.
    if (b[member->valueStart] != '{') throw ConfigError::containerNotObject(path[index]);
    return ensureEntry(b, {member->valueStart + 1, member->valueEnd - 1}, path, index + 1, writer);
}

std::string joinedPath(const std::vector<std::string>& path, std::string_view key) {
    std::string text;
    for (const auto& part : path) text += part + ".";
    return text + std::string(key);
}

// Checks the finished text by a second way: it is parsed anew and the entry is looked up in the
// parsed tree, not by offsets. A splice that landed in the wrong place or broke the syntax
// therefore throws before the text reaches the caller.
void verifyEntry(std::string_view text, const std::vector<std::string>& path, std::string_view key,
                 std::string_view command, const std::vector<std::string>& arguments) {
    const Json root = parseRootObject(text);
    const Json* current = &root;
    for (const auto& part : path) {
        if (!current->is_object()) throw ConfigError::entryMismatchAfterWrite(joinedPath(path, key));
        const auto found = current->find(part);
        if (found == current->end()) throw ConfigError::entryMismatchAfterWrite(joinedPath(path, key));
        // Points into the parsed tree of root, which stays alive and unchanged until the function
        // ends, so no part of it is copied on the way down.
        current = &*found;
    }
    if (!current->is_object()) throw ConfigError::entryMismatchAfterWrite(joinedPath(path, key));
    const auto entry = current->find(std::string(key));
    if (entry == current->end() || !entryMatches(*entry, command, arguments))
        throw ConfigError::entryMismatchAfterWrite(joinedPath(path, key));
}

// The container body reached by `path`, or nothing when a key is missing or not an object.
std::optional<JSONRange> containerBody(std::string_view b, const std::vector<std::string>& path, std::size_t depth) {
    // Follows the first "depth" keys of the path; with depth 0 the result is the root's own body.
    // removingEntry lowers the depth step by step to reach the container that holds the one it
    // just emptied.
    JSONRange body = rootObjectBody(b);
    for (std::size_t i = 0; i < depth; ++i) {
        const auto member = findMember(b, body, path[i]);
        if (!member || b[member->valueStart] != '{') return std::nullopt;
        body = {member->valueStart + 1, member->valueEnd - 1};
    }
    return body;
}

// The bytes that removing `member` from `body` deletes: with the comma and blanks that lead to the
// next member, else with the comma before it, else with the blanks before it (and its own
// trailing comma), so a first member added by `firstMemberSplice` leaves no trace. `b` is the
// plain view of the text, in which trailing commas are blanks; `text` is its view with only the
// comments blanked, so that a comma in a comment is not taken for one.
JSONRange memberRemoval(std::string_view b, std::string_view text, JSONRange body, const JSONMember& member) {
    // Stops at a comma in either view: a trailing comma is a blank in b and still a comma in text,
    // while a comma inside a comment is blank in both.
    const auto nextToken = [&](std::size_t p) {
        while (p < body.end && isJSONSpace(b[p]) && text[p] != ',') ++p;
        return p;
    };
    const std::size_t after = nextToken(member.valueEnd);
    const bool commaAfter = after < body.end && text[after] == ',';
    const std::size_t next = commaAfter ? nextToken(after + 1) : after;
    // Another member follows. In {"a":1, "b":2}, removing a deletes offsets 1 to 7 and leaves
    // {"b":2}, with b now standing where a began.
    if (commaAfter && next < body.end && text[next] != ',') return {member.keyStart, next};
    std::size_t before = member.keyStart;
    while (before > body.begin && isJSONSpace(b[before - 1]) && text[before - 1] != ',') --before;
    // The last of several members takes the comma before it. In {"a":1, "b":2}, removing b deletes
    // from offset 6 and leaves {"a":1}. A trailing comma after the removed member stays and now
    // trails the one before.
    if (before > body.begin && text[before - 1] == ',') return {before - 1, member.valueEnd};
    // The sole member goes with the blanks before it and its own trailing comma, while the blanks
    // after it stay: { "a":1, } becomes { }. removingEntry recognises containers made by an
    // insertion from just these remaining blanks.
    return {before, commaAfter ? after + 1 : member.valueEnd};
}

// --- TOML ---------------------------------------------------------------------------------------

using TOMLKey = std::vector<std::string>;

// Gives one line more than there are line feeds, so text ending in a line feed has an empty last
// line and empty text has one empty line. joinLines is the exact inverse. The views keep a
// carriage return and point into the text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return lines;
}

std::string_view trimTOMLSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The first `wanted` byte of a TOML line outside basic and literal strings.
std::optional<std::size_t> firstOutsideStrings(std::string_view line, char wanted) {
    // Looks at one line by itself. A backslash skips the next byte in a basic string but is an
    // ordinary character in a literal one. In the line url = "a#b" # c the first # is passed over
    // and offset 12 is returned for the second.
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            if (quote == '"' && c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == wanted) {
            return i;
        }
    }
    return std::nullopt;
}

// The line without a final carriage return, its comment and surrounding blanks.
std::string_view meaningfulPart(std::string_view line) {
    // The carriage return goes first, because trimming takes off blanks and tabs alone and would
    // stop at it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto comment = firstOutsideStrings(line, '#')) line = line.substr(0, *comment);
    return trimTOMLSpace(line);
}

// A basic ("...") or literal ('...') string starting at `p`; `p` moves past it.
std::optional<std::string> parseTOMLString(std::string_view s, std::size_t& p) {
    // Returns the decoded text, or nothing when the string does not start here, is not closed or
    // has an escape TOML lacks. After a failure p may have moved, so callers give up and do not go
    // on from it.
    if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) return std::nullopt;
    const char quote = s[p++];
    std::string out;
    while (p < s.size()) {
        const char c = s[p++];
        if (c == quote) return out;
        // Literal strings have no escapes: a backslash in a single-quoted Windows path is kept as
        // it stands.
        if (quote == '\'' || c != '\\') {
            out += c;
            continue;
        }
        if (p >= s.size()) return std::nullopt;
        const char e = s[p++];
        switch (e) {
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'f': out += '\f'; break;
            case 'r': out += '\r'; break;
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'u':
            case 'U': {
                const std::size_t digits = e == 'u' ? 4 : 8;
                if (p + digits > s.size()) return std::nullopt;
                unsigned long cp = 0;
                for (std::size_t i = 0; i < digits; ++i) {
                    const char h = s[p + i];
                    const int v = h >= '0' && h <= '9'   ? h - '0'
                                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                         : -1;
                    if (v < 0) return std::nullopt;
                    cp = cp * 16 + static_cast<unsigned long>(v);
                }
                if (cp > 0x10FFFF) return std::nullopt;
                unicode::appendUTF8(out, static_cast<char32_t>(cp));
                p += digits;
                break;
            }
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

bool isBareKeyChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Splits a key into its decoded parts: a . "b.c" gives a and b.c, as a dot inside quotes does not
// separate. An empty key, a dot without a part after it or a foreign character gives nothing.
// Comparing parts and not text lets differently quoted spellings of the same key match.
std::optional<TOMLKey> parseDottedKey(std::string_view s) {
    TOMLKey key;
    std::size_t p = 0;
    for (;;) {
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
        if (p < s.size() && (s[p] == '"' || s[p] == '\'')) {
            auto part = parseTOMLString(s, p);
            if (!part) return std::nullopt;
            key.push_back(std::move(*part));
        } else {
            const std::size_t start = p;
            while (p < s.size() && isBareKeyChar(s[p])) ++p;
            if (p == start) return std::nullopt;
            key.emplace_back(s.substr(start, p - start));
        }
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
        if (p == s.size()) return key;
        if (s[p] != '.') return std::nullopt;
        ++p;
    }
}

// Compares whole parts, so a table named ab does not count as lying under a. A key equal to the
// prefix counts as well.
bool startsWith(const TOMLKey& key, const TOMLKey& prefix) {
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

bool looksLikeHeader(std::string_view part) { return part.size() >= 2 && part.front() == '[' && part.back() == ']'; }

struct TOMLHeader {
    std::optional<TOMLKey> key;  // none when it cannot be read
    bool arrayTable = false;
};

TOMLHeader readHeader(std::string_view part) {
    TOMLHeader header;
    // The double form needs at least four bytes, or the two brackets at each end would overlap. An
    // array of tables is marked because it is not the plain table that the editor rewrites, even
    // under the same name.
    if (part.size() >= 4 && part.substr(0, 2) == "[[" && part.substr(part.size() - 2) == "]]") {
        header.arrayTable = true;
        header.key = parseDottedKey(part.substr(2, part.size() - 4));
    } else {
        header.key = parseDottedKey(part.substr(1, part.size() - 2));
    }
    return header;
}

// The position of the "=" of a key/value line, outside quotes.
std::optional<std::size_t> assignmentAt(std::string_view part) { return firstOutsideStrings(part, '='); }

std::optional<std::string> parseStringValue(std::string_view value) {
    std::size_t p = 0;
    auto text = parseTOMLString(value, p);
    // Anything left after the string makes the value unreadable. That also turns away a multi-line
    // string: its three quotes first read as an empty string and leave the rest behind, so the
    // caller refuses to rewrite it.
    if (!text || trimTOMLSpace(value.substr(p)).size() != 0) return std::nullopt;
    return text;
}

// Reads an array of strings that begins and ends on this line; an empty array and a comma before
// the closing bracket are accepted. An array spread over several lines, or one holding something
// other than strings, gives nothing, and appendingTOMLEntry then refuses the table.
std::optional<std::vector<std::string>> parseStringArray(std::string_view value) {
    std::size_t p = 0;
    auto skip = [&] {
        while (p < value.size() && (value[p] == ' ' || value[p] == '\t')) ++p;
    };
    if (value.empty() || value[0] != '[') return std::nullopt;
    ++p;
    std::vector<std::string> items;
    for (;;) {
        skip();
        if (p < value.size() && value[p] == ']') {
            ++p;
            break;
        }
        auto item = parseTOMLString(value, p);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
        skip();
        if (p < value.size() && value[p] == ',') {
            ++p;
            continue;
        }
        if (p < value.size() && value[p] == ']') {
            ++p;
            break;
        }
        return std::nullopt;
    }
    if (!trimTOMLSpace(value.substr(p)).empty()) return std::nullopt;
    return items;
}

// The escapes that jsonString writes are valid in a TOML basic string too, so one function serves
// both formats.
std::string tomlCommandLine(std::string_view command) {
    return "command = " + AgentSetupConfigEditor::jsonString(command);
}

std::string tomlArgsLine(const std::vector<std::string>& arguments) {
    std::string text = "args = [";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i) text += ", ";
        text += AgentSetupConfigEditor::jsonString(arguments[i]);
    }
    return text + "]";
}

std::string joinLines(const std::vector<std::string_view>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

// Where the table `section` is defined in the text and how, as far as the editor can tell.
struct TOMLSectionScan {
    std::optional<std::size_t> header;       // line of "[section]"
    std::optional<std::size_t> end;          // first line after the table
    std::optional<std::size_t> commandLine;  // "command = ..." inside the table
    std::optional<std::size_t> argsLine;     // "args = ..." inside the table
    bool definedElsewhere = false;           // dotted keys, inline tables, sub-tables, repeats
};

// Reads the lines in order, keeping the table they belong to, and notes where the target's header,
// command and args stand. The line numbers hold for this list of lines alone. A definition in a
// form the editor does not rewrite sets definedElsewhere, on which the append gives up before
// changing anything.
TOMLSectionScan scanTOML(const std::vector<std::string_view>& lines, const TOMLKey& target) {
    TOMLSectionScan scan;
    TOMLKey table;
    bool inTarget = false;
    bool unknownTable = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view part = meaningfulPart(lines[i]);
        if (part.empty()) continue;
        if (looksLikeHeader(part)) {
            const TOMLHeader header = readHeader(part);
            if (inTarget && !scan.end) scan.end = i;
            inTarget = false;
            // Below a header that cannot be read the full name of a key is not known, so those
            // keys are skipped until the next header.
            unknownTable = !header.key;
            if (!header.key) continue;
            // The plain header of the target itself. A second one is a repeat, and a sub-table or
            // an array of tables under that name falls to the branch below; both set
            // definedElsewhere.
            if (!header.arrayTable && *header.key == target) {
                if (scan.header) scan.definedElsewhere = true;
                scan.header = i;
                scan.end.reset();
                inTarget = true;
            } else if (startsWith(*header.key, target)) {
                scan.definedElsewhere = true;
            }
            table = *header.key;
            continue;
        }
        if (part.front() == '[') continue;  // a line of a value spread over several lines
        const auto equals = assignmentAt(part);
        if (!equals) continue;
        const auto key = parseDottedKey(part.substr(0, *equals));
        if (!key || unknownTable) continue;
        if (inTarget) {
            if (*key == TOMLKey{"command"}) scan.commandLine = i;
            else if (*key == TOMLKey{"args"}) scan.argsLine = i;
            continue;
        }
        // Outside the table the full name decides. For the target a.b, the line b.command = "x"
        // under [a] lies inside the target, and a = {...} at the top may contain it, so the test
        // runs in both directions.
        TOMLKey full = table;
        full.insert(full.end(), key->begin(), key->end());
        if (startsWith(full, target) || startsWith(target, full)) scan.definedElsewhere = true;
    }
    if (inTarget && !scan.end) scan.end = lines.size();
    return scan;
}

bool isBlankTOMLLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return trimTOMLSpace(line).empty();
}

// One header of the table (its own or one of its sub-tables) and its last line that holds a key or
// a value; comments and blank lines after that line are not the table's.
struct TOMLTablePart {
    std::size_t header = 0;
    std::size_t last = 0;
};

// The table `target` first, then its sub-tables wherever they lie; empty when the table's own
// header is missing.
std::vector<TOMLTablePart> tablePartsOf(const std::vector<std::string_view>& lines, const TOMLKey& target) {
    // Collects what a removal has to take: the table and its sub-tables, even when other tables
    // lie between them. Comments and blank lines are skipped, so "last" stays on the last line
    // with content and what the user wrote after it is not part of the table.
    std::vector<TOMLTablePart> parts;
    std::optional<std::size_t> own;
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view part = meaningfulPart(lines[i]);
        if (part.empty()) continue;
        if (looksLikeHeader(part)) {
            const TOMLHeader header = readHeader(part);
            inside = false;
            if (!header.key || !startsWith(*header.key, target)) continue;
            const bool isOwn = *header.key == target && !header.arrayTable;
            if (isOwn && own) continue;
            // A header of the target's length that is not its own is the array form of the same
            // name; it is neither the table nor a sub-table and is passed over.
            if (!isOwn && header.key->size() == target.size()) continue;
            if (isOwn) own = parts.size();
            parts.push_back({i, i});
            inside = true;
            continue;
        }
        // A key, or a line of a value spread over several lines.
        if (inside) parts.back().last = i;
    }
    if (!own) return {};
    // Moves the table's own part to the front and keeps the others in file order: sub1, own, sub2
    // becomes own, sub1, sub2. removingTOMLEntry depends on the first part being the table itself.
    std::rotate(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(*own),
                parts.begin() + static_cast<std::ptrdiff_t>(*own) + 1);
    return parts;
}

// A section name that does not read as a dotted key is taken as a single part, so the callers have
// a key to compare with in either case.
TOMLKey sectionKey(std::string_view sectionHeader) {
    auto key = parseDottedKey(sectionHeader);
    return key ? *key : TOMLKey{std::string(sectionHeader)};
}

std::string_view valueOf(std::string_view line) {
    const std::string_view part = meaningfulPart(line);
    const auto equals = assignmentAt(part);
    // A line without an equals sign gives an empty value, which both value parsers reject.
    return equals ? trimTOMLSpace(part.substr(*equals + 1)) : std::string_view();
}

// Lines are joined with a bare line feed, so a replaced or added line in a CRLF file must bring
// its own carriage return to end like the others.
std::string keepCarriageReturn(std::string_view original, std::string replacement) {
    if (!original.empty() && original.back() == '\r') replacement += '\r';
    return replacement;
}

// Editors on some systems begin a UTF-8 file with a byte order mark. The functions work on the
// text after it and put it back in front of what they return.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// Runs the edit on the text after the mark, so offsets inside the edit functions count from there.
// The mark goes back in front of unchanged results too; otherwise a call that altered nothing
// would still return different bytes.
template <class Edit> AgentSetupConfigEdit keepingMark(std::string_view text, Edit&& edit) {
    const std::string_view mark = text.starts_with(byteOrderMark) ? byteOrderMark : std::string_view();
    AgentSetupConfigEdit result = edit(text.substr(mark.size()));
    result.text.insert(0, mark);
    return result;
}

// Meant for the raw text and not the plain view: there a comment counts as content, so a container
// in which the user left one is kept.
bool isAllJSONSpace(std::string_view text) { return skipJSONSpace(text, 0, text.size()) == text.size(); }

}  // namespace

std::string AgentSetupConfigEditor::jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Plain char may be signed, and a byte of a multi-byte character would then be negative
        // and pass for a control character below. As unsigned it is at least 0x80 and is copied as
        // it is, which leaves UTF-8 text unescaped.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

bool AgentSetupConfigEditor::hasControlCharacter(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// Adds the entry, or rewrites it when its command or arguments differ, and reports text that
// already matches as unchanged. The places are found in the plain view and the splice is applied
// to the original, which works because both have the same offsets; that is how comments survive.
AgentSetupConfigEdit AgentSetupConfigEditor::insertingEntry(std::string_view file,
                                                            const std::vector<std::string>& containerPath,
                                                            std::string_view entryKey, std::string_view command,
                                                            const std::vector<std::string>& arguments) {
    return keepingMark(file, [&](std::string_view json) -> AgentSetupConfigEdit {
        // Called for its exceptions alone: the scanners after it assume well-formed text.
        parseRootObject(json);
        const std::string plain = plainView(json).text;
        const JSONRange body = rootObjectBody(plain);
        const JSONLayout layout = detectLayout(plain, body);
        const auto splice = ensureEntry(plain, body, containerPath, 0,
                                        EntryWriter{layout, entryKey, command, arguments});
        if (!splice) return {std::string(json), false, std::nullopt};
        std::string text(json.substr(0, splice->from));
        text += splice->text;
        text += json.substr(splice->to);
        verifyEntry(text, containerPath, entryKey, command, arguments);
        // The value as the file wrote it, comments included.
        std::optional<std::string> replaced;
        if (splice->replacesValue) replaced = std::string(json.substr(splice->from, splice->to - splice->from));
        return {std::move(text), true, std::move(replaced), splice->createdContainers, 0};
    });
}

// Takes the entry out and then, from the inside outwards, the containers it leaves empty. A blank
// file, a missing container or a missing entry gives the text back unchanged; a file that is not
// valid JSON throws.
AgentSetupConfigEdit AgentSetupConfigEditor::removingEntry(std::string_view file,
                                                           const std::vector<std::string>& containerPath,
                                                           std::string_view entryKey,
                                                           std::optional<std::size_t> createdContainers) {
    return keepingMark(file, [&](std::string_view json) -> AgentSetupConfigEdit {
        const AgentSetupConfigEdit unchanged{std::string(json), false, std::nullopt};
        if (skipJSONSpace(plainView(json).text, 0, json.size()) == json.size()) return unchanged;
        parseRootObject(json);
        // How many containers may go at most. The recorded count protects the containers that were
        // there before the insertion; without a count each one on the path is a candidate, and its
        // layout decides below.
        const std::size_t removable = createdContainers ? std::min(*createdContainers, containerPath.size())
                                                        : containerPath.size();
        std::string text(json);
        std::size_t depth = containerPath.size();
        std::string_view key = entryKey;
        for (;;) {
            // Computed anew on each pass, because the erase below shifts the offsets of what
            // follows.
            const std::string plain = plainView(text).text;
            const auto body = containerBody(plain, containerPath, depth);
            if (!body) break;
            const auto member = findMember(plain, *body, key);
            if (!member) break;
            const JSONRange removal = memberRemoval(plain, plainView(text, false).text, *body, *member);
            text.erase(removal.begin, removal.end - removal.begin);
            // The number of containers already taken out is the path's length minus depth. With a
            // path of two and one container made, the first pass removes the entry (0 taken), the
            // second its container (1 taken), and the loop ends. The root object has no member of
            // its own and stays.
            if (depth == 0 || containerPath.size() - depth >= removable) break;
            const std::string after = plainView(text).text;
            const auto emptied = containerBody(after, containerPath, depth);
            if (!emptied) break;
            if (createdContainers) {
                // A container the insertion made goes once nothing but blanks is left in it.
                if (!isAllJSONSpace(std::string_view(text).substr(emptied->begin, emptied->end - emptied->begin)))
                    break;
            } else {
                // Not known: one left as an insertion lays it out (its braces on two lines, or on one
                // around a blank, and nothing between) goes.
                const std::string_view inside = std::string_view(after).substr(emptied->begin,
                                                                               emptied->end - emptied->begin);
                // After the sole member is gone, a container written over lines holds a line break
                // and the indentation of its brace's line, and one written compactly holds a
                // single blank. A container of bare braces, with nothing between, matches neither
                // and is kept, since that is also what an insertion into the user's own empty
                // container leaves behind.
                const std::string indent = lineIndent(after, emptied->begin - 1);
                if (inside != "\n" + indent && inside != "\r\n" + indent && inside != " ") break;
            }
            --depth;
            key = containerPath[depth];
        }
        if (text == json) return unchanged;
        // The shortened text must still parse as an object, or the edit is dropped with an error
        // and the caller never receives it.
        const auto parsed = parseJSON(text);
        if (!parsed || !parsed->is_object()) throw ConfigError::invalidJSON("removal would corrupt the file");
        return {std::move(text), true, std::nullopt};
    });
}

// Puts the value that insertingEntry handed back into the entry again, byte for byte with its
// comments. Whatever value stands there now is replaced without being compared. If the entry or a
// container on the way is gone, there is nothing to restore and the text stays.
AgentSetupConfigEdit AgentSetupConfigEditor::restoringEntry(std::string_view file,
                                                            const std::vector<std::string>& containerPath,
                                                            std::string_view entryKey, std::string_view previousValue) {
    return keepingMark(file, [&](std::string_view json) -> AgentSetupConfigEdit {
        const AgentSetupConfigEdit unchanged{std::string(json), false, std::nullopt};
        const std::string plain = plainView(json).text;
        if (skipJSONSpace(plain, 0, plain.size()) == plain.size()) return unchanged;
        parseRootObject(json);
        const auto body = containerBody(plain, containerPath, containerPath.size());
        if (!body) return unchanged;
        const auto member = findMember(plain, *body, entryKey);
        if (!member) return unchanged;
        std::string text(json.substr(0, member->valueStart));
        text += previousValue;
        text += json.substr(member->valueEnd);
        // The previous value comes from the caller and is not checked by itself, so the whole text
        // is parsed after it is put in.
        const auto parsed = parseJSON(text);
        if (!parsed || !parsed->is_object()) throw ConfigError::invalidJSON("restoring would corrupt the file");
        return {std::move(text), true, std::nullopt};
    });
}

// Appends a new table at the end of the text, or rewrites the command and args lines of the one
// already there. In the second case the old two lines are returned for restoringTOMLEntry. A table
// in a form that cannot be placed, or a value that is not a one-line string or string array,
// throws uneditable and nothing is changed.
AgentSetupConfigEdit AgentSetupConfigEditor::appendingTOMLEntry(std::string_view sectionHeader,
                                                                std::string_view command,
                                                                const std::vector<std::string>& arguments,
                                                                std::string_view file) {
    bool control = hasControlCharacter(command);
    for (const auto& argument : arguments) control = control || hasControlCharacter(argument);
    if (control) throw ConfigError::uneditable("A path holds a control character and cannot be written to TOML.");
    return keepingMark(file, [&](std::string_view toml) -> AgentSetupConfigEdit {
        const TOMLKey target = sectionKey(sectionHeader);
        const auto lines = splitLines(toml);
        const TOMLSectionScan scan = scanTOML(lines, target);
        const std::string refusal = "The entry '" + std::string(sectionHeader) +
                                    "' is defined in a form that cannot be rewritten safely.";
        if (scan.definedElsewhere) throw ConfigError::uneditable(refusal);
        if (!scan.header) {
            std::string text(toml);
            // Line feeds needed for one blank line before the header: text ending in no line feed
            // gets two, in one gets one, in two or an empty text gets none. The number is returned
            // so that removingTOMLEntry can take exactly these out again.
            std::size_t separator = 0;
            if (!text.empty() && text.back() != '\n') ++separator;
            if (!text.empty() && !text.ends_with("\n\n")) ++separator;
            text.append(separator, '\n');
            text += "[" + std::string(sectionHeader) + "]\n" + tomlCommandLine(command) + "\n" +
                    tomlArgsLine(arguments) + "\n";
            return {std::move(text), true, std::nullopt, 0, separator};
        }
        // A table the user wrote by hand may lack either key: the missing one is added below the
        // header (args below command), and recorded as an empty line so the restore takes it out.
        std::optional<std::string> oldCommand;
        std::optional<std::vector<std::string>> oldArguments;
        if (scan.commandLine) {
            oldCommand = parseStringValue(valueOf(lines[*scan.commandLine]));
            if (!oldCommand) throw ConfigError::uneditable(refusal);
        }
        if (scan.argsLine) {
            oldArguments = parseStringArray(valueOf(lines[*scan.argsLine]));
            if (!oldArguments) throw ConfigError::uneditable(refusal);
        }
        // A key the table lacks is an empty optional and so differs from the wanted value, which
        // means a table with one key missing is completed and not taken as done.
        if (oldCommand == command && oldArguments == arguments) return {std::string(toml), false, std::nullopt};
        const auto lineOf = [&](const std::optional<std::size_t>& at) {
            return at ? std::string(lines[*at]) : std::string();
        };
        // Holds two lines in fixed order, command then args, with the original text of each
        // including its comment and carriage return. The restore depends on there being exactly
        // two.
        const std::string previous = lineOf(scan.commandLine) + "\n" + lineOf(scan.argsLine);
        // The lines are copied because some get new text of their own; the untouched ones could
        // have stayed views.
        std::vector<std::string> owned(lines.begin(), lines.end());
        const std::string_view ending = lines[*scan.header];
        // Existing lines are replaced before anything is inserted, since an insertion moves the
        // lines after it and the scanned line numbers would no longer fit.
        if (scan.argsLine) owned[*scan.argsLine] = keepCarriageReturn(lines[*scan.argsLine], tomlArgsLine(arguments));
        if (scan.commandLine)
            owned[*scan.commandLine] = keepCarriageReturn(lines[*scan.commandLine], tomlCommandLine(command));
        // A missing command goes directly below the header and a missing args below the command,
        // so the command has to be in place first. With both missing, the result is header,
        // command, args.
        const std::size_t commandAt = scan.commandLine ? *scan.commandLine : *scan.header + 1;
        if (!scan.commandLine) {
            owned.insert(owned.begin() + static_cast<std::ptrdiff_t>(commandAt),
                         keepCarriageReturn(ending, tomlCommandLine(command)));
        }
        if (!scan.argsLine)
            owned.insert(owned.begin() + static_cast<std::ptrdiff_t>(commandAt + 1),
                         keepCarriageReturn(ending, tomlArgsLine(arguments)));
        // These views point into the owned strings, so no line may be added or changed between
        // here and the join.
        std::vector<std::string_view> views(owned.begin(), owned.end());
        return {joinLines(views), true, previous};
    });
}

AgentSetupConfigEdit AgentSetupConfigEditor::restoringTOMLEntry(std::string_view sectionHeader,
                                                                std::string_view previousBody, std::string_view file) {
    return keepingMark(file, [&](std::string_view toml) -> AgentSetupConfigEdit {
        const auto lines = splitLines(toml);
        const TOMLSectionScan scan = scanTOML(lines, sectionKey(sectionHeader));
        const auto previous = splitLines(previousBody);
        // Works on a table that has both lines, as an append leaves it. If the user has since
        // removed one, or the record does not hold two lines, the text is returned unchanged.
        if (!scan.header || !scan.commandLine || !scan.argsLine || previous.size() != 2)
            return {std::string(toml), false, std::nullopt};
        // An empty line stands for a key the table did not have: the line written for it goes.
        std::vector<std::string_view> views;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string_view was = i == *scan.commandLine ? previous[0]
                                         : i == *scan.argsLine  ? previous[1]
                                                                : lines[i];
            // Drops a line just when it is one of the two and its record is empty; blank lines
            // elsewhere in the text are empty too and must stay.
            if (!was.empty() || (i != *scan.commandLine && i != *scan.argsLine)) views.push_back(was);
        }
        return {joinLines(views), true, std::nullopt};
    });
}

// Removes the table together with its sub-tables. It first tries to undo an append exactly, and
// otherwise takes out whole lines. When the count of line feeds is not known, the second way is
// used.
AgentSetupConfigEdit AgentSetupConfigEditor::removingTOMLEntry(std::string_view sectionHeader, std::string_view file,
                                                               std::optional<std::size_t> separatorLineFeeds) {
    return keepingMark(file, [&](std::string_view toml) -> AgentSetupConfigEdit {
        const TOMLKey target = sectionKey(sectionHeader);
        const std::vector<std::string_view> lines = splitLines(toml);
        const std::vector<TOMLTablePart> parts = tablePartsOf(lines, target);
        if (parts.empty()) return {std::string(toml), false, std::nullopt};
        const TOMLTablePart& table = parts.front();
        // The views point into toml, so the distance between the two pointers is the header's byte
        // offset.
        const std::size_t header = static_cast<std::size_t>(lines[table.header].data() - toml.data());
        // Where the table's last line ends, its line feed included.
        const std::size_t tableEnd = static_cast<std::size_t>(lines[table.last].data() - toml.data()) +
                                     lines[table.last].size() + (table.last + 1 < lines.size() ? 1 : 0);
        // Holds while the table is still the last thing in the text and has no sub-tables. For "x"
        // plus a line feed the append added one more, so one is removed before the header and "x"
        // with its single line feed remains.
        if (parts.size() == 1 && tableEnd == toml.size() && separatorLineFeeds) {
            // The table the append put last is still last: the text before it and the line feeds
            // the append added are all that goes, so the text is what it was before, byte for byte.
            const std::size_t from = header >= *separatorLineFeeds ? header - *separatorLineFeeds : header;
            if (toml.substr(from, header - from) == std::string(*separatorLineFeeds, '\n'))
                return {std::string(toml.substr(0, from)), true, std::nullopt};
        }
        // Only the table's own lines go, with one blank line before each header (none where the
        // append put none); comments and blank lines after its last key are the user's.
        std::vector<bool> removed(lines.size(), false);
        for (std::size_t k = 0; k < parts.size(); ++k) {
            // The blank line before a header goes with it, so a table between two others leaves
            // one blank line and not two. Taking off one line at most keeps wider gaps the user
            // made, less that one.
            std::size_t from = parts[k].header;
            const bool blankBefore = k > 0 || !separatorLineFeeds || *separatorLineFeeds > 0;
            if (blankBefore && from > 0 && !removed[from - 1] && isBlankTOMLLine(lines[from - 1])) --from;
            for (std::size_t i = from; i <= parts[k].last; ++i) removed[i] = true;
        }
        std::vector<std::string_view> kept;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (!removed[i]) kept.push_back(lines[i]);
        // Joining puts line feeds between the kept lines alone, so the empty last line of a text
        // that ended in a line feed brings that line feed back.
        std::string text = joinLines(kept);
        if (removed.back()) {
            // The table ended the text: it keeps the number of final line feeds it had.
            std::size_t trailing = 0;
            while (trailing < toml.size() && toml[toml.size() - 1 - trailing] == '\n') ++trailing;
            while (!text.empty() && text.back() == '\n') text.pop_back();
            text.append(trailing, '\n');
        }
        return {std::move(text), true, std::nullopt};
    });
}

}  // namespace qarn
