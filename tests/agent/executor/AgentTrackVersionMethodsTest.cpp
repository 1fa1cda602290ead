/*
 * Drives listing, creating, switching, renaming and deleting a track's versions through the
 * executor and checks the replies, refusals, audit strings and undo effects. The fixture adds one
 * MIDI track before a test, and the helpers put that track's id into the parameters they send.
 * Content changes go straight into the arranger as an edited copy of the arrangement, so they add
 * no undo step and the depths checked here count the methods alone. Switch and delete each record
 * one step, while create and rename leave the depth as it was. Helpers that edit the document
 * reach the track as index 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AgentTrackEditTestSupport.h"

namespace qarn::agent_track_version_test {
namespace {

using testing::blockAt;
using testing::undoLabels;
using Code = AgentAPIErrorCode;

// Holds one named track with two blocks and two notes. Tests that add another track rely on this
// one staying at index 0, because fillVersions and the direct edits address it by position rather
// than by id.
class AgentTrackVersionMethods : public testing::AgentTrackEditFixture {
protected:
    std::string id;
    // The first block covers ticks 0 to 1920 and holds both notes, at 0 and 480. The second starts
    // at 1920 and adds none, which is why a saved version later reports block_count 2 and
    // note_count 2.
    void SetUp() override {
        Track t("gm-0", {Block(0, 1920, {MIDINote(60, 90, 0, 480), MIDINote(64, 90, 480, 480)}), blockAt(1920)});
        t.customName = "Keys";
        id = addTrack(t);
    }
    // Takes the members by value and adds the track id to that copy, so a test names just the keys
    // that matter to it. Tests that need a wrong or missing track build their parameters by hand
    // instead.
    Value::Object on(Value::Object extra) const {
        extra.emplace("track", Value::string(id));
        return extra;
    }
    // Without a name the key is left out altogether. That differs from sending a null or blank
    // name, which the tests below send explicitly.
    Value create(std::optional<std::string> name = std::nullopt) {
        Value::Object params = on({});
        if (name) params.emplace("name", Value::string(*name));
        return call(M::createTrackVersion, Value::object(std::move(params)));
    }
    Value list() { return call(M::listTrackVersions, Value::object(on({}))); }
    // Returns a reference into the listed value, so the list must outlive its use; a temporary
    // list is fine within a single expression. The index is not checked, hence the ASSERT on the
    // count before most lookups.
    const Value& versionAt(const Value& listed, size_t index) { return (*listed["versions"]->arrayValue())[index]; }
    // Writes the versions into a copy of the document and installs it, which bypasses the limit
    // that the create method enforces. Versions already there are kept: with two present, a count
    // of 20 adds v2 to v19. Their source is ai, so they do not count as rollbacks.
    void fillVersions(size_t count) {
        Arrangement next = doc();
        auto& versions = next.tracks[0].versions;
        while (versions.size() < count)
            versions.emplace_back(TrackVersion::Source::ai, TrackSnapshot{}, "v" + std::to_string(versions.size()));
        arranger->setArrangement(next);
    }
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char may hold.
    static std::string lowered(std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text;
    }
};

TEST_F(AgentTrackVersionMethods, CreateSavesTheCurrentContentWithoutAnUndoStep) {
    // Uses run rather than call because the audit string is part of the outcome and not of the
    // JSON result.
    const auto empty = run(M::listTrackVersions, Value::object(on({})));
    EXPECT_EQ(empty.result["count"]->intValue(), 0);
    EXPECT_EQ(empty.result["limit"]->intValue(), 20);
    EXPECT_EQ(empty.result["id"]->stringValue(), id);
    EXPECT_EQ(empty.result["track_id"]->stringValue(), id);
    EXPECT_EQ(empty.auditObject, "track:" + id);

    // Moves the clock after set-up, so created_at has to come from the time of the call to match
    // clock.now().
    clock.advance(9);
    const auto outcome = run(M::createTrackVersion, Value::object(on({{"name", Value::string("  First take \n")}})));
    const Value& created = outcome.result;
    EXPECT_EQ(created["name"]->stringValue(), "First take");
    EXPECT_EQ(created["source"]->stringValue(), "user");
    EXPECT_EQ(created["created_at"]->stringValue(), clock.now().iso8601());
    EXPECT_EQ(created["track"]->stringValue(), id);
    EXPECT_EQ(created["track_id"]->stringValue(), id);
    EXPECT_EQ(created["version_count"]->intValue(), 1);
    // Saving is reported as leaving nothing to undo. The depth of the arranger's own stack is
    // checked as well, so a reply that merely claimed 0 would not pass.
    EXPECT_EQ(created["undo_depth"]->intValue(), 0);
    EXPECT_EQ(created["can_undo"]->boolValue(), false);
    EXPECT_EQ(created["can_redo"]->boolValue(), false);
    EXPECT_EQ(outcome.auditObject, "track:" + id);
    EXPECT_EQ(depth(), 0u);
    // The identifier is written in canonical upper case.
    const std::string versionID = created["id"]->stringValue().value_or("");
    EXPECT_EQ(UUID::fromString(versionID).value_or(UUID()).string(), versionID);

    const Value listed = list();
    ASSERT_EQ(listed["count"]->intValue(), 1);
    const Value& first = versionAt(listed, 0);
    EXPECT_EQ(first["id"]->stringValue(), versionID);
    EXPECT_EQ(first["name"]->stringValue(), "First take");
    EXPECT_EQ(first["source"]->stringValue(), "user");
    EXPECT_EQ(first["created_at"]->stringValue(), clock.now().iso8601());
    // The track has not been touched since the save, so its content still equals the snapshot.
    EXPECT_EQ(first["is_current"]->boolValue(), true);
    EXPECT_EQ(first["is_rollback"]->boolValue(), false);
    EXPECT_EQ(first["block_count"]->intValue(), 2);
    EXPECT_EQ(first["note_count"]->intValue(), 2);

    // A blank name saves an unnamed version, shown first; the older one no longer matches once
    // the track's content changes.
    EXPECT_TRUE(create("   ")["name"]->isNull());
    // Changing the name alone is enough to make both saved versions stop matching, so the
    // comparison behind is_current covers the track's name as well as its blocks.
    Arrangement next = doc();
    next.tracks[0].customName = "Other";
    arranger->setArrangement(next);
    const Value later = list();
    ASSERT_EQ(later["count"]->intValue(), 2);
    EXPECT_TRUE(versionAt(later, 0)["name"]->isNull());
    EXPECT_EQ(versionAt(later, 0)["is_current"]->boolValue(), false);
    EXPECT_EQ(versionAt(later, 1)["id"]->stringValue(), versionID);
}

TEST_F(AgentTrackVersionMethods, CreateChecksTheLimitAndTheName) {
    // 119 letters, then an e followed by a combining accent: 122 bytes and 121 code points, but
    // 120 characters as a reader sees them. The name is accepted, so the limit counts the accented
    // letter once. One more x makes 121 and is refused.
    const std::string longest = std::string(119, 'n') + "e\u0301";
    EXPECT_EQ(create(longest)["name"]->stringValue(), longest);
    const auto tooLong = refusal(M::createTrackVersion, Value::object(on({{"name", Value::string(longest + "x")}})));
    EXPECT_EQ(tooLong.code(), Code::invalidParams);
    EXPECT_EQ(tooLong.message(), "'name' exceeds 120 characters.");
    EXPECT_EQ(fieldOf(tooLong), "name");
    // A name that is not text is refused; a null one is no name.
    EXPECT_EQ(refusal(M::createTrackVersion, Value::object(on({{"name", Value::number(4)}}))).message(),
              "'name' must be a string.");
    EXPECT_TRUE(call(M::createTrackVersion, Value::object(on({{"name", Value::null()}})))["name"]->isNull());

    fillVersions(20);
    // The name is too long here as well, yet the error is about the track. This fixes the order of
    // the checks: the version limit is tested before the name.
    const auto full = refusal(M::createTrackVersion, Value::object(on({{"name", Value::string(longest + "x")}})));
    EXPECT_EQ(full.code(), Code::invalidParams);
    EXPECT_EQ(full.message(), "Track version limit reached (20) \u2014 delete an old version first.");
    EXPECT_EQ(fieldOf(full), "track");
    EXPECT_EQ(track(id).versions.size(), 20u);

    // A switch still keeps its rollback; the list then reports 21 against the limit of 20.
    const Value switched = call(M::switchTrackVersion,
                                Value::object(on({{"version", Value::string(track(id).versions[3].id.string())}})));
    EXPECT_EQ(switched["version_count"]->intValue(), 21);
    const Value listed = list();
    EXPECT_EQ(listed["count"]->intValue(), 21);
    EXPECT_EQ(listed["limit"]->intValue(), 20);
}

TEST_F(AgentTrackVersionMethods, EveryMethodNeedsAKnownMidiTrack) {
    // The audio track exists in the document, but version methods look among MIDI tracks, so its
    // id gets the same answer as an unknown one.
    const std::string audio = addAudio();
    const std::string version = create("A")["id"]->stringValue().value_or("");
    for (const M method : {M::listTrackVersions, M::createTrackVersion, M::switchTrackVersion, M::renameTrackVersion,
                           M::deleteTrackVersion}) {
        SCOPED_TRACE(std::string(toString(method)));
        // The lower-case form of the real id is refused too: track ids are matched exactly, unlike
        // version ids. The message repeats the id just as it was given.
        for (const std::string& given : {audio, lowered(id)}) {
            Value::Object params{{"track", Value::string(given)}};
            // The other required parameters are present and valid, so the track is the one thing
            // that can cause the refusal.
            if (method != M::listTrackVersions && method != M::createTrackVersion)
                params.emplace("version", Value::string(version));
            if (method == M::createTrackVersion || method == M::renameTrackVersion)
                params.emplace("name", Value::string("B"));
            const auto error = refusal(method, Value::object(std::move(params)));
            EXPECT_EQ(error.code(), Code::notFound);
            EXPECT_EQ(error.message(), "Unknown MIDI track id '" + given + "'.");
        }
        const auto missing = refusalWithoutParams(method);
        EXPECT_EQ(missing.message(), "Missing required string parameter 'track'.");
        EXPECT_EQ(fieldOf(missing), "track");
    }
    // Neither the refused creates nor the refused deletes touched the list, which still holds the
    // one version saved at the start.
    EXPECT_EQ(track(id).versions.size(), 1u);
}

TEST_F(AgentTrackVersionMethods, VersionIdentifiersAreReadInEitherCase) {
    const std::string version = create("A")["id"]->stringValue().value_or("");
    const std::string otherTrack = addTrack(Track("gm-1"));
    // The second track gets its version directly in the document. That yields a well-formed id
    // that exists, but on a different track from the one the calls name.
    Arrangement next = doc();
    next.tracks[1].versions.emplace_back(TrackVersion::Source::user, TrackSnapshot{});
    arranger->setArrangement(next);
    const std::string foreign = doc().tracks[1].versions[0].id.string();
    (void)otherTrack;

    // A case without a field expects error data that names none, as for an id that parses but is
    // not found on the track.
    struct Case {
        const char* what;
        std::optional<Value> version;
        Code code;
        std::string message;
        std::optional<std::string> field;
    };
    // The foreign id is sent in lower case but expected in upper case in the message, because the
    // id is parsed first and then written out in its canonical form.
    const std::vector<Case> cases{
        {"absent", std::nullopt, Code::invalidParams, "Missing required string parameter 'version'.", "version"},
        {"empty", Value::string(""), Code::invalidParams, "Missing required string parameter 'version'.", "version"},
        {"not a UUID", Value::string("first"), Code::invalidParams, "'version' must be a version id (UUID string).",
         "version"},
        {"another track's", Value::string(lowered(foreign)), Code::notFound,
         "Unknown version id '" + foreign + "' on track '" + id + "'.", std::nullopt},
    };
    for (const M method : {M::switchTrackVersion, M::renameTrackVersion, M::deleteTrackVersion}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(toString(method)) + " " + c.what);
            // Each method is given only the keys it takes.
            Value::Object params = on({});
            if (method == M::renameTrackVersion) params.emplace("name", Value::string("B"));
            if (c.version) params.emplace("version", *c.version);
            const auto error = refusal(method, Value::object(std::move(params)));
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(fieldOf(error), c.field);
        }
    }
    EXPECT_EQ(depth(), 0u);

    // A lower-case id that does belong to the track is accepted, and the reply gives it back in
    // canonical form.
    const Value renamed = call(
        M::renameTrackVersion,
        Value::object(on({{"version", Value::string(lowered(version))}, {"name", Value::string("B")}})));
    EXPECT_EQ(renamed["version"]->stringValue(), version);
}

TEST_F(AgentTrackVersionMethods, SwitchKeepsARollbackNamedAfterTheTarget) {
    const std::string named = create("A")["id"]->stringValue().value_or("");
    const std::string unnamed = create()["id"]->stringValue().value_or("");
    // Change the content, then go back to "A".
    Arrangement next = doc();
    // Emptying the track makes the state before the switch differ from "A", so the rollback can be
    // told apart from the target by its block count.
    next.tracks[0].blocks.clear();
    arranger->setArrangement(next);

    const auto outcome = run(M::switchTrackVersion, Value::object(on({{"version", Value::string(lowered(named))}})));
    const Value& result = outcome.result;
    EXPECT_EQ(result["track"]->stringValue(), id);
    EXPECT_EQ(result["track_id"]->stringValue(), id);
    EXPECT_EQ(result["version"]->stringValue(), named);
    EXPECT_EQ(result["name"]->stringValue(), "A");
    // The two saved versions plus the rollback that the switch added.
    EXPECT_EQ(result["version_count"]->intValue(), 3);
    EXPECT_EQ(result["undo_depth"]->intValue(), 1);
    EXPECT_EQ(result["can_undo"]->boolValue(), true);
    EXPECT_EQ(outcome.auditObject, "track:" + id);
    EXPECT_EQ(track(id).blocks.size(), 2u);
    EXPECT_EQ(undoLabels(*arranger), std::vector<std::string>{"switch_track_version"});

    // The list runs from newest to oldest: the rollback is at 0, the unnamed version at 1 and "A"
    // at 2. The rollback holds the emptied track from just before the switch, hence its block
    // count of 0.
    const Value listed = list();
    const Value& rollback = versionAt(listed, 0);
    EXPECT_EQ(rollback["id"]->stringValue(), result["rollback_version_id"]->stringValue());
    EXPECT_EQ(rollback["name"]->stringValue(), "回退到 A");
    EXPECT_EQ(rollback["is_rollback"]->boolValue(), true);
    EXPECT_EQ(rollback["block_count"]->intValue(), 0);
    EXPECT_EQ(rollback["is_current"]->boolValue(), false);
    // "A" matches the restored content again.
    EXPECT_EQ(versionAt(listed, 2)["is_current"]->boolValue(), true);

    // An unnamed target gives a null name in the reply, while the rollback's label uses a fixed
    // text in place of the missing name.
    const Value toUnnamed = call(M::switchTrackVersion, Value::object(on({{"version", Value::string(unnamed)}})));
    EXPECT_TRUE(toUnnamed["name"]->isNull());
    EXPECT_EQ(versionAt(list(), 0)["name"]->stringValue(), "回退到 未命名版本");

    // Undo puts the document back as it was, version list included.
    arranger->undo();
    EXPECT_EQ(list()["count"]->intValue(), 3);
}

TEST_F(AgentTrackVersionMethods, RepeatedSwitchesKeepTheListBounded) {
    fillVersions(20);
    // The target is kept by id because its position shifts once a rollback joins the list.
    const std::string target = track(id).versions[7].id.string();
    // The list stays at 20 saved versions plus one rollback, 21 in all, however often the switch
    // is repeated. A new rollback therefore takes the place of the previous one, and the target
    // must survive for the next call to find it.
    for (int i = 0; i < 30; ++i) {
        const Value result = call(M::switchTrackVersion, Value::object(on({{"version", Value::string(target)}})));
        ASSERT_EQ(result["version_count"]->intValue(), 21) << i;
    }
    const Value listed = list();
    int64_t rollbacks = 0;
    for (const auto& version : *listed["versions"]->arrayValue())
        rollbacks += version["is_rollback"]->boolValue().value_or(false) ? 1 : 0;
    EXPECT_EQ(rollbacks, 1);
    EXPECT_EQ(versionAt(listed, 0)["is_rollback"]->boolValue(), true);
}

TEST_F(AgentTrackVersionMethods, RenameReportsWhetherTheNameChanged) {
    const std::string version = create()["id"]->stringValue().value_or("");
    // Returns the whole outcome, so callers can check the audit string along with the result.
    const auto rename = [&](const std::string& name) {
        return run(M::renameTrackVersion,
                   Value::object(on({{"version", Value::string(version)}, {"name", Value::string(name)}})));
    };
    const auto first = rename("  Verse idea ");
    EXPECT_EQ(first.result["name"]->stringValue(), "Verse idea");
    EXPECT_EQ(first.result["changed"]->boolValue(), true);
    EXPECT_EQ(first.result["version"]->stringValue(), version);
    EXPECT_EQ(first.result["track"]->stringValue(), id);
    EXPECT_EQ(first.result["track_id"]->stringValue(), id);
    EXPECT_EQ(first.result["undo_depth"]->intValue(), 0);
    EXPECT_EQ(first.auditObject, "track:" + id);
    EXPECT_EQ(track(id).versions[0].name, std::optional<std::string>("Verse idea"));
    // The stored name was trimmed, so sending the trimmed text again is no change and is reported
    // as such. The undo depth stays 0 even after the rename that did change the name.
    EXPECT_EQ(rename("Verse idea").result["changed"]->boolValue(), false);
    EXPECT_EQ(depth(), 0u);

    struct Case {
        std::string name;
        std::string message;
    };
    // A name made up of whitespace is present but blank once trimmed, so its message differs from
    // the one for a missing name. The last case is one character over the limit of 120.
    const std::vector<Case> cases{
        {"", "Missing required string parameter 'name'."},
        {" \n ", "'name' must not be empty."},
        {std::string(121, 'x'), "'name' exceeds 120 characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto error = refusal(
            M::renameTrackVersion,
            Value::object(on({{"version", Value::string(version)}, {"name", Value::string(c.name)}})));
        EXPECT_EQ(error.code(), Code::invalidParams);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(fieldOf(error), "name");
    }
    // The refused renames leave the earlier name in place.
    EXPECT_EQ(track(id).versions[0].name, std::optional<std::string>("Verse idea"));
}

TEST_F(AgentTrackVersionMethods, DeleteRemovesTheVersionInOneStep) {
    const std::string kept = create("keep")["id"]->stringValue().value_or("");
    const std::string gone = create()["id"]->stringValue().value_or("");
    const auto outcome = run(M::deleteTrackVersion, Value::object(on({{"version", Value::string(lowered(gone))}})));
    const Value& result = outcome.result;
    EXPECT_EQ(result["deleted"]->boolValue(), true);
    EXPECT_TRUE(result["name"]->isNull());
    EXPECT_EQ(result["version"]->stringValue(), gone);
    EXPECT_EQ(result["version_count"]->intValue(), 1);
    EXPECT_EQ(result["undo_depth"]->intValue(), 1);
    EXPECT_EQ(outcome.auditObject, "track:" + id);
    EXPECT_EQ(undoLabels(*arranger), std::vector<std::string>{"delete_track_version"});
    ASSERT_EQ(track(id).versions.size(), 1u);
    EXPECT_EQ(track(id).versions[0].id.string(), kept);

    // Deleting the last version is allowed, and the reply carries the name of the version that was
    // removed.
    EXPECT_EQ(call(M::deleteTrackVersion, Value::object(on({{"version", Value::string(kept)}})))["name"]->stringValue(),
              "keep");
    // Each delete was a step of its own, so it takes two undos to bring both versions back.
    arranger->undo();
    arranger->undo();
    EXPECT_EQ(track(id).versions.size(), 2u);
}

}  // namespace
}  // namespace qarn::agent_track_version_test
