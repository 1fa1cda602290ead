/*
 * Pins how service failures become typed errors with user-facing messages, and the rules for
 * official content: identifiers, file names, versions, digests and overwrite merges. Errors are
 * built from a status, an optional code and an optional message, then checked by kind and text.
 * The merge tests pass three values: the published original, the edited draft, and the draft as it
 * stood before editing. Comparing the last two tells a real edit from an untouched field, whose
 * published value has to survive.
 */
#include <gtest/gtest.h>

#include "model/catalogue/OfficialContentError.h"
#include "model/catalogue/OfficialContentRules.h"
#include "model/catalogue/TrackPreset.h"

namespace qarn {
namespace {

namespace R = OfficialContentRules;
using C = OfficialContentError::Case;

TEST(OfficialContentError, FromCodeThenStatus) {
    struct Case {
        int64_t status;
        std::optional<std::string> code;
        C expected;
    };
    // A recognised code beats the status, so 200 with "FORBIDDEN" is forbidden. An unrecognised
    // code falls back to the status: "WHATEVER" with 401 is unauthorized. Codes match exactly, so
    // lower case or a leading space turns a 500 into plain http. "UNAUTHORIZED" is not a
    // recognised code either, which is why 400 stays http.
    const Case cases[] = {
        {500, "NOT_FOUND", C::notFound},
        {500, "not_found", C::http},
        {404, std::nullopt, C::notFound},
        {401, "WHATEVER", C::unauthorized},
        {200, "FORBIDDEN", C::forbidden},
        {500, "REVISION_CONFLICT", C::revisionConflict},
        {500, "INVALID_ID", C::invalidID},
        {500, "KIND_UNSUPPORTED", C::kindUnsupported},
        {500, "PAYLOAD_TOO_LARGE", C::payloadTooLarge},
        {500, "UPLOAD_EXPIRED", C::uploadExpired},
        {500, "RATE_LIMITED", C::rateLimited},
        {500, " RATE_LIMITED", C::http},
        {403, std::nullopt, C::forbidden},
        {409, std::nullopt, C::revisionConflict},
        {410, std::nullopt, C::uploadExpired},
        {413, std::nullopt, C::payloadTooLarge},
        {429, std::nullopt, C::rateLimited},
        {200, std::nullopt, C::http},
        {400, "UNAUTHORIZED", C::http},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OfficialContentError::from(c.status, c.code, std::nullopt).kind(), c.expected)
            << c.status << " " << c.code.value_or("-");
}

TEST(OfficialContentError, UserMessages) {
    struct Case {
        OfficialContentError error;
        const char* message;
    };
    // An absent message and an empty one differ: without a message the text has no colon, with ""
    // it ends in one. For SOUND_NOT_PORTABLE the message is a list of layer names, split at
    // commas, semicolons, tabs and line breaks, trimmed and stripped of empty pieces, then joined
    // with "、". The space inside "Layer A" does not split it.
    const Case cases[] = {
        {OfficialContentError::from(500, "CONTENT_INVALID", std::nullopt), "官方内容校验失败"},
        {OfficialContentError::contentInvalid(""), "官方内容校验失败："},
        {OfficialContentError::contentInvalid("缺少层"), "官方内容校验失败：缺少层"},
        {OfficialContentError::from(500, "SOUND_NOT_PORTABLE", std::nullopt), "乐器含不可分发/本机专属音色：未知层"},
        {OfficialContentError::from(500, "SOUND_NOT_PORTABLE", "Layer A， Layer B;\tC\n\n ,"),
         "乐器含不可分发/本机专属音色：Layer A、Layer B、C"},
        {OfficialContentError::network("timed out"), "网络错误：timed out"},
        {OfficialContentError::from(418, std::nullopt, std::nullopt), "请求失败（HTTP 418）"},
        {OfficialContentError::http(500, ""), "请求失败（HTTP 500）："},
        {OfficialContentError::from(502, "X", "bad gateway"), "请求失败（HTTP 502）：bad gateway"},
        {OfficialContentError::simple(C::forbidden), "当前账号没有官方内容编辑权限"},
        {OfficialContentError::simple(C::notFound), "官方条目不存在或已删除"},
        {OfficialContentError::simple(C::revisionConflict), "官方条目已被更新，请刷新后重试"},
        {OfficialContentError::simple(C::invalidID), "条目 id 非法（须以 official: 开头）"},
        {OfficialContentError::simple(C::kindUnsupported), "不支持的官方内容类型"},
        {OfficialContentError::simple(C::payloadTooLarge), "官方内容超出大小上限"},
        {OfficialContentError::simple(C::uploadExpired), "上传会话已过期，请重试"},
        {OfficialContentError::simple(C::unauthorized), "登录已过期，请重新登录"},
        {OfficialContentError::simple(C::rateLimited), "操作过于频繁，请稍后重试"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.message);
        // EXPECT_STREQ compares the characters; comparing the pointers would tell nothing about
        // the text.
        EXPECT_STREQ(c.error.what(), c.message);
    }
    // The full-width comma and semicolon separate names too, and the ideographic space U+3000 is
    // trimmed like an ordinary one.
    auto layers = OfficialContentError::from(500, "SOUND_NOT_PORTABLE", "甲，\u3000乙 ； 丙").layers();
    EXPECT_EQ(layers, (std::vector<std::string>{"甲", "乙", "丙"}));
    EXPECT_TRUE(OfficialContentError::from(500, "SOUND_NOT_PORTABLE", "").layers().empty());
    EXPECT_EQ(OfficialContentError::http(404, "x"), OfficialContentError::http(404, "x"));
    // The message takes part in equality, so a present text and an absent one are unequal even
    // with the same status.
    EXPECT_NE(OfficialContentError::http(404, "x"), OfficialContentError::http(404, std::nullopt));
    EXPECT_EQ(OfficialContentError::http(418, "x").describe(), "http(status: 418, message: \"x\")");
    EXPECT_EQ(OfficialContentError::simple(C::notFound).describe(), "notFound");
}

TEST(OfficialContentRules, IdentifiersAndSlugs) {
    // Length limits are inclusive: 64 characters pass, 65 and 0 do not.
    EXPECT_TRUE(R::isSlug(std::string(64, 'a')));
    EXPECT_FALSE(R::isSlug(std::string(65, 'a')));
    EXPECT_FALSE(R::isSlug(""));
    EXPECT_TRUE(R::isSlug("pad_01-x"));
    for (const char* bad : {"Pad", "a b", "a.b", "a:b", "caf\xC3\xA9"}) EXPECT_FALSE(R::isSlug(bad)) << bad;

    // Something must follow "official:", but a slug is not required here: "template-" is enough,
    // though its entry identifier below is empty.
    EXPECT_FALSE(R::isValidItemID("official:"));
    EXPECT_TRUE(R::isValidItemID("official:template-"));
    EXPECT_FALSE(R::isValidItemID("Official:x"));
    // The longer prefix "official:template-" is stripped first; if it is missing, "official:"
    // alone is. Any other prefix gives nullopt, so an empty result and no result mean different
    // things.
    EXPECT_EQ(R::templateEntryID("official:template-"), "");
    EXPECT_EQ(R::templateEntryID("official:template-pop"), "pop");
    EXPECT_EQ(R::templateEntryID("official:pop"), "pop");
    EXPECT_EQ(R::templateEntryID("cloud:pop"), std::nullopt);
    // The prefix is put in front without checking the text, so the space and capitals survive.
    EXPECT_EQ(R::templateItemID("Any Thing"), "official:template-Any Thing");

    // Conversion swaps the prefix in one direction per function, and the remainder must be a slug:
    // "official:Pad" is refused for its capital letter.
    EXPECT_EQ(R::summaryID("official:pad"), "cloud:pad");
    EXPECT_EQ(R::summaryID("cloud:pad"), std::nullopt);
    EXPECT_EQ(R::summaryID("official:Pad"), std::nullopt);
    EXPECT_EQ(R::itemID("cloud:pad"), "official:pad");
    EXPECT_EQ(R::itemID("official:pad"), std::nullopt);
    EXPECT_EQ(R::idPrefix, "official:");
    EXPECT_EQ(R::cloudPrefix, "cloud:");
    EXPECT_EQ(R::maxPresetPayloadBytes, 2 * 1024 * 1024);
    EXPECT_EQ(R::maxTemplateBytes, 64 * 1024 * 1024);
}

TEST(OfficialContentRules, FileAndDirectoryNames) {
    struct Case {
        const char* id;
        const char* file;
    };
    const Case cases[] = {{"official:pad-1", "official-pad-1"},
                          {"", "item"},
                          {"a/b c", "a-b-c"},
                          {"caf\xC3\xA9", "caf-"},
                          {"e\xCC\x81x", "-x"},
                          {"A_Z09", "A_Z09"},
                          {"\xF0\x9F\x8E\xB9", "-"}};
    for (const Case& c : cases) EXPECT_EQ(R::safeFileName(c.id), c.file) << c.id;

    // Dots are fine inside a name, even doubled, but not at its start. Non-ASCII text is accepted,
    // unlike in slugs.
    for (const char* ok : {"pop", "a.b", "模板", "x..y"}) EXPECT_TRUE(R::isPlainDirectoryName(ok)) << ok;
    for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "a:b"})
        EXPECT_FALSE(R::isPlainDirectoryName(bad)) << bad;
}

