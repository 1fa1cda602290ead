/*
 * Expands an instrument text into one flat text: comments are removed, defines replaced and
 * included files put in place of their directives. One Expander serves the whole expansion: run
 * goes through a text line by line, and include calls run again for the nested file. Output,
 * defines and the skipped count are shared across that nesting, so a define made in an included
 * file stays in force after it. A directive that cannot be followed is counted and passed over,
 * while reaching the output limit ends the expansion without a result.
 */
#include "sfz/Preprocessor.h"

#include <unordered_map>
#include <vector>

#include "platform/Files.h"
#include "sfz/FileResolver.h"

namespace qarn::sfz {

namespace {

namespace fs = std::filesystem;

// The line end is left out, because run() has already split the text into lines when it trims
// them.
bool preIsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool preIsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view preTrim(std::string_view s) {
    while (!s.empty() && preIsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && preIsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Comments become one space each (so "/" "/*x*/" "/" never joins into "//"); the line ends inside
// a block comment stay, so line-based directives keep their lines. `keepLength` gives every
// commented byte a space instead, so positions stay those of the text.
std::string preStripComments(std::string_view text, bool keepLength) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // Moves `i` to `end`, replacing the comment on the way; both callers must pass an end beyond
    // `i` so that the main loop advances.
    const auto drop = [&](std::size_t end) {
        if (keepLength) {
            for (; i < end; ++i) out += text[i] == '\n' ? '\n' : ' ';
        } else {
            out += ' ';
            for (; i < end; ++i) {
                if (text[i] == '\n') out += '\n';
            }
        }
    };
    while (i < text.size()) {
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            // The line end is not part of the comment and is copied by the next pass. On the last
            // line find returns npos, which the minimum turns into the end of the text.
            drop(std::min(text.size(), text.find('\n', i)));
        } else if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const std::size_t close = text.find("*/", i + 2);
            // A block comment that is never closed runs to the end of the text.
            drop(close == std::string_view::npos ? text.size() : close + 2);
        } else {
            out += text[i++];
        }
    }
    return out;
}

class Expander {
public:
    bool run(std::string_view text, const fs::path& folder, int depth);
    std::string out;
    std::size_t skipped = 0;
    // Canonical paths of the files being expanded at this moment, outermost first; include uses
    // them to detect cycles.
    std::vector<std::string> includeStack;

private:
    // Checks before appending, so the output never exceeds the limit. False travels up through
    // every run and include and makes expand return nothing.
    bool emit(std::string_view s) {
        if (out.size() + s.size() > Preprocessor::maxExpandedBytes) return false;
        out += s;
        return true;
    }
    std::string substitute(std::string_view line) const;
    void define(std::string_view rest);
    bool include(std::string_view rest, const fs::path& folder, int depth);

    std::unordered_map<std::string, std::string> defines_;
    FileResolver resolver_;
};

// `$NAME` where NAME, the longest run of name characters, is defined; anything else stays as is.
std::string Expander::substitute(std::string_view line) const {
    if (line.find('$') == std::string_view::npos || defines_.empty()) return std::string(line);
    std::string result;
    result.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] != '$') {
            result += line[i++];
            continue;
        }
        std::size_t j = i + 1;
        while (j < line.size() && preIsNameChar(line[j])) ++j;
        // With KEY defined, "$KEY.wav" is replaced but "$KEYS" is not, as the whole run is looked
        // up. A lone "$" has no name and is copied. Replaced text is not scanned again, so one
        // pass is enough.
        const auto found = j > i + 1 ? defines_.find(std::string(line.substr(i + 1, j - i - 1))) : defines_.end();
        if (found == defines_.end()) {
            result += line.substr(i, j - i);
        } else {
            result += found->second;
        }
        i = j;
    }
    return result;
}

// A value may not carry what would read differently once substituted into the text: directive
// and define marks, or a slash or star at either end that could join a neighbour into a comment.
bool preValueIsSafe(std::string_view value) {
    if (value.empty() || value.size() > Preprocessor::maxDefineValueBytes) return false;
    if (value.find_first_of("#$") != std::string_view::npos) return false;
    const auto edge = [](char c) { return c == '/' || c == '*'; };
    return !edge(value.front()) && !edge(value.back());
}

