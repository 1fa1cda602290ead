#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/LanguagePack.h"

namespace qarn {

// The process-wide localisation service: loads the built-in and user language packs, decides
// the language in use and answers look-ups with the fallback chain current language, "zh", then
// the key (or the caller's fallback). Main thread; takes no lock.
class L10n {
public:
    using Values = std::map<std::string, std::string>;
    using Forms = std::map<std::string, std::string>;

    struct LanguageOption {
        std::string id;
        std::string nativeName;
        std::string englishName;
        int keyCount = 0;
        double coverage = 1;
        bool operator==(const LanguageOption&) const = default;
    };

    static constexpr const char* changedNotification = "LanguageChanged";

    // Created on first use: initial fields, then reloadInstalledPacks().
    static L10n& shared();
    // Drops the shared instance; the next shared() builds a new one.
    static void resetForTesting();

    // Loads the packs at once; user packs come from `installedPacksDirectory` when given.
    explicit L10n(std::optional<std::filesystem::path> installedPacksDirectory = std::nullopt);

    const std::string& currentLanguage() const { return currentLanguage_; }
    const std::optional<std::string>& preferredLanguage() const { return preferredLanguage_; }
    // Resolves the language again; posts nothing.
    void setPreferredLanguage(std::optional<std::string> language);
    // Sets the preference ("system" allowed), resolves, then posts "LanguageChanged" with the new
    // current language as its object.
    void setLanguage(const std::string& code);

    void reloadInstalledPacks();
    std::vector<LanguageOption> availableLanguageOptions() const;
    std::optional<std::string> displayName(const std::string& code) const;

    std::string t(const std::string& key) const;
    std::string t(const std::string& key, const std::string& fallback) const;
    std::string t(const std::string& key, const Values& values) const;
    std::string t(const std::string& key, std::int64_t count, const Values& values) const;

    // The "strings" of the loaded "zh" and "en" packs (empty when not loaded).
    std::pair<LanguagePack::Strings, LanguagePack::Strings> auditTables() const;

    std::optional<std::filesystem::path> installedPacksDirectoryOverride;
    // The folder of user packs: the override, else the user's own data folder (which does not
    // follow QARN_APP_SUPPORT_HOME) with "Languages".
    std::filesystem::path installedPacksDirectory() const;

    // From LANGUAGE (a colon list), then the first set of LC_ALL, LC_MESSAGES, LANG:
    // "zh_CN.UTF-8" becomes "zh-CN"; "C" and "POSIX" name no language.
    static std::vector<std::string> systemPreferredLanguages();
    // Application-version check of a user pack: runs of digits compare by value.
    static bool appVersionAccepts(std::string_view appVersion, std::string_view minAppVersion);

    // Plural selection and placeholders; pure apart from the count-formatter cache.
    static std::optional<std::string> pluralForm(std::string_view rule, std::int64_t count, const Forms& forms);
    static std::string interpolate(std::string_view templateText, const Values& values);
    static std::set<std::string> placeholderNames(std::string_view templateText);
    // `count` in the decimal style of the locale named by `language` ("en": 1,234).
    static std::string formatCount(std::int64_t count, const std::string& language);

private:
    struct Hit {
        const LanguagePack* pack;
        const PackValue* value;
    };
    std::optional<std::string> lookup(const std::string& key, std::optional<std::int64_t> count) const;
    void resolveLanguage();
    void loadBuiltinPack(const std::string& code);
    void installUserPack(LanguagePack pack, const std::string& fileName);

    std::string currentLanguage_ = "zh";
    std::optional<std::string> preferredLanguage_;
    std::map<std::string, LanguagePack> packs_;
};

}  // namespace qarn
