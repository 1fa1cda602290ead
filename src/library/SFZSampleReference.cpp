/*
 * A single left-to-right scan finds the `sample=` values of SFZ text, and the public functions are
 * built on its result. `sampleRefScan` skips comments, records each usable value as offsets plus a
 * normalised copy, and notes whether the text locates samples indirectly. `rewrite` copies the
 * text between those offsets unchanged and puts new values in the gaps, while the listing
 * functions use only the normalised copies. Nothing is kept between calls, so every call scans
 * again.
 */
#include "library/SFZSampleReference.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace qarn::SFZSampleReference {

namespace {

// `begin` and `end` are half-open offsets into the scanned text, so a match is meaningful only
// beside that same text. `normalised` has the same length as the range, since backslashes are
// swapped one for one.
struct SampleRefMatch {
    size_t begin = 0;  // the value, blanks around it excluded
    size_t end = 0;
    std::string normalised;
};

struct SampleRefScan {
    std::vector<SampleRefMatch> matches;
    bool indirect = false;
};

bool sampleRefNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool sampleRefBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

bool sampleRefCommentAt(std::string_view text, size_t i) {
    return text[i] == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*');
}

// Only A to Z are folded, independent of locale, and only in `word`: `lowerName` must already be
// lower case or it can never match.
bool sampleRefWordIs(std::string_view word, std::string_view lowerName) {
    if (word.size() != lowerName.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
        if (c != lowerName[i]) return false;
    }
    return true;
}

// Where a value starting at `from` ends: the line's end, a header, a comment, or the blanks before
// the next `name=` (so file names may hold spaces).
size_t sampleRefValueEnd(std::string_view text, size_t from) {
    // In "My Piano.wav pan=3" the blank after "My" is followed by "Piano", which ends at "." and
    // not "=", so the scan goes on; the blank before "pan=" is returned as the end.
    size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == '<' || sampleRefCommentAt(text, i)) return i;
        if (sampleRefBlank(c)) {
            size_t j = i;
            while (j < text.size() && sampleRefBlank(text[j])) ++j;
            size_t k = j;
            while (k < text.size() && sampleRefNameChar(text[k])) ++k;
            if (k > j && k < text.size() && text[k] == '=') return i;
            i = std::max(k, j);
            continue;
        }
        ++i;
    }
    return i;
}

// The position after `=` when an opcode head ends at `from` (blanks allowed around it).
std::optional<size_t> sampleRefAfterEquals(std::string_view text, size_t from) {
    size_t k = from;
    while (k < text.size() && sampleRefBlank(text[k])) ++k;
    if (k >= text.size() || text[k] != '=') return std::nullopt;
    return k + 1;
}

SampleRefScan sampleRefScan(std::string_view text) {
    SampleRefScan scan;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            const size_t eol = text.find('\n', i);
            // Stops on the line break itself rather than after it; the main loop then steps over
            // it. A comment on the last line runs to the end of the text.
            i = eol == std::string_view::npos ? text.size() : eol;
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t close = text.find("*/", i + 2);
            i = close == std::string_view::npos ? text.size() : close + 2;
            continue;
        }
        if (c == '$') scan.indirect = true;
        if (c == '#' && sampleRefWordIs(text.substr(i + 1, 7), "include")) scan.indirect = true;
        if (!sampleRefNameChar(c)) {
            ++i;
            continue;
        }
        // The word is taken whole before it is compared, so "mysample=" is read as "mysample" and
        // its tail is not mistaken for the opcode.
        size_t j = i;
        while (j < text.size() && sampleRefNameChar(text[j])) ++j;
        const std::string_view word = text.substr(i, j - i);
        const bool isSample = sampleRefWordIs(word, "sample");
        if (!isSample && !sampleRefWordIs(word, "default_path")) {
            i = j;
            continue;
        }
        const std::optional<size_t> valueStart = sampleRefAfterEquals(text, j);
        if (!valueStart) {
            i = j;
            continue;
        }
        if (!isSample) {
            scan.indirect = true;
            // The value of `default_path` is not recorded as a reference; the scan simply carries
            // on through it as ordinary text.
            i = *valueStart;
            continue;
        }
        size_t begin = *valueStart;
        while (begin < text.size() && sampleRefBlank(text[begin])) ++begin;
        const size_t stop = sampleRefValueEnd(text, begin);
        // The value is jumped over below, so the `$` test at the top of the loop does not see
        // inside it and has to be repeated here.
        if (text.substr(begin, stop - begin).find('$') != std::string_view::npos) scan.indirect = true;
        size_t end = stop;
        while (end > begin && sampleRefBlank(text[end - 1])) --end;
        // A value holding a NUL names no file: no path can carry one, and the engine finds none.
        const bool holdsNul = text.substr(begin, end - begin).find('\0') != std::string_view::npos;
        if (end > begin && text[begin] != '*' && !holdsNul) {
            std::string normalised(text.substr(begin, end - begin));
            // Only the copy changes. The offsets still point at the original bytes, which lets
            // `rewrite` keep the backslashes of an untouched value.
            std::replace(normalised.begin(), normalised.end(), '\\', '/');
            scan.matches.push_back(SampleRefMatch{begin, end, std::move(normalised)});
        }
        // Resumes at the character that ended the value, so a comment, header or following opcode
        // there is handled by the next rounds. It lies beyond the `=`, so the loop always
        // advances.
        i = stop;
    }
    return scan;
}

}  // namespace

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string libraryRelativeForm(const std::string& normalised) {
    // Searching from the right makes the innermost folder win: "old/samples/kit/samples/a.wav"
    // becomes "../samples/a.wav". Applying the function to its own result changes nothing, as the
    // "../" is cut off and put back.
    const size_t at = normalised.rfind("samples/");
    if (at == std::string::npos) return normalised;
    return "../" + normalised.substr(at);
}

