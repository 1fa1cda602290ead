/*
 * Wraps ICU's regular expressions for UTF-8 text. The constructor compiles a pattern once into a
 * shared, constant form; each match operation then opens its own Session, which holds the mutable
 * matcher and the view of the text. ICU reports failures through status codes, and these are
 * turned into RegexError with a readable reason. Positions in matches are byte offsets, because
 * the matcher runs on the UTF-8 bytes rather than on a converted copy.
 */
#include "platform/Regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "platform/Unicode.h"

namespace qarn {

// Defined here so that the header needs no ICU types.
struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// ICU takes these lengths as int32_t, so sizes are checked against this before they are narrowed.
constexpr size_t maxICULength = static_cast<size_t>(INT32_MAX);

// "U_REGEX_MISSING_CLOSE_PAREN" -> "missing close paren"
std::string reasonText(UErrorCode status) {
    std::string name = u_errorName(status);
    // The longer prefix has to come first: "U_" also fits the regex codes and would leave "REGEX_"
    // in the text.
    for (const char* prefix : {"U_REGEX_", "U_"}) {
        if (name.rfind(prefix, 0) == 0) {
            name.erase(0, std::strlen(prefix));
            break;
        }
    }
    for (char& c : name) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

const char* kindName(RegexError::Kind kind) {
    switch (kind) {
        case RegexError::Kind::invalidPattern: return "invalidPattern";
        case RegexError::Kind::invalidTemplate: return "invalidTemplate";
        case RegexError::Kind::matchLimitExceeded: return "matchLimitExceeded";
    }
    return "";
}

std::string messageFor(RegexError::Kind kind, const std::string& pattern, const std::string& detail) {
    switch (kind) {
        case RegexError::Kind::invalidPattern: return "Invalid regular expression " + inQuotes(pattern) + ": " + detail;
        case RegexError::Kind::invalidTemplate:
            return "Invalid replacement template for " + inQuotes(pattern) + ": " + detail;
        case RegexError::Kind::matchLimitExceeded:
            return "The regular expression " + inQuotes(pattern) + " could not finish matching: " + detail;
    }
    return detail;
}

// One match session: a matcher over the UTF-8 text itself, so ICU's native indices are byte offsets.
class Session {
public:
    // Neither the text nor the pattern source is copied, so both must outlive the session. The ICU
    // calls share one status: once one fails, the later ones are skipped or do nothing, and the
    // check at the end throws.
    Session(const icu::RegexPattern& pattern, const std::string& source, std::string_view text, int32_t timeLimit)
        : source_(source) {
        UErrorCode status = U_ZERO_ERROR;
        utext_openUTF8(&text_, text.data(), static_cast<int64_t>(text.size()), &status);
        matcher_.reset(pattern.matcher(status));
        if (U_SUCCESS(status)) matcher_->reset(&text_);
        if (U_SUCCESS(status) && timeLimit > 0) matcher_->setTimeLimit(timeLimit, status);
        check(status);
    }
    ~Session() {
        // The matcher reads through the UText, so it goes before the text is closed.
        matcher_.reset();
        utext_close(&text_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    icu::RegexMatcher& matcher() { return *matcher_; }

    // Any ICU failure during a session is reported as matchLimitExceeded, with the status name as
    // the detail; U_REGEX_TIME_OUT reads "time out".
    void check(UErrorCode status) const {
        if (U_FAILURE(status)) throw RegexError(RegexError::Kind::matchLimitExceeded, source_, reasonText(status));
    }

    // With `from` the matcher is reset and searches from that byte; without it the search goes on
    // after the previous match, which is what the loops in findAll and replaceAll rely on.
    bool find(int64_t from = -1) {
        UErrorCode status = U_ZERO_ERROR;
        bool found = from >= 0 ? matcher_->find(from, status) : matcher_->find(status);
        check(status);
        return found;
    }

    // Valid only after a successful find. `text` must be the text the session was opened on, since
    // the matcher's offsets are used to cut it. Captures own their text, so a match may outlive
    // the searched text.
    RegexMatch current(std::string_view text) {
        RegexMatch match;
        const int32_t groups = matcher_->groupCount();
        match.groups.reserve(static_cast<size_t>(groups) + 1);
        // groupCount leaves out the whole match, hence the inclusive bound and the extra place
        // reserved.
        for (int32_t g = 0; g <= groups; ++g) {
            UErrorCode status = U_ZERO_ERROR;
            int64_t start = matcher_->start64(g, status);
            int64_t end = matcher_->end64(g, status);
            check(status);
            // ICU gives -1 for a group that took no part. It still gets an entry, so indices stay
            // aligned: "(a)|(b)" on "b" leaves group 1 empty and puts "b" in group 2.
            if (start < 0 || end < start) {
                match.groups.emplace_back();
                continue;
            }
            auto s = static_cast<size_t>(start), e = static_cast<size_t>(end);
            match.groups.push_back(RegexCapture{std::string(text.substr(s, e - s)), s, e});
        }
        return match;
    }

private:
    const std::string& source_;
    UText text_ = UTEXT_INITIALIZER;
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

}  // namespace

// The base is initialized before the members, so the message is built while both strings are still
// intact, before they are moved from.
RegexError::RegexError(Kind kind, std::string pattern, std::string detail)
    : Error(messageFor(kind, pattern, detail)), kind_(kind), pattern_(std::move(pattern)), detail_(std::move(detail)) {}

std::string RegexError::describe() const {
    return std::string(kindName(kind_)) + "(" + inQuotes(pattern_) + ", " + inQuotes(detail_) + ")";
}

std::optional<std::string> RegexMatch::group(size_t index) const {
    if (index >= groups.size() || !groups[index]) return std::nullopt;
    return groups[index]->text;
}

Regex::Regex(std::string_view pattern, unsigned options) : pattern_(pattern) {
    if (pattern.size() > maxICULength)
        throw RegexError(RegexError::Kind::invalidPattern, "", "the pattern is too long");
    // fromUTF8 would replace ill-formed bytes with U+FFFD and so compile a different pattern
    // without an error.
    if (!unicode::isValidUTF8(pattern))
        throw RegexError(RegexError::Kind::invalidPattern, pattern_, "the pattern is not valid UTF-8");
    uint32_t flags = 0;
    if (options & caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options & multiline) flags |= UREGEX_MULTILINE;
    if (options & dotAll) flags |= UREGEX_DOTALL;

    icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(pattern_.data(), static_cast<int32_t>(pattern_.size())));
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, flags, where, status));
    if (U_FAILURE(status) || !compiled) {
        std::string detail = reasonText(status);
        // ICU counts the position in UTF-16 units over the whole pattern (line 1) or within a line.
        if (where.line <= 1 && where.offset >= 0) {
            // Converts ICU's UTF-16 position to a byte offset; when there is no such offset, the
            // message goes without one.
            if (auto byte = unicode::utf8Offset(pattern_, static_cast<size_t>(where.offset)))
                detail += " at offset " + std::to_string(*byte);
        }
        throw RegexError(RegexError::Kind::invalidPattern, pattern_, detail);
    }
    auto made = std::make_shared<Compiled>();
    // Filled in before it is stored, because `compiled_` gives only const access.
    made->pattern = std::move(compiled);
    compiled_ = std::move(made);
}

// ICU gives the count through a matcher, so one is created for the call; if that fails the result
// is 0.
size_t Regex::groupCount() const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
    return U_SUCCESS(status) ? static_cast<size_t>(matcher->groupCount()) : 0;
}

