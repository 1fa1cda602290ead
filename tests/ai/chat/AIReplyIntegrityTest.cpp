#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "LoopbackRoad.h"
#include "storage/AlternateTakeStore.h"

namespace qarn {
namespace ai_reply_integrity_test {

using testing::LoopbackRoad;
using F = testing::FakeChatServer;

std::string oneCall(const std::string& id, const std::string& name, const std::string& arguments) {
    return F::data(F::toolCallDelta(0, id, name, arguments)) + F::data(F::finish("tool_calls")) + F::done();
}

F::Response answer(const std::string& text) {
    return F::stream(F::data(F::contentDelta(text)) + F::data(F::finish("stop")) + F::done());
}

const Track* trackNamed(const Arrangement& arrangement, const std::string& name) {
    for (const Track& track : arrangement.tracks)
        if (track.customName == name) return &track;
    return nullptr;
}

size_t notesOn(const Track* track) {
    size_t count = 0;
    if (track)
        for (const Block& block : track->blocks) count += block.notes.size();
    return count;
}

// A reply whose only edit restores a snapshot is one undo step back to the project before it.
TEST(AIReplyIntegrityTest, ARestoreOnlyReplyIsOneUndoStep) {
    LoopbackRoad road;
    const std::filesystem::path root = road.home.path() / "Song";
    std::filesystem::create_directories(root);
    road.session->projectRoot = root;
    AlternateTake take;
    take.id = UUID::random();
    take.name = "A";
    AlternateTakeStore::capture(road.arranger.arrangement(), root, take);
    ASSERT_TRUE(road.arranger.setTempo(90));
    const Arrangement before = road.arranger.arrangement();
    const size_t depth = road.arranger.undoStack().depth();
    road.server.enqueue(F::stream(oneCall("call_r", "restoreSnapshot", R"({"name":"A"})")));
    road.server.enqueue(answer("已恢复"));

    ASSERT_TRUE(road.say("回到 A"));
    EXPECT_EQ(road.arranger.arrangement().tempo(), 120);
    EXPECT_EQ(road.arranger.undoStack().depth(), depth + 1);
    road.arranger.undo();
    EXPECT_TRUE(road.arranger.arrangement() == before);
}

// Notes streamed into the project land exactly once: a call without an id is written only when it
// runs, and what a broken stream wrote is taken back before the call is sent again, whether the
// engine reconnects (a reset) or the stream just ends and the model is asked to go on (a cut).
TEST(AIReplyIntegrityTest, AStreamedCallLandsExactlyOnce) {
    enum class Break { none, reset, cut };
    struct Case {
        const char* name;
        Break breaks;
        bool newTrack;  // addCustomTrack streams before the notes, which wait in its placeholder
        std::optional<std::string> id;
        std::string resentID;
    };
    const Case cases[] = {
        {"a call without an id", Break::none, false, std::nullopt, ""},
        {"reset while notes stream", Break::reset, false, "call_n", "call_n2"},
        {"reset, resent under the same id", Break::reset, false, "call_n", "call_n"},
        {"reset while notes stream into a new track", Break::reset, true, "call_n", "call_n2"},
        {"cut while notes stream", Break::cut, false, "call_n", "call_n2"},
        {"cut while notes stream into a new track", Break::cut, true, "call_n", "call_n2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackRoad road;
        const std::string target = c.newTrack ? "Lead" : "Piano";
        if (!c.newTrack) road.arranger.addTrackWithSound("gm-0", "Piano");
        const size_t tracks = road.arranger.arrangement().tracks.size();

        Json notes = Json::array();
        for (int i = 0; i < 4; ++i) notes.push_back({{"note", 60 + i}, {"tick", i * 480}, {"dur", 480}});
        // The track first, as models write it, so that notes land while the call streams.
        const std::string addNotes = "{\"track\":\"" + target + "\",\"notes\":" + notes.dump() + "}";
        // Up to the end of the second note: two notes have streamed when the stream breaks.
        size_t cut = 0;
        for (int closed = 0; closed < 2; ++closed) cut = addNotes.find('}', cut) + 1;
        const std::string addTrack = R"({"name":"Lead","program":80})";
        auto noteCall = [&](int index, const std::optional<std::string>& callID, const std::string& text) {
            return F::data(F::toolCallDelta(index, callID, "addNotes", text));
        };
        std::string opening = F::data(F::opening());
        if (c.newTrack) opening += F::data(F::toolCallDelta(0, "call_t", "addCustomTrack", addTrack));
        const int noteIndex = c.newTrack ? 1 : 0;

        if (c.breaks == Break::none) {
            road.server.enqueue(F::stream(opening + noteCall(noteIndex, c.id, addNotes.substr(0, cut)) +
                                          noteCall(noteIndex, std::nullopt, addNotes.substr(cut)) +
                                          F::data(F::finish("tool_calls")) + F::done()));
        } else {
            const std::string broken = opening + noteCall(noteIndex, c.id, addNotes.substr(0, cut));
            F::StreamOptions options;
            if (c.breaks == Break::reset) options.ending = F::Response::Ending::reset;
            road.server.enqueue(F::stream(broken, options));
            // A reset sends the same request again, answered in full; after a cut the executed
            // track call stays and the model sends only the notes once more.
            std::string again = c.breaks == Break::reset ? opening : F::data(F::opening());
            const int againIndex = c.breaks == Break::reset ? noteIndex : 0;
            again += noteCall(againIndex, c.resentID, addNotes.substr(0, cut)) +
                     noteCall(againIndex, std::nullopt, addNotes.substr(cut)) + F::data(F::finish("tool_calls")) +
                     F::done();
            road.server.enqueue(F::stream(again));
        }
        road.server.enqueue(answer("写好了"));

        ASSERT_TRUE(road.say("写四个音"));
        EXPECT_EQ(road.arranger.arrangement().tracks.size(), tracks + (c.newTrack ? 1 : 0));
        EXPECT_EQ(notesOn(trackNamed(road.arranger.arrangement(), target)), 4u);
        EXPECT_EQ(road.arranger.aiTurnDepth(), 0);
    }
}

}  // namespace ai_reply_integrity_test
}  // namespace qarn
