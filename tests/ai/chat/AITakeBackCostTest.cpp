// What taking back a broken stream costs for each later step of the agent's: the states the
// history holds share every track the step left alone, so the step's share of the take-back
// follows what it wrote, never how large the project is. Counted in allocations, which the same
// work makes alike on any machine and under any load.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/chat/AISession.h"
#include "arranger/Arranger.h"
#include "edit/NoteChanges.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "support/AllocationProbe.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace ai_take_back_cost_test {

using AIService::AIToolCall;

// `tracks` tracks of 4 blocks of `notesPerBlock` notes each.
Arrangement project(int tracks, int notesPerBlock = 20) {
    Arrangement a("Cost");
    for (int t = 0; t < tracks; ++t) {
        Track track("gm-" + std::to_string(t % 128));
        for (int b = 0; b < 4; ++b) {
            Block block(b * 1920.0 * 4, 1920 * 4);
            auto& notes = block.notes.mutate();
            for (int n = 0; n < notesPerBlock; ++n)
                notes.push_back(
                    MIDINote(uint8_t(40 + n % 20), uint8_t(64 + n % 20), uint32_t(n * 240 * 20 / notesPerBlock), 200));
            track.blocks.push_back(std::move(block));
        }
        a.tracks.push_back(std::move(track));
    }
    return a;
}

enum class Step { marker, noteVelocity };

struct Outcome {
    size_t allocations = 0;
    size_t streamedNotesLeft = 0;
    size_t notesTheAgentEdited = 0;  // stay, as the agent's steps that wrote them stay applied
};

// 200 notes streamed onto the first track by a call that never closed, `steps` agent steps, then
// the next model request takes the stream back: the allocations of the take-back alone.
Outcome takeBack(int tracks, int steps, Step kind, int notesPerBlock = 20) {
    Arranger arranger;
    arranger.replaceArrangement(project(tracks, notesPerBlock));
    arranger.undoStack().reset();
    SettingsStore store{AppSettings{}};
    const auto session = AISession::make(arranger, nullptr, store);
    session->ensureAITurn();
    session->beginModelRequest();
    Json notes = Json::array();
    for (int n = 0; n < 200; ++n) notes.push_back({{"note", 70 + n % 12}, {"tick", n * 120}, {"dur", 110}});
    const std::string text = R"({"track":"1","notes":)" + notes.dump() + "}";
    std::set<UUID> had;
    for (const Block& block : arranger.arrangement().tracks[0].blocks)
        for (const MIDINote& note : block.notes) had.insert(note.id);
    session->handleStreamingToolCall(AIToolCall{"call-1", "addNotes", text.substr(0, text.size() - 2)});
    std::vector<std::string> streamed;
    for (const Block& block : arranger.arrangement().tracks[0].blocks)
        for (const MIDINote& note : block.notes)
            if (!had.count(note.id)) streamed.push_back(note.id.string());
    EXPECT_GE(streamed.size(), 100u) << "the stream wrote its notes";
    if (streamed.empty()) return {};
    const std::string trackID = arranger.arrangement().tracks[0].id.string();
    std::set<std::string> edited;
    for (int step = 0; step < steps; ++step) {
        Arranger::OutsideEditScope outside(arranger);
        Arranger::EditScope edit(arranger);
        if (kind == Step::marker) {
            arranger.addTimelineMarker(step * 1920.0, "M" + std::to_string(step));
        } else {
            NoteEditor::NoteChanges changes;
            changes.vel = static_cast<uint8_t>(20 + step);
            const std::string& id = streamed[static_cast<size_t>(step * 7) % streamed.size()];
            edited.insert(id);
            arranger.updateNotes(trackID, NoteEditor::NoteIDs{id}, std::nullopt, changes);
        }
        edit.finish();
    }
    Outcome outcome;
    outcome.notesTheAgentEdited = edited.size();
    {
        testing::AllocationProbe probe;
        session->beginModelRequest();
        outcome.allocations = probe.count();
    }
    for (const Block& block : arranger.arrangement().tracks[0].blocks)
        for (const MIDINote& note : block.notes)
            if (!had.count(note.id)) ++outcome.streamedNotesLeft;
    return outcome;
}

class AITakeBackCost : public ::testing::Test {
protected:
    AITakeBackCost() {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
    }
    ~AITakeBackCost() override {
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }
    testing::SoundLibraryHome home;
};

// Each later step adds to the take-back what it adds on a small project: the tracks it left alone
// are shared by the states around it and are not read again, however many there are.
TEST_F(AITakeBackCost, EachLaterStepCostsTheSameOnALargeProjectAsOnASmallOne) {
    constexpr int few = 1, many = 21;
    for (const auto& [kind, name] : {std::pair(Step::marker, "markers"), std::pair(Step::noteVelocity, "note edits")}) {
        SCOPED_TRACE(name);
        const auto perStep = [&](int tracks) {
            const Outcome once = takeBack(tracks, few, kind);
            const Outcome often = takeBack(tracks, many, kind);
            EXPECT_EQ(once.streamedNotesLeft, once.notesTheAgentEdited) << "the take-back took the stream's notes out";
            EXPECT_EQ(often.streamedNotesLeft, often.notesTheAgentEdited)
                << "the take-back took the stream's notes out";
            return (static_cast<double>(often.allocations) - static_cast<double>(once.allocations)) / (many - few);
        };
        const double small = perStep(4);
        const double large = perStep(64);
        // A step's own writes cost the same on both; per track of the project would be 60 more.
        EXPECT_LE(large, small + 4) << "allocations per step: " << small << " on 4 tracks, " << large << " on 64";
    }
}

// An agent's edit of a streamed note lays the block that holds it again, under a new identifier:
// the take-back matches the two blocks' notes in their order and finds where a block went by its
// first note's place, so the step costs what it moved, not every note of the stream's track.
TEST_F(AITakeBackCost, EachNoteEditStepCostsTheSameOnALargeStreamTrackAsOnASmallOne) {
    constexpr int few = 1, many = 21;
    const auto perStep = [&](int notesPerBlock) {
        const Outcome once = takeBack(1, few, Step::noteVelocity, notesPerBlock);
        const Outcome often = takeBack(1, many, Step::noteVelocity, notesPerBlock);
        EXPECT_EQ(once.streamedNotesLeft, once.notesTheAgentEdited) << "the take-back took the stream's notes out";
        EXPECT_EQ(often.streamedNotesLeft, often.notesTheAgentEdited) << "the take-back took the stream's notes out";
        return (static_cast<double>(often.allocations) - static_cast<double>(once.allocations)) / (many - few);
    };
    const double small = perStep(20);
    const double large = perStep(200);
    // A list grown note by note allocates a few times more for ten times the notes; a record
    // indexed per note of the track would be some 700 more.
    EXPECT_LE(large, small + 64) << "allocations per step: " << small << " beside 80 notes, " << large << " beside 800";
}

}  // namespace ai_take_back_cost_test
}  // namespace qarn