bool Regex::matches(std::string_view text) const {
    Session session(*compiled_->pattern, pattern_, text, timeLimit_);
    UErrorCode status = U_ZERO_ERROR;
    bool whole = session.matcher().matches(status);
    session.check(status);
    return whole;
}

std::optional<RegexMatch> Regex::search(std::string_view text, size_t from) const {
    // `from` equal to the size is allowed, since an empty match such as "$" can lie at the end.
    if (from > text.size()) return std::nullopt;
    Session session(*compiled_->pattern, pattern_, text, timeLimit_);
    // The whole text is given with a start position, not a shortened text, so look-behind sees
    // what precedes `from` and the offsets need no shifting.
    if (!session.find(static_cast<int64_t>(from))) return std::nullopt;
    return session.current(text);
}

std::vector<RegexMatch> Regex::findAll(std::string_view text) const {
    std::vector<RegexMatch> out;
    Session session(*compiled_->pattern, pattern_, text, timeLimit_);
    while (session.find()) out.push_back(session.current(text));
    return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
    // The result is built as one ICU string, whose length is counted in 32 bits.
    if (text.size() > maxICULength / 4 || replacementTemplate.size() > maxICULength / 4)
        throw RegexError(RegexError::Kind::matchLimitExceeded, pattern_, "the text is too long to replace in");
    Session session(*compiled_->pattern, pattern_, text, timeLimit_);
    const icu::UnicodeString replacement = icu::UnicodeString::fromUTF8(
        icu::StringPiece(replacementTemplate.data(), static_cast<int32_t>(replacementTemplate.size())));
    icu::UnicodeString result;
    while (session.find()) {
        UErrorCode status = U_ZERO_ERROR;
        // Appends the text since the previous match, then the expanded template. Replacing "an" by
        // "x" in "banana" builds "bx", then "bxx", and the tail adds "a". The template is read
        // only here, so a malformed one goes unnoticed when nothing matches.
        session.matcher().appendReplacement(result, replacement, status);
        if (U_FAILURE(status))
            throw RegexError(
                RegexError::Kind::invalidTemplate, pattern_,
                (status == U_INDEX_OUTOFBOUNDS_ERROR ? std::string("no such capture group") : reasonText(status)) +
                    " in " + inQuotes(replacementTemplate));
    }
    // Without a match this copies the whole text.
    session.matcher().appendTail(result);
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace qarn
