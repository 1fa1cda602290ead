/*
 * Checks a command protocol's method list, scopes, summaries and limits against expected values
 * written out by hand, using GoogleTest. One test walks a table row by row and compares the name,
 * scope and flags of each method. Another ignores the table and recounts totals from the live
 * list, so a slip made in both the table and the implementation can still show up as a wrong sum.
 * The remaining tests pin selected summaries, text parsing, irregular methods, scope names and
 * numeric constants. The tests hand no state to one another, so they can run singly or in any
 * order.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "agent/protocol/AgentAPIMethod.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "agent/protocol/AgentAPIScope.h"

namespace qarn {
namespace {

using M = AgentAPIMethod;
using S = AgentAPIScope;

// One expected row: the text used on the wire, the enumerator it stands for, and the answers the
// query functions must give for it. Rows are matched to the live list by position, so a new method
// needs its row at the same index as its place in that list.
struct MethodRow {
    const char* wireName;
    AgentAPIMethod method;
    AgentAPIScope scope;
    // The three flags nest: a method that switches project is also destructive, and a destructive
    // one is also a write. "open_project" has all three set, "delete_track" the first two,
    // "add_notes" only the first.
    bool isWrite;
    bool isDestructive;
    bool switchesProject;
};

// Every method, in declaration order, as the interface defines it.
const MethodRow expectedMethods[] = {
    {"ping", M::ping, S::read, false, false, false},
    {"get_version", M::getVersion, S::read, false, false, false},
    {"get_capabilities", M::getCapabilities, S::read, false, false, false},
    {"query_state", M::queryState, S::read, false, false, false},
    {"get_transport", M::getTransport, S::read, false, false, false},
    {"list_notes", M::listNotes, S::read, false, false, false},
    {"list_effect_types", M::listEffectTypes, S::read, false, false, false},
    {"list_sounds", M::listSounds, S::read, false, false, false},
    {"import_midi", M::importMidi, S::importFiles, true, false, false},
    {"import_audio", M::importAudio, S::importFiles, true, false, false},
    {"create_track", M::createTrack, S::edit, true, false, false},
    {"set_instrument", M::setInstrument, S::edit, true, false, false},
    {"convert_track_sound", M::convertTrackSound, S::edit, true, false, false},
    {"render_vocal", M::renderVocal, S::edit, true, false, false},
    {"add_notes", M::addNotes, S::edit, true, false, false},
    {"set_effect_chain", M::setEffectChain, S::edit, true, false, false},
    {"apply_track_preset", M::applyTrackPreset, S::edit, true, false, false},
    {"delete_track", M::deleteTrack, S::edit, true, true, false},
    {"delete_tracks", M::deleteTracks, S::edit, true, true, false},
    {"clear_notes", M::clearNotes, S::edit, true, true, false},
    {"delete_notes", M::deleteNotes, S::edit, true, true, false},
    {"update_notes", M::updateNotes, S::edit, true, false, false},
    {"set_tempo", M::setTempo, S::edit, true, false, false},
    {"set_time_signature", M::setTimeSignature, S::edit, true, false, false},
    {"set_key", M::setKey, S::edit, true, false, false},
    {"set_chords", M::setChords, S::edit, true, false, false},
    {"add_section", M::addSection, S::project, true, false, false},
    {"update_section", M::updateSection, S::project, true, false, false},
    {"remove_section", M::removeSection, S::project, true, true, false},
    {"clear_sections", M::clearSections, S::project, true, true, false},
    {"set_track_mixer", M::setTrackMixer, S::mix, true, false, false},
    {"set_track_output", M::setTrackOutput, S::mix, true, false, false},
    {"add_bus", M::addBus, S::mix, true, false, false},
    {"remove_bus", M::removeBus, S::mix, true, true, false},
    {"set_send", M::setSend, S::mix, true, false, false},
    {"remove_send", M::removeSend, S::mix, true, false, false},
    {"list_track_versions", M::listTrackVersions, S::read, false, false, false},
    {"create_track_version", M::createTrackVersion, S::edit, true, false, false},
    {"switch_track_version", M::switchTrackVersion, S::edit, true, false, false},
    {"rename_track_version", M::renameTrackVersion, S::edit, true, false, false},
    {"delete_track_version", M::deleteTrackVersion, S::edit, true, true, false},
    {"save_snapshot", M::saveSnapshot, S::project, true, false, false},
    {"list_snapshots", M::listSnapshots, S::read, false, false, false},
    {"restore_snapshot", M::restoreSnapshot, S::project, true, true, false},
    {"delete_snapshot", M::deleteSnapshot, S::project, true, true, false},
    {"write_cc", M::writeCC, S::edit, true, false, false},
    {"write_automation", M::writeAutomation, S::edit, true, false, false},
    {"delete_automation", M::deleteAutomation, S::edit, true, true, false},
    {"clear_project", M::clearProject, S::project, true, true, false},
    {"transport", M::transport, S::transport, false, false, false},
    {"undo", M::undo, S::edit, true, false, false},
    {"redo", M::redo, S::edit, true, false, false},
    {"clear_history", M::clearHistory, S::edit, true, true, false},
    {"export_mix", M::exportMix, S::export_, true, false, false},
    {"export_midi", M::exportMidi, S::export_, true, false, false},
    {"export_audio_clip", M::exportAudioClip, S::export_, true, false, false},
    {"save_project_as", M::saveProjectAs, S::project, true, false, false},
    {"export_stems", M::exportStems, S::export_, true, false, false},
    {"export_package", M::exportPackage, S::export_, true, false, false},
    {"new_project", M::newProject, S::project, true, true, true},
    {"open_project", M::openProject, S::project, true, true, true},
    {"open_package", M::openPackage, S::project, true, true, true},
    {"restore_backup", M::restoreBackup, S::project, true, true, true},
    {"rename_track", M::renameTrack, S::edit, true, false, false},
    {"set_block_mute", M::setBlockMute, S::edit, true, false, false},
    {"set_loop", M::setLoop, S::transport, true, false, false},
    {"set_metronome", M::setMetronome, S::transport, false, false, false},
    {"list_markers", M::listMarkers, S::read, false, false, false},
    {"add_marker", M::addMarker, S::project, true, false, false},
    {"rename_marker", M::renameMarker, S::project, true, false, false},
    {"delete_marker", M::deleteMarker, S::project, true, false, false},
    {"add_layer", M::addLayer, S::edit, true, false, false},
    {"remove_layer", M::removeLayer, S::edit, true, true, false},
    {"detach_layer", M::detachLayer, S::edit, true, false, false},
    {"set_layer_filter", M::setLayerFilter, S::edit, true, false, false},
    {"save_aggregate_preset", M::saveAggregatePreset, S::project, true, false, false},
    {"delete_aggregate_track", M::deleteAggregateTrack, S::edit, true, true, false},
    {"link_tracks", M::linkTracks, S::edit, true, false, false},
    {"unlink_tracks", M::unlinkTracks, S::edit, true, false, false},
};

// Uses one index for both the live list and the table, so a swapped pair fails even when both
// methods are present. Adding a method means changing the literal 79 here and in the next test,
// along with the totals there that the method affects.
TEST(AgentAPIMethod, TableMatchesEveryMethodInOrder) {
    const auto& all = allAgentAPIMethods();
    // Both lengths are asserted before the loop because it is bounded by the live list but indexes
    // the table. ASSERT leaves the test on a mismatch, so a longer live list can't cause a read
    // past the last row.
    ASSERT_EQ(std::size(expectedMethods), 79u);
    ASSERT_EQ(all.size(), 79u);
    for (size_t i = 0; i < all.size(); ++i) {
        const MethodRow& row = expectedMethods[i];
        // Adds the wire name to any failure message raised in this iteration; without it a wrong
        // flag would print only two booleans.
        SCOPED_TRACE(row.wireName);
        EXPECT_EQ(all[i], row.method);
        EXPECT_EQ(toString(row.method), row.wireName);
        // The parser yields an optional, and an empty optional never equals a plain method, so a
        // name it doesn't know fails here without being dereferenced. Together with the preceding
        // check this proves the round trip from method to text and back.
        EXPECT_EQ(agentAPIMethodFromString(row.wireName), row.method);
        EXPECT_EQ(requiredScope(row.method), row.scope);
        EXPECT_EQ(isWrite(row.method), row.isWrite);
        EXPECT_EQ(isDestructive(row.method), row.isDestructive);
        EXPECT_EQ(switchesProjectHost(row.method), row.switchesProject);
        EXPECT_FALSE(summary(row.method).empty());
    }
    // Anchors both ends of the list with literals, independent of the table. The earlier size
    // assertion has already ruled out an empty list, on which front() and back() would be invalid.
    EXPECT_EQ(toString(all.front()), "ping");
    EXPECT_EQ(toString(all.back()), "unlink_tracks");
}

// Tallies the live list in a single pass. The seven scope totals, 11 + 2 + 35 + 6 + 17 + 3 + 5,
// add up to 79, so a method moved between scopes disturbs two of them.
TEST(AgentAPIMethod, CountsOfFlagsAndScopes) {
    int writes = 0, destructive = 0, switches = 0;
    std::map<AgentAPIScope, int> perScope;
    // Holds views, not copies, so the text behind toString has to outlive the loop. Duplicates
    // collapse in a set, which is why a size of 79 proves that no two methods share a name.
    std::set<std::string_view> names;
    for (AgentAPIMethod m : allAgentAPIMethods()) {
        // A bool adds as 0 or 1, so each sum is the number of methods with that flag.
        writes += isWrite(m);
        destructive += isDestructive(m);
        switches += switchesProjectHost(m);
        ++perScope[requiredScope(m)];
        names.insert(toString(m));
        // Checks one direction only: destructive implies write, while plenty of writes, such as
        // "add_notes", are not destructive.
        if (isDestructive(m)) {
            EXPECT_TRUE(isWrite(m)) << toString(m);
        }
        if (switchesProjectHost(m)) {
            EXPECT_TRUE(isDestructive(m)) << toString(m);
            EXPECT_EQ(requiredScope(m), S::project) << toString(m);
        }
    }
    EXPECT_EQ(names.size(), 79u);
    // The 13 methods that aren't writes are the 11 with read scope plus "transport" and
    // "set_metronome", which leaves 79 - 13 = 66.
    EXPECT_EQ(writes, 66);
    EXPECT_EQ(destructive, 19);
    EXPECT_EQ(switches, 4);
    // Indexing the map creates a zero entry for a scope that was never counted, so a missing scope
    // is reported as 0 against the expected number.
    EXPECT_EQ(perScope[S::read], 11);
    EXPECT_EQ(perScope[S::importFiles], 2);
    EXPECT_EQ(perScope[S::edit], 35);
    EXPECT_EQ(perScope[S::mix], 6);
    EXPECT_EQ(perScope[S::project], 17);
    EXPECT_EQ(perScope[S::transport], 3);
    EXPECT_EQ(perScope[S::export_], 5);
}

// Compares the full text of twelve summaries, so a changed comma or dash fails. For the other
// methods the table test only requires that the summary isn't empty.
TEST(AgentAPIMethod, SummariesAreExact) {
    const std::pair<AgentAPIMethod, const char*> cases[] = {
        {M::ping, "Liveness check; returns server time and API id."},
        {M::listEffectTypes, "List builtin effect types with their parameter keys, ranges, defaults and units."},
        {M::convertTrackSound,
         "Convert a track between aggregate and single-sound: an aggregate parent scatters to one plain sound track "
         "(blocks/name kept, layers removed); a plain track swaps its sound. One undo step."},
        {M::renderVocal,
         "Trigger singing synthesis on a vocal synth track (async; lyrics via add_notes per-note `lyrics`). Requires a "
         "user-provided external singing engine set up in \"vocalSynth\" of settings.json (empty by default)."},
        {M::setTrackMixer, "Set a track's volume/pan/mute/solo (fields given are written)."},
        {M::createTrackVersion,
         "Save the track's current content as a named version (metadata only \u2014 no undo unit)."},
        {M::writeAutomation, "Draw an automation lane from a declarative shape (linear/exponential/step/sine)."},
        {M::clearHistory, "Clear the undo/redo history (destructive; cannot be undone)."},
        {M::exportPackage, "Export the project as a single package file (project JSON + assets + optional sounds)."},
        {M::openPackage, "Install a project package (unzip \u2192 sounds \u2192 open project)."},
        {M::setMetronome, "Turn the metronome on or off (playback config, no undo)."},
        {M::unlinkTracks, "Unlink a monitor group (dissolves the whole group)."},
    };
    for (const auto& [method, text] : cases) EXPECT_EQ(summary(method), text) << toString(method);
}

// Parsing neither trims nor folds case, and it accepts the wire spelling, not the enumerator's:
// "getVersion" is refused although "get_version" is a method. Refused text, the empty string
// included, gives nullopt.
TEST(AgentAPIMethod, ConstructionFromTextIsExact) {
    const std::pair<const char*, std::optional<AgentAPIMethod>> cases[] = {
        {"ping", M::ping},
        {"Ping", std::nullopt},
        {" ping", std::nullopt},
        {"authenticate", std::nullopt},
        {"", std::nullopt},
        {"getVersion", std::nullopt},
        {"unlink_tracks", M::unlinkTracks},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(agentAPIMethodFromString(text), expected) << text;
}

// Collects methods whose flags can't be inferred from their scope or from the verb in their name.
TEST(AgentAPIMethod, NeighboursThatDifferFromTheirRows) {
    // Playback-only transport methods are not writes; the loop is.
    EXPECT_EQ(requiredScope(M::transport), S::transport);
    EXPECT_FALSE(isWrite(M::transport));
    EXPECT_FALSE(isWrite(M::setMetronome));
    EXPECT_TRUE(isWrite(M::setLoop));
    for (M m : {M::listTrackVersions, M::listSnapshots, M::listMarkers}) {
        EXPECT_EQ(requiredScope(m), S::read);
        EXPECT_FALSE(isWrite(m));
    }
    // Writes that aren't destructive despite some of their names: "delete_marker" and
    // "remove_send" belong here, while "delete_track" and "remove_bus" are destructive.
    for (M m : {M::updateNotes, M::removeSend, M::deleteMarker, M::detachLayer, M::undo, M::redo}) {
        EXPECT_TRUE(isWrite(m));
        EXPECT_FALSE(isDestructive(m)) << toString(m);
    }
    for (M m : {M::removeSection, M::removeBus, M::removeLayer, M::clearHistory}) EXPECT_TRUE(isDestructive(m));
    EXPECT_TRUE(isDestructive(M::clearProject));
    // Clearing a project is destructive yet keeps the same project host, unlike "new_project",
    // which has both flags.
    EXPECT_FALSE(switchesProjectHost(M::clearProject));
    EXPECT_TRUE(switchesProjectHost(M::restoreBackup));
}

// Two wire names differ from their enumerators: importFiles is "import", and export_ is "export",
// a reserved word in C++ that can't be an enumerator.
TEST(AgentAPIScope, WireNamesAndOrder) {
    const std::pair<AgentAPIScope, const char*> cases[] = {
        {S::read, "read"},       {S::importFiles, "import"},  {S::edit, "edit"},      {S::mix, "mix"},
        {S::project, "project"}, {S::transport, "transport"}, {S::export_, "export"},
    };
    // The loop indexes the local cases by position, so this literal must equal their number of
    // rows; a new scope needs both updated.
    ASSERT_EQ(allAgentAPIScopes.size(), 7u);
    for (size_t i = 0; i < allAgentAPIScopes.size(); ++i) {
        EXPECT_EQ(allAgentAPIScopes[i], cases[i].first);
        EXPECT_EQ(toString(cases[i].first), cases[i].second);
        EXPECT_EQ(protocolName(cases[i].first), cases[i].second);
        EXPECT_EQ(agentAPIScopeFromString(cases[i].second), cases[i].first);
    }
    // Enumerator spellings, other letter case, empty text and a leading space are all refused, as
    // with method names.
    for (const char* text : {"importFiles", "Read", "export_", "", " read"})
        EXPECT_EQ(agentAPIScopeFromString(text), std::nullopt) << text;
}

TEST(AgentAPIProtocolInfo, ConstantsAndLists) {
    namespace P = AgentAPIProtocolInfo;
    EXPECT_EQ(P::identifier, "agent-api-v1");
    EXPECT_EQ(P::majorVersion, 1);
    EXPECT_EQ(P::transport, "unix-socket");
    EXPECT_EQ(P::framing, "ndjson");
    EXPECT_EQ(P::socketFileName, "agent.sock");
    EXPECT_EQ(P::maxRequestBytes, 8 * 1024 * 1024);
    EXPECT_EQ(P::maxMIDIFileBytes, 16 * 1024 * 1024);
    EXPECT_EQ(P::maxAudioFileBytes, 512 * 1024 * 1024);
    // The int64_t operand widens the whole product. The result, 2147483648, is one more than a
    // 32-bit int can hold, whereas the 512 MiB limit, 536870912, still fits.
    EXPECT_EQ(P::maxProjectPackageBytes, int64_t{2} * 1024 * 1024 * 1024);
    EXPECT_EQ(P::maxProjectBackupBytes, 64 * 1024 * 1024);
    EXPECT_EQ(P::auditCapacity, 200);
    EXPECT_EQ(P::maxEffectChainSlots, 16);
    EXPECT_EQ(P::maxTrackVersions, 20);
    EXPECT_EQ(P::maxCCEventsPerCall, 20000);
    EXPECT_EQ(P::maxAutomationAnchors, 20);
    EXPECT_EQ(P::defaultNotesListLimit, 500);
    EXPECT_EQ(P::maxNotesListLimit, 5000);
    EXPECT_EQ(P::maxConcurrentConnections, 8);
    // Copying into vectors gives both sides the same type and makes order count. The parentheses
    // around the expected vector keep the preprocessor from splitting the macro argument at the
    // commas inside the braces.
    EXPECT_EQ(std::vector<std::string_view>(P::automationLaneNames.begin(), P::automationLaneNames.end()),
              (std::vector<std::string_view>{"volume", "pan", "effectParam", "effectMix"}));
    EXPECT_EQ(std::vector<std::string_view>(P::builtinEffectTypeNames.begin(), P::builtinEffectTypeNames.end()),
              (std::vector<std::string_view>{"Gain", "EQ", "Compressor", "Limiter", "OptoCompressor", "Reverb", "Delay",
                                             "Distortion", "Chorus", "Flanger", "Phaser", "Tremolo", "StereoWiden"}));
    // Sets compare by content, so listing order doesn't matter here. The transparent comparator
    // std::less<> is part of the type, and it lets contains() search with a plain literal without
    // building a std::string.
    EXPECT_EQ(P::midiFileExtensions(), (std::set<std::string, std::less<>>{"mid", "midi"}));
    EXPECT_EQ(P::audioFileExtensions(),
              (std::set<std::string, std::less<>>{"wav", "aiff", "aif", "mp3", "m4a", "caf", "flac"}));
    EXPECT_TRUE(P::audioFileExtensions().contains("aif"));
    // Lookup is case-sensitive, so an extension has to be in lower case to match.
    EXPECT_FALSE(P::audioFileExtensions().contains("AIFF"));
}

}  // namespace
}  // namespace qarn
