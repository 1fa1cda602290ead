/*
 * Exercises writing text and JSON by replacement: the target ends up with the new content or keeps
 * the old, and nothing else stays in its folder. Each test works in a fresh temporary folder,
 * reads the target back and lists its neighbours. The JSON tests compare the exact text, because
 * equal values must encode to equal bytes for a rewrite to leave the file the same.
 */
#include "foundation/AtomicJSONFile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/Files.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Subfolders are listed by name but not entered.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(folder)) out.push_back(item.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AtomicJSONFileTest, CreatesAndReplacesLeavingOnlyTheTarget) {
    testing::TempDir dir;
    const auto target = dir / "arrangement.json";
    AtomicJSONFile::write("first", target);
    EXPECT_EQ(readFile(target, 100), "first");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"arrangement.json"});
    AtomicJSONFile::write("second, longer", target);
    EXPECT_EQ(readFile(target, 100), "second, longer");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"arrangement.json"});
}

TEST(AtomicJSONFileTest, KeepsThePermissionsOfTheReplacedFile) {
    testing::TempDir dir;
    const auto target = dir / "state.json";
    AtomicJSONFile::write("a", target);
    // A mode that differs from what new files usually get, so a replacement that kept its own
    // default mode would be noticed.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    AtomicJSONFile::write("b", target);
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    // The mask drops the file type bits, which st_mode also holds.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(AtomicJSONFileTest, FailedReplacementLeavesTheTargetAndNoSideFile) {
    testing::TempDir dir;
    // A non-empty folder in the target's place cannot be replaced by a file.
    const auto target = dir / "arrangement.json";
    fs::create_directory(target);
    // Besides filling the folder, this file shows afterwards that the failed attempt removed
    // nothing.
    AtomicJSONFile::write("keep", target / "inner");
    EXPECT_THROW(AtomicJSONFile::write("new", target), FileError);
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"arrangement.json"});
    EXPECT_EQ(readFile(target / "inner", 100), "keep");

    // A missing folder is not created.
    EXPECT_THROW(AtomicJSONFile::write("x", dir / "missing" / "f.json"), FileError);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(AtomicJSONFileTest, EncodesPrettySortedAndStable) {
    // Keys are out of order on both levels, and the values cover a slash, which is escaped, and
    // non-ASCII text, which is written as it is.
    const Json value = {{"zeta", 1}, {"alpha", {{"path", "a/b"}, {"b", Json::array({1.5, "文字"})}}}, {"mid", nullptr}};
    const std::string text = AtomicJSONFile::encode(value);
    EXPECT_EQ(text,
              "{\n"
              "  \"alpha\": {\n"
              "    \"b\": [\n"
              "      1.5,\n"
              "      \"文字\"\n"
              "    ],\n"
              "    \"path\": \"a\\/b\"\n"
              "  },\n"
              "  \"mid\": null,\n"
              "  \"zeta\": 1\n"
              "}");
    // The escaped slash reads back as a plain one, so encoding the parsed text gives the same text
    // again.
    EXPECT_EQ(text, AtomicJSONFile::encode(json::parse(text)));

    testing::TempDir dir;
    AtomicJSONFile::writeJSON(value, dir / "a.json");
    const std::string first = readFile(dir / "a.json", 1000);
    AtomicJSONFile::writeJSON(value, dir / "a.json");
    EXPECT_EQ(readFile(dir / "a.json", 1000), first);
}

TEST(AtomicJSONFileTest, ValueThatCannotBeEncodedWritesNothing) {
    testing::TempDir dir;
    const auto target = dir / "a.json";
    AtomicJSONFile::write("old", target);
    // JSON has no form for NaN. Encoding has to fail before the target is touched, or the old text
    // would be lost.
    EXPECT_THROW(AtomicJSONFile::writeJSON(Json{{"x", std::nan("")}}, target), JsonError);
    EXPECT_EQ(readFile(target, 100), "old");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(AtomicJSONFileTest, DatesAsISO8601TextOrSecondsSinceTheReferenceDate) {
    // Seconds count from the start of 2001 in UTC. The text form drops the .75, while the number
    // keeps it, so only the number restores the exact date.
    const Date date(800000000.75);
    const Json iso = AtomicJSONFile::encodeDate(date, true);
    ASSERT_TRUE(iso.is_string());
    EXPECT_EQ(iso.get<std::string>(), "2026-05-09T06:13:20Z");
    const Json seconds = AtomicJSONFile::encodeDate(date, false);
    ASSERT_TRUE(seconds.is_number());
    EXPECT_EQ(AtomicJSONFile::encode(Json{{"d", seconds}}), "{\n  \"d\": 800000000.75\n}");
}

}  // namespace
}  // namespace qarn
