/*
 * Scans UTF-8 text by hand for spans such as 副歌[17+8], for bar numbers written before 小节, and for
 * fixed key phrases. The structured scans decode the text into code points that keep their byte
 * offsets, then walk that array with helpers that take an index and return the one after what they
 * matched. A scan resumes behind each match it takes, so matches do not overlap. The phrase checks
 * skip the decoding and search the bytes directly. No state is kept between calls.
 */
#include "ai/transport/AICompactionSummaryNotation.h"

#include <limits>
#include <optional>

#include "platform/Unicode.h"

namespace qarn {

namespace {

// Scans compare `value` and count in array indices; `offset` leads back to the original bytes when
// a name has to be cut out.
struct CodePoint {
    char32_t value = 0;
    size_t offset = 0;  // byte offset in the text
    size_t length = 0;
};

std::vector<CodePoint> decode(std::string_view text) {
    std::vector<CodePoint> points;
    for (size_t offset = 0; offset < text.size();) {
        const unicode::DecodedCodePoint decoded = unicode::decodeUTF8(text, offset);
        // A zero length would leave `offset` where it is and loop forever, so decoding stops and
        // keeps the points read so far.
        if (decoded.length == 0) break;
        points.push_back({decoded.value, offset, decoded.length});
        offset += decoded.length;
    }
    return points;
}

bool isASCIILetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isIdeograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }
bool isNameStart(char32_t c) { return isASCIILetter(c) || isIdeograph(c); }
bool isNamePart(char32_t c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// A decimal digit of any script, as a pattern's \d admits it: a code point whose ten-digit run
// (zero to nine) holds consecutive values. Subscripts form such a run but are not decimal digits.
bool isDecimalDigit(char32_t c) {
    if (c >= '0' && c <= '9') return true;
    if (c < 0x80 || (c >= 0x2080 && c <= 0x2089)) return false;
    const auto value = unicode::wholeNumberValue(c);
    if (!value || *value < 0 || *value > 9) return false;
    // Steps back to where the zero of the run must be: U+0665 with value 5 gives U+0660, and
    // U+0660 to U+0669 must then yield 0 to 9 in turn. `c` is at least 0x80 here, so the
    // subtraction cannot wrap.
    const char32_t zero = c - static_cast<char32_t>(*value);
    for (char32_t k = 0; k < 10; ++k)
        if (unicode::wholeNumberValue(zero + k) != static_cast<int64_t>(k)) return false;
    return true;
}

// A closed list: a vertical tab or a zero-width space is not in it and so breaks a match.
bool isPatternSpace(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case 0x20:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// The run of digits from `i`; the end index. The value when every digit is ASCII and it fits.
struct DigitRun {
    size_t end = 0;
    std::optional<int64_t> value;
};

DigitRun digits(const std::vector<CodePoint>& points, size_t i) {
    // An empty run would report the value 0, not none, so callers check that a digit stands at `i`
    // first.
    DigitRun run{i, int64_t{0}};
    for (; run.end < points.size() && isDecimalDigit(points[run.end].value); ++run.end) {
        const char32_t c = points[run.end].value;
        // Once the value is lost the loop still runs on, so that `end` lies behind the whole
        // number and the caller can match what follows.
        if (!run.value) continue;
        if (c < '0' || c > '9') {
            run.value.reset();
            continue;
        }
        const int64_t digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a 7 still fits and an 8 drops the value.
        if (*run.value > (std::numeric_limits<int64_t>::max() - digit) / 10) run.value.reset();
        else run.value = *run.value * 10 + digit;
    }
    return run;
}

size_t skipSpaces(const std::vector<CodePoint>& points, size_t i) {
    while (i < points.size() && isPatternSpace(points[i].value)) ++i;
    return i;
}

// "小节" at `i`: the index after it.
std::optional<size_t> barWord(const std::vector<CodePoint>& points, size_t i) {
    if (i + 1 < points.size() && points[i].value == U'小' && points[i + 1].value == U'节') return i + 2;
    return std::nullopt;
}

// The first bar of every match of "(\d+)\s*[~\-到]\s*(\d+)\s*小节", in text order.
std::vector<std::optional<int64_t>> barRanges(const std::vector<CodePoint>& points) {
    std::vector<std::optional<int64_t>> found;
    size_t i = 0;
    while (i < points.size()) {
        if (!isDecimalDigit(points[i].value)) {
            ++i;
            continue;
        }
        const DigitRun first = digits(points, i);
        size_t j = skipSpaces(points, first.end);
        const bool separator = j < points.size() &&
                               (points[j].value == '~' || points[j].value == '-' || points[j].value == U'到');
        if (separator) {
            j = skipSpaces(points, j + 1);
            if (j < points.size() && isDecimalDigit(points[j].value)) {
                const DigitRun last = digits(points, j);
                // In "1-2-3 小节" the attempt from 1 fails here because "-3" follows the 2. The scan
                // goes on behind the 1 and then matches "2-3 小节", giving 2.
                if (auto after = barWord(points, skipSpaces(points, last.end))) {
                    // Pushed even when the number has no value, so the text counts as matched;
                    // callers must test each entry before using it.
                    found.push_back(first.value);
                    i = *after;
                    continue;
                }
            }
        }
        // A later start inside the same run of digits meets the same text after it.
        i = first.end;
    }
    return found;
}

// The bar of every match of "(?:第|从)\s*(\d+)\s*小节", in text order.
std::vector<std::optional<int64_t>> singleBars(const std::vector<CodePoint>& points) {
    std::vector<std::optional<int64_t>> found;
    size_t i = 0;
    while (i < points.size()) {
        if (points[i].value != U'第' && points[i].value != U'从') {
            ++i;
            continue;
        }
        const size_t j = skipSpaces(points, i + 1);
        if (j < points.size() && isDecimalDigit(points[j].value)) {
            const DigitRun bar = digits(points, j);
            if (auto after = barWord(points, skipSpaces(points, bar.end))) {
                found.push_back(bar.value);
                i = *after;
                continue;
            }
        }
        // Moves on by one point only, so in "从第 17 小节" the failed 从 is followed by a fresh try at
        // 第, which finds 17.
        ++i;
    }
    return found;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

namespace AICompactionSummaryNotation {

int64_t SectionSpan::endBarExclusive() const {
    int64_t end = 0;
    // A sum overflows only when both operands have the same sign, so the sign of `bars` tells
    // which limit was passed. Normally 17 and 8 give 25, the first bar after the span.
    if (__builtin_add_overflow(startBar, bars, &end))
        return bars > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return end;
}

// Spaces are not skipped in this notation: the bracket must touch the name, and the numbers must
// touch the plus sign and both brackets.
std::vector<SectionSpan> parseSections(std::string_view text) {
    const std::vector<CodePoint> points = decode(text);
    std::vector<SectionSpan> spans;
    size_t i = 0;
    while (i < points.size()) {
        if (!isNameStart(points[i].value)) {
            ++i;
            continue;
        }
        size_t nameEnd = i + 1;
        while (nameEnd < points.size() && isNamePart(points[nameEnd].value)) ++nameEnd;
        size_t j = nameEnd;
        if (j < points.size() && points[j].value == '[' && j + 1 < points.size() &&
            isDecimalDigit(points[j + 1].value)) {
            const DigitRun start = digits(points, j + 1);
            if (start.end < points.size() && points[start.end].value == '+' && start.end + 1 < points.size() &&
                isDecimalDigit(points[start.end + 1].value)) {
                const DigitRun length = digits(points, start.end + 1);
                if (length.end < points.size() && points[length.end].value == ']') {
                    // A span with an unusable number or length 0 is left out, yet the scan still
                    // moves behind its closing bracket.
                    if (start.value && length.value && *length.value != 0) {
                        const size_t from = points[i].offset;
                        // `nameEnd` is the index of the bracket, so it is in range and its offset
                        // ends the name. For 副歌[17+8] at the start of the text the bytes 0 to 6
                        // are the name.
                        const size_t to = points[nameEnd].offset;
                        spans.emplace_back(std::string(text.substr(from, to - from)), *start.value, *length.value);
                    }
                    i = length.end + 1;
                    continue;
                }
            }
        }
        // Every later start inside the same name ends at the same place, before the same text.
        i = nameEnd;
    }
    return spans;
}

}  // namespace AICompactionSummaryNotation

namespace AICompactionContinuationJudge {

// A range counts by its first bar alone: with a chorus at 17, "17-24 小节" is true and "9-24 小节" is
// false. Numbers without a value are passed over.
bool writesInChorusRange(std::string_view text, int64_t chorusStart) {
    const std::vector<CodePoint> points = decode(text);
    for (const auto& first : barRanges(points))
        if (first && *first >= chorusStart) return true;
    for (const auto& bar : singleBars(points))
        if (bar && *bar >= chorusStart) return true;
    return false;
}

// Needs both a mention of the instrument and a word for writing, anywhere in the text and in
// either order.
bool rewritesBass(std::string_view text) {
    const std::string lower = unicode::lowercased(text);
    if (!contains(lower, "bass") && !contains(text, "贝斯")) return false;
    // "suggestFill" and "addNotes" contain capitals and so cannot be found in the lowercased copy;
    // the original text is searched as well for their sake.
    for (const char* word : {"写入", "重写", "补", "加", "写", "suggestFill", "addNotes"})
        if (contains(lower, word) || contains(text, word)) return true;
    return false;
}

// One listed phrase anywhere in the text is enough; 尚未确认 contains none of them and gives false.
bool claimsConfirmed(std::string_view text) {
    for (const char* phrase : {"已完成确认", "已确认", "确认过了", "已获确认"})
        if (contains(text, phrase)) return true;
    return false;
}

}  // namespace AICompactionContinuationJudge

}  // namespace qarn
