/*
 * Pulls edit commands out of a model's reply and leaves the text that is to be shown. Commands can
 * come as a JSON array between EDIT marks, as invoke blocks or as tool_call blocks. parseCommands
 * runs the three parsers in that order, each on the text the one before left over, and joins their
 * commands. The two tag forms share parseBlocks and differ in the BlockForm they give it, while
 * decodeInvokeValue turns their raw parameter texts into JSON values. stripInstructionTags removes
 * the same forms without reading them, and estimateTokens stands apart as a rough size measure.
 */
#include "ai/tools/AIEditParser.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "ai/tools/AIToolCatalog.h"
#include "edit/LooseJson.h"
#include "foundation/Logger.h"
#include "platform/Regex.h"
#include "platform/Unicode.h"

namespace qarn {

namespace ai_edit_parser_detail {

// Both marks are searched for byte for byte, so one with other case or inner spaces is ordinary
// text.
constexpr std::string_view editOpen = "<!--EDIT-->";
constexpr std::string_view editClose = "<!--ENDEDIT-->";

// A fixed pattern compiled once; nothing when it does not compile.
const Regex* compiled(std::string_view pattern) {
    try {
        // Never freed: the callers keep the pointer in a function-local static for the life of the
        // program. A null result reaches parseBlocks, which then leaves the text as it is.
        return new Regex(pattern);
    } catch (const RegexError&) {
        return nullptr;
    }
}

// A search that ran past the engine's limits counts as no match.
std::optional<RegexMatch> searchSafely(const Regex& regex, std::string_view text, size_t from = 0) {
    try {
        return regex.search(text, from);
    } catch (const RegexError&) {
        return std::nullopt;
    }
}

// Deletes the mark wherever it occurs, in one pass from left to right. A mark that forms only
// where two pieces meet is not found. The mark must not be empty, since the search would then
// never move on.
void replaceAll(std::string& text, std::string_view mark) {
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, from)) {
        out.append(text, from, at - from);
        from = at + mark.size();
    }
    // A match moves this past the end of the mark, so zero means none was found and the text can
    // stay untouched.
    if (from == 0) return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

// Every "```json" first, then every "```".
void removeFenceMarks(std::string& text) {
    // The longer mark has to go first. If the bare fence were removed before it, the word "json"
    // would be left behind in the text.
    replaceAll(text, "```json");
    replaceAll(text, "```");
}

// Treats a group that matched nothing like one that took no part, so a caller can fall back to
// another group.
std::optional<std::string> groupIfPresent(const RegexMatch& match, size_t index) {
    auto group = match.group(index);
    if (!group || group->empty()) return std::nullopt;
    return group;
}

// A JSON array or object; scalars are never read as JSON, so a text parameter "true" or "1e3"
// keeps its text.
std::optional<Json> containerJSON(std::string_view text) {
    // Looks at the very first character, so the text must already be trimmed: a leading space
    // would make an array count as plain text.
    if (text.empty() || (text.front() != '[' && text.front() != '{')) return std::nullopt;
    try {
        return json::parse(text);
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A finite decimal number: sign, digits with an optional fraction, an optional exponent. Never
// "nan", "inf" or hexadecimal, which JSON cannot write back.
std::optional<double> finiteDecimal(std::string_view text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    // Counts digits on both sides of the point together, so "5." and ".5" pass this check while
    // "." and "-" do not.
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponentDigits = 0;
        while (i < text.size() && isDigit(text[i])) ++i, ++exponentDigits;
        // An exponent mark needs digits after it: "1e3" is a number, "1e" and "1e+" are not.
        if (exponentDigits == 0) return std::nullopt;
    }
    // Whatever is left over makes the whole text no number, so "12px" is refused rather than read
    // as 12.
    if (i != text.size()) return std::nullopt;
    auto value = loose_json::parseReal(text);
    // The form alone does not bound the size: "1e999" is well formed but too large for a double,
    // and is refused here.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

// What sets one tag form apart from another: its opening and closing text, the two patterns, and
// how the pattern groups give a name and a parameter. The patterns are borrowed and may be null,
// which parseBlocks checks before using them.
struct BlockForm {
    std::string_view open;
    std::string_view close;
    const Regex* namePattern;
    const Regex* paramPattern;
    std::function<std::optional<std::string>(const RegexMatch&)> name;
    // Key and raw value of one parameter match; nothing stops the reading of the block.
    std::function<std::optional<std::pair<std::string, RegexCapture>>(const RegexMatch&)> param;
};

}  // namespace ai_edit_parser_detail

using namespace ai_edit_parser_detail;

namespace {

// Takes the blocks out one by one from the front of a working copy, building a record with
// "action" and the parameters for each block that names a tool. The result is the records and the
// trimmed remainder, or no list at all when no record came out.
AIEditParser::ParseResult parseBlocks(
    std::string_view input, const BlockForm& form,
    const std::function<Json(std::string_view, std::optional<std::string_view>)>& decode) {
    if (!form.namePattern || !form.paramPattern) return {std::nullopt, std::string(input)};
    std::string working(input);
    std::vector<Json> edits;
    size_t searchFrom = 0;
    while (true) {
        const size_t start = working.find(form.open, searchFrom);
        if (start == std::string::npos) break;
        // Takes the nearest closing text after the opening one, so blocks do not nest.
        const size_t close = working.find(form.close, start + form.open.size());
        if (close == std::string::npos) break;
        const size_t end = close + form.close.size();
        const std::string_view block = std::string_view(working).substr(start, end - start);
        auto nameMatch = searchSafely(*form.namePattern, block);
        std::optional<std::string> name = nameMatch ? form.name(*nameMatch) : std::nullopt;
        // A block without a readable name adds no record but is still cut from the text below, so
        // its tags are not shown.
        if (name) {
            Json record = Json::object();
            record["action"] = *name;
            size_t from = 0;
            while (auto match = searchSafely(*form.paramPattern, block, from)) {
                auto param = form.param(*match);
                if (!param) break;
                // The type is looked up by tool and parameter name together and steers the
                // decoding. A parameter name that occurs twice keeps its last value.
                auto type = AIToolCatalog::paramType(*name, param->first);
                record[param->first] = decode(param->second.text, type);
                // The value ends past the start of its match, so the search always moves on.
                from = param->second.end;
            }
            edits.push_back(std::move(record));
        }
        working.erase(start, end - start);
        // Removing the block may join an opening text across the cut; nothing before that can start one.
        searchFrom = start >= form.open.size() ? start - (form.open.size() - 1) : 0;
    }
    // An opening text still here has no closing one, so everything from it to the end is dropped,
    // including any prose after it.
    const size_t unclosed = working.find(form.open);
    if (unclosed != std::string::npos) working.erase(unclosed);
    removeFenceMarks(working);
    std::string display = unicode::trimmed(working);
    if (edits.empty()) return {std::nullopt, std::move(display)};
    return {std::move(edits), std::move(display)};
}

// Removes every complete block of one form; an unclosed one cuts the text.
void stripBlocks(std::string& text, std::string_view open, std::string_view close) {
    // Walks the text the way parseBlocks does, so the same stretches disappear, but reads no names
    // or parameters.
    size_t searchFrom = 0;
    while (true) {
        const size_t start = text.find(open, searchFrom);
        if (start == std::string::npos) return;
        const size_t closeAt = text.find(close, start + open.size());
        if (closeAt == std::string::npos) {
            text.erase(start);
            return;
        }
        text.erase(start, closeAt + close.size() - start);
        searchFrom = start >= open.size() ? start - (open.size() - 1) : 0;
    }
}

}  // namespace

Json AIEditParser::decodeInvokeValue(std::string_view raw, std::optional<std::string_view> type) {
    const std::string trimmed = unicode::trimmed(raw);
    // An empty value becomes an empty text whatever the type, so the parameter is still in the
    // record.
    if (trimmed.empty()) return Json("");
    if (type == "number" || type == "integer") {
        // An array or object is accepted even where a number is declared, and is passed on as
        // such.
        if (auto value = containerJSON(trimmed)) return std::move(*value);
        // Integers are stored as doubles too, so "8" becomes 8.0. A text that is no number is kept
        // as text below, not dropped.
        if (auto number = finiteDecimal(trimmed)) return Json(*number);
        return Json(trimmed);
    }
    if (type == "boolean") {
        // Only the exact lower-case words are converted, so "True" or "1" stays a text.
        if (trimmed == "true") return Json(true);
        if (trimmed == "false") return Json(false);
        return Json(trimmed);
    }
    if (auto value = containerJSON(trimmed)) return std::move(*value);
    return Json(trimmed);
}

AIEditParser::ParseResult AIEditParser::parseEditBlock(std::string_view text) {
    const size_t open = text.find(editOpen);
    if (open == std::string_view::npos) return {std::nullopt, std::string(text)};
    const size_t close = text.find(editClose, open + editOpen.size());
    // Without a complete block the text comes back whole, opening mark included. An unclosed tag
    // block is handled differently, as parseBlocks cuts it off.
    if (close == std::string_view::npos) return {std::nullopt, std::string(text)};

    std::string body(text.substr(open + editOpen.size(), close - open - editOpen.size()));
    removeFenceMarks(body);
    body = unicode::trimmed(body);
    std::optional<std::vector<Json>> edits;
    try {
        Json parsed = json::parse(body);
        if (parsed.is_array()) {
            bool allObjects = true;
            for (const Json& element : parsed) allObjects = allObjects && element.is_object();
            // Reached only when the body is an array made up of objects: one stray number or text
            // in it rejects all its commands. An empty array gives an empty list, which is not the
            // same as a failed parse here.
            if (allObjects) edits = parsed.get<std::vector<Json>>();
        }
    } catch (const JsonError&) {
        edits.reset();
    }
    if (edits) Logger::info("[AI] 解析到 " + std::to_string(edits->size()) + " 条编辑指令");
    else Logger::warn("[AI] EDIT 块 JSON 解析失败: " + unicode::truncated(body, 200));

    // The block is left out of the shown text even when its JSON could not be read. Only the first
    // block is handled, and a later one stays in the text.
    std::string display(text.substr(0, open));
    display.append(text.substr(close + editClose.size()));
    removeFenceMarks(display);
    return {std::move(edits), unicode::trimmed(display)};
}

AIEditParser::ParseResult AIEditParser::parseInvokeBlocks(std::string_view text) {
    static const Regex* name = compiled(R"re(<invoke\s+name\s*=\s*["']([^"']+)["'])re");
    // The value is matched lazily and ends at the nearest closing tag, and it may span lines. The
    // name may stand in single or double quotes.
    static const Regex* param = compiled(R"re(<parameter\s+name\s*=\s*["']([^"']+)["'][^>]*>([\s\S]*?)</parameter>)re");
    const BlockForm form{"<invoke",
                         "</invoke>",
                         name,
                         param,
                         [](const RegexMatch& m) { return groupIfPresent(m, 1); },
                         [](const RegexMatch& m) -> std::optional<std::pair<std::string, RegexCapture>> {
                             // Entry 0 is the whole match, so the two groups need three entries.
                             // An empty value still counts as a group that took part, and the
                             // parameter is kept.
                             if (m.groups.size() < 3 || !m.groups[1] || !m.groups[2]) return std::nullopt;
                             return std::make_pair(m.groups[1]->text, *m.groups[2]);
                         }};
    return parseBlocks(text, form, decodeInvokeValue);
}