std::string rewrite(std::string_view text, const std::function<std::string(const std::string&)>& replace) {
    const SampleRefScan scan = sampleRefScan(text);
    std::string out;
    out.reserve(text.size());
    // `cursor` marks the end of what has been copied from `text`. This relies on the matches being
    // in text order without overlap, as the scan yields them.
    size_t cursor = 0;
    for (const SampleRefMatch& m : scan.matches) {
        out.append(text.substr(cursor, m.begin - cursor));
        const std::string value = replace(m.normalised);
        if (value == m.normalised) {
            // Unchanged: the bytes stay as written, backslashes included.
            out.append(text.substr(m.begin, m.end - m.begin));
        } else {
            // A slash that would open a comment with the character after it is written as a
            // backslash, which reads as the same separator: "a//b" stays one value.
            for (size_t i = 0; i < value.size(); ++i) {
                // The last character of the value is checked against whatever follows it in the
                // text, because a value ending in "/" right before a comment would otherwise move
                // the comment's start. For "a//b" the first slash is followed by a slash and
                // becomes a backslash, the second is followed by "b" and stays.
                const char after = i + 1 < value.size() ? value[i + 1] : m.end < text.size() ? text[m.end] : '\0';
                out += value[i] == '/' && (after == '/' || after == '*') ? '\\' : value[i];
            }
        }
        cursor = m.end;
    }
    out.append(text.substr(cursor));
    return out;
}

std::string rewritePaths(std::string_view text) { return rewrite(text, libraryRelativeForm); }

// Folders are dropped altogether: "drums\kick.wav" becomes "samples/kick.wav". Two references that
// differ only in their folders end up with the same value.
std::string rewriteFlatPaths(std::string_view text) {
    return rewrite(text, [](const std::string& value) { return "samples/" + lastPathComponent(value); });
}

std::set<std::string> names(std::string_view text) {
    std::set<std::string> out;
    for (const SampleRefMatch& m : sampleRefScan(text).matches) {
        std::string name = lastPathComponent(libraryRelativeForm(m.normalised));
        if (!name.empty()) out.insert(std::move(name));
    }
    return out;
}

std::vector<std::string> rawReferences(std::string_view text) {
    std::vector<std::string> out;
    // The set only detects repeats; the vector keeps the order of appearance. Values are compared
    // after normalisation, so "a\b.wav" and "a/b.wav" count as one, but letter case still tells
    // values apart.
    std::unordered_set<std::string> seen;
    for (SampleRefMatch& m : sampleRefScan(text).matches)
        if (seen.insert(m.normalised).second) out.push_back(std::move(m.normalised));
    return out;
}

// Because comments are skipped by the scan, a `$` or an #include that is commented out does not
// count.
bool usesIndirectPaths(std::string_view text) { return sampleRefScan(text).indirect; }

}  // namespace qarn::SFZSampleReference
