/*
 * Checks how the result of an agent method is turned into the short text that the command line
 * prints. Each case decodes a JSON result, passes it to the formatter together with the method
 * name and compares the complete text. Most known methods have a sentence of their own, while
 * others fall back to compact JSON. Many inputs are deliberately incomplete or of the wrong type,
 * because the formatter has to produce a text for them as well.
 */
#include <gtest/gtest.h>

#include "agent/client/AgentCLIFormatter.h"

namespace qarn {
namespace {

// Takes the result as JSON text so that cases stay readable and numbers pass through the same
// decoder as real input.
std::string summary(const char* method, const char* resultJSON) {
    return AgentCLIFormatter::summary(method, AgentJSONValue::decode(resultJSON));
}

// A method can have several rows: one for the normal result and others for variants, missing
// members or wrong types. New wording in the formatter needs its row changed here, since texts are
// compared in full.
TEST(AgentCLIFormatter, OneLinePerMethod) {
    const struct {
        // Selects the sentence. Several methods share one: new_project, open_project, open_package
        // and restore_backup all print name, track count and location, with "(draft)" when the
        // result has no root.
        const char* method;
        // Missing or mistyped members fall back instead of failing. Texts usually become "?",
        // though set_instrument first tries sound_id when sound_name is a number. Counts become 0,
        // so "7" as a string gives 0, while true counts as 1. Flags are strict: playing given as 1
        // prints "stopped", and changed given as "true" prints "(unchanged)". In
        // list_track_versions all four entries are counted, but only the one with a real true is
        // current.
        const char* result;
        // Whole numbers are rounded with halves away from zero: 120.5 gives 121, 2.5 gives 3 and
        // -2.5 gives -3. For set_tempo and set_time_signature the bar counts from zero in the
        // result and from one in the text, so 4 prints as 5.0, 2.5 as 3.5 and a missing bar as
        // 1.0. Section bars are printed without that shift. In get_transport "4.0" is no decimal:
        // bar 3.5 is rounded to 4 and the unusable beat becomes 0.
        const char* line;
    } cases[] = {
        {"ping", R"({"api":"agent-api-v1"})", "ok \u2014 agent-api-v1"},
        {"ping", "{}", "ok \u2014 agent-api-v1"},
        {"get_version", R"({"app_version":"1.2","api":"agent-api-v1"})", "Qarn 1.2 (agent-api-v1)"},
        {"query_state", R"({"project":{"name":"Song"},"tracks":[1,2],"audio_tracks":[],"arrangement":{"tempo":120.5}})",
         "Song: 2 MIDI track(s), 0 audio track(s), 121 BPM"},
        {"query_state", "null", "(no project): 0 MIDI track(s), 0 audio track(s), 0 BPM"},
        {"get_transport", R"({"playing":true,"bar":3,"beat":2})", "playing \u2014 bar 3.2"},
        {"get_transport", R"({"playing":1,"bar":3.5,"beat":"2"})", "stopped \u2014 bar 4.0"},
        {"transport", R"({"action":"play","playing":true,"bar":0})", "play \u2014 playing at bar 0"},
        {"import_midi", R"({"track_ids":["a","b"],"note_count":42})", "imported 2 track(s), 42 note(s)"},
        {"import_audio", R"({"track_id":"A1"})", "audio imported into track A1"},
        {"create_track", R"({"track_id":"T"})", "created track T"},
        {"create_track", R"({"type":"audio","track_id":"T"})", "created audio T"},
        {"set_instrument", R"({"track_id":"T","sound_id":"s","sound_name":"Piano"})", "track T \u2192 Piano"},
        {"set_instrument", R"({"track_id":"T","sound_id":"s","sound_name":7})", "track T \u2192 s"},
        {"add_notes", R"({"changed":2.5,"created_blocks":-2.5})", "added 3 note(s), -3 new block(s)"},
        {"add_notes", R"({"changed":true,"created_blocks":"7"})", "added 1 note(s), 0 new block(s)"},
        {"set_effect_chain", R"({"track_id":"T","effect_count":2,"changed":true})", "effect chain on T: 2 slot(s)"},
        {"set_effect_chain", R"({"track_id":"T","effect_count":2,"changed":"true"})",
         "effect chain on T: 2 slot(s) (unchanged)"},
        {"apply_track_preset", R"({"created":true,"track_id":"T","preset_name":"Pad","layer_count":3})",
         "created T with preset \"Pad\" (3 layer(s))"},
        {"apply_track_preset", "{}", "replaced ? with preset \"?\" (0 layer(s))"},
        {"delete_track", R"({"deleted":["a"],"remaining_tracks":4})", "deleted 1 track(s), 4 left"},
        {"delete_tracks", R"({"deleted":["a"],"not_found":[]})", "deleted 1 track(s)"},
        {"delete_tracks", R"({"deleted":[],"not_found":["x","y"]})", "deleted 0 track(s), 2 not found"},
        {"clear_project", R"({"removed_midi_tracks":3,"removed_audio_tracks":1})", "cleared 3 MIDI + 1 audio track(s)"},
        {"clear_notes", R"({"removed_notes":10,"track_id":"T"})", "cleared 10 note(s) on T"},
        {"delete_notes", R"({"changed":2,"matched":3})", "deleted 2 of 3 matched note(s)"},
        {"update_notes", R"({"changed":2,"matched":3})", "updated 2 of 3 matched note(s)"},
        {"set_tempo", R"({"bpm":119.5,"bar":4})", "tempo 120 BPM at bar 5.0"},
        {"set_tempo", R"({"bpm":90})", "tempo 90 BPM at bar 1.0"},
        {"set_tempo", R"({"bpm":90,"bar":2.5})", "tempo 90 BPM at bar 3.5"},
        {"set_time_signature", R"({"time_signature":"7/8","bar":0})", "time signature 7/8 at bar 1.0"},
        {"set_key", R"({"key":"C"})", "key C "},
        {"set_key", R"({"key":"C","mode":" minor\t"})", "key C minor"},
        {"set_key", R"({"key":"","mode":"major\n"})", "key  major\n"},
        {"set_chords", R"({"chord_count":4})", "chord track: 4 slot(s)"},
        {"add_section", R"({"section":{"name":"Verse","start_bar":1,"length_bars":8}})",
         "section \"Verse\": bar 1.0 + 8.0 bar(s)"},
        {"update_section", R"({"section":{"name":"V","start_bar":0.1,"length_bars":2.5}})",
         "section \"V\": bar 0.1 + 2.5 bar(s)"},
        {"add_section", "{}", "section \"?\": bar 0.0 + 0.0 bar(s)"},
        {"remove_section", R"({"name":"Verse"})", "removed section \"Verse\""},
        {"clear_sections", R"({"removed_sections":2})", "removed 2 section(s)"},
        {"list_notes", R"({"returned":500,"total":900,"truncated":true})",
         "500 of 900 note(s) (truncated \u2014 raise --limit to see the rest)"},
        {"list_notes", R"({"returned":5,"total":5,"truncated":false})", "5 of 5 note(s)"},
        {"list_effect_types", R"({"count":13})", "13 effect type(s)"},
        {"list_sounds", R"({"returned":1,"total":2,"truncated":true})", "1 of 2 sound(s) (truncated)"},
        {"set_track_mixer", R"({"track_id":"T","changed":{"volume":-6,"pan":0}})", "T: changed pan, volume"},
        {"set_track_mixer", R"({"track_id":"T","changed":{}})", "T: unchanged"},
        {"set_track_mixer", R"({"track_id":"T","changed":["pan"]})", "T: unchanged"},
        {"set_track_output", R"({"track_id":"T","output":"master"})", "track T \u2192 master"},
        {"add_bus", R"({"name":"Verb","bus_id":"B"})", "bus \"Verb\" (B)"},
        {"remove_bus", R"({"name":"Verb"})", "removed bus \"Verb\""},
        {"set_send", R"({"track_id":"T","bus":"Verb","level_db":-6})", "track T \u2192 bus \"Verb\" at -6.0 dB"},
        {"remove_send", R"({"track_id":"T","bus":"Verb"})", "removed send T \u2192 \"Verb\""},
        {"undo", R"({"action":"undo","remaining_depth":3})", "undo \u2014 3 undo step(s) left"},
        {"redo", R"({"action":"redo","remaining_depth":0})", "redo \u2014 0 undo step(s) left"},
        {"clear_history", R"({"cleared_undo":4,"cleared_redo":1})", "cleared 4 undo + 1 redo step(s)"},
        {"export_mix", R"({"path":"/m.wav","bytes":1024})", "wrote /m.wav (1024 bytes)"},
        {"export_midi", R"({"path":"/m.mid","bytes":88})", "wrote /m.mid (88 bytes)"},
        {"export_audio_clip", R"({"path":"/c.wav","bytes":1})", "wrote /c.wav (1 bytes)"},
        {"export_package", R"({"path":"/p.qarnzip","bytes":5})", "wrote /p.qarnzip (5 bytes)"},
        {"export_stems", R"({"count":4,"directory":"/s"})", "wrote 4 stem(s) into /s"},
        {"save_project_as", R"({"path":"/proj","project":{"track_count":6}})", "saved project into /proj (6 track(s))"},
        {"new_project", R"({"project":{"name":"Untitled","track_count":0}})", "Untitled \u2014 0 track(s) at (draft)"},
        {"open_project", R"({"project":{"name":"S","track_count":2,"root":"/p"}})", "S \u2014 2 track(s) at /p"},
        {"open_package", R"({"project":{"name":"S","track_count":2,"root":"/p"}})", "S \u2014 2 track(s) at /p"},
        {"restore_backup", R"({"project":{"name":"S","track_count":2,"root":"/p"}})", "S \u2014 2 track(s) at /p"},
        {"list_track_versions", R"({"versions":[{"is_current":true},{"is_current":1},{},"x"]})",
         "4 version(s) (1 matching current content)"},
        {"list_track_versions", "{}", "0 version(s) (0 matching current content)"},
        {"create_track_version", R"({"name":"B","version_count":2})", "version \"B\" ok, 2 version(s) on track"},
        {"switch_track_version", R"({"name":"B"})", "version \"B\" applied"},
        {"rename_track_version", R"({"version_count":0})", "version \"(unnamed)\" ok, 0 version(s) on track"},
        {"delete_track_version", R"({"version":"V"})", "deleted version V"},
        {"save_snapshot", R"({"skipped":true,"name":"x","snapshot_count":3})",
         "skipped \u2014 content identical to the latest snapshot"},
        {"save_snapshot", R"({"snapshot_count":3})", "saved snapshot \"\" (3 total)"},
        {"list_snapshots", R"({"count":2})", "2 snapshot(s)"},
        {"restore_snapshot", R"({"name":"s","track_count":2,"audio_track_count":1})",
         "restored \"s\" (2 MIDI + 1 audio track(s))"},
        {"delete_snapshot", R"({"id":"S","snapshot_count":0})", "deleted snapshot S (0 left)"},
        {"write_cc", R"({"controller":1,"kind":"sine","bar_start":1,"bar_end":2.5,"written":64})",
         "CC1 sine bars 1.0-2.5: 64 event(s)"},
        {"write_automation", R"({"lane":"pan","shape":"linear","bar_start":0,"bar_end":4,"points_after":2})",
         "pan linear bars 0.0-4.0: 2 point(s)"},
        {"delete_automation", R"({"lane_removed":true,"lane":"pan","points_removed":5})",
         "removed lane pan (5 point(s))"},
        {"delete_automation", R"({"lane":"volume","points_removed":2,"points_remaining":3})",
         "cleared 2 point(s) from volume (3 left)"},
    };
    // The method and its input are added to a failure because the rows have no names. An
    // expectation instead of an assertion lets the remaining rows run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(summary(c.method, c.result), c.line) << c.method << " " << c.result;
}

// The fallback sorts keys at both levels, drops the blank in the array, keeps null members and
// escapes the slash, just as request lines do.
TEST(AgentCLIFormatter, OtherMethodsGetCompactSortedJSON) {
    // The first five names belong to methods without a sentence of their own. "Ping" shows that
    // names are matched with their case: it does not get the text of "ping".
    for (const char* method : {"list_markers", "get_capabilities", "rename_track", "link_tracks", "convert_track_sound",
                               "not_a_method", "Ping"})
        EXPECT_EQ(summary(method, R"({"b":[1, 2.5],"a":{"y":"a/b","x":null}})"),
                  R"({"a":{"x":null,"y":"a\/b"},"b":[1,2.5]})")
            << method;
    // A null result is printed as the word null and not as an empty line.
    EXPECT_EQ(summary("list_markers", "null"), "null");
}

TEST(AgentCLIFormatter, TextsAreCopiedUnchanged) {
    // The name holds a line feed and quotes after decoding, and both appear as they are. Sentences
    // do not escape text as the JSON fallback does, so a summary can span more than one line.
    EXPECT_EQ(summary("remove_bus", R"({"name":"a\nb \"c\""})"), "removed bus \"a\nb \"c\"\"");
    EXPECT_EQ(summary("import_audio", R"({"track_id":""})"), "audio imported into track ");
}

TEST(AgentCLIFormatter, NumbersOutsideTheIntegerRangeFallBack) {
    // 1e300 does not fit any integer type, and converting such a double directly is undefined in
    // C++. The count falls back to 0 instead.
    EXPECT_EQ(summary("clear_sections", R"({"removed_sections":1e300})"), "removed 0 section(s)");
    // Levels normally show one decimal, as in -6.0. A value this large switches to exponent form
    // rather than printing some three hundred digits, and unlike a count it is not replaced by 0.
    EXPECT_EQ(summary("set_send", R"({"track_id":"T","bus":"B","level_db":1e300})"),
              "track T \u2192 bus \"B\" at 1e+300 dB");
}

}  // namespace
}  // namespace qarn