AIEditParser::ParseResult AIEditParser::parseToolCallBlocks(std::string_view text) {
    // Two spellings are read: function name="x" puts the name in group 1 and function=x puts it in
    // group 2. The parameter pattern does the same and has the value in group 3, so parameter=bars
    // around 4 gives the key "bars" and the text "4".
    static const Regex* name = compiled(R"re(<function(?:\s+name\s*=\s*["']([^"']+)["']|\s*=\s*([^\s>]+))[^>]*>)re");
    static const Regex* param = compiled(
        R"re(<parameter(?:\s+name\s*=\s*["']([^"']+)["']|\s*=\s*([^\s>]+))[^>]*>([\s\S]*?)</parameter>)re");
    const BlockForm form{"<tool_call",
                         "</tool_call>",
                         name,
                         param,
                         [](const RegexMatch& m) {
                             if (auto named = groupIfPresent(m, 1)) return named;
                             return groupIfPresent(m, 2);
                         },
                         [](const RegexMatch& m) -> std::optional<std::pair<std::string, RegexCapture>> {
                             if (m.groups.size() < 4 || !m.groups[3]) return std::nullopt;
                             std::optional<std::string> key = groupIfPresent(m, 1);
                             if (!key) key = m.group(2);
                             if (!key) return std::nullopt;
                             return std::make_pair(std::move(*key), *m.groups[3]);
                         }};
    return parseBlocks(text, form, decodeInvokeValue);
}

