/*
 * Checks alternate takes, track header selection, project session origins and the file handling of
 * template sessions. Selection is tested as pure functions: each call takes the current selection
 * and anchor and returns new ones, which later steps pass on. The file tests work on real folders
 * below a temporary home, going from a template to scratch copies, then to a copy over an existing
 * project, and finally to cleanup.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/AppPaths.h"
#include "model/document/AlternateTake.h"
#include "model/document/HeaderSelectionSemantics.h"
#include "model/document/ProjectSession.h"
#include "support/TempDir.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::readRecord;
using Selection = HeaderTrackSelection;
namespace HS = HeaderSelectionSemantics;

// Display order of the tracks, from which shift ranges are cut.
const std::vector<std::string> order = {"A", "B", "C", "D"};

// The origin and summary may be missing and take defaults, but a name is required, even if empty.
// An unknown origin is an error and does not fall back to the default. An unset threadID is left
// out of the JSON.
TEST(AlternateTake, JsonForm) {
    const std::string base = R"("id": "6B1C0A1E-8F0E-4D57-9A3C-1F2E3D4C5B6A", "name": "", "createdAt": 10)";
    auto take = readRecord<AlternateTake>("{" + base + "}");
    EXPECT_EQ(take.origin, AlternateTake::TakeOrigin::aiRound);
    EXPECT_EQ(take.summary, "");
    EXPECT_EQ(take.toJson()["origin"], "aiRound");
    EXPECT_FALSE(take.toJson().contains("threadID"));
    EXPECT_THROW(readRecord<AlternateTake>("{" + base + R"(, "origin": "auto"})"), JsonError);
    EXPECT_THROW(readRecord<AlternateTake>(R"({"id": "6B1C0A1E-8F0E-4D57-9A3C-1F2E3D4C5B6A", "createdAt": 1})"),
                 JsonError);
    take.threadID = "t";
    take.origin = AlternateTake::TakeOrigin::manual;
    EXPECT_EQ(AlternateTake::fromJson(take.toJson()), take);
    auto other = take;
    other.summary = "x";
    EXPECT_NE(other, take);
}

// The two flags are command and shift, in that order, followed by the clicked track's group, the
// display order, the current selection and the anchor.
TEST(HeaderSelection, Gestures) {
    // Plain click on a grouped track selects the group; modifiers act on the track alone.
    auto [group, groupAnchor] = HS::apply("B", false, false, {"B", "C"}, order, {}, std::nullopt);
    EXPECT_EQ(group.ids, (std::set<std::string>{"B", "C"}));
    EXPECT_EQ(groupAnchor, "B");
    // Command-click ignores the group: D joins the selection, but its group partner A does not.
    auto [added, addedAnchor] = HS::apply("D", true, false, {"D", "A"}, order, group, groupAnchor);
    EXPECT_EQ(added.ids, (std::set<std::string>{"B", "C", "D"}));
    EXPECT_EQ(addedAnchor, "D");

    // Ranges run in display order whichever end is the pivot.
    auto [forward, a1] = HS::apply("C", false, true, {}, order, Selection{{"A"}, "A"}, std::string("A"));
    auto [backward, a2] = HS::apply("A", false, true, {}, order, Selection{{"C"}, "C"}, std::string("C"));
    EXPECT_EQ(forward.ids, backward.ids);
    EXPECT_EQ(forward.ids, (std::set<std::string>{"A", "B", "C"}));
    // The anchor stays on the pivot, so a further shift-click would measure its range from A again
    // and not from C.
    EXPECT_EQ(a1, "A");
    auto [onPivot, pivotAnchor] = HS::apply("B", false, true, {}, order, Selection{{"B"}, "B"}, std::string("B"));
    EXPECT_EQ(onPivot.ids, std::set<std::string>{"B"});
    EXPECT_EQ(pivotAnchor, "B");

    // Deselecting the only track leaves the anchor on it, and a later shift-click pivots there.
    auto [empty, emptyAnchor] = HS::apply("B", true, false, {}, order, Selection{{"B"}, "B"}, std::string("B"));
    EXPECT_TRUE(empty.ids.empty());
    EXPECT_FALSE(empty.focus);
    EXPECT_EQ(emptyAnchor, "B");
    // The selection is empty, yet the anchor B still serves as pivot, so the range runs from B to
    // D.
    EXPECT_EQ(HS::apply("D", false, true, {}, order, empty, emptyAnchor).first.ids,
              (std::set<std::string>{"B", "C", "D"}));

    // Without a usable pivot, shift acts as a click (or a command-click with command held).
    auto [plain, plainAnchor] = HS::apply("C", false, true, {}, order, {}, std::nullopt);
    EXPECT_EQ(plain.ids, std::set<std::string>{"C"});
    EXPECT_EQ(plainAnchor, "C");
    // An anchor that is not in the display order counts as no pivot. With command also held, C is
    // added to A.
    EXPECT_EQ(HS::apply("C", true, true, {}, order, Selection{{"A"}, "A"}, std::string("gone")).first.ids,
              (std::set<std::string>{"A", "C"}));
}

TEST(HeaderSelection, SingleAndRemoving) {
    auto [none, noAnchor] = HS::single(std::nullopt);
    EXPECT_TRUE(none.ids.empty());
    EXPECT_FALSE(none.focus || noAnchor);
    Selection s{{"A", "B"}, "A"};
    // Removing a track that is not selected changes nothing, not even an anchor that names it.
    EXPECT_EQ(HS::removing("C", s, std::string("C")), (HS::Result{s, std::string("C")}));
    // When the focused track goes, both focus and anchor move to a track that is still selected.
    auto [after, anchor] = HS::removing("A", s, std::string("A"));
    EXPECT_EQ(after.ids, std::set<std::string>{"B"});
    EXPECT_EQ(after.focus, "B");
    EXPECT_EQ(anchor, "B");
}

TEST(ProjectSession, OriginsAndBaseline) {
    EXPECT_FALSE(ProjectSessionOrigin::fromTemplate("t").remembersAsLastProject());
    EXPECT_TRUE(ProjectSessionOrigin::project().registersInRecents());
    EXPECT_NE(ProjectSessionOrigin::fromTemplate("a"), ProjectSessionOrigin::fromTemplate("b"));
    Arrangement a;
    // The baseline holds its own copy, so later changes to a show as a difference. A new
    // modification time alone is enough to count as dirty.
    TemplateSessionBaseline baseline{a};
    EXPECT_FALSE(baseline.isDirty(a));
    a.modifiedAt = a.modifiedAt.addingTimeInterval(1);
    EXPECT_TRUE(baseline.isDirty(a));
}

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // anything reads it.
    std::ofstream(path) << text;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProjectSession, ScratchFoldersAndCopies) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    fs::path templ = home / "template";
    write(templ / "arrangement.json", "{}");
    write(templ / ".appdata" / "threads.json", "[]");
    // The target does not exist, so a copy that followed the link would have nothing to read.
    fs::create_directory_symlink("/nonexistent-target", templ / "link");

    // The same template id is used twice and must still give two separate folders.
    fs::path first = TemplateSessionScratch::make(templ, "t"), second = TemplateSessionScratch::make(templ, "t");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), TemplateSessionScratch::sessionsRoot());
    EXPECT_EQ(read(first / ".appdata" / "threads.json"), "[]");
    EXPECT_TRUE(fs::is_symlink(first / "link"));  // copied as a link, not followed

    fs::path dest = home / "dest";
    write(dest / "arrangement.json", "old");
    write(dest / ".appdata" / "stale.json", "keep me? no: replaced with the folder");
    write(dest / "other.txt", "stays");
    // Three rules meet here: a file of the same name is overwritten, the .appdata folder is
    // replaced as a whole, and files the source does not have stay.
    ProjectRootMaterializer::copyContents(templ, dest);
    EXPECT_EQ(read(dest / "arrangement.json"), "{}");
    EXPECT_FALSE(fs::exists(dest / ".appdata" / "stale.json"));
    EXPECT_EQ(read(dest / "other.txt"), "stays");

    // Copying a project into itself or into its own subfolder is refused and destroys nothing.
    EXPECT_THROW(ProjectRootMaterializer::copyContents(dest, dest), fs::filesystem_error);
    EXPECT_THROW(ProjectRootMaterializer::copyContents(dest, dest / "inner"), fs::filesystem_error);
    EXPECT_EQ(read(dest / "arrangement.json"), "{}");
    EXPECT_THROW(ProjectRootMaterializer::copyContents(home / "missing", home / "made"), fs::filesystem_error);
    // The destination folder is made before the missing source raises the error, so it remains
    // after the failure.
    EXPECT_TRUE(fs::is_directory(home / "made"));

    TemplateSessionScratch::discard(first);
    // Discarding a folder that is already gone must not throw.
    TemplateSessionScratch::discard(first);
    // The second folder was never discarded, so it is left for this call to remove. The sessions
    // root itself must remain, as is_empty throws on a missing path.
    TemplateSessionScratch::cleanupOrphans();
    EXPECT_TRUE(fs::is_empty(TemplateSessionScratch::sessionsRoot()));
    AppPaths::resetForTesting();
}

}  // namespace
}  // namespace qarn