void Expander::define(std::string_view rest) {
    rest = preTrim(rest);
    if (rest.empty() || rest.front() != '$') {
        ++skipped;
        return;
    }
    std::size_t j = 1;
    while (j < rest.size() && preIsNameChar(rest[j])) ++j;
    const std::string name(rest.substr(1, j - 1));
    // White space must follow the name, so "#define $A=1" is skipped. A name with nothing after it
    // gets past here and is refused below for its empty value.
    if (name.empty() || name.size() > 64 || (j < rest.size() && !preIsSpace(rest[j]))) {
        ++skipped;
        return;
    }
    // Earlier defines are resolved now and not at the point of use: after "#define $A 1" and
    // "#define $B $A2x" nothing matches "A2x", so the "$" remains and the second define is
    // refused.
    const std::string value = substitute(preTrim(rest.substr(j)));
    // With the table full, a name already in it can still be given a new value.
    if (!preValueIsSafe(value) || (defines_.size() >= Preprocessor::maxDefines && !defines_.count(name))) {
        ++skipped;
        return;
    }
    defines_[name] = value;
}

bool Expander::include(std::string_view rest, const fs::path& folder, int depth) {
    rest = preTrim(rest);
    const std::size_t close = rest.size() > 1 && rest.front() == '"' ? rest.find('"', 1) : std::string_view::npos;
    // The path must stand in double quotes, and an empty folder turns includes off. Skipped
    // includes return true, because false is kept for output that no longer fits.
    if (close == std::string_view::npos || folder.empty() || depth >= Preprocessor::maxIncludeDepth) {
        ++skipped;
        return true;
    }
    const auto path = resolver_.resolve(folder, rest.substr(1, close - 1));
    if (!path) {
        ++skipped;
        return true;
    }
    std::error_code error;
    // Canonical form makes different spellings of one file, or a link to it, compare equal.
    const std::string key = fs::weakly_canonical(*path, error).string();
    // Compared with open files only, so a file may be included several times in a row but not from
    // within itself.
    for (const auto& open : includeStack) {
        if (open == key) {
            ++skipped;
            return true;
        }
    }
    std::string text;
    try {
        text = readFile(*path, Preprocessor::maxFileBytes);
    } catch (const std::exception&) {
        ++skipped;
        return true;
    }
    includeStack.push_back(key);
    // The nested file's own folder is passed on, so its relative includes resolve from where it
    // lies.
    const bool fits = run(text, path->parent_path(), depth + 1);
    includeStack.pop_back();
    return fits;
}

bool Expander::run(std::string_view source, const fs::path& folder, int depth) {
    const std::string text = preStripComments(source, false);
    std::size_t at = 0;
    // After the last line `at` is one past the size, which ends the loop. A text that ends in a
    // line end gives one more empty line, dropped below.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        const std::string_view trimmed = preTrim(line);
        if (!trimmed.empty() && trimmed.front() == '#') {
            // The word must end at white space, a quote or the line's end: `#include"a.sfz"` is
            // accepted and "#defined" is not.
            const auto directive = [&](std::string_view word) {
                return trimmed.substr(0, word.size()) == word &&
                       (trimmed.size() == word.size() || preIsSpace(trimmed[word.size()]) ||
                        trimmed[word.size()] == '"');
            };
            if (directive("#define")) {
                define(trimmed.substr(7));
            } else if (directive("#include")) {
                if (!include(trimmed.substr(8), folder, depth)) return false;
            } else {
                ++skipped;
            }
            continue;
        }
        if (trimmed.empty()) continue;
        // The line end is added even if the source lacks one, so the last line of an included file
        // does not run into the next line of the file including it.
        if (!emit(substitute(line)) || !emit("\n")) return false;
    }
    return true;
}

}  // namespace

std::optional<Preprocessor::Result> Preprocessor::expand(std::string_view text, const fs::path& folder,
                                                         const fs::path& self) {
    if (text.size() > maxExpandedBytes) return std::nullopt;
    Expander expander;
    if (!self.empty()) {
        std::error_code error;
        // Puts the outermost file on the stack, so that an include leading back to it is
        // recognised as a cycle.
        expander.includeStack.push_back(fs::weakly_canonical(self, error).string());
    }
    try {
        if (!expander.run(text, folder, 0)) return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return Result{std::move(expander.out), expander.skipped};
}

std::string Preprocessor::blankingComments(std::string_view text) { return preStripComments(text, true); }

std::optional<Preprocessor::Result> Preprocessor::expandFile(const fs::path& path) {
    std::string text;
    try {
        text = readFile(path, maxFileBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A bare name such as "a.sfz" has an empty parent path, which would turn its includes off; the
    // absolute path supplies the folder.
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
    return expand(text, absolute.parent_path(), absolute);
}

}  // namespace qarn::sfz
