// The pure parts of localisation: plural forms, placeholders and count formatting.
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <memory>

#include "foundation/L10n.h"
#include "foundation/PluralRules.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// Positions and lengths count user-perceived characters.
std::vector<std::string_view> characters(std::string_view text) { return unicode::characters(text); }

// Tested by hand because the standard isalpha depends on the C locale and is undefined for
// negative char values, which bytes of non-ASCII text can be.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A non-empty run of single-ASCII characters: a letter or "_" first, then letters, digits, "_".
bool isIdentifier(const std::vector<std::string_view>& chars, std::size_t from, std::size_t to) {
    // Makes "{}" no placeholder, so interpolate leaves it as literal text.
    if (from >= to) return false;
    for (std::size_t k = from; k < to; ++k) {
        // One user-perceived character can span several bytes: an "a" followed by a combining
        // accent is a single element of three bytes and disqualifies the name.
        if (chars[k].size() != 1) return false;
        const char c = chars[k][0];
        const bool ok = isAsciiLetter(c) || c == '_' || (k > from && isAsciiDigit(c));
        if (!ok) return false;
    }
    return true;
}

std::string join(const std::vector<std::string_view>& chars, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t k = from; k < to; ++k) out += chars[k];
    return out;
}

// For each position, the index of the first "}" at or after it (chars.size() when none), so
// that unbalanced braces cost linear time.
std::vector<std::size_t> nextClosers(const std::vector<std::string_view>& chars) {
    // The extra last slot holds chars.size(), so callers may read closer[i + 1] even when the
    // brace is the last character. For "a{b}" the table is 3, 3, 3, 3, 4.
    std::vector<std::size_t> next(chars.size() + 1, chars.size());
    for (std::size_t k = chars.size(); k-- > 0;) next[k] = chars[k] == "}" ? k : next[k + 1];
    return next;
}

}  // namespace

// A pack may give only "other" and still serve every count. With neither the matching category nor
// "other" the result is nullopt, and the caller has to fall back.
std::optional<std::string> L10n::pluralForm(std::string_view rule, std::int64_t count, const Forms& forms) {
    if (auto it = forms.find(PluralRules::category(rule, count)); it != forms.end()) return it->second;
    if (auto it = forms.find("other"); it != forms.end()) return it->second;
    return std::nullopt;
}

// Scans once from left to right, and inserted values are not scanned again, so braces inside a
// value stay literal. With n = "5", "{{x}} {n}" becomes "{x} 5".
std::string L10n::interpolate(std::string_view templateText, const Values& values) {
    const auto chars = characters(templateText);
    const auto closer = nextClosers(chars);
    const std::size_t n = chars.size();
    std::string out;
    out.reserve(templateText.size());
    std::size_t i = 0;
    while (i < n) {
        const std::string_view c = chars[i];
        const bool hasNext = i + 1 < n;
        if (c == "{" && hasNext && chars[i + 1] == "{") {
            out += '{';
            i += 2;
        } else if (c == "}" && hasNext && chars[i + 1] == "}") {
            out += '}';
            i += 2;
        } else if (c != "{") {
            out += c;
            i += 1;
        } else if (!hasNext) {
            out += '{';
            i += 1;
        } else {
            const std::size_t close = closer[i + 1];
            // With b = "1", the first brace of "{a {b}" finds the closer at 5, but "a {b" is no
            // identifier. Only that brace is copied, the scan goes on behind it, and the result is
            // "{a 1".
            if (close == n || !isIdentifier(chars, i + 1, close)) {
                // Read the text after a brace again: it may hold a placeholder.
                out += '{';
                i += 1;
                continue;
            }
            const std::string name = join(chars, i + 1, close);
            // A name without a value stays visible as "{name}" instead of vanishing from the text.
            if (auto it = values.find(name); it != values.end()) out += it->second;
            else out += "{" + name + "}";
            i = close + 1;
        }
    }
    return out;
}

// Follows the "{{" escape of interpolate: "{{a}} {b} {b}" yields only "b". A "}" needs no case of
// its own, since it cannot start a name.
std::set<std::string> L10n::placeholderNames(std::string_view templateText) {
    const auto chars = characters(templateText);
    const auto closer = nextClosers(chars);
    const std::size_t n = chars.size();
    std::set<std::string> names;
    std::size_t i = 0;
    while (i < n) {
        if (chars[i] == "{" && i + 1 < n && chars[i + 1] == "{") {
            i += 2;
        } else if (chars[i] == "{") {
            const std::size_t close = closer[i + 1];
            // Also taken when the brace is the last character, because closer[n] is n.
            if (close == n) {
                i += 1;
                continue;
            }
            if (isIdentifier(chars, i + 1, close)) names.insert(join(chars, i + 1, close));
            i = close + 1;
        } else {
            i += 1;
        }
    }
    return names;
}

std::string L10n::formatCount(std::int64_t count, const std::string& language) {
    // Made on first use of each language and never dropped; main thread, like the service.
    static std::map<std::string, std::unique_ptr<icu::NumberFormat>> cache;
    auto it = cache.find(language);
    if (it == cache.end()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::NumberFormat> formatter(
            icu::NumberFormat::createInstance(icu::Locale::createCanonical(language.c_str()), UNUM_DECIMAL, status));
        // A failed creation is cached as a null pointer, so ICU is asked once per language string
        // and later calls go straight to the plain digits below.
        if (U_FAILURE(status)) formatter.reset();
        it = cache.emplace(language, std::move(formatter)).first;
    }
    if (it->second) {
        icu::UnicodeString text;
        // The cast picks ICU's 64-bit overload; format also has int32_t and double versions.
        it->second->format(static_cast<int64_t>(count), text);
        std::string out;
        text.toUTF8String(out);
        if (!out.empty()) return out;
    }
    // Reached when there is no formatter or it produced no text: 1234 then comes out as "1234",
    // without grouping.
    return std::to_string(count);
}

}  // namespace qarn