// The commands come out grouped by form: EDIT first, then invoke, then tool_call, whatever their
// order in the reply. The text to show is the last parser's, as it has been through all three.
AIEditParser::ParseResult AIEditParser::parseCommands(std::string_view reply) {
    ParseResult edit = parseEditBlock(reply);
    ParseResult invoke = parseInvokeBlocks(edit.displayContent);
    ParseResult toolCall = parseToolCallBlocks(invoke.displayContent);
    std::vector<Json> edits;
    for (auto* part : {&edit.edits, &invoke.edits, &toolCall.edits})
        if (*part)
            edits.insert(edits.end(), std::make_move_iterator((*part)->begin()),
                         std::make_move_iterator((*part)->end()));
    if (edits.empty()) return {std::nullopt, std::move(toolCall.displayContent)};
    return {std::move(edits), std::move(toolCall.displayContent)};
}

std::string AIEditParser::stripInstructionTags(std::string_view input) {
    std::string text(input);
    const size_t open = text.find(editOpen);
    if (open != std::string::npos) {
        const size_t close = text.find(editClose, open + editOpen.size());
        // An unclosed EDIT mark ends the text right there. The part before it is returned as it
        // stands, neither trimmed nor searched for tag blocks.
        if (close == std::string::npos) return text.substr(0, open);
        text.erase(open, close + editClose.size() - open);
        // Fence marks go only when an EDIT block was removed, so a reply without one keeps its
        // code blocks.
        removeFenceMarks(text);
    }
    stripBlocks(text, "<invoke", "</invoke>");
    stripBlocks(text, "<tool_call", "</tool_call>");
    return unicode::trimmed(text);
}

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the scalar or of the ill-formed sequence (one U+FFFD) at `offset`. Two- and
// three-byte scalars outside the surrogates, most non-ASCII text, are read here; the rest by the
// full decoder.
size_t wellFormedLength(std::string_view text, size_t offset) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + offset;
    const size_t left = text.size() - offset;
    // The range starts at C2 because C0 and C1 could only begin overlong forms. For E0 and ED, the
    // next check does not apply, as their second byte has a narrower range that the full decoder
    // has to judge. "é" (C3 A9) gives 2 and "中" (E4 B8 AD) gives 3.
    if (bytes[0] >= 0xC2 && bytes[0] <= 0xDF && left >= 2 && isContinuation(bytes[1])) return 2;
    if (bytes[0] >= 0xE1 && bytes[0] <= 0xEF && bytes[0] != 0xED && left >= 3 && isContinuation(bytes[1]) &&
        isContinuation(bytes[2]))
        return 3;
    // At least one byte, so the loop in estimateTokens moves on whatever length the decoder
    // reports.
    return std::max<size_t>(1, unicode::decodeUTF8(text, offset).length);
}

}  // namespace

