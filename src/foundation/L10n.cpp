/*
 * Loads language packs into one table keyed by language code and answers text look-ups from it. A
 * reload empties the table, loads the built-in zh and en packs, lays the user's packs over them in
 * path order and then settles the current language. Look-ups try the current language and then zh,
 * and the t() overloads put the key or a given fallback in place of a missing text. Switching the
 * language changes only which pack is asked first; the table stays as it is until the next reload.
 */
#include "foundation/L10n.h"

#include <algorithm>
#include <memory>

#include "foundation/AppPaths.h"
#include "foundation/FatalError.h"
#include "foundation/KitResources.h"
#include "foundation/Logger.h"
#include "foundation/PluralRules.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/NotificationCenter.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// User packs are small texts; anything larger is refused rather than read.
constexpr std::uint64_t maxPackFileSize = std::uint64_t{16} << 20;

std::unique_ptr<L10n>& sharedL10n() {
    static std::unique_ptr<L10n> instance;
    return instance;
}

// Bytes outside A to Z pass unchanged whatever the C locale, so UTF-8 text stays intact.
std::string lowercasedASCII(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}

// "zh_CN.UTF-8@euro" -> "zh-CN"; "C" and "POSIX" name no language.
std::optional<std::string> languageFromLocale(std::string value) {
    // Both cuts run to the end of the text; a value such as ".UTF-8" leaves nothing and names no
    // language.
    if (auto at = value.find('@'); at != std::string::npos) value.erase(at);
    if (auto dot = value.find('.'); dot != std::string::npos) value.erase(dot);
    if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
    std::replace(value.begin(), value.end(), '_', '-');
    return value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Text order in which runs of digits compare by their value ("1.10" after "1.9").
int compareNumeric(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            std::string_view da = a.substr(i, ei - i), db = b.substr(j, ej - j);
            while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
            while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare as text, so no conversion can overflow. "10" against "9" is two digits
            // against one and gives 1; "007" equals "7".
            if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
            if (int c = da.compare(db); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    // One text has run out while the other goes on, and the longer one comes later: "1.2" sorts
    // before "1.2.0".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// Unreadable and oversized files both become nullopt, and the caller decides what that means: a
// built-in pack ends the program, a user pack is skipped with a warning.
std::optional<std::string> readPackFile(const fs::path& path) {
    try {
        return readFile(path, maxPackFileSize);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

}  // namespace

L10n& L10n::shared() {
    auto& instance = sharedL10n();
    if (!instance) instance = std::make_unique<L10n>();
    return *instance;
}

// Destroys the instance, so references obtained from shared() must not be used afterwards; the
// next shared() call loads all packs again.
void L10n::resetForTesting() { sharedL10n().reset(); }

L10n::L10n(std::optional<fs::path> installedPacksDirectory)
    : installedPacksDirectoryOverride(std::move(installedPacksDirectory)) {
    // The override has to be in place by now, because the reload asks installedPacksDirectory()
    // where to look.
    reloadInstalledPacks();
}

fs::path L10n::installedPacksDirectory() const {
    if (installedPacksDirectoryOverride) return *installedPacksDirectoryOverride;
    return AppPaths::userAppSupportRoot() / "Languages";
}

// Posts no notification, unlike setLanguage().
void L10n::setPreferredLanguage(std::optional<std::string> language) {
    preferredLanguage_ = std::move(language);
    resolveLanguage();
}

void L10n::setLanguage(const std::string& code) {
    preferredLanguage_ = code;
    // Resolved before posting, so observers already read the new language. After
    // setLanguage("system") the notification carries the resolved code, such as "en", not
    // "system".
    resolveLanguage();
    // The notification's object is the new language, under "object" in the user info.
    NotificationCenter::defaultCenter().post(changedNotification, UserInfo{{"object", currentLanguage_}});
}

void L10n::loadBuiltinPack(const std::string& code) {
    const std::string file = code + ".json";
    auto url = KitResources::bundle().url(code, "json", "Localization");
    std::optional<std::string> text = url ? readPackFile(*url) : std::nullopt;
    if (!text) fatalError("TD-844: 内置语言包缺失 Localization/" + file);
    try {
        LanguagePack pack = LanguagePack::decode(*text);
        // Copied before the pack is moved into the table. The key is the language the pack itself
        // declares, not the requested code.
        std::string lang = pack.meta.lang;
        packs_.insert_or_assign(std::move(lang), std::move(pack));
    } catch (const Error& e) {
        fatalError("TD-844: 内置语言包 " + file + " 解析失败: " + e.describe());
    }
}

// A language not yet present is added whole. A version 2 pack over a version 1 pack replaces the
// strings it has, keeps the others and brings its own meta, so the next pack for that language
// must be above 2. An equal or lower version is ignored.
void L10n::installUserPack(LanguagePack pack, const std::string& fileName) {
    auto it = packs_.find(pack.meta.lang);
    if (it == packs_.end()) {
        std::string lang = pack.meta.lang;
        packs_.emplace(std::move(lang), std::move(pack));
        return;
    }
    if (it->second.meta.version < pack.meta.version) {
        LanguagePack merged{std::move(pack.meta), std::move(it->second.strings)};
        for (auto& [key, value] : pack.strings) merged.strings.insert_or_assign(key, std::move(value));
        it->second = std::move(merged);
        return;
    }
    Logger::info("TD-844 语言包版本不高于现有，忽略: " + fileName);
}

void L10n::reloadInstalledPacks() {
    // Starting from nothing drops packs whose files have gone and lets the version comparison
    // begin again at the built-in ones.
    packs_.clear();
    loadBuiltinPack("zh");
    loadBuiltinPack("en");

    std::vector<fs::path> files;
    std::error_code ec;
    // A missing folder sets ec and ends the loop with no files, which is the normal case without
    // user packs. An error midway keeps the files found so far.
    for (fs::directory_iterator it(installedPacksDirectory(), ec), end; !ec && it != end; it.increment(ec))
        if (lowercasedASCII(it->path().extension().string()) == ".json") files.push_back(it->path());
    // Directory order is arbitrary; a stable order makes the outcome repeatable.
    std::sort(files.begin(), files.end());

    const std::string appVersion = environment::appVersion();
    for (const auto& path : files) {
        const std::string fileName = path.filename().string();
        auto text = readPackFile(path);
        if (!text) {
            Logger::warn("TD-844 语言包读取失败: " + fileName);
            continue;
        }
        LanguagePack pack;
        try {
            pack = LanguagePack::decode(*text);
        } catch (const Error& e) {
            Logger::warn("TD-844 语言包解析失败（整包跳过）: " + fileName + " — " + e.describe());
            continue;
        }
        if (pack.meta.minAppVersion && !appVersionAccepts(appVersion, *pack.meta.minAppVersion)) {
            Logger::warn("TD-844 语言包要求更高 App 版本，拒绝: " + fileName + " (minApp " + *pack.meta.minAppVersion +
                         ")");
            continue;
        }
        installUserPack(std::move(pack), fileName);
    }
    // Comes last because following the system language depends on which packs are loaded.
    resolveLanguage();
}

void L10n::resolveLanguage() {
    // An explicit choice is kept even when no pack has that code; look-ups then fall through to
    // zh.
    if (preferredLanguage_ && *preferredLanguage_ != "system") {
        currentLanguage_ = *preferredLanguage_;
        return;
    }
    const auto preferred = systemPreferredLanguages();
    std::string first = preferred.empty() ? "en" : preferred.front();
    // "zh-CN" becomes "zh", and a code without a hyphen stays whole. Only the first preference
    // counts: with "fr" before "zh" and no fr pack the result is "en".
    std::string code = first.substr(0, first.find('-'));
    currentLanguage_ = packs_.count(code) ? code : "en";
}

std::vector<L10n::LanguageOption> L10n::availableLanguageOptions() const {
    const LanguagePack* zh = nullptr;
    if (auto it = packs_.find("zh"); it != packs_.end()) zh = &it->second;
    std::vector<LanguageOption> options;
    for (const auto& [code, pack] : packs_) {
        LanguageOption option{pack.meta.lang, pack.meta.name, pack.meta.englishName,
                              static_cast<int>(pack.strings.size()), 1.0};
        // Coverage is the share of zh keys that the pack also has: 150 of 200 gives 0.75. Keys
        // unknown to zh raise the string count but not the coverage. Without zh strings it stays
        // 1.0, which also avoids dividing by zero.
        if (zh && !zh->strings.empty()) {
            std::size_t shared = 0;
            for (const auto& entry : pack.strings) shared += zh->strings.count(entry.first);
            option.coverage = static_cast<double>(shared) / static_cast<double>(zh->strings.size());
        }
        options.push_back(std::move(option));
    }
    std::stable_sort(options.begin(), options.end(),
                     [](const LanguageOption& a, const LanguageOption& b) { return a.englishName < b.englishName; });
    return options;
}

std::optional<std::string> L10n::displayName(const std::string& code) const {
    if (auto it = packs_.find(code); it != packs_.end()) return it->second.meta.name;
    return std::nullopt;
}

std::optional<std::string> L10n::lookup(const std::string& key, std::optional<std::int64_t> count) const {
    // A pack without the key passes the search on to zh; when the current language is zh, the
    // second round just misses again.
    for (const std::string& language : {currentLanguage_, std::string("zh")}) {
        auto pack = packs_.find(language);
        if (pack == packs_.end()) continue;
        auto entry = pack->second.strings.find(key);
        if (entry == pack->second.strings.end()) continue;
        if (const std::string* text = entry->second.textValue()) return *text;
        const PackValue::Forms& forms = *entry->second.forms();
        // The plural rule is that of the pack that supplied the entry, so a text taken from zh is
        // counted by the rule of zh. Without a count the "other" form is used.
        const std::string category = count ? PluralRules::category(pack->second.meta.pluralRule, *count) : "other";
        if (auto form = forms.find(category); form != forms.end()) return form->second;
        if (auto other = forms.find("other"); other != forms.end()) return other->second;
        // A counted entry the language in use cannot serve does not fall back to "zh".
        return std::nullopt;
    }
    return std::nullopt;
}

std::string L10n::t(const std::string& key) const { return lookup(key, std::nullopt).value_or(key); }

std::string L10n::t(const std::string& key, const std::string& fallback) const {
    return lookup(key, std::nullopt).value_or(fallback);
}

std::string L10n::t(const std::string& key, const Values& values) const {
    // A missing key is itself interpolated, so placeholders in the key are handled like those in a
    // text.
    return interpolate(lookup(key, std::nullopt).value_or(key), values);
}

std::string L10n::t(const std::string& key, std::int64_t count, const Values& values) const {
    Values filled = values;
    // Replaces any "count" among the caller's values. The number is formatted for the current
    // language even when the text comes from zh.
    filled.insert_or_assign("count", formatCount(count, currentLanguage_));
    return interpolate(lookup(key, count).value_or(key), filled);
}

std::pair<LanguagePack::Strings, LanguagePack::Strings> L10n::auditTables() const {
    auto stringsOf = [&](const char* code) {
        auto it = packs_.find(code);
        // Returns copies, so the audit can keep them across a reload; an absent pack gives an
        // empty table.
        return it == packs_.end() ? LanguagePack::Strings{} : it->second.strings;
    };
    return {stringsOf("zh"), stringsOf("en")};
}

std::vector<std::string> L10n::systemPreferredLanguages() {
    std::vector<std::string> out;
    if (auto list = environment::get("LANGUAGE")) {
        std::size_t start = 0;
        // "zh_CN:en" yields "zh-CN" and then "en", and empty pieces yield nothing. After the last
        // piece start is size + 1, which ends the loop.
        while (start <= list->size()) {
            std::size_t end = list->find(':', start);
            if (end == std::string::npos) end = list->size();
            if (auto lang = languageFromLocale(list->substr(start, end - start))) out.push_back(*lang);
            start = end + 1;
        }
    }
    // The first variable that is not empty decides alone: LC_ALL=C together with LANG=de_DE adds
    // nothing, because the break is reached even when the value names no language.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = environment::get(name);
        if (!value || value->empty()) continue;
        if (auto lang = languageFromLocale(*value)) out.push_back(*lang);
        break;
    }
    return out;
}

bool L10n::appVersionAccepts(std::string_view appVersion, std::string_view minAppVersion) {
    // An unknown version on either side accepts the pack.
    if (minAppVersion.empty() || appVersion.empty()) return true;
    // Runs of digits compare by value, so app 1.10 accepts a minimum of 1.9, while app 1.2 does
    // not meet a minimum of 1.2.0.
    return compareNumeric(appVersion, minAppVersion) >= 0;
}

}  // namespace qarn
