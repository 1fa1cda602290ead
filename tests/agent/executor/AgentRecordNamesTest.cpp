/*
 * Sends awkward names through AgentCommandExecutor and compares what ends up stored with the
 * expected cleaned text. The table from namedMethods gives, for an agent method, a params function
 * that prepares the arranger or the disk and builds the request, and a stored function that reads
 * the name back from the arrangement or the project folder. The first two tests walk that table,
 * and the third sends summaries to saveSnapshot. An accepted name goes through params, then
 * execute, then stored, on a fixture of its own, because the readers look at the first or last
 * record and leftovers would mislead them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "foundation/AudioFileFace.h"
#include "storage/AlternateTakeStore.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;
using M = AgentAPIMethod;

// An executor over a fresh arranger whose project lives in a temporary folder.
struct RecordNamesFixture {
    // Members are built in this order and destroyed in reverse, so the two folder helpers exist
    // before the arranger and the executor and outlive them both.
    testing::SoundLibraryHome home;
    testing::TempDir root;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    AgentClient client;
    // The folder callback captures this, so a fixture must stay where it was built: in a copy or a
    // moved one it would still point at the old object. The date callback returns a constant,
    // which keeps results independent of the day the tests run.
    AgentCommandExecutor executor{arranger, nullptr,
                                  [this] { return std::optional<std::filesystem::path>(root.path()); },
                                  [] { return Date(760000000); }};

    const Arrangement& doc() const { return arranger->arrangement(); }
    // Adds another track on each call, so a row calls it once and keeps the id if it needs it
    // twice.
    std::string track() { return arranger->addTrackWithSound("gm-0", "Piano").id.string(); }
};

// A method that takes a name: how to call it with one, where the name is stored, and the length
// above which it is refused (nothing: cut to 120).
struct NamedMethod {
    M method;
    // Makes what the method works on and gives its params for the name.
    std::function<Value(RecordNamesFixture&, const std::string&)> params;
    // Reads the name from where it is kept rather than from the answer, so a method that reports a
    // clean name but stores a raw one is caught.
    std::function<std::string(const RecordNamesFixture&)> stored;
    std::optional<size_t> refusedAbove;
};

std::vector<NamedMethod> namedMethods() {
    using F = RecordNamesFixture;
    const auto named = [](const std::string& name, Value::Object more = {}) {
        more.insert_or_assign("name", Value::string(name));
        return Value::object(std::move(more));
    };
    return {
        {M::createTrack, [&](F&, const std::string& name) { return named(name); },
         [](const F& f) { return f.doc().tracks.back().customName.value_or("<none>"); }, 120},
        {M::renameTrack,
         [&](F& f, const std::string& name) {
             return named(name, {{"track", Value::string(f.track())}});
         },
         [](const F& f) { return f.doc().tracks.back().customName.value_or("<none>"); }, 60},
        {M::addBus, [&](F&, const std::string& name) { return named(name); },
         [](const F& f) { return f.doc().buses.back().name; }, 120},
        {M::addSection,
         [&](F&, const std::string& name) {
             return named(name, {{"start_bar", Value::number(0)}, {"length_bars", Value::number(4)}});
         },
         [](const F& f) { return f.doc().sections.back().name; }, 120},
        {M::updateSection,
         [&](F& f, const std::string& name) {
             // The section must exist first, because this method finds it by its present name in
             // "name" and takes the new one in "new_name". That is why this row builds its object
             // itself instead of using named.
             f.arranger->addSection(0, 4, "Verse", "", std::nullopt);
             return Value::object({{"name", Value::string("Verse")}, {"new_name", Value::string(name)}});
         },
         [](const F& f) { return f.doc().sections.back().name; }, 120},
        {M::addMarker,
         [&](F&, const std::string& name) {
             return named(name, {{"bar", Value::number(2)}});
         },
         [](const F& f) { return f.doc().markers.back().name; }, 60},
        {M::renameMarker,
         [&](F& f, const std::string& name) {
             // The marker is made directly through the arranger and is the only one, so back()
             // gives the id to send and, after the call, the renamed marker.
             f.arranger->addTimelineMarker(0, "Drop");
             return named(name, {{"marker", Value::string(f.doc().markers.back().id.string())}});
         },
         [](const F& f) { return f.doc().markers.back().name; }, 60},
        {M::createTrackVersion,
         [&](F& f, const std::string& name) {
             return named(name, {{"track", Value::string(f.track())}});
         },
         [](const F& f) { return f.doc().tracks.back().versions.front().name.value_or("<none>"); }, 120},
        {M::renameTrackVersion,
         [&](F& f, const std::string& name) {
             const std::string id = f.track();
             // The request needs the ids of both the track and the version. Only one version is
             // saved, so versions.front() in the reader is the one renamed.
             const auto version = f.arranger->saveTrackVersion(id, TrackVersion::Source::user, "v1");
             return named(name, {{"track", Value::string(id)}, {"version", Value::string(version->id.string())}});
         },
         [](const F& f) { return f.doc().tracks.back().versions.front().name.value_or("<none>"); }, 120},
        {M::saveSnapshot, [&](F&, const std::string& name) { return named(name); },
         [](const F& f) {
             // Snapshots are looked up in the project folder, not in the arrangement. The empty
             // check comes first because back() on an empty list is undefined.
             const auto takes = AlternateTakeStore::listTakes(f.root.path());
             return takes.empty() ? std::string("<none>") : takes.back().name;
         },
         120},
        {M::addLayer,
         [&](F& f, const std::string& name) {
             // A layer needs a parent, so a two-part aggregate is made first and named by id; the
             // reader then expects the new layer to be the last track.
             const auto parent = f.arranger->createAggregate("Stack", {Track("gm-0"), Track("gm-1")});
             return named(name, {{"parent", Value::string(parent->id.string())}});
         },
         [](const F& f) { return f.doc().tracks.back().customName.value_or("<none>"); }, 60},
        {M::importAudio,
         [&](F& f, const std::string& name) {
             // The import needs a real file to read. 480 samples at 48000 a second make 10 ms of a
             // constant 0.25, written under the temporary root so that each fixture has its own
             // copy.
             const std::filesystem::path file = f.root / "take.wav";
             AudioFileFace::writeWAV(PCMSampleBuffer({std::vector<float>(480, 0.25f)}, 48000), file, 16);
             return named(name, {{"path", Value::string(file.string())}});
         },
         [](const F& f) {
             const auto& audio = f.doc().audioTracks;
             return audio.empty() ? std::string("<none>") : audio.back().name;
         },
         120},
    };
}

// Every name an agent gives is kept the way a track's is: control characters become blanks,
// bidirectional controls go, the ends are trimmed, and the length is bounded: refused above the
// method's limit (120 characters, what a record keeps, where the method has none of its own).
TEST(AgentRecordNamesTest, EveryNameAnAgentGivesIsCleanedAndBounded) {
    using F = RecordNamesFixture;
    using Case = NamedMethod;
    const std::vector<Case> cases = namedMethods();
    // Bidirectional controls go without a trace.
    const std::string controls = std::string("a\0b", 3) + "\x1b[31m\u202Ec\x07" + "d\u2069";
    // Far above both limits in the table, 60 and 120, so one string serves for all rows.
    const std::string huge(200000, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(toString(c.method));
        {
            F f;
            const auto answer = f.executor.execute(c.method, c.params(f, " " + controls + "\n"), f.client);
            // Traced: the NUL between a and b, the escape character and the bell each become a
            // blank, U+202E and U+2069 vanish, and the outer blank and newline are trimmed. "[31m"
            // stays, since only the escape character before it is a control.
            EXPECT_EQ(c.stored(f), "a b [31mc d");
            // The answer is checked only where it has a "name", as the table does not say which
            // methods report one.
            if (const Value* name = answer.result["name"]) {
                EXPECT_EQ(name->stringValue(), "a b [31mc d");
            }
        }
        {
            F f;
            // Built outside the try, so an error thrown while preparing the case is not mistaken
            // for the refusal.
            const Value params = c.params(f, huge);
            if (c.refusedAbove) {
                try {
                    f.executor.execute(c.method, params, f.client);
                    ADD_FAILURE() << "a name of " << huge.size() << " characters was taken";
                } catch (const AgentAPIError& error) {
                    EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
                    // The message must contain the method's own limit in digits, so a refusal for
                    // some other reason does not pass.
                    EXPECT_NE(error.message().find(std::to_string(*c.refusedAbove)), std::string::npos)
                        << error.message();
                }
            } else {
                f.executor.execute(c.method, params, f.client);
                EXPECT_EQ(c.stored(f), std::string(120, 'x'));
            }
        }
    }
}

// The invisible characters go from every name an agent gives, as from names the assistant gives
// (one cleaner serves both), and a line or paragraph separator is a blank; the joiners that emoji
// and scripts need stay.
TEST(AgentRecordNamesTest, InvisibleCharactersNeverReachANameAnAgentGives) {
    using F = RecordNamesFixture;
    // In the last two rows both strings are equal: U+200D, U+200C and U+FE0F stay, and so do the
    // tag characters that follow the flag emoji. The tag characters inside plain "Keys" go, so the
    // same kind of character is judged by what surrounds it.
    const struct {
        std::string given;
        std::string stored;
    } texts[] = {
        {"Le\u200Bad", "Lead"},
        {"\u2060Pad\uFEFF", "Pad"},
        {"Sy\u00ADnth", "Synth"},
        {"Lead\u2028Two", "Lead Two"},
        {"Lead\u2029Two", "Lead Two"},
        {"Ke\U000E0041\U000E0001ys", "Keys"},
        {"a\u206Ab\u206Fc", "abc"},
        {"x\uFFF9y\uFFFBz", "xyz"},
        {"\u180EBass\u034F", "Bass"},
        {"👩\u200D💻 me\u200Cow ❤\uFE0F", "👩\u200D💻 me\u200Cow ❤\uFE0F"},
        {"🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
         "🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
    };
    for (const NamedMethod& c : namedMethods()) {
        SCOPED_TRACE(toString(c.method));
        for (const auto& text : texts) {
            SCOPED_TRACE(text.given);
            // One fixture for each pair of method and text, since a second record in the same
            // arrangement would change what the readers see.
            F f;
            const auto answer = f.executor.execute(c.method, c.params(f, text.given), f.client);
            EXPECT_EQ(c.stored(f), text.stored);
            if (const Value* name = answer.result["name"]) {
                EXPECT_EQ(name->stringValue(), text.stored);
            }
        }
    }
}

// A snapshot's summary is one line: control characters become blanks, bidirectional controls go,
// the ends are trimmed, and one longer than the limit is refused with nothing written.
TEST(AgentRecordNamesTest, ASnapshotSummaryIsOneCleanedBoundedLine) {
    using F = RecordNamesFixture;
    // The name is fixed and valid, so a refusal can only be due to the summary.
    const auto summaryParams = [](const std::string& summary) {
        return Value::object({{"name", Value::string("v")}, {"summary", Value::string(summary)}});
    };
    // The second row becomes one line: NUL, escape and the inner newline turn into blanks, U+202E
    // goes, and the closing "\r\n" is trimmed. The rows of x test the limit from both sides:
    // exactly the maximum is kept whole, one more is refused.
    const struct {
        std::string given;
        std::optional<std::string> stored;  // nothing: refused
    } cases[] = {
        {"Drums louder", "Drums louder"},
        {std::string(" a\0b", 4) + "\x1b[31m\u202Ec\nline two\r\n", "a b [31mc line two"},
        {"one\u2028two\u2029three", "one two three"},
        {"in\u200Bvisi\u00ADble\uFEFF", "invisible"},
        {std::string(AlternateTake::maxSummaryCharacters, 'x'), std::string(AlternateTake::maxSummaryCharacters, 'x')},
        {std::string(AlternateTake::maxSummaryCharacters + 1, 'x'), std::nullopt},
        {std::string(200000, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        // Cut to 40 bytes so that a failure does not print the 200000-character row.
        SCOPED_TRACE(c.given.substr(0, 40));
        F f;
        if (!c.stored) {
            try {
                f.executor.execute(M::saveSnapshot, summaryParams(c.given), f.client);
                ADD_FAILURE() << "a summary of " << c.given.size() << " characters was taken";
            } catch (const AgentAPIError& error) {
                EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
                EXPECT_EQ(error.message(),
                          "'summary' exceeds " + std::to_string(AlternateTake::maxSummaryCharacters) + " characters.");
            }
            // Listing the folder shows that the refusal came before anything was written.
            EXPECT_TRUE(AlternateTakeStore::listTakes(f.root.path()).empty());
            continue;
        }
        f.executor.execute(M::saveSnapshot, summaryParams(c.given), f.client);
        const auto takes = AlternateTakeStore::listTakes(f.root.path());
        // ASSERT rather than EXPECT, because the next line calls back(), which needs at least one
        // element.
        ASSERT_EQ(takes.size(), 1u);
        EXPECT_EQ(takes.back().summary, *c.stored);
        // The summary is also read through the agent's own listing, which takes no params here;
        // entry 0 is the snapshot just saved, as the fixture holds no other.
        const auto listed = f.executor.execute(M::listSnapshots, std::nullopt, f.client);
        EXPECT_EQ((*listed.result["snapshots"]->arrayValue())[0]["summary"]->stringValue(), *c.stored);
    }
}

}  // namespace
}  // namespace qarn