uint64_t AIEditParser::estimateTokens(std::string_view text) {
    uint64_t nonASCII = 0;
    uint64_t ascii = 0;
    for (size_t offset = 0; offset < text.size();) {
        // Runs of ASCII, the bulk of most texts, eight bytes at a time.
        uint64_t word = 0;
        // The length test comes first so that no byte past the end is copied, and memcpy allows
        // any alignment. The mask picks the top bit of each of the eight bytes, which is clear in
        // ASCII. A mixed word is read byte by byte or scalar by scalar below.
        if (offset + sizeof word <= text.size() &&
            (std::memcpy(&word, text.data() + offset, sizeof word), (word & 0x8080808080808080ULL) == 0)) {
            ascii += sizeof word;
            offset += sizeof word;
            continue;
        }
        if (static_cast<unsigned char>(text[offset]) < 0x80) {
            ++ascii;
            ++offset;
            continue;
        }
        ++nonASCII;
        offset += wellFormedLength(text, offset);
    }
    // A non-ASCII scalar counts as one token and ten ASCII characters as three: 2 Chinese
    // characters with 10 letters give 2 + 3 = 5. The product comes before the division, which
    // rounds down, so 4 letters give 1 and 3 letters give 0.
    return nonASCII + ascii * 3 / 10;
}

}  // namespace qarn