TEST(OfficialContentRules, VersionsAndDigests) {
    struct Case {
        const char* version;
        const char* atLeast;
        bool result;
    };
    // Components compare as numbers, so 1.10 is above 1.9, and missing ones count as 0, so 1.2
    // equals 1.2.0. Empty pieces vanish: "2..1" reads as 2.1. A component that is not a number, or
    // is too large, compares like 0: "1.x" reaches 1.0, "1.2a" does not reach 1.1 and the
    // twenty-digit version does not reach 1.
    const Case cases[] = {{"1.10", "1.9", true},  {"1.9", "1.10", false}, {"1.2", "1.2.0", true},
                          {"1.2.0", "1.2", true}, {"1.2a", "1.1", false}, {"", "0", true},
                          {"", "0.0.1", false},   {"2..1", "2.1", true},  {".3.", "3", true},
                          {"+2", "2", true},      {"-1", "0", false},     {"99999999999999999999", "1", false},
                          {"1.x", "1.0", true}};
    for (const Case& c : cases)
        EXPECT_EQ(R::isVersion(c.version, c.atLeast), c.result) << c.version << " " << c.atLeast;

    std::string digest(64, 'a');
    EXPECT_TRUE(R::isLowercaseSHA256(digest));
    EXPECT_TRUE(R::isLowercaseSHA256("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    // One capital hex digit is enough to refuse a digest of the right length.
    digest[10] = 'A';
    EXPECT_FALSE(R::isLowercaseSHA256(digest));
    EXPECT_FALSE(R::isLowercaseSHA256(std::string(63, 'a')));
    std::string nonHex(64, 'a');
    // The bad character sits at the last index, so a check that stopped early would miss it.
    nonHex[63] = 'g';
    EXPECT_FALSE(R::isLowercaseSHA256(nonHex));
}

TEST(OfficialContentRules, SummaryMerge) {
    // The nine here is a layer count that the merge must replace with the draft's own count, even
    // when nothing else was edited.
    TrackPresetSummary original("cloud:pad", "Published", "cat", {"t"}, "Author", "3", 9, "Published En", {"gm-88"},
                                "factory:old", "Signer");
    TrackPreset initial;
    // The starting values differ from the original on purpose, such as "En" against "Published
    // En". An unedited field that leaked from the draft would therefore show.
    initial.name = "Published";
    initial.nameEn = "En";
    initial.author = "Author";
    initial.supersedes = "";
    TrackPreset draft = initial;
    draft.layers = {LayerPreset(), LayerPreset()};

    TrackPresetSummary untouched = R::mergedSummaryForOverwrite(original, draft, initial);
    TrackPresetSummary expected = original;
    expected.layerCount = 2;
    EXPECT_EQ(untouched, expected);

    // Surrounding spaces are no edit: "  En " trims to the initial "En", so "Published En" stays.
    draft.nameEn = "  En ";
    // Author and version belong to the published entry; a draft cannot change them through this
    // merge.
    draft.author = "Someone Else";
    draft.version = "99";
    draft.supersedes = std::nullopt;  // "" and absent count the same
    EXPECT_EQ(R::mergedSummaryForOverwrite(original, draft, initial), expected);

    // Blank text trims to nothing, which does differ from "En", so the published English name is
    // cleared rather than kept.
    draft.nameEn = "   ";
    draft.name = "Edited";
    draft.tags = {"t2"};
    draft.signedBy = " New ";
    draft.supersedes = "cloud:older";
    TrackPresetSummary merged = R::mergedSummaryForOverwrite(original, draft, initial);
    EXPECT_EQ(merged.nameEn, std::nullopt);
    EXPECT_EQ(merged.name, "Edited");
    EXPECT_EQ(merged.tags, std::vector<std::string>{"t2"});
    EXPECT_EQ(merged.signedBy, "New");
    EXPECT_EQ(merged.supersedes, "cloud:older");
    EXPECT_EQ(merged.author, "Author");
    EXPECT_EQ(merged.version, "3");
    EXPECT_EQ(merged.id, "cloud:pad");
}

TEST(OfficialContentRules, SetMerge) {
    PresetSet original("cloud:set", 2, "Published", "En", "desc", "Author", "5", {"a", "b"}, "cloud:old");
    // Identifier and schema version differ from the original so that the test can tell which side
    // the merge takes them from.
    PresetSet initial("x", 1, "Published", "En", "desc", "Author", "5", {"a"}, "");
    PresetSet draft = initial;

    PresetSet merged = R::mergedSetForOverwrite(original, draft, initial);
    PresetSet expected = original;
    expected.presetIDs = {"a"};  // taken from the draft even when unchanged
    EXPECT_EQ(merged, expected);

    // Unlike in the summary merge, author and version are editable in a set.
    draft.author = "New Author";
    draft.version = "6";
    draft.supersedes = std::nullopt;  // "" to absent is a change for a set
    draft.nameEn = " En ";
    merged = R::mergedSetForOverwrite(original, draft, initial);
    EXPECT_EQ(merged.author, "New Author");
    EXPECT_EQ(merged.version, "6");
    EXPECT_EQ(merged.supersedes, std::nullopt);
    // This holds whether the spaces are ignored or trimmed, as the published name is "En" as well.
    EXPECT_EQ(merged.nameEn, "En");
    EXPECT_EQ(merged.schemaVersion, 2);
    EXPECT_EQ(merged.id, "cloud:set");
}

}  // namespace
}  // namespace qarn
