/*
 * Checks how a sound library manifest is decoded, validated and encoded, and how a registration
 * record is built from one. Two kinds of failure are kept apart: JsonError for text or fields that
 * cannot be decoded, and SoundLibraryManifestError for content that breaks a manifest rule. The
 * second kind goes through errorOf, which turns the exception into a value that can be compared.
 * The validation tests fill the struct directly instead of parsing text, so the rule under test is
 * the one that fires.
 */
#include "soundlib/SoundLibraryManifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {
namespace {

// Well-formed digest, used wherever a case must fail, or pass, for some other reason.
const std::string goodDigest(64, 'a');

// Only manifest errors are caught, so a JsonError escapes and fails the test. If nothing is
// thrown, the returned missingVersion is just a filler: a caller expecting that very error would
// compare equal, but ADD_FAILURE has already marked the test as failed.
SoundLibraryManifestError errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const SoundLibraryManifestError& error) {
        return error;
    }
    ADD_FAILURE() << "no manifest error";
    return SoundLibraryManifestError::missingVersion();
}

TEST(SoundLibraryManifest, MinimalDocumentDecodesWithDefaults) {
    // The raw string leaves \n for the JSON parser to turn into a newline, so trimming has to
    // remove more than spaces. An explicit null gives the default, like an absent field.
    const auto manifest = SoundLibraryManifest::decode(R"({"version":" 1.2 \n","schemaVersion":null,"files":null})");
    EXPECT_EQ(manifest.version, "1.2");
    EXPECT_EQ(manifest.schemaVersion, 1);
    EXPECT_FALSE(manifest.archive);
    EXPECT_FALSE(manifest.filesBaseURL);
    EXPECT_TRUE(manifest.files.empty());
    EXPECT_TRUE(manifest.removedFiles.empty());
}

TEST(SoundLibraryManifest, MissingOrBlankVersionFails) {
    for (const char* text : {R"({})", R"({"version":null})", R"({"version":"  \n "})"})
        EXPECT_EQ(errorOf([&] { SoundLibraryManifest::decode(text); }), SoundLibraryManifestError::missingVersion())
            << text;
    // A version of the wrong type is a decoding error, not a missing version.
    EXPECT_THROW(SoundLibraryManifest::decode(R"({"version":3})"), JsonError);
    // The files and archive fields are optional, but an entry that is present must be complete:
    // this file has no digest, and the archive below has no size.
    EXPECT_THROW(SoundLibraryManifest::decode(R"({"version":"1","files":[{"path":"a","size":1}]})"), JsonError);
    EXPECT_THROW(SoundLibraryManifest::decode(R"({"version":"1","archive":{"url":"u","sha256":"x"}})"), JsonError);
    EXPECT_THROW(SoundLibraryManifest::decode("{"), JsonError);
}

TEST(SoundLibraryManifest, PathRule) {
    for (const char* bad :
         {"/a", "\\a", "a\\b", "a:b", "../a", "a/../b", "..", ".", "./a", "a/./b", "a//b", "a/", "", "   ", " /a"}) {
        SoundLibraryManifest manifest;
        manifest.version = "1";
        // The same path is tried first as a file and then as a removed file. The error must carry
        // it unchanged, including any spaces.
        manifest.files.push_back({bad, 1, goodDigest});
        EXPECT_EQ(errorOf([&] { manifest.validate(); }), SoundLibraryManifestError::invalidPath(bad)) << bad;
        // Without this, the bad file entry could raise the expected error and hide an unchecked
        // removedFiles.
        manifest.files.clear();
        manifest.removedFiles.push_back(bad);
        EXPECT_EQ(errorOf([&] { manifest.validate(); }), SoundLibraryManifestError::invalidPath(bad)) << bad;
    }
    // Dots are refused only as a whole path component, so "a..b/c" and ".hidden" pass.
    for (const char* good : {" a.wav", "a.wav ", "Piano/C4 soft.wav", "a..b/c", ".hidden"})
        EXPECT_NO_THROW(SoundLibraryManifest::validateRelativePath(good)) << good;
    // The explicit length keeps the NUL byte; without it the string would end at "a", which is a
    // valid path.
    EXPECT_FALSE(SoundLibraryManifest::isValidRelativePath(std::string("a\0b", 3)));
}

