/*
 * Runs the agent's track editing calls against a real arranger: deleting, clearing, renaming,
 * muting blocks and making versions. Tests place tracks without an undo step, make a call, then
 * compare what has to agree: the reply, the audit object, the stored document and the undo labels.
 * Refusals are compared by code, message and field. The block tests derive from the track fixture
 * and add a track with known bar positions. One test sends JSON-RPC lines through the request
 * pipeline, where permissions, the state counter and the audit log come into play.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AgentTrackEditTestSupport.h"
#include "agent/protocol/AgentRPCResponse.h"
#include "agent/server/AgentAPIAuditLog.h"
#include "agent/server/AgentAPIAuthStore.h"
#include "agent/server/AgentRequestPipeline.h"
#include "model/document/Chord.h"
#include "model/document/SectionMarker.h"
#include "model/settings/SettingsStore.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn::agent_track_edit_test {
namespace {

using testing::blockAt;
using testing::undoLabels;
using Code = AgentAPIErrorCode;

// The inherited helpers write the arrangement directly and leave the undo stack empty, so a test
// can read the depth as the number of steps recorded by the calls it makes.
class AgentTrackEditMethods : public testing::AgentTrackEditFixture {
protected:
    // A layered parent with two layers, then a plain track.
    struct Layered {
        std::string parent;
        std::vector<std::string> layers;
        std::string plain;
    };
    // The link is stored on both sides: the parent lists its layers in layerIDs and a layer names
    // its parent in aggregateID. Both must be set before addTracks takes the tracks. Identifiers
    // come back in the order given, so index 0 is the parent, 1 and 2 the layers, 3 the plain
    // track.
    Layered addLayered() {
        Track parent("gm-0"), first("gm-1"), second("gm-2"), plain("gm-3");
        parent.isAggregate = true;
        parent.layerIDs = {first.id, second.id};
        first.aggregateID = parent.id;
        second.aggregateID = parent.id;
        const auto ids = addTracks({parent, first, second, plain});
        return {ids[0], {ids[1], ids[2]}, ids[3]};
    }
};

// Naming the parent is enough to remove its layers too. The reply lists the parent first, then the
// layers in layer order, and the three removals share one undo step.
TEST_F(AgentTrackEditMethods, DeleteTrackTakesAParentWithItsLayersInOneLabelledStep) {
    const Layered layered = addLayered();
    const std::string audio = addAudio();
    const auto outcome = run(M::deleteTrack, Value::object({{"track", Value::string(layered.parent)}}));
    const Value& result = outcome.result;
    const std::vector<std::string> gone{layered.parent, layered.layers[0], layered.layers[1]};
    EXPECT_EQ(texts(result["deleted"]), gone);
    EXPECT_EQ(texts(result["deleted_midi"]), gone);
    EXPECT_EQ(texts(result["deleted_audio"]), std::vector<std::string>{});
    EXPECT_EQ(result["id"]->stringValue(), layered.parent);
    EXPECT_EQ(result["track_id"]->stringValue(), layered.parent);
    EXPECT_EQ(result["remaining_tracks"]->intValue(), 1);
    EXPECT_EQ(result["remaining_audio_tracks"]->intValue(), 1);
    EXPECT_EQ(outcome.auditObject, "track:" + layered.parent);
    ASSERT_EQ(doc().tracks.size(), 1u);
    EXPECT_EQ(doc().tracks[0].id.string(), layered.plain);
    EXPECT_EQ(undoLabels(*arranger), std::vector<std::string>{"delete_track"});

    // An audio track is deleted too, and reported on the audio side.
    const Value audioResult = call(M::deleteTrack, Value::object({{"track", Value::string(audio)}}));
    EXPECT_EQ(texts(audioResult["deleted"]), std::vector<std::string>{audio});
    EXPECT_EQ(texts(audioResult["deleted_audio"]), std::vector<std::string>{audio});
    EXPECT_EQ(audioResult["remaining_audio_tracks"]->intValue(), 0);
}

// Identifiers are matched in their exact spelling, so the lower-cased form of an existing one is
// as unknown as "nope". The message quotes the text as it was given.
TEST_F(AgentTrackEditMethods, DeleteTrackRefusesWhatNamesNoTrack) {
    const std::string id = addTrack(Track("gm-0"));
    std::string lower = id;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& given : {lower, std::string("nope")}) {
        const auto error = refusal(M::deleteTrack, Value::object({{"track", Value::string(given)}}));
        EXPECT_EQ(error.code(), Code::notFound);
        EXPECT_EQ(error.message(), "Unknown track id '" + given + "'.");
    }
    const auto missing = refusal(M::deleteTrack);
    EXPECT_EQ(missing.message(), "Missing required string parameter 'track'.");
    EXPECT_EQ(fieldOf(missing), "track");
    EXPECT_EQ(doc().tracks.size(), 1u);
    EXPECT_EQ(depth(), 0u);
}

// An unknown identifier does not fail the call as long as another one names a track: it goes into
// not_found and the rest is deleted. Three items with one repeated count as two requested.
TEST_F(AgentTrackEditMethods, DeleteTracksCollapsesDuplicatesAndReportsTheUnknown) {
    const Layered layered = addLayered();
    const std::string audio = addAudio();
    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    const auto outcome = run(M::deleteTracks, Value::object({{"tracks", strings({unknown, unknown, layered.plain})}}));
    EXPECT_EQ(outcome.result["requested"]->intValue(), 2);
    EXPECT_EQ(texts(outcome.result["not_found"]), std::vector<std::string>{unknown});
    EXPECT_EQ(texts(outcome.result["deleted"]), std::vector<std::string>{layered.plain});
    EXPECT_EQ(outcome.auditObject, "tracks:1");
    EXPECT_EQ(undoLabels(*arranger), std::vector<std::string>{"delete_tracks"});

    // The audit counts layers removed with their parent, and audio tracks.
    const auto both = run(M::deleteTracks, Value::object({{"tracks", strings({audio, layered.parent})}}));
    // This reads the first call's reply once more: four MIDI tracks less the plain one were three
    // at that time, whatever the second call has deleted since.
    EXPECT_EQ(outcome.result["remaining_tracks"]->intValue(), 3);
    // The audio track was named first, yet the MIDI identifiers lead the list and the audio one
    // follows, with the layers right behind their parent.
    EXPECT_EQ(texts(both.result["deleted"]),
              (std::vector<std::string>{layered.parent, layered.layers[0], layered.layers[1], audio}));
    EXPECT_EQ(texts(both.result["deleted_audio"]), std::vector<std::string>{audio});
    EXPECT_EQ(both.result["requested"]->intValue(), 2);
    EXPECT_EQ(texts(both.result["not_found"]), std::vector<std::string>{});
    EXPECT_EQ(both.result["remaining_tracks"]->intValue(), 0);
    EXPECT_EQ(both.result["remaining_audio_tracks"]->intValue(), 0);
    // Parent, two layers and the audio track make four, although two identifiers were requested.
    EXPECT_EQ(both.auditObject, "tracks:4");
    EXPECT_EQ(depth(), 2u);
}

// When not one identifier matches, the call is an error rather than a reply with an empty list.
// The message collapses duplicates in order of first appearance: A, lower, A becomes A, lower.
TEST_F(AgentTrackEditMethods, DeleteTracksWhereNoneExistsChangesNothing) {
    const std::string id = addTrack(Track("gm-0"));
    std::string lower = id;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto error = refusal(M::deleteTracks, Value::object({{"tracks", strings({"A", lower, "A"})}}));
    EXPECT_EQ(error.code(), Code::notFound);
    EXPECT_EQ(error.message(), "None of the given track ids exist: [\"A\", \"" + lower + "\"].");
    EXPECT_EQ(doc().tracks.size(), 1u);
    EXPECT_EQ(depth(), 0u);
}

// The shape of the list is checked before a track is touched. Several cases carry the identifier
// of the existing track, so a deletion made before the check would make the accepted call at the
// end fail.
TEST_F(AgentTrackEditMethods, DeleteTracksChecksTheListBeforeAnything) {
    const std::string id = addTrack(Track("gm-0"));
    const Value valid = Value::string(id);
    struct Case {
        const char* what;
        // nullopt is a request with no params at all, as opposed to an empty object; both get the
        // same answer.
        std::optional<Value> params;
        std::string message;
        std::optional<std::string> field;
    };
    const std::string notArray = "'tracks' must be an array of track ids.";
    // The 501 items are one identifier repeated. They would collapse to a single track, so the
    // refusal shows that the limit applies to the items as sent, before duplicates are removed.
    // The field of a bad item counts from zero: the third is tracks[2].
    const std::vector<Case> cases{
        {"no params", std::nullopt, notArray, "tracks"},
        {"absent", Value::object({}), notArray, "tracks"},
        {"a string", Value::object({{"tracks", valid}}), notArray, "tracks"},
        {"empty", Value::object({{"tracks", Value::array({})}}), "'tracks' must not be empty.", "tracks"},
        {"501 valid items", Value::object({{"tracks", Value::array(Value::Array(501, valid))}}),
         "'tracks' exceeds 500 items in one request.", "tracks"},
        {"empty first item", Value::object({{"tracks", strings({"", id})}}), "tracks[0] must be a track id string.",
         "tracks[0]"},
        {"number third item", Value::object({{"tracks", Value::array({valid, valid, Value::number(3)})}}),
         "tracks[2] must be a track id string.", "tracks[2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // Calls the executor directly, since run wraps its argument in a filled optional and
            // could not send the case without params.
            executor->execute(M::deleteTracks, c.params, client);
            ADD_FAILURE() << "accepted";
        } catch (const AgentAPIError& error) {
            EXPECT_EQ(error.code(), Code::invalidParams);
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(fieldOf(error), c.field);
        }
    }
    // 500 items are accepted.
    const Value result = call(M::deleteTracks, Value::object({{"tracks", Value::array(Value::Array(500, valid))}}));
    EXPECT_EQ(result["requested"]->intValue(), 1);
    EXPECT_TRUE(doc().tracks.empty());
}

// Clearing removes MIDI and audio tracks but keeps sections and chords and reports their number.
// On a project without tracks it succeeds with zeros, ignores a parameter it does not know and
// records no step.
TEST_F(AgentTrackEditMethods, ClearProjectKeepsTheSongStructure) {
    const auto empty = run(M::clearProject, Value::object({{"ignored", Value::null()}}));
    EXPECT_EQ(empty.result["removed_midi_tracks"]->intValue(), 0);
    EXPECT_EQ(empty.result["removed_audio_tracks"]->intValue(), 0);
    EXPECT_EQ(empty.auditObject, "project");
    EXPECT_EQ(depth(), 0u);

    addLayered();
    addAudio();
    Arrangement next = doc();
    SectionMarker verse;
    verse.name = "Verse";
    next.sections.push_back(verse);
    next.chords.push_back(ChordSlot(UUID::random(), 0, 1920, Chord("C", "maj")));
    next.chords.push_back(ChordSlot(UUID::random(), 1920, 1920, Chord("A", "min")));
    arranger->setArrangement(next);
    const auto outcome = run(M::clearProject);
    const Value& result = outcome.result;
    EXPECT_EQ(result["removed_midi_tracks"]->intValue(), 4);
    EXPECT_EQ(result["removed_audio_tracks"]->intValue(), 1);
    EXPECT_EQ(result["remaining_tracks"]->intValue(), 0);
    EXPECT_EQ(result["remaining_audio_tracks"]->intValue(), 0);
    EXPECT_EQ(result["sections_kept"]->intValue(), 1);
    EXPECT_EQ(result["chords_kept"]->intValue(), 2);
    EXPECT_EQ(outcome.auditObject, "project");
    EXPECT_EQ(undoLabels(*arranger), std::vector<std::string>{"clear_project"});
    // Without params at all it answers the same way.
    EXPECT_EQ(executor->execute(M::clearProject, std::nullopt, client).result["removed_midi_tracks"]->intValue(), 0);
}

// The name is stored without its outer whitespace. undo_pushed tells whether the call recorded a
// step: true for the change to "Lead", false when "Lead" is sent again and the depth stays at 1.
TEST_F(AgentTrackEditMethods, RenameTrackTrimsAndReportsWhetherAStepWasRecorded) {
    const std::string id = addTrack(Track("gm-0"));
    const auto outcome = run(M::renameTrack,
                             Value::object({{"track", Value::string(id)}, {"name", Value::string("  Lead \n")}}));
    EXPECT_EQ(outcome.result["name"]->stringValue(), "Lead");
    EXPECT_EQ(outcome.result["id"]->stringValue(), id);
    EXPECT_EQ(outcome.result["track_id"]->stringValue(), id);
    EXPECT_EQ(outcome.result["undo_pushed"]->boolValue(), true);
    EXPECT_EQ(outcome.auditObject, "track:" + id);
    EXPECT_EQ(track(id).customName, std::optional<std::string>("Lead"));
    EXPECT_EQ(undoLabels(*arranger), std::vector<std::string>{"rename_track"});

    const Value same = call(M::renameTrack,
                            Value::object({{"track", Value::string(id)}, {"name", Value::string("Lead")}}));
    EXPECT_EQ(same["undo_pushed"]->boolValue(), false);
    EXPECT_EQ(depth(), 1u);

    // 60 characters (one of them a combined character) pass.
    const std::string sixty = std::string(58, 'x') + "e\u0301y";
    EXPECT_EQ(
        call(M::renameTrack, Value::object({{"track", Value::string(id)}, {"name", Value::string(sixty)}}))["name"]
            ->stringValue(),
        sixty);
}

// With the history full, its depth cannot grow. The rename still takes effect, but undo_pushed
// answers false, so a false here does not mean that the name was left alone.
TEST_F(AgentTrackEditMethods, RenameTrackAtTheUndoLimitReportsNoPush) {
    const std::string id = addTrack(Track("gm-0"));
    for (size_t i = 0; i < UndoStack::maxSteps; ++i) arranger->pushUndoSnapshot();
    ASSERT_EQ(depth(), UndoStack::maxSteps);
    const Value result = call(M::renameTrack,
                              Value::object({{"track", Value::string(id)}, {"name", Value::string("X")}}));
    EXPECT_EQ(result["undo_pushed"]->boolValue(), false);
    EXPECT_EQ(track(id).customName, std::optional<std::string>("X"));
    EXPECT_EQ(depth(), UndoStack::maxSteps);
}

// The track is checked before the name. An audio track is known but of the wrong kind, hence
// invalidParams with a field, while an identifier that matches nothing gives notFound without one.
TEST_F(AgentTrackEditMethods, RenameTrackRefusals) {
    const std::string id = addTrack(Track("gm-0"));
    const std::string audio = addAudio();
    struct Case {
        Value params;
        Code code;
        std::string message;
        std::optional<std::string> field;
    };
    const std::vector<Case> cases{
        {Value::object({{"name", Value::string("X")}}), Code::invalidParams,
         "Missing required string parameter 'track'.", "track"},
        {Value::object({{"track", Value::string(audio)}, {"name", Value::string("X")}}), Code::invalidParams,
         "Track '" + audio +
             "' is an audio track; rename_track takes a MIDI track (aggregate parents and layers included).",
         "track"},
        {Value::object({{"track", Value::string("T")}, {"name", Value::string("X")}}), Code::notFound,
         "Unknown track id 'T'.", std::nullopt},
        {Value::object({{"track", Value::string(id)}}), Code::invalidParams,
         "Missing required string parameter 'name'.", "name"},
        {Value::object({{"track", Value::string(id)}, {"name", Value::string(" \n\t")}}), Code::invalidParams,
         "'name' must not be empty.", "name"},
        {Value::object({{"track", Value::string(id)}, {"name", Value::string("  " + std::string(61, 'n') + "  ")}}),
         Code::invalidParams, "'name' must be at most 60 characters.", "name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto error = refusal(M::renameTrack, c.params);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(fieldOf(error), c.field);
    }
    EXPECT_EQ(depth(), 0u);
    EXPECT_EQ(track(id).customName, std::nullopt);
}

// The methods as an outside agent meets them: through the request pipeline with its scope and
// destructive checks, its state generation and its audit log.
TEST_F(AgentTrackEditMethods, ThroughTheRequestPipeline) {
    const std::string id = addTrack(Track("gm-0", {blockAt(0)}));
    const std::string other = addTrack(Track("gm-1"));
    testing::TempDir dir;
    SettingsStore settings(SettingsStore::factorySettings());
    auto auth = std::make_shared<AgentAPIAuthStore>(settings, std::make_shared<InMemoryCredentialStore>());
    auto audit = std::make_shared<AgentAPIAuditLog>(dir.path() / "agent-audit.json", 200);
    // The fixture's executor has a single owner, but the pipeline's callback hands out a shared
    // pointer, hence a second executor. It works on the same arranger, so doc and undoLabels show
    // what the requests did.
    auto shared = std::make_shared<AgentCommandExecutor>(arranger, nullptr, [] { return std::nullopt; });
    auto pipeline = AgentRequestPipeline::create();
    pipeline->auth = auth;
    pipeline->audit = audit;
    pipeline->executor = [shared] { return shared; };
    // Both clients hold the same scopes and differ, apart from the name, in the last argument, the
    // destructive permission. A different answer for the two comes down to that permission.
    const auto full = auth->createClient("Full", {AgentAPIScope::read, AgentAPIScope::edit}, true);
    const auto careful = auth->createClient("Careful", {AgentAPIScope::read, AgentAPIScope::edit}, false);

    // Sends one JSON-RPC line and runs the main loop until the callback has delivered the reply or
    // the patience limit is reached.
    const auto send = [&](const std::shared_ptr<AgentConnectionSession>& session, const std::string& method,
                          const Value& params) {
        const std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" +
                                 params.encodedString() + "}";
        // The outer optional is filled once the callback has run, the inner one if the reply has
        // text. If either is missing, an empty object is decoded instead.
        std::optional<std::optional<std::string>> answer;
        pipeline->handleRequestLine(line, session, [&](std::optional<std::string> text) { answer = std::move(text); });
        MainLoop::shared().runUntil([&] { return answer.has_value(); }, testing::kPatience);
        return AgentRPCResponse::decode(answer.value_or(std::nullopt).value_or("{}"));
    };
    // Authentication belongs to the session, so the token is sent once and later requests on it go
    // without. The check is an EXPECT because fatal assertions cannot be used in a function that
    // returns a value.
    const auto sessionOf = [&](const std::string& token) {
        auto session = std::make_shared<AgentConnectionSession>();
        EXPECT_TRUE(send(session, "authenticate", Value::object({{"token", Value::string(token)}})).result);
        return session;
    };
    const auto fullSession = sessionOf(full.token);
    const auto carefulSession = sessionOf(careful.token);
    const Value onTrack = Value::object({{"track", Value::string(id)}});

    // A write that succeeds raises the generation and is audited with its object.
    ASSERT_TRUE(send(fullSession, "create_track_version", onTrack).result);
    EXPECT_EQ(shared->stateGeneration, 1);
    EXPECT_EQ(audit->entries().front().method, "create_track_version");
    EXPECT_EQ(audit->entries().front().object, "track:" + id);
    // A read does not; nor does a refused write.
    ASSERT_TRUE(send(fullSession, "list_track_versions", onTrack).result);
    const auto refused = send(fullSession, "rename_track", onTrack);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, -32602);
    EXPECT_EQ(refused.error->message, "Missing required string parameter 'name'.");
    EXPECT_EQ(shared->stateGeneration, 1);

    // Deleting a version or a track needs the destructive permission; muting a block does not.
    const std::string version = doc().tracks[0].versions[0].id.string();
    const auto denied = send(carefulSession, "delete_track_version",
                             Value::object({{"track", Value::string(id)}, {"version", Value::string(version)}}));
    ASSERT_TRUE(denied.error);
    EXPECT_EQ(denied.error->code, -32003);
    EXPECT_EQ(send(carefulSession, "delete_track", Value::object({{"track", Value::string(other)}})).error->code,
              -32003);
    EXPECT_EQ(doc().tracks.size(), 2u);
    ASSERT_TRUE(
        send(carefulSession, "set_block_mute",
             Value::object({{"track", Value::string(id)}, {"muted", Value::bool_(true)}, {"bar", Value::number(0)}}))
            .result);
    // The two denied deletions in between left the counter alone; the mute raised it from 1 to 2.
    EXPECT_EQ(shared->stateGeneration, 2);
    ASSERT_TRUE(send(fullSession, "delete_tracks", Value::object({{"tracks", strings({other})}})).result);
    EXPECT_EQ(shared->stateGeneration, 3);
    // The front entry is the latest one, so this is the deletion just sent.
    EXPECT_EQ(audit->entries().front().object, "tracks:1");
    // Oldest step first. Creating the version raised the state counter but left no undo step, so
    // three successful writes show up as two labels.
    EXPECT_EQ(undoLabels(*arranger), (std::vector<std::string>{"set_block_mute", "delete_tracks"}));
}

// Adds one track whose blocks leave gaps between them, so that a bar can fall inside a block,
// between two blocks or exactly on an end.
class AgentBlockMute : public AgentTrackEditMethods {
protected:
    std::string id;
    // Block identifiers in document order: index 0 is bar 1, index 1 covers bars 3 and 4, index 2
    // is the one without length.
    std::vector<std::string> blocks;
    void SetUp() override {
        // Blocks at bars 1, 3 (two bars long) and a zero-length one at bar 6.
        Track t("gm-0", {blockAt(1920), blockAt(3 * 1920, 2 * 1920), blockAt(6 * 1920, 0)});
        for (const auto& block : t.blocks) blocks.push_back(block.id.string());
        id = addTrack(t);
    }
    // Adds the track and the muted flag, so a test passes just what locates the block. extra is a
    // copy, extended and then moved into the request.
    Value mute(Value::Object extra, bool muted = true) {
        extra.emplace("track", Value::string(id));
        extra.emplace("muted", Value::bool_(muted));
        return call(M::setBlockMute, Value::object(std::move(extra)));
    }
};

// At 1920 ticks a bar, bar 3 is tick 5760, which is also the start_tick of the block found there.
// The reply names that block under both id and block_id.
TEST_F(AgentBlockMute, FindsTheBlockByIdentifierOrBar) {
    const auto outcome = run(
        M::setBlockMute,
        Value::object({{"track", Value::string(id)}, {"muted", Value::bool_(true)}, {"bar", Value::number(3)}}));
    const Value& result = outcome.result;
    EXPECT_EQ(result["id"]->stringValue(), blocks[1]);
    EXPECT_EQ(result["block_id"]->stringValue(), blocks[1]);
    EXPECT_EQ(result["track_id"]->stringValue(), id);
    EXPECT_EQ(result["muted"]->boolValue(), true);
    EXPECT_EQ(result["changed"]->boolValue(), true);
    EXPECT_EQ(result["start_tick"]->doubleValue(), 3 * 1920);
    EXPECT_EQ(outcome.auditObject, "block:" + blocks[1]);
    EXPECT_TRUE(track(id).blocks[1].isMuted);
    EXPECT_EQ(undoLabels(*arranger), std::vector<std::string>{"set_block_mute"});

    // Already muted: nothing changes and no step is recorded.
    EXPECT_EQ(mute({{"bar", Value::number(4.99)}})["changed"]->boolValue(), false);
    // Bar 4.99 is tick 9580.8, still inside the block that runs from 5760 to 9600, so the call
    // found the muted block and had nothing to change.
    EXPECT_EQ(depth(), 1u);
    // "block" wins over "bar".
    EXPECT_EQ(mute({{"block", Value::string(blocks[0])}, {"bar", Value::number(3)}})["block_id"]->stringValue(),
              blocks[0]);
    // Bar 1; a bar written as text or as a boolean is refused (below).
    EXPECT_EQ(mute({{"bar", Value::number(1)}}, false)["block_id"]->stringValue(), blocks[0]);
    EXPECT_FALSE(track(id).blocks[0].isMuted);
    // A block of no length still covers its first tick.
    EXPECT_EQ(mute({{"bar", Value::number(6)}})["block_id"]->stringValue(), blocks[2]);
    // Four changes: block 1 muted, block 0 muted, block 0 unmuted, block 2 muted. The repeated
    // mute is not among them.
    EXPECT_EQ(depth(), 4u);
}

// The checks run in order: the track, the muted flag, then the way to find the block. The unknown
// track is reported even though that case gives neither block nor bar.
TEST_F(AgentBlockMute, Refusals) {
    const std::string audio = addAudio();
    struct Case {
        Value::Object params;
        Code code;
        std::string message;
        std::optional<std::string> field;
    };
    const Value track = Value::string(id);
    const Value yes = Value::bool_(true);
    // A blank block and a null bar count as not given. An unknown block identifier is refused even
    // with a usable bar beside it; there is no falling back. Bar 2.5 is tick 4800, in the gap
    // before the long block, and bar 5 is tick 9600, where that block ends: the end tick does not
    // belong to it.
    const std::vector<Case> cases{
        {{{"track", Value::string(audio)}, {"muted", yes}, {"bar", Value::number(1)}},
         Code::invalidParams,
         "Track '" + audio + "' is an audio track; set_block_mute takes a MIDI track.",
         "track"},
        {{{"track", Value::string("T")}, {"muted", yes}}, Code::notFound, "Unknown track id 'T'.", std::nullopt},
        {{{"track", track}, {"bar", Value::number(1)}}, Code::invalidParams, "'muted' must be a boolean.", "muted"},
        {{{"track", track}, {"muted", Value::number(1)}, {"bar", Value::number(1)}},
         Code::invalidParams,
         "'muted' must be a boolean.",
         "muted"},
        {{{"track", track}, {"muted", yes}, {"block", Value::string("  ")}, {"bar", Value::null()}},
         Code::invalidParams,
         "Pass 'block' (block_id from list_notes) or 'bar' to locate the block.",
         "block"},
        {{{"track", track}, {"muted", yes}, {"bar", Value::string("1")}},
         Code::invalidParams,
         "'bar' must be a number.",
         "bar"},
        {{{"track", track}, {"muted", yes}, {"block", Value::string("B")}, {"bar", Value::number(1)}},
         Code::notFound,
         "Unknown block id 'B' on track '" + id + "'.",
         std::nullopt},
        {{{"track", track}, {"muted", yes}, {"bar", yes}}, Code::invalidParams, "'bar' must be a number.", "bar"},
        {{{"track", track}, {"muted", yes}, {"bar", Value::number(0)}},
         Code::notFound,
         "No block covers bar 0.0 on track '" + id + "'.",
         std::nullopt},
        {{{"track", track}, {"muted", yes}, {"bar", Value::number(2.5)}},
         Code::notFound,
         "No block covers bar 2.5 on track '" + id + "'.",
         std::nullopt},
        {{{"track", track}, {"muted", yes}, {"bar", Value::number(5)}},
         Code::notFound,
         "No block covers bar 5.0 on track '" + id + "'.",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto error = refusal(M::setBlockMute, Value::object(c.params));
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(fieldOf(error), c.field);
    }
    const auto none = refusalWithoutParams(M::setBlockMute);
    EXPECT_EQ(none.message(), "Missing required string parameter 'track'.");
    EXPECT_EQ(depth(), 0u);
}

}  // namespace
}  // namespace qarn::agent_track_edit_test
