/*
 * Builds a small tree of instrument files in a temporary folder, scans it with SFZAssetStore,
 * passes the scanned assets to SFZTreeReview::review and compares the findings of each file with a
 * table. Findings are gathered by file name, so the table fixes their order within one file but
 * not between files. The same findings are then turned into sentences in both languages, which
 * goes through the shared L10n object and so needs a reset at the end.
 */
#include "library/SFZTreeReview.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/L10n.h"
#include "library/SFZAssetStore.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Reason = SFZTreeFinding::Reason;

// What a finding says in a few words, for the table.
std::string shortly(const SFZTreeFinding& finding) {
    switch (finding.reason) {
        case Reason::otherFamily:
            return "program " + std::to_string(finding.program) + " of " + std::string(toString(finding.programFamily));
        case Reason::unreadable: return "unreadable";
        case Reason::noRegion: return "no region";
        // With missing = 2, regions = 3 and names = {"gone.wav"} this gives "2/3 missing:
        // gone.wav". The counts are of regions, while a name used by several regions is expected
        // once.
        case Reason::missingSamples: {
            std::string text = std::to_string(finding.missing) + "/" + std::to_string(finding.regions) + " missing:";
            for (const std::string& name : finding.names) text += " " + name;
            return text;
        }
    }
    // Reached only by a value outside the four cases; it matches no row of the table, so such a
    // finding fails the comparison.
    return "?";
}

TEST(SFZTreeReviewTest, EachFileThatWillNotPlayAsPlacedIsFoundWithItsReason) {
    testing::TempDir dir;
    const fs::path root = dir.path() / "SFZ";
    testing::writeText(root / "strings" / "0" / "cello.wav", "samples are looked for, never read");
    testing::writeText(root / "strings" / "0" / "samples" / "bow.wav", "");
    testing::writeText(root / "strings" / "common.sfzh", "<region> sample=cello.wav\n");
    struct Shape {
        const char* file;
        const char* text;  // nullptr: a folder of that name
        std::vector<std::string> expected;
    };
    // The expected texts follow the order in which the review reports them. In the viola row the
    // group hands gone.wav to the regions on keys 60 and 62, and the third region overrides it
    // with *sine, hence 2 of 3. Program 40 under piano is reported for bank 0 but not for bank 1.
    const Shape shapes[] = {
        {"strings/0/042_Cello.sfz", "<region> sample=cello.wav\n", {}},
        {"strings/0/043_Any case.sfz", "<region> sample=CELLO.WAV\n", {}},
        {"strings/0/044_Path.sfz", "<control> default_path=samples/\n<region> sample=bow.wav\n", {}},
        // An included file's samples resolve from the instrument's folder, as the engine loads them.
        {"strings/0/045_Included.sfz", "#include \"../common.sfzh\"\n", {}},
        {"strings/0/046_Generator.sfz", "<region> sample=*saw\n", {}},
        {"drum/128/000_Kit.sfz", "<region> sample=*noise\n", {}},
        {"drum/0/000_Bank zero kit.sfz", "<region> sample=*noise\n", {}},
        {"piano/1/040_Other bank.sfz", "<region> sample=*sine\n", {}},
        {"piano/0/040_Violin.sfz", "<region> sample=*sine\n", {"program 40 of strings"}},
        {"synth_pad/000/000_Keys.sfz", "<region> sample=*sine\n", {"program 0 of piano"}},
        {"strings/0/040_Violin.sfz", "<region> sample=violin.wav\n", {"1/1 missing: violin.wav"}},
        {"strings/0/041_Viola.sfz",
         "<group> sample=gone.wav\n<region> key=60\n<region> key=62\n<region> sample=*sine\n",
         {"2/3 missing: gone.wav"}},
        // Both are said: in the strings folder but a piano program, and its sample is gone.
        {"strings/0/001_Wrong family and gone.sfz",
         "<region> sample=gone.wav\n",
         {"program 1 of piano", "1/1 missing: gone.wav"}},
        {"organ/0/016_Empty.sfz", "", {"no region"}},
        {"organ/0/017_Comment.sfz", "// <region> sample=*sine\n", {"no region"}},
        {"organ/0/018_Folder.sfz", nullptr, {"unreadable"}},
        {"bass/0/032_Outside.sfz", "<region> sample=../../../outside.wav\n", {"1/1 missing: ../../../outside.wav"}},
    };
    for (const Shape& shape : shapes) {
        // Only nullptr makes a folder; the empty text of 016_Empty.sfz is a valid pointer and
        // gives an empty file.
        if (shape.text) testing::writeText(root / shape.file, shape.text);
        else fs::create_directories(root / shape.file);
    }
    SFZAssetStore store(root);
    const auto scanned = store.scan();
    // The scan itself must accept the empty file and the folder named like an instrument, so that
    // both reach the review.
    ASSERT_TRUE(scanned.issues.empty());
    const auto findings = SFZTreeReview::review(scanned.assets, root);
    std::map<std::string, std::vector<std::string>> found;
    for (const SFZTreeFinding& finding : findings) found[finding.file].push_back(shortly(finding));
    size_t expectedCount = 0;
    for (const Shape& shape : shapes) {
        expectedCount += shape.expected.size();
        const auto it = found.find(shape.file);
        EXPECT_EQ(it == found.end() ? std::vector<std::string>{} : it->second, shape.expected) << shape.file;
    }
    // The loop above looks up only names from the table; comparing totals also catches a finding
    // for some other file, such as common.sfzh.
    EXPECT_EQ(findings.size(), expectedCount);

    // Each says its file and its reason in either language, never a key.
    struct LanguageReset {
        // Runs on every way out of the test, including the early return of the ASSERT below, so
        // the language set here does not reach later tests.
        ~LanguageReset() { L10n::resetForTesting(); }
    } languageReset;
    for (const char* language : {"en", "zh"}) {
        L10n::shared().setPreferredLanguage(language);
        for (const SFZTreeFinding& finding : findings) {
            const std::string sentence = finding.sentence();
            EXPECT_EQ(sentence.rfind(finding.file, 0), 0u) << sentence;
            EXPECT_EQ(sentence.find("sfzLibrary."), std::string::npos) << sentence;
            // A brace left in the sentence would mean a placeholder that was not filled in.
            EXPECT_EQ(sentence.find('{'), std::string::npos) << sentence;
        }
    }
    L10n::shared().setPreferredLanguage("en");
    ASSERT_FALSE(findings.empty());
    // The piano file comes first although bass/0/032_Outside.sfz also has a finding and sorts
    // lower by name, so findings are not in plain path order.
    EXPECT_EQ(findings.front().sentence(),
              "piano/0/040_Violin.sfz: program 40 is a strings program, so its sound "
              "plays from strings/0, not from this file");
}

}  // namespace
}  // namespace qarn