TEST(SoundLibraryManifest, DigestRuleAndOrder) {
    struct Case {
        std::vector<SoundLibraryManifest::File> files;
        std::optional<SoundLibraryManifest::Archive> archive;
        std::optional<std::string> base;
        // Empty means that validate must accept the case.
        std::optional<SoundLibraryManifestError> expected;
    };
    const std::string upper(64, 'F');
    // The archive with size 0 and digest "bad" reports "archive", not "archive size 0", so the
    // digest is checked before the size. A repeated path is accepted, and a base URL needs an http
    // or https scheme, in either letter case, and a host.
    const std::vector<Case> cases{
        {{{"a", 1, upper}}, std::nullopt, std::nullopt, std::nullopt},
        {{{"a", 1, std::string(63, 'a')}}, std::nullopt, std::nullopt, SoundLibraryManifestError::invalidChecksum("a")},
        {{{"a", 1, std::string(65, 'a')}}, std::nullopt, std::nullopt, SoundLibraryManifestError::invalidChecksum("a")},
        {{{"a", 1, std::string(63, 'a') + "g"}},
         std::nullopt,
         std::nullopt,
         SoundLibraryManifestError::invalidChecksum("a")},
        // The first file's digest is reported before the second file's path.
        {{{"a", 1, "x"}, {"/b", 1, goodDigest}},
         std::nullopt,
         std::nullopt,
         SoundLibraryManifestError::invalidChecksum("a")},
        {{{"a", 1, goodDigest}, {"a", 1, goodDigest}}, std::nullopt, std::nullopt, std::nullopt},
        {{},
         SoundLibraryManifest::Archive{"u", 0, goodDigest},
         std::nullopt,
         SoundLibraryManifestError::invalidChecksum("archive size 0")},
        {{},
         SoundLibraryManifest::Archive{"u", -5, goodDigest},
         std::nullopt,
         SoundLibraryManifestError::invalidChecksum("archive size -5")},
        {{},
         SoundLibraryManifest::Archive{"u", 0, "bad"},
         std::nullopt,
         SoundLibraryManifestError::invalidChecksum("archive")},
        {{}, std::nullopt, "HTTPS://h/x", std::nullopt},
        {{}, std::nullopt, "http://h", std::nullopt},
        {{}, std::nullopt, "ftp://h/x", SoundLibraryManifestError::invalidPath("ftp://h/x")},
        {{}, std::nullopt, "relative/x", SoundLibraryManifestError::invalidPath("relative/x")},
        {{}, std::nullopt, "http:///x", SoundLibraryManifestError::invalidPath("http:///x")},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SoundLibraryManifest manifest;
        manifest.version = "1";
        manifest.files = cases[i].files;
        manifest.archive = cases[i].archive;
        manifest.filesBaseURL = cases[i].base;
        // The index identifies the failing row, since the cases have no names.
        if (cases[i].expected) EXPECT_EQ(errorOf([&] { manifest.validate(); }), *cases[i].expected) << i;
        else EXPECT_NO_THROW(manifest.validate()) << i;
    }
}

TEST(SoundLibraryManifest, EncodesAndDecodesTheSame) {
    SoundLibraryManifest manifest;
    manifest.version = "2.0";
    manifest.minAppVersion = "1.5";
    // The outer spaces must survive the round trip, unlike those around a version.
    manifest.releaseNotes = " notes ";
    manifest.archive = SoundLibraryManifest::Archive{"https://h/library.zip", 10, goodDigest};
    manifest.files = {{"Piano/C4.wav", 10, goodDigest}};
    manifest.removedFiles = {"old.wav"};
    EXPECT_EQ(SoundLibraryManifest::decode(manifest.encode()), manifest);
    const auto json = manifest.toJson();
    // Optional fields left unset are omitted, not written as null.
    EXPECT_FALSE(json.contains("publishedAt"));
    EXPECT_FALSE(json.contains("filesBaseURL"));
}

TEST(SoundLibraryManifest, ErrorTextForm) {
    EXPECT_EQ(SoundLibraryManifestError::invalidPath("a\"b\\").describe(), R"(invalidPath("a\"b\\"))");
    EXPECT_EQ(SoundLibraryManifestError::missingVersion().describe(), "missingVersion");
}

TEST(SoundLibraryRegistration, BuiltFromManifest) {
    SoundLibraryManifest manifest;
    manifest.version = "3";
    manifest.files = {{"a", 10, goodDigest}, {"b", 20, goodDigest}, {"c", 30, goodDigest}};
    // A fixed time makes installedAt predictable. The total is the sum of the file sizes, 10 + 20
    // + 30 = 60.
    const SoundLibraryRegistration record("3", SoundLibraryRegistration::archiveMode, manifest, Date::fromUnix(0));
    EXPECT_EQ(record.schemaVersion, 1);
    EXPECT_EQ(record.fileCount, 3);
    EXPECT_EQ(record.totalBytes, 60);
    EXPECT_EQ(record.installedAt, "1970-01-01T00:00:00Z");
    EXPECT_EQ(record.mode, "archive");
    const auto json = record.toJson();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    // Comparing the whole list also catches an added key; a new field has to go in at its
    // alphabetical place.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"fileCount", "installedAt", "mode", "schemaVersion", "totalBytes", "version"}));
    // Before :: the compiler ignores variables, so json::write still names the function despite
    // the local json.
    EXPECT_EQ(SoundLibraryRegistration::decode(json::write(json)), record);
    // Erasing from a copy leaves one field missing, which shows that mode has no default.
    auto partial = json;
    partial.erase("mode");
    EXPECT_THROW(SoundLibraryRegistration::fromJson(partial), JsonError);
}

}  // namespace
}  // namespace qarn
