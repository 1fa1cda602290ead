#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "foundation/L10n.h"
#include "platform/Environment.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// The source folder: ctest gives the tests' data folder, tests/data, beside it.
std::optional<fs::path> sourceFolder() {
    const auto data = environment::get("QARN_TEST_DATA");
    if (!data) return std::nullopt;
    const fs::path src = fs::path(*data).parent_path().parent_path() / "src";
    return fs::is_directory(src) ? std::optional(src) : std::nullopt;
}

// Every key the code looks up by its literal text, with a file that names it: the argument of a
// `t("...")` call, and the text of a constant named ...Key that a `t(...)` call is given.
std::map<std::string, std::string> literalKeys(const fs::path& src) {
    static const std::regex lookup(R"re(\.t\(\s*"([^"\\]+)"\s*[,)])re");  // not a prefix
    static const std::regex constant(R"re(\b([A-Za-z_]\w*Key)\s*=\s*"([^"\\]+)")re");
    static const std::regex namedLookup(R"re(\.t\(\s*([A-Za-z_]\w*Key)\b)re");
    std::map<std::string, std::string> keys;
    std::map<std::string, std::pair<std::string, std::string>> constants;  // name: (key, file)
    std::set<std::string> namesLookedUp;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        const std::string where = fs::relative(entry.path(), src).string();
        for (std::sregex_iterator it(source.begin(), source.end(), lookup), end; it != end; ++it) {
            keys.emplace((*it)[1].str(), where);
        }
        for (std::sregex_iterator it(source.begin(), source.end(), constant), end; it != end; ++it) {
            constants.emplace((*it)[1].str(), std::pair((*it)[2].str(), where));
        }
        for (std::sregex_iterator it(source.begin(), source.end(), namedLookup), end; it != end; ++it) {
            namesLookedUp.insert((*it)[1].str());
        }
    }
    for (const auto& [name, keyAndFile] : constants) {
        if (namesLookedUp.contains(name)) keys.emplace(keyAndFile.first, keyAndFile.second);
    }
    return keys;
}

TEST(L10nKeyCoverage, EveryLiteralKeyOfTheCodeHasAnEnglishAndAChineseText) {
    const auto src = sourceFolder();
    if (!src) GTEST_SKIP() << "QARN_TEST_DATA is not set (run through ctest): the source folder is not found";
    const auto keys = literalKeys(*src);
    // The scan finds the look-ups it is meant to find.
    ASSERT_TRUE(keys.contains("settings.agentDefaultClientName"));
    ASSERT_TRUE(keys.contains("export.stems.unnamedTrack"));      // through a named constant
    ASSERT_TRUE(keys.contains("sidebar.template.untitledName"));  // named in a header, looked up elsewhere

    testing::TempDir noUserPacks;
    const L10n l10n(noUserPacks.path());
    const auto [zh, en] = l10n.auditTables();
    ASSERT_FALSE(zh.empty());
    for (const auto& [key, where] : keys) {
        EXPECT_TRUE(en.contains(key)) << "en.json lacks \"" << key << "\" (used in " << where << ")";
        EXPECT_TRUE(zh.contains(key)) << "zh.json lacks \"" << key << "\" (used in " << where << ")";
    }
}

}  // namespace
}  // namespace qarn
