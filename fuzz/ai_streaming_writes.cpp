// Argument text of a streamed addNotes, writeCC or setChords call, reported cut at arbitrary
// points and then executed, through the session's streaming route on a project of two tracks.
// The first byte picks the tool, the second seeds the cuts, the rest is the text. Nothing crashes,
// the track the call did not target is left as it was, no track appears or goes, and nothing is
// left in the per-call tables once the turn ends; the track reference read as the text grows is
// the one read from the whole text at every cut.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "ai/chat/AISession.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "edit/ArrangementQuery.h"
#include "model/settings/SettingsStore.h"

namespace {

struct World {
    std::shared_ptr<qarn::testing::RecordingPlayer> player = std::make_shared<qarn::testing::RecordingPlayer>();
    qarn::Arranger arranger;
    qarn::SettingsStore store{qarn::AppSettings{}};
    std::shared_ptr<qarn::AISession> session;
    qarn::Arrangement base;

    World() {
        arranger.setMixPlayer(player);
        for (const char* name : {"Piano", "Other"}) {
            const std::string id = arranger.addTrackWithSound("gm-0", name).id.string();
            arranger.addNotesPreview(id, {qarn::NoteEditor::NoteInput(0, 7680, 60, 80)});
            arranger.writeCCEventsPreview(id, 11, {qarn::CCEditor::CCInput(0, 64)});
        }
        base = arranger.arrangement();
        session = qarn::AISession::make(arranger, player, store);
    }
};

bool perCallTablesEmpty(const qarn::AISession::StreamingState& s) {
    return s.streamedNoteCallIDs.empty() && s.streamedTrackIDs.empty() && s.pendingResolvedElements.empty() &&
           s.streamedNoteFingerprints.empty() && s.preexistingNoteIDs.empty() && s.pendingClearTracks.empty() &&
           s.streamedCCCallIDs.empty() && s.streamedCCControllers.empty() && s.streamedCCModes.empty() &&
           s.streamedCCTrackIDs.empty() && s.pendingCCElements.empty() && s.ccEventsBefore.empty() &&
           s.streamedChordCallIDs.empty() && s.streamedChordElements.empty() && s.pendingTrackCalls.empty() &&
           s.pendingTrackCallOrder.empty() && s.provisionalTrackIDs.empty() && s.streamedArguments.empty() &&
           !s.streamingWroteNotes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    static World world;
    qarn::fuzz::InputCursor input(data, size);
    const char* tools[] = {"addNotes", "writeCC", "setChords"};
    const std::string tool = tools[input.byte() % 3];
    std::uint32_t seed = input.byte() * 2654435761u + 1;
    const std::string text(input.rest());

    world.arranger.replaceArrangement(world.base);
    world.session->streaming = qarn::AISession::StreamingState{};
    world.session->turnCancelled = false;
    const qarn::AISession::AITurnState turn = world.session->ensureAITurn();

    qarn::AIStreamedArguments reader;
    size_t length = 0;
    while (length < text.size()) {
        seed = seed * 1103515245u + 12345u;
        length = std::min(text.size(), length + 1 + (seed >> 16) % 32);
        world.session->handleStreamingToolCall({"call", tool, text.substr(0, length)});
        // The reference read as the text grows is the one a reading of the whole text gives.
        reader.read(std::string_view(text).substr(0, length));
        if (reader.text("track") != qarn::AISession::extractTrackRef(std::string_view(text).substr(0, length)))
            std::abort();
    }
    {
        // A whole object's members read as its text grew are what its parse reads: the last
        // occurrence of a key given twice.
        const qarn::Json whole = qarn::Json::parse(text, nullptr, false);
        if (!text.empty() && !whole.is_discarded() && whole.is_object())
            for (const auto& [key, value] : whole.items())
                if (!value.is_structured() && (!reader.member(key) || *reader.member(key) != value)) std::abort();
    }
    std::set<std::string> targets;
    for (const auto& [call, track] : world.session->streaming.streamedTrackIDs) targets.insert(track);
    for (const auto& [call, track] : world.session->streaming.streamedCCTrackIDs) targets.insert(track);
    qarn::Json args = qarn::Json::parse(text, nullptr, false);
    if (args.is_discarded() || !args.is_object()) args = qarn::Json::object();
    if (args.contains("track") && args["track"].is_string())
        if (auto id = qarn::ArrangementQuery::resolveTrackID(args["track"].get<std::string>(),
                                                             world.arranger.arrangement().tracks))
            targets.insert(*id);
    if (!world.session->handleStreamedExecute(tool, std::string("call"), args))
        world.session->applyCommandCore(qarn::AICommand(tool, args));

    const qarn::Arrangement& after = world.arranger.arrangement();
    QARN_FUZZ_REQUIRE(after.tracks.size() == world.base.tracks.size());
    for (size_t i = 0; i < after.tracks.size(); ++i) {
        if (targets.count(after.tracks[i].id.string())) continue;
        QARN_FUZZ_REQUIRE(after.tracks[i].blocks == world.base.tracks[i].blocks);
    }
    world.session->finishCancelledTurn(turn, {});
    world.session->clearActiveAITurn("fuzz");
    QARN_FUZZ_REQUIRE(perCallTablesEmpty(world.session->streaming));
    return 0;
}
