// Writes the seed corpora of the fuzz targets with the project's own writers, and the reproducers
// of faults the targets found: fuzz_make_corpus <fuzz/corpus>. Identifiers are fixed, so running
// it again gives the same files.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "agent/executor/AgentPlacementRecord.h"
#include "agent/protocol/AgentJSONValue.h"
#include "agent/protocol/AgentRPCRequest.h"
#include "agent/server/AgentAPIAuditLog.h"
#include "ai/tools/AIToolCatalog.h"
#include "analysis/display/AnalysisMatrixFileCodec.h"
#include "arranger/PasteboardBlock.h"
#include "arranger/PasteboardClip.h"
#include "audio/sources/PitchAnalysisStore.h"
#include "content/OfficialContentOutbox.h"
#include "demos/DemoProjectFactory.h"
#include "foundation/AppSupportClaim.h"
#include "foundation/AudioFileFace.h"
#include "library/SFZLibraryCollection.h"
#include "midi/MIDIWriter.h"
#include "model/catalogue/OfficialContentChanges.h"
#include "model/catalogue/TrackPreset.h"
#include "model/settings/AppSettings.h"
#include "platform/Base64.h"
#include "platform/Json.h"
#include "platform/UUID.h"
#include "plugins/PluginBlacklist.h"
#include "plugins/PluginDescriptor.h"
#include "plugins/PluginScanService.h"
#include "plugins/PluginScanSettings.h"
#include "storage/ProjectDocument.h"
#include "storage/ZipArchive.h"
#include "support/GGUFWriter.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Root of the corpus tree, set from the argument in main before the first generator runs. Both
// forms of put() write below it, so a generator called earlier would write relative to the working
// folder.
fs::path corpus;

// Each target has its own folder, made on demand, and each seed is one file in it. An existing
// file is truncated, so a second run replaces seeds of the same name; a seed that was renamed or
// dropped here leaves its old file behind. A stream that failed to open or to take the bytes ends
// the program with status 1, so later generators do not run.
void put(const std::string& target, const std::string& name, std::string_view bytes) {
    const fs::path folder = corpus / target;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
        std::exit(1);
    }
}

// The size goes along with the pointer, so zero bytes inside binary seeds are kept. MIDI seeds
// come through here; text seeds use the other form directly.
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
    put(target, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A selector or parameter byte followed by text, for the targets that read such a prefix.
std::string prefixed(std::initializer_list<std::uint8_t> prefix, std::string_view text) {
    // Each number becomes one raw byte, zeros included. prefixed({0, 7}, "{") gives the three
    // bytes 00 07 7B. A literal such as "\0" would lose its zero when turned into a string by its
    // terminator, which is why the selectors are passed as a list.
    std::string out(prefix.begin(), prefix.end());
    out += text;
    return out;
}

// Most significant byte first, the order in which InputCursor::word() reads four bytes back.
// word(8192) is 00 00 20 00. The braces pick the string's character-list constructor, so leading
// zero bytes stay in.
std::string word(std::uint32_t value) { return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)}; }

// The smallest project text: a default arrangement with a name, written by the project's own
// writer so that it follows changes of the format. The archive, document and template generators
// share it, so a change here changes the seeds of each.
std::string smallDocument() {
    qarn::Arrangement arrangement;
    arrangement.name = "Seed";
    return qarn::json::write(qarn::ProjectDocument::Snapshot(1, arrangement).toJson());
}

// A fuller project than smallDocument(), taken from the demo factory. It gives the mutator tracks
// and events to work on without a long text kept by hand.
std::string demoDocument() {
    const auto arrangement = qarn::DemoProjectFactory::makeArrangement("loop", 4.0);
    return qarn::json::write(qarn::ProjectDocument::Snapshot(1, arrangement).toJson());
}

// Archives are made by the project's own ZIP writer, so the structure is valid and the odd part of
// a seed is its entry names or contents. The manifests between them are plain JSON written by
// hand.
void archives() {
    using Entry = qarn::ZipArchive::Entry;
    put("zip_reader", "empty", qarn::ZipArchive::writeData({}));
    // Covers a file at the top level, one in a folder with unprintable bytes, and an entry of
    // length zero.
    put("zip_reader", "entries",
        qarn::ZipArchive::writeData({Entry("a.txt", "alpha"), Entry("dir/b.bin", "\x01\x02"), Entry("dir/empty", "")}));
    // The two entries share a name but differ in content, so a reader has to settle which one
    // counts or keep both.
    put("zip_reader", "same-name-twice", qarn::ZipArchive::writeData({Entry("x", "1"), Entry("x", "2")}));
    put("zip_extract", "library",
        qarn::ZipArchive::writeData(
            {Entry("a.wav", "RIFF"), Entry("Piano/C4.wav", "RIFFdata"), Entry("extra.txt", "x")}));
    // The climbing name comes first and an ordinary one follows, so the seed also shows what
    // becomes of entries after a name that leaves the folder.
    put("zip_extract", "climbs-out", qarn::ZipArchive::writeData({Entry("../x", "evil"), Entry("a.wav", "ok")}));
    // One entry of 5000 equal bytes, far larger than those of the other extraction seeds.
    put("zip_extract", "too-large", qarn::ZipArchive::writeData({Entry("a.wav", std::string(5000, 'a'))}));
    // Adjacent raw literals are joined without a separator, so each piece has to carry its own
    // comma. One digest is in capitals and the other in small letters, which exercises both
    // spellings, and a file path holds a space.
    put("sound_library_manifest", "full",
        R"({"schemaVersion":1,"version":"2.0","minAppVersion":"1.5","archive":{"url":"https://h/library.zip",)"
        R"("size":10,"sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},)"
        R"("filesBaseURL":"https://h/files","files":[{"path":"Piano/C4 soft.wav","size":10,)"
        R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],"removedFiles":["old.wav"]})");
    // Two things are wrong at once: the path climbs out of its folder and the digest is not
    // hexadecimal. The other top-level fields are simply left out.
    put("sound_library_manifest", "bad-path", R"({"version":"1","files":[{"path":"../x","size":1,"sha256":"x"}]})");
    put("sound_library_manifest", "record",
        R"({"fileCount":3,"installedAt":"2026-01-02T03:04:05Z","mode":"archive","schemaVersion":1,"totalBytes":60,"version":"1"})");

    // One valid document serves the package seeds below, so they differ in the entries beside it
    // and not in the project they carry.
    const std::string document = smallDocument();
    put("package_install", "project",
        qarn::ZipArchive::writeData({Entry("arrangement.json", document), Entry("assets/loop.wav", "RIFF")}));
    // The instrument and its sample sit under one folder below sounds/, so the package holds a
    // user sound as well as a project.
    put("package_install", "project-with-sound",
        qarn::ZipArchive::writeData({Entry("arrangement.json", document), Entry("sounds/user-1/a.sfz", "<region>"),
                                     Entry("sounds/user-1/samples/a.wav", "RIFF")}));
    // Each name ends one level above the target folder. In assets/../../outside the first pair of
    // dots cancels assets and the second leaves the folder; the sounds/ form does the same behind
    // the other known prefix, so a test of the prefix alone would let it pass.
    put("package_install", "names-leaving-the-folder",
        qarn::ZipArchive::writeData({Entry("arrangement.json", document), Entry("../outside", "x"),
                                     Entry("assets/../../outside", "x"), Entry("sounds/../../outside", "x")}));
    // A rooted name replaces the base folder when std::filesystem joins the two, so it needs a
    // different check from names that climb with dots.
    put("package_install", "absolute-name",
        qarn::ZipArchive::writeData({Entry("arrangement.json", document), Entry("/tmp/outside", "x")}));
    // An archive that is well formed but lacks arrangement.json.
    put("package_install", "no-document", qarn::ZipArchive::writeData({Entry("assets/a", "x")}));
}

// Two current documents from the writer, then two written by hand: one whose version number is 99,
// and one with no version at all, its tracks at the top level and a block that names its file by
// path.
void documents() {
    put("project_document", "small", smallDocument());
    put("project_document", "demo", demoDocument());
    put("project_document", "future-version", R"({"projectVersion":99,"arrangement":{}})");
    put("project_document", "legacy", R"({"tracks":[{"blocks":[{"filePath":"/a.wav"}]}]})");
}

void midiFiles() {
    std::vector<qarn::MIDINote> notes;
    for (std::uint32_t i = 0; i < 8; ++i) {
        // For i from 0 to 7 the pitches run 60 to 64 and then 60 to 62, the velocities 40 to 110,
        // and the starts 0 to 1680 in steps of 240.
        qarn::MIDINote note;
        note.note = std::uint8_t(60 + i % 5);
        note.velocity = std::uint8_t(40 + i * 10);
        note.startTick = i * 240;
        // Notes 0, 3 and 6 last 480 ticks, twice the spacing of the starts, so each is still
        // sounding when the next begins. Note 3 runs from 720 to 1200 while note 4 starts at 960.
        note.durationTicks = i % 3 ? 240 : 480;
        notes.push_back(note);
    }
    // Two ordinary controllers and the writer's own number for pitch bend, so the encoded track
    // holds both kinds of MIDI message.
    const std::vector<qarn::MIDICCEvent> controls{
        {7, 100, 0}, {64, 127, 480}, {qarn::MIDIWriter::pitchBendController, 80, 720}};
    put("midi_file", "notes-and-controllers", qarn::MIDIWriter::encode(notes, controls, 0, 5, 2, 1, 480));
    put("midi_file", "empty-track", qarn::MIDIWriter::encode({}, {}, 0, std::nullopt, 0, std::nullopt, 96));
    // 0xFFFFFF00 is 256 short of 2^32, so adding the 480 ticks of the single note passes 2^32 by
    // 224. The seed thus sits right at the edge of 32-bit ticks.
    put("midi_file", "far-tick",
        qarn::MIDIWriter::encode(std::vector<qarn::MIDINote>(notes.begin(), notes.begin() + 1), {}, 0xFFFFFF00u,
                                 std::nullopt, 9, std::nullopt, 480));
    // Status bytes where data bytes belong: once read as note 200, velocity 240, controller 255,
    // program 245 and a pitch bend of 32895.
    Bytes hostile{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xE0, 'M', 'T', 'r', 'k', 0, 0, 0, 0};
    // The events begin with a zero delta time and end with the end-of-track event, so the track is
    // whole and the data bytes are what is out of range. The bend of 32895 in the comment above is
    // 255 * 128 + 255.
    const Bytes events{0x00, 0x90, 200, 240,  0x00, 0x80, 200,  0x40, 0x00, 0xB0, 255, 255,
                       0x00, 0xC0, 245, 0x00, 0xE0, 0xFF, 0xFF, 0x00, 0xFF, 0x2F, 0x00};
    hostile.insert(hostile.end(), events.begin(), events.end());
    // The header chunk takes 14 bytes and the track tag four more, so the track's big-endian
    // length fills bytes 18 to 21. The events make 23 bytes, which fits the last of them; from 256
    // bytes on, byte 20 would have to be set too.
    hostile[21] = std::uint8_t(events.size());
    put("midi_file", "repro-status-bytes-as-data", hostile);

    // The import's options byte: bit 0 per channel, bit 1 tempo, bit 2 meter, the rest half bars.
    const auto withOptions = [](std::uint8_t flags, const Bytes& file) {
        // The options byte goes in front of an otherwise unchanged file, so midi_import seeds can
        // reuse the songs of midi_file.
        Bytes out{flags};
        out.insert(out.end(), file.begin(), file.end());
        return out;
    };
    const Bytes song = qarn::MIDIWriter::encode(notes, controls, 0, 5, 2, 1, 480);
    // 0x07 sets the three flag bits and leaves the start at zero half bars.
    put("midi_import", "per-channel-with-maps", withOptions(0x07, song));
    // 0x20 has none of the three flags set. Shifted down by three it is 4, and four half bars make
    // the two bars of the name.
    put("midi_import", "per-track-at-bar-two", withOptions(0x20, song));
    // Per channel, with two notes this time. The second ends at tick 480, and the base again lies
    // 256 ticks below 2^32.
    put("midi_import", "drums-far-tick",
        withOptions(0x01, qarn::MIDIWriter::encode(std::vector<qarn::MIDINote>(notes.begin(), notes.begin() + 2), {},
                                                   0xFFFFFF00u, std::nullopt, 9, std::nullopt, 96)));
    put("midi_import", "status-bytes-as-data", withOptions(0x06, hostile));
}

// Packets as the fuzz target frames them: a length byte (half the packet's length on an even-sized
// input) and the packet's bytes.
void midiPackets() {
    // Eight bytes, an even size, so the length byte 3 stands for six: two complete note-on
    // messages in one packet. The last byte is a length of 0.
    put("midi_packets", "two-note-ons", Bytes{3, 0x90, 60, 100, 0x90, 64, 90, 0});
    put("midi_packets", "running-status-and-real-time", Bytes{4, 0xB0, 64, 127, 0xF8, 64, 0, 0xFE, 1});
    put("midi_packets", "program-change-then-bend", Bytes{2, 0xC3, 5, 0xE3, 0, 1, 0x90, 60, 0});
    // Twelve bytes, so the 5 stands for ten. They hold a complete system exclusive message, two
    // data bytes that have no status before them, a note-off and one more stray byte. The final 1
    // announces a packet for which no bytes are left.
    put("midi_packets", "sysex-and-stray-data", Bytes{5, 0xF0, 1, 2, 0xF7, 60, 1, 0x80, 60, 0, 0, 1});
    // Also twelve bytes: the 2 takes four, whose last is a status byte without data. The 0 after
    // them is the empty packet, and more bytes follow it, so the seed shows whether reading goes
    // on past it.
    put("midi_packets", "empty-packet-stops", Bytes{2, 0x90, 1, 1, 0x90, 0, 1, 0x90, 2, 2, 0, 0});
}

// The prefix is fixed at 20 bytes: one for the domain, eight controller values, seven single
// parameters and the four of the bend. A change in the order the target reads them shifts the
// values and the script text of these seeds.
void filterScripts() {
    // Domain byte, eight controller values, pitch, velocity, channel, controller count, transpose,
    // controller number and value, a four-byte bend, then the script.
    const std::string note = prefixed({0, 1, 2, 3, 4, 5, 6, 7, 8, 60, 100, 0, 8, 0, 7, 0}, word(8192));
    // Here the domain is 1, the channel 3, and controller 64 has the value 90. The bend of 8192 is
    // the middle of the 14-bit range, that is, no bend.
    const std::string control = prefixed({1, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 3, 4, 0, 64, 90}, word(8192));
    // The note prefix gives velocity 100, which is not greater than 100, so this input starts on
    // the pass side of the choice.
    put("filter_script", "ternary", note + "velocity > 100 ? velocity = 100 : pass");
    // With velocity 100 and pitch 60 neither condition holds, so the seed starts on the path where
    // no branch is taken. A small change of either byte reaches a branch.
    put("filter_script", "if-else", note + "if velocity < 80 { block } else if pitch > 84 { pitch = 84 }");
    // Two statements in one script: a negative fractional number, then an assignment that reads
    // the value it changes.
    put("filter_script", "transpose", note + "transpose = -2.5; pitch = pitch + 12");
    // With channel 3 and controller 64 at 90, both sides of the test are true.
    put("filter_script", "controller", control + "channel > 0 && cc64 > 63");
    put("filter_script", "unknown-name", note + "pitsch > 3");
}

// Entries are built in memory and encoded by the log itself. The identifiers come from the counter
// set in main, so these two depend on how many were drawn before.
void auditLogs() {
    qarn::AgentAuditEntry call;
    call.id = qarn::UUID::random();
    call.at = qarn::Date(800000000.5);
    call.clientID = "client-1";
    call.clientName = "Agent";
    call.method = "add_notes";
    call.object = "track:1";
    call.durationMilliseconds = 12;
    // Copied to keep the shared client and method, then given its own identifier, a time 99.5
    // seconds later, and the fields of a refused call.
    qarn::AgentAuditEntry refused = call;
    refused.id = qarn::UUID::random();
    refused.at = qarn::Date(800000100);
    refused.outcome = qarn::AgentAuditOutcome::denied;
    refused.errorCode = -32001;
    refused.detail = "Read-only access";
    // The later entry stands first in this seed. The next one holds the same two entries the other
    // way round, so they differ in order alone.
    put("agent_audit_log", "two-entries", qarn::AgentAPIAuditLog::encode({refused, call}));
    put("agent_audit_log", "out-of-order", qarn::AgentAPIAuditLog::encode({call, refused}));
    // An object where the encoded log has an array at the top. The seed after it has the array but
    // an identifier and a date that do not parse.
    put("agent_audit_log", "not-an-array", R"({"entries":[]})");
    put("agent_audit_log", "bad-entry", R"([{"id":"x","at":"yesterday"}])");
}

void updateManifests() {
    // The target reads eight bytes ahead of the JSON. They are made with the counting constructor
    // because a literal of zeros would end at its first byte.
    const std::string build(8, '\0');  // running build 0
    // The digest has blanks around it, and four digits in place of a full digest.
    put("update_manifest", "available",
        build + R"({"version":"2.1","build":121,"notes":"n","url":"https://dl.example/q.tar.xz","sha256":" ABCD "})");
    // Three deviations, one per seed: a build number given as text, no build number at all, and an
    // address whose scheme is that of a local file.
    put("update_manifest", "build-as-text", build + R"({"build":"121"})");
    put("update_manifest", "no-build", build + R"({"version":"2"})");
    put("update_manifest", "bad-url", build + R"({"build":5,"url":"file:///etc/passwd"})");
}

void crashReports() {
    // A report is two JSON texts with a line break between them, which needs its own literal
    // because raw pieces join without one. Launch and capture lie 100.5 seconds apart. The first
    // image has a name and the second just a path, and the second frame has no symbol, so the
    // fallbacks for both are reached.
    put("crash_report_ips", "full",
        R"({"build_version":"9"})"
        "\n"
        R"({"bundleInfo":{"CFBundleVersion":"321"},"exception":{"type":"EXC_BAD_ACCESS","signal":"SIGSEGV"},"procLaunch":"2024-03-01 10:00:00.0000 +0000","captureTime":"2024-03-01 10:01:40.5000 +0000","faultingThread":0,"usedImages":[{"name":"Qarn"},{"path":"/usr/lib/libfoo.so"}],"threads":[{"frames":[{"imageIndex":0,"symbol":"main + 12"},{"imageIndex":1}]}]})");
    put("crash_report_ips", "header-only", "{}\n");
    // The header line is not JSON and ends in CR LF, and the faulting thread is number 5 in a list
    // of one.
    put("crash_report_ips", "bad-thread", "x\r\n{\"faultingThread\":5,\"threads\":[{}]}");
}

void demoManifests() {
    // Three projects whose orders are 2, 2 and -1, so sorting meets both a tie and a negative
    // number. The last two leave out nearly everything, and the first has blanks around its
    // signer.
    put("demo_manifest", "two-demos",
        R"({"schemaVersion": 1, "projects": [{"id": "b", "nameKey": "demo.b.name", "summaryKey": "demo.b.summary", "style": "pop", "version": "2", "order": 2, "welcome": true, "sha256": "00ff", "sizeBytes": 120, "bpm": 121, "timeSignature": "3/4", "key": "C", "mode": "major", "name": {"zh": "乙", "en": "B"}, "summary": {"en": "Second"}, "minAppVersion": "1.0", "publisher": "Qarn", "signedBy": " Qarn "}, {"id": "a", "order": 2}, {"id": "z", "order": -1}]})");
    put("demo_manifest", "empty", R"({})");
    put("demo_manifest", "signer-blank",
        R"({"projects": [{"id": "a", "signedBy": "  \n", "welcome": true}, {"id": "e\u0301", "welcome": true}]})");
    // The first project is fine and the second has no identifier, so the seed shows whether one
    // bad record spoils the list.
    put("demo_manifest", "no-id", R"({"projects": [{"id": "a"}, {"order": 1}]})");
    put("demo_manifest", "wrong-type", R"({"projects": [{"id": "a", "bpm": "120"}]})");
}

// One departure per seed: a clean end, a crash with a known action, an action that is not known,
// an action of the wrong type, a flag of the wrong type, and text that stops early.
void telemetrySessions() {
    put("telemetry_session", "clean", R"({"clean": true})");
    put("telemetry_session", "crashed-while-recording", R"({"clean": false, "last_action": "record"})");
    put("telemetry_session", "unknown-action", R"({"clean": false, "last_action": "juggle"})");
    put("telemetry_session", "action-not-text", R"({"clean": false, "last_action": 3})");
    put("telemetry_session", "clean-not-boolean", R"({"clean": "no"})");
    put("telemetry_session", "not-json", R"({"clean": )");
}

void credentialFiles() {
    // Written by hand in an indented form with its final line feed. The other seeds change one
    // thing each: no entries, a later version, a secret that is a number, no secrets key, and text
    // cut off after a colon.
    put("credentials_file", "two-secrets",
        "{\n  \"secrets\": {\n    \"agent-client-token-fuzz\": \"qrn_old\",\n    \"qarn-account-token\": \"acct\"\n  "
        "},\n  \"version\": 1\n}\n");
    put("credentials_file", "empty", R"({"secrets": {}, "version": 1})");
    put("credentials_file", "later-version", R"({"secrets": {}, "version": 2})");
    put("credentials_file", "not-a-string", R"({"secrets": {"qarn-account-token": 7}, "version": 1})");
    put("credentials_file", "no-secrets", R"({"version": 1})");
    put("credentials_file", "not-json", R"({"secrets": )");
}

void settings() {
    // Encoded from a default AppSettings, so the seed gains new fields when the corpus is made
    // again. The damaged ones below are kept by hand and stay as they are.
    put("settings_decode", "defaults", qarn::json::write(qarn::AppSettings().toJson(), qarn::json::Style::pretty));
    put("settings_decode", "empty-object", "{}");
    put("settings_decode", "wrong-type", R"({"audioBufferSize":"large"})");
    // The mended paths: a guarded switch of the wrong type, client and provider entries kept
    // aside (one with a broken setup record), a binding without its key, a stranded token file
    // without its kind, and text that is not JSON at all.
    put("settings_decode", "access-switch-wrong-type",
        R"({"theme":"light","agentAccess":{"requireToken":"yes","enabled":1,"clients":[{"id":"c1","name":"A",)"
        R"("scopes":["read"],"allowsDestructive":false,"createdAt":1.5,"tokenHint":"abcd","isEnabled":"no"}]}})");
    put("settings_decode", "entries-kept-aside",
        R"({"agentAccess":{"clients":[{"id":"c1","name":"A","scopes":["read"],"allowsDestructive":false,)"
        R"("createdAt":1.5,"tokenHint":"abcd"},{"id":"c2","scopes":["read",5]},{"id":"c3","name":"C",)"
        R"("scopes":[],"allowsDestructive":false,"createdAt":2,"tokenHint":"wxyz","setup":"cursor"}],)"
        R"("strandedTokenFiles":[{"path":"/t"}]},"cloudProviders":[{"id":"p","name":"P","endpoint":"e"}],)"
        R"("shortcuts":{"presetID":"custom","actions":{"a.b":{"modifiers":0}},"overrides":{"edit.redo":[]}},)"
        R"("midiCCDisabled":[1,1.5],"vocalSynth":{"steps":"many"}})");
    // Cut off before its value, so parsing fails. The next seed is valid JSON of the wrong shape,
    // an array, and so reaches the check after the parser.
    put("settings_decode", "not-json", "{ \"theme\": ");
    put("settings_decode", "not-an-object", "[\"theme\", \"light\"]");
}

void jsonTexts() {
    // The number limits are deliberate: 18446744073709551615 is 2^64 - 1 and fits just the
    // unsigned type, while the negative one is one above the smallest signed 64-bit value. The
    // text holds UTF-8, a slash and quotes, which writers may escape in different ways.
    const qarn::Json value = {{"name", "caf\xC3\xA9 / \"x\""},
                              {"n", 4},
                              {"big", 18446744073709551615ull},
                              {"neg", -9223372036854775807ll},
                              {"real", 0.1},
                              {"flag", true},
                              {"list", {1, 2.5, nullptr, "x"}},
                              {"nested", {{"a", {{"b", qarn::Json::array()}}}}}};
    put("json_reader", "record", qarn::json::write(value));
    put("json_reader", "record-pretty", qarn::json::write(value, qarn::json::Style::pretty));
    // 4.0 tests whether a whole number with a point stays a real, -0.0 whether the sign is kept,
    // and 1e308 lies near the largest double. The last escapes are a surrogate pair: D83C and DFB5
    // together stand for the one code point U+1F3B5.
    put("json_reader", "scalars", "[4.0, 4.5, 300, -0.0, 1e308, \"\\u00e9\\ud83c\\udfb5\"]");
}

// Each seed opens with a selector byte for the method. Keys appear in both spellings, such as
// length_bars and lengthBars, so the alternatives are present from the start.
void agentSongParams() {
    // The slots are out of order, bar 4 before bar 0, and one has no length.
    put("agent_song_params", "chords",
        prefixed({0}, R"({"slots":[{"bar":4,"chord":"Am7"},{"bar":0,"chord":"C/G","length_bars":2}]})"));
    // A bare chord name, not JSON, under the same selector as the object before it.
    put("agent_song_params", "chord-name", prefixed({0}, "Bbsus4/Ab"));
    put("agent_song_params", "section", prefixed({1}, R"({"name":" Chorus ","startBar":4,"lengthBars":true})"));
    // The new name differs from the old in case alone, and 1e308 is still a finite double but far
    // beyond any integer type.
    put("agent_song_params", "section-update",
        prefixed({2}, R"({"name":"Verse","new_name":"VERSE","start_bar":1e308})"));
    put("agent_song_params", "marker", prefixed({4}, R"({"bar":2.5,"name":"Drop"})"));
    put("agent_song_params", "loop", prefixed({7}, R"({"start_bar":1,"endBar":40,"enabled":true})"));
}

void agentTrackEditParams() {
    // Selectors follow the target's method list; identifiers are the target's fixed ones.
    const std::string keys = "00000000-0000-4000-8000-000000000001";
    // Kept as a variable because two seeds need it; the one for switching spells the same
    // identifier out.
    const std::string version = "00000000-0000-4000-8000-000000000031";
    // The selector is a position in the target's list. If that list is reordered, the numbers here
    // still pick a method, but a different one, and the seeds lose their point without an error.
    const auto seed = [](const std::string& name, std::uint8_t selector, const std::string& params) {
        put("agent_track_edit_params", name, prefixed({selector}, params));
    };
    seed("delete-track", 0, R"({"track":"00000000-0000-4000-8000-000000000002"})");
    // One identifier in proper form and one meaningless name given twice, so an unknown track and
    // a duplicate arrive in one call.
    seed("delete-tracks", 1, R"({"tracks":["00000000-0000-4000-8000-000000000004","X","X"]})");
    seed("clear-project", 2, "{}");
    seed("clear-notes", 3, R"({"track":")" + keys + R"("})");
    seed("delete-notes", 4, R"({"track":")" + keys + R"(","ids":["00000000-0000-4000-8000-000000000022","Z"]})");
    // The bar filter is a range and the note is a name, two forms of value in one request.
    seed("update-notes", 5,
         R"({"track":")" + keys + R"(","filter":{"bar":[0,2],"note":"C4"},"set":{"duration":240,"vel":5}})");
    // The misspelt key inside the filter is intended: it sits two levels down beside a valid one,
    // and a null value is there as well.
    seed("update-notes-unknown-key", 5,
         R"({"track":")" + keys + R"(","filter":{"note":{"low":60,"hihg":60}},"set":{"vel":5,"pitch":null}})");
    seed("rename-track", 6, R"({"track":")" + keys + R"(","name":" Lead "})");
    seed("block-mute", 7, R"({"track":")" + keys + R"(","muted":true,"bar":2})");
    seed("list-versions", 8, R"({"track":")" + keys + R"("})");
    // The name is two blanks, which becomes empty once trimmed.
    seed("create-version", 9, R"({"track":")" + keys + R"(","name":"  "})");
    seed("switch-version", 10, R"({"track":")" + keys + R"(","version":"00000000-0000-4000-8000-000000000031"})");
    seed("rename-version", 11, R"({"track":")" + keys + R"(","version":")" + version + R"(","name":"B"})");
    seed("delete-version", 12, R"({"track":")" + keys + R"(","version":")" + version + R"("})");
    seed(
        "write-cc-curve", 13,
        R"({"track":")" + keys +
            R"(","controller":"Mod Wheel","range":[0,2.5],"pattern":{"kind":"curve","shape":"ease","points":[{"bar":0,"value":0},{"bar":2,"value":127}]}})");
    // A period of a quarter bar over a range of three bars gives twelve cycles.
    seed("write-cc-waveform", 13,
         R"({"track":")" + keys +
             R"(","controller":11,"range":[0,3],"pattern":{"kind":"waveform","depth":0.5,"period_bars":0.25}})");
    // The request has both a shape with a rate and two points running from -50 to 50, so it mixes
    // two ways of describing one lane.
    seed(
        "write-automation", 14,
        R"({"track":")" + keys +
            R"(","lane":"pan","range":[0,2],"shape":"sine","rate":1,"points":[{"bar":0,"value":-50},{"bar":2,"value":50}]})");
    seed("delete-automation", 15, R"({"track":")" + keys + R"(","lane":"volume","range":[1,2]})");
}

void agentTrackParams() {
    // The @ names in these seeds are written out as they stand; nothing here turns them into
    // identifiers.
    put("agent_track_params", "create-midi",
        prefixed({0}, R"({"type":"MIDI","name":" Lead ","sound":"gm-0","plain":true})"));
    put("agent_track_params", "create-audio", prefixed({0}, R"({"type":"Audio"})"));
    put("agent_track_params", "instrument", prefixed({1}, R"({"track":"@P","sound":"drumkit-0"})"));
    put("agent_track_params", "convert-layered", prefixed({2}, R"({"track":"@L","sound":"gm-5"})"));
    put("agent_track_params", "convert-layer", prefixed({2}, R"({"track":"@Y","sound":"gm-5"})"));
    put("agent_track_params", "render", prefixed({3}, R"({"track":"@V","steps":500})"));
    // The second note is out of range in each field: its tick of 5e9 is above 2^32, the pitch of
    // 127.4 lies just over the top MIDI note, the length is 1e12 and the velocity is a boolean.
    put("agent_track_params", "notes",
        prefixed({4},
                 R"({"track":"@P","notes":[{"tick":0,"note":60},{"tick":5e9,"note":127.4,"dur":1e12,"vel":true}]})"));
    put("agent_track_params", "notes-empty", prefixed({4}, R"({"track":"@Y","notes":[]})"));
    put("agent_track_params", "tempo", prefixed({5}, R"({"bpm":300,"tick":960})"));
    // Beats and bar are fractions where whole numbers are usual.
    put("agent_track_params", "signature", prefixed({6}, R"({"beats":7.4,"unit":8,"bar":2.5})"));
    // The flat sign is a JSON escape inside a raw literal, so the parser decodes it. Blanks, a
    // small letter and a mode in capitals come with it.
    put("agent_track_params", "key", prefixed({7}, R"({"key":" d\u266D ","mode":"MINOR"})"));
}

void agentLayeredParams() {
    const std::string target = "agent_layered_params";
    // The first effect has a name in words and a mix above 1, the second is switched off, and the
    // third has an empty parameter list.
    put(target, "effect-chain",
        prefixed({0}, R"({"track":"$T","effects":[{"type":"stereo widen","mix":1.5},)"
                      R"({"type":"Reverb","enabled":false,"params":{"time_link":1}},{"type":"Delay","params":{}}]})"));
    put(target, "effect-chain-audio", prefixed({0}, R"({"track":"$A","effects":[{"type":"EQ","mix":-1}]})"));
    put(target, "add-layer", prefixed({1}, R"({"parent":"$P","name":" Air ","sound":"gm-52"})"));
    put(target, "remove-layer", prefixed({2}, R"({"layer":"$L"})"));
    put(target, "detach-layer", prefixed({3}, R"({"layer":"$L"})"));
    // The low key 72 lies above the high key 48, so the range is empty as given.
    put(target, "layer-filter",
        prefixed({4}, R"({"layer":"$L","filter":{"key_low":72,"key_high":48,"transpose":60}})"));
    // A key cut short, key_lo, stands beside the proper key_high, and a null sits outside the
    // filter.
    put(target, "layer-filter-unknown-key",
        prefixed({4}, R"({"layer":"$L","filter":{"key_lo":60,"key_high":72},"gain":null})"));
    put(target, "save-preset", prefixed({5}, R"({"parent":"$P","name":"Pad"})"));
    // The first track is named twice, so linking sees a duplicate.
    put(target, "link", prefixed({6}, R"({"tracks":["$T","$P","$T"]})"));
    put(target, "delete-aggregate", prefixed({7}, R"({"parent":"$P"})"));
    put(target, "unlink", prefixed({8}, R"({"tracks":["$T","$A"]})"));
    put(target, "apply-preset",
        prefixed({9}, R"({"preset":"user:00000000-0000-4000-8000-000000000001","track":"new"})"));
}

void agentRequests() {
    using V = qarn::AgentJSONValue;
    // Requests are built and encoded through the protocol's own types, so they follow its form.
    // The last one is written by hand because the constructor used here takes a method, and
    // leaving that out is its purpose.
    put("agent_request", "call",
        qarn::AgentRPCRequest(
            "2.0", V::int_(1), "tools/call",
            V::object({{"name", V::string("notes")}, {"arguments", V::object({{"bars", V::string("1-4")}})}}))
            .jsonValue()
            .encodedString());
    // The short constructor is given no identifier, which is what makes a JSON-RPC request a
    // notification.
    put("agent_request", "notification", qarn::AgentRPCRequest("2.0", "ping").jsonValue().encodedString());
    // The identifier is text, and the parameters are an array with a null in it, the other shapes
    // JSON-RPC permits besides a number and an object.
    put("agent_request", "string-id",
        qarn::AgentRPCRequest("2.0", V::string("a"), "project.open", V::array({V::number(1.5), V::null()}))
            .jsonValue()
            .encodedString());
    put("agent_request", "missing-method", R"({"jsonrpc":"2.0","id":3})");
}

void setupConfigTexts() {
    // The first byte picks the format: bit 0 TOML, bit 1 the nested container path.
    auto seed = [](const std::string& name, char mode, std::string_view text) {
        // The mode goes in as a raw byte in front of the text. Modes 0, 1 and 2 are used below:
        // JSON with the plain path, TOML, and JSON with the nested path.
        put("setup_config_editor", name, std::string(1, mode) + std::string(text));
    };
    seed("json-servers", 0, "{\n  \"mcpServers\": {\"x\": {\"command\": \"y\"}}\n}\n");
    // The container exists but holds a different member, and the 1.5e3 beside it shows whether an
    // edit leaves the spelling of unrelated numbers alone.
    seed("json-nested", 2, "{\"mcp\": {\"other\": true}, \"n\": 1.5e3}");
    // An entry of the edited name is already there with an old command, so the edit has to replace
    // and not add.
    seed("json-stale", 0, "{\"mcpServers\": {\"qarn\": {\"command\": \"/old\", \"args\": []}}}");
    // Comments and trailing commas are not strict JSON. The seed has both, inside and around the
    // container.
    seed("comments-and-trailing-commas", 0,
         "{\n  // servers\n  \"mcpServers\": {\n    \"x\": {\"command\": \"y\",}, /* keep */\n  },\n}\n");
    seed("toml-plain", 1, "model = \"o3\"\n[profiles.a]\nx = 1\n");
    // Windows line ends, a comment behind the table header and both kinds of TOML quotes in one
    // entry.
    seed("toml-entry", 1, "[mcp_servers.qarn] # mine\r\ncommand = \"/old\"\r\nargs = [\"a\", 'b']\r\n");
    // The entry is an inline table in its parent, so there is no header line to search for.
    seed("toml-inline", 1, "[mcp_servers]\nqarn = { command = \"/x\" }\n");
    seed("toml-without-args", 1, "[mcp_servers.qarn]\ncommand = \"/old\"\n");
    // The entry has an environment but neither command nor arguments, a comment stands above it,
    // and another table follows with no line feed at the end.
    seed("toml-without-keys", 1, "# mine\n[mcp_servers.qarn]\nenv = { A = \"1\" }\n\n[other]\nk = 1");
    // The three leading bytes are the UTF-8 byte order mark. The container is empty but spread
    // over two lines and indented with tabs.
    seed("json-mark-empty-container", 0, "\xEF\xBB\xBF{\n\t\"mcpServers\": {\n\t}\n}\n");
    seed("json-stale-commented", 0, "{\"mcpServers\": {\"qarn\": { // mine\n\"command\": \"/old\",},}}");
    // With the mark at the front and no line feed at the end, both ends of the text need care when
    // a table is appended.
    seed("toml-no-final-line-feed", 1, "\xEF\xBB\xBFmodel = \"o3\"");
    seed("toml-blank-lines", 1, "\tmodel = \"o3\"\n\n\n\n");
}

void folderClaimTexts() {
    // The file is two signed 64-bit numbers, start and then length, copied in the byte order of
    // the machine that runs this. The name is built from the same numbers: range(5, 8) writes
    // range-5-8.
    const auto range = [](std::int64_t start, std::int64_t length) {
        std::string bytes(16, '\0');
        std::memcpy(bytes.data(), &start, 8);
        std::memcpy(bytes.data() + 8, &length, 8);
        put("folder_claim", "range-" + std::to_string(start) + "-" + std::to_string(length), bytes);
    };
    // The length comes from the claim's own encoding of a process number and a holder. If that
    // encoding changes, the file gets a new name and the old seed stays in the folder.
    range(0, qarn::AppSupportClaim::lockLength(4242, qarn::AppSupportClaim::Holder::setup));
    range(0, qarn::AppSupportClaim::lockLength(77, qarn::AppSupportClaim::Holder::host));
    // Two ranges given as plain numbers: a length of one byte at the start, and a start other than
    // zero.
    range(0, 1);
    range(5, 8);
}

void placementRecords() {
    using namespace qarn::agent_export_detail;
    PlacementRecord record;
    // The device number here is the same as in the entries below, so the folder and its files
    // claim to be on one device.
    record.folder = FolderIdentity{2049, 131073, 1766102400123456789ull,
                                   "5b0c8f3e-2a41-4c55-9d1e-3f7a2b6c9d10/2147483697"};
    for (int i = 0; i < 2; ++i) {
        // The reference is used within this one pass, because the next emplace_back may move the
        // entries and leave it dangling.
        PlacementEntry& entry = record.entries.emplace_back();
        entry.destination = "/home/a/stems/0" + std::to_string(i + 1) + "-Lead.wav";
        // Just the first entry has an earlier file set aside. It is also the one with a change
        // time, so the two entries cover the record with and without these fields.
        if (i == 0) entry.kept = "/home/a/stems/.qarn-kept-01-Lead.wav";
        entry.staged = "/home/a/stems/.qarn-export-0000000" + std::to_string(i) + ".wav";
        entry.device = 2049;
        entry.inode = 131080 + static_cast<std::uint64_t>(i);
        entry.size = 300;
        entry.modified = 1766102401000000000ull;
        entry.mark = "00000000-0000-4000-8000-00000000000" + std::to_string(i + 1);
        // The first entry's change time is half a second after its modified time, counted in
        // nanoseconds; the second has 0.
        entry.changed = i == 0 ? 1766102401500000000ull : 0;
    }
    // One record is changed step by step and written three times, so the order of these lines
    // matters. This first text is taken before committed is set.
    put("placement_record", "placing", placementRecordText(record));
    record.committed = true;
    PlacementLine& line = record.lines.emplace_back();
    // The same path as the first entry's kept file, so the line refers to something the record
    // holds.
    line.from = "/home/a/stems/.qarn-kept-01-Lead.wav";
    line.text =
        "/home/a/stems/01-Lead.wav no longer holds the stem this export wrote; your earlier file of that "
        "name is kept beside it as /home/a/stems/01-Lead (earlier).wav.";
    put("placement_record", "committed-with-line", placementRecordText(record));
    // The commit mark and the line stay from the step before, so the third seed is also a
    // committed record, now compared by content and without its folder.
    for (PlacementEntry& entry : record.entries) entry.contentOnly = true;
    record.folder.reset();
    put("placement_record", "by-content-no-folder", placementRecordText(record));
    // Older forms, fields ended by NUL.
    const auto fields = [](std::initializer_list<const char*> list) {
        std::string text;
        // The terminator of a C string is not copied, so the NUL is added here. An empty field
        // becomes a lone NUL and keeps its place in the order.
        for (const char* field : list) text += std::string(field) + '\0';
        return text;
    };
    // Fourteen fields, the eighth of them empty, which is how this form says that there is no
    // value at that place. These older texts are written by hand because placementRecordText()
    // gives the present form.
    put("placement_record", "third-form",
        fields({"qarn-placement 3", "0", "inode", "1", "2", "0", "/s/a.wav", "", "/s/.qarn-export-1.wav", "1", "9",
                "300", "17", "mark"}));
    // Six fields after the same kind of header, without the size and mark found in the third form.
    const std::string older = fields(
        {"qarn-placement 1", "/s/a.wav", "/s/.qarn-kept-a.wav", "/s/.qarn-export-1.wav", "1", "9"});
    put("placement_record", "first-form", older);
}

void setupListingTexts() {
    // Listing lines as a command-line tool prints them. The later seeds wrap the same name in
    // terminal codes, so a plain search for it at the start of a line is not enough.
    put("setup_listing", "plain",
        "qarn: /q/qarn-mcp --socket /s --token-file /h/.qarn-agent-token-claude_code - \u2713 Connected\n");
    // Colour codes surround the bullet and the name, and a heading and a blank line come first.
    put("setup_listing", "colour-bullet",
        "Checking MCP server health...\n\n\x1b[32m\u2022\x1b[0m \x1b[1mqarn\x1b[0m: /q/qarn-mcp (stdio)\n");
    // The name is wrapped in a terminal hyperlink, whose two halves each end in a BEL byte. The
    // path is in single quotes because it has a blank, and a second, older entry follows.
    put("setup_listing", "osc-link",
        "\x1b]8;;file:///q\x07qarn\x1b]8;;\x07: /q/qarn-mcp --token-file '/home/a b/t'\r\nold: /o/qarn-mcp\n");
    // The blank is escaped with a backslash this time, and the text ends in the middle of a colour
    // code.
    put("setup_listing", "escaped",
        "- qarn: /q/qarn-mcp --token-file /home/a\\ b/.qarn-agent-token-claude_code\n\x1b[");
}

void base64Texts() {
    // Sixteen bytes leave one over after five groups of three, so the result ends in two padding
    // signs. The next seed has two bytes and ends in one.
    put("base64", "standard", qarn::Base64::encode(std::string_view("any carnal pleas")));
    put("base64", "padded", qarn::Base64::encode(std::string_view("ab")));
    // The bits of FB FF BF fall into the groups 62, 63, 62, 63, the two values whose signs differ
    // between the standard and the URL alphabet.
    put("base64", "url-safe", qarn::Base64::encodeURLSafe(std::string_view("\xFB\xFF\xBF")));
}

void ggufHeaders() {
    using qarn::testing::GGUFWriter;
    // The context length appears both plain and as the original value of a scaling entry. One
    // token is the single byte FF, which is not UTF-8, while the others are ordinary text.
    put("gguf_header", "model",
        GGUFWriter()
            .addString("general.architecture", "qwen3")
            .addU32("qwen3.context_length", 40960)
            .addU32("qwen3.rope.scaling.original_context_length", 32768)
            .addStringArray("tokenizer.ggml.tokens", {"<s>", "</s>", "\xff", "你好"})
            .addArray("tokenizer.ggml.scores", GGUFWriter::f32, 4, 4)
            .addString("tokenizer.chat_template", "{% if tools %}<think>{{ reasoning_effort }}")
            .bytes());
    // A header without any pairs, the smallest file this writer makes.
    put("gguf_header", "no-pairs", GGUFWriter().bytes());
    // Goes through the remaining value types. The array calls take the element type, the count and
    // then the size of an element, so 3 and 2 make six bytes of u16 data.
    put("gguf_header", "types",
        GGUFWriter()
            .addU64("a.context_length", 131072)
            .addU64("b.context_length", 4096, GGUFWriter::i64)
            .addI32("c.context_length", 7)
            .addF32("f", 0.5f)
            .addBool("b", true)
            .addArray("u16s", GGUFWriter::u16, 3, 2)
            .addArray("f64s", GGUFWriter::f64, 2, 8)
            .bytes());
    // E9 would begin a sequence of three bytes in UTF-8, but the text ends there.
    put("gguf_header", "bad-utf8", GGUFWriter().addString("general.name", "caf\xe9").bytes());
    // The first 40 bytes of a file with one pair end inside that pair, so a length that has been
    // read points past the end.
    put("gguf_header", "truncated", GGUFWriter().addString("tokenizer.chat_template", "tools").bytes().substr(0, 40));
}

void textParsers() {
    // The first byte picks the parser, and what follows is its input. Small letters, a sharp and a
    // negative octave are covered by these two names.
    put("text_parsers", "note-name", prefixed({0}, "c#4"));
    put("text_parsers", "note-name-low", prefixed({0}, "C-1"));
    // Bar lists: pattern choice (bar 1, beat 2, with 8 for on/off), value, release gap, press offset.
    put("text_parsers", "bars", prefixed({1, 1 + 8, 100}, word(15) + word(10) + "1-4, 9,12-16"));
    // Beat pattern without the flag of value 8. The prefix is eleven bytes long, three single ones
    // and two words, as in the other bar seeds, and the list starts at bar 0.
    put("text_parsers", "bars-beat", prefixed({1, 2, 100}, word(15) + word(10) + "0-2"));
    // Each range's bars were walked one by one, re-sorting the signatures for every bar.
    put("text_parsers", "repro-bars-walked-one-by-one",
        prefixed({1, 1 + 8, 100}, word(15) + word(10) + "1-555555555553,151-5555555555554,1"));
    // The press offset added to a bar far past the tick range overflowed back to tick 9.
    put("text_parsers", "repro-press-offset-overflow",
        prefixed({1, 0 + 8, 100}, word(15) + word(10) + "9223372036854775806"));
    // One seed for each of the remaining parsers, selectors 2 to 6.
    put("text_parsers", "uuid", prefixed({2}, "0f8a9c62-33b1-4e0a-9b7d-2a61c0ffee00"));
    put("text_parsers", "date", prefixed({3}, "2026-12-14T05:37:25Z"));
    // %2B is an encoded plus sign and the bare + stands next to it, so the two must be told apart.
    // The last two escapes form one UTF-8 letter.
    put("text_parsers", "percent", prefixed({4}, "a%20b%2Bc+d%C3%A9"));
    // The smallest signed 64-bit value. Its digits without the sign do not fit the type, so
    // reading the number first and negating it afterwards would overflow.
    put("text_parsers", "integer", prefixed({5}, "-9223372036854775808"));
    put("text_parsers", "colour", prefixed({6}, " #7DA3C4 "));
}

void synthSpecs() {
    // One style for each seed, with either voices and beats or notes. Fields that are left out
    // fall to the parser.
    put("synth_spec", "drums",
        R"({"style":"drums","voices":[{"voice":"kick","beats":[0,2]},)"
        R"({"voice":"hihat","beats":[0,1,2,3],"velocity":80}]})");
    put("synth_spec", "fm-chord", R"({"style":"fm","notes":["C4","E4","G4"],"opts":{"fmRatio":3,"fmIndex":1.5}})");
    put("synth_spec", "square",
        R"({"style":"synth","waveform":"square","notes":["A2"],"opts":{"env":"pad","vel":64}})");
    // If C4 is note 60, B9 would be 131, above the MIDI range, and the damping lies above 1.
    put("synth_spec", "pluck", R"({"style":"pluck","notes":["E2","B9"],"opts":{"damping":1.5}})");
    // An octave of 9999 and a ratio of 1e300 are well formed but give numbers of no musical use,
    // so range checks are reached behind a good parse.
    put("synth_spec", "far-out", R"({"style":"fm","notes":["C9999","A4"],"opts":{"fmRatio":1e300}})");
    put("synth_spec", "bad-voice", R"({"style":"drums","voices":[{"voice":"cowbell","beats":[0]}]})");
}

void pluginDescriptors() {
    // The fields are set by position, in the order the type declares them. A field added in the
    // middle would shift the rest, as it would in the scan seeds below.
    const qarn::PluginDescriptor descriptor{qarn::PluginDescriptor::vst3Fingerprint("0123456789ABCDEF0123456789ABCDEF"),
                                            qarn::PluginFormat::vst3,
                                            "Room Verb",
                                            "Acme",
                                            "1.2.3",
                                            "/usr/lib/vst3/RoomVerb.vst3",
                                            "Fx|Reverb",
                                            false,
                                            false};
    put("plugin_descriptor", "vst3", qarn::json::write(descriptor.toJson()));
    // Complete and with one key more than the record knows; the seed after it is complete but for
    // the path.
    put("plugin_descriptor", "au-extra-key",
        R"({"id":"au:61756678-64656C79-6170706C","format":"au","name":"Delay","manufacturerName":"","version":"1.0.2",)"
        R"("path":"","category":"Effect","hasEditor":true,"isInstrument":false,"extra":[1,2]})");
    put("plugin_descriptor", "missing-path",
        R"({"id":"vst3:x","format":"vst3","name":"","manufacturerName":"","version":"","category":"",)"
        R"("hasEditor":false,"isInstrument":true})");
}

void pluginScanFiles() {
    const qarn::PluginDescriptor gain{"vst3:51a7c0de000000010000000000000001",
                                      qarn::PluginFormat::vst3,
                                      "Qarn Gain",
                                      "Qarn Test Works",
                                      "1.2.0",
                                      "/usr/lib/vst3/Gain.vst3",
                                      "Fx|Dynamics",
                                      false,
                                      false};
    // The scanner's line for a found plug-in: a tag, a blank and the descriptor as JSON. Using
    // toJson() keeps it in step with the descriptor.
    const std::string gainLine = "VST3 " + qarn::json::write(gain.toJson());
    // A bundle is announced and its probe begun, but no result follows. Placed last in an output,
    // this is the trace of a plug-in that stopped the scanner.
    const std::string probe = "VST3-BUNDLE /usr/lib/vst3/Bad.vst3\nPROBE-VST3 /usr/lib/vst3/Bad.vst3\n";
    // The unfinished probe is followed by a good plug-in and DONE, so this run came to its end.
    put("plugin_scan_output", "clean", prefixed({0}, probe + gainLine + "\nDONE\n"));
    // Two probes are open here, one of each format, and there is no DONE.
    put("plugin_scan_output", "crash", prefixed({0x86}, "PROBE-AU au:61756678-64656C79-6170706C\n" + probe));
    // 0x8F | 0x20 is the single byte 0xAF. A NUL byte and a line with no known tag follow the
    // probe. The next seed has the same prefix but does reach DONE.
    put("plugin_scan_output", "timeout", prefixed({0x8F | 0x20}, probe + std::string(1, '\0') + "chatter\n"));
    put("plugin_scan_output", "done-then-stopped", prefixed({0x8F | 0x20}, probe + "DONE\r\n"));
    // Holds several characters that some line splitters take as breaks: CR LF, a vertical tab,
    // U+0085 and U+2028. Tags stand right behind two of them, so the result depends on which ones
    // count.
    put("plugin_scan_output", "breaks",
        prefixed({1}, "AU {\"id\":\nVST3 x\r\n\x0bSKIP a\xc2\x85PROBE-VST3 /a\xe2\x80\xa8"));
    put("plugin_scan_output", "not-utf8", prefixed({0x40}, "DONE\n\xff"));
    // A bundle named in Latin-1 once cost the whole run its lines.
    const std::string latin = "/usr/lib/vst3/Caf\xe9.vst3";
    // The Latin-1 path occurs in three kinds of line, and ordinary lines follow, so the seed shows
    // whether those still get through.
    put("plugin_scan_output", "bundle-not-utf8",
        prefixed({0}, "VST3-BUNDLE " + latin + "\nPROBE-VST3 " + latin + "\nVST3FAIL " + latin + " -1\n" + probe +
                          gainLine + "\nDONE\n"));

    // Three crashes, first and last seen 100.25 seconds apart. The entry after it was made by
    // hand, counts one and has zero dates.
    qarn::PluginBlacklistEntry crash{"vst3path:/usr/lib/vst3/Bad.vst3",
                                     qarn::PluginFormat::vst3,
                                     "Bad.vst3",
                                     qarn::PluginBlacklistReason::scanCrash,
                                     3,
                                     qarn::Date(786000000.25),
                                     qarn::Date(786000100.5)};
    qarn::PluginBlacklistEntry manual{"au:61756678-64656C79-6170706C",
                                      qarn::PluginFormat::au,
                                      "Delay",
                                      qarn::PluginBlacklistReason::manual,
                                      1,
                                      qarn::Date(0),
                                      qarn::Date(0)};
    put("plugin_blacklist", "entries", qarn::PluginBlacklistStore::encode({crash, manual}));
    put("plugin_blacklist", "empty", "[]");
    // Joins two one-entry lists into one: the first loses its closing bracket, the second its
    // opening one, and a comma goes between. That gives the same entry twice, and it relies on
    // encode() putting nothing outside the brackets.
    put("plugin_blacklist", "duplicate",
        qarn::PluginBlacklistStore::encode({crash}).substr(0, qarn::PluginBlacklistStore::encode({crash}).size() - 1) +
            "," + qarn::PluginBlacklistStore::encode({crash}).substr(1));
    // The reason is near to a real one but not the word the encoder writes, and the rest of the
    // entry is complete.
    put("plugin_blacklist", "unknown-reason",
        R"([{"fingerprint":"x","format":"au","name":"","reason":"crashed","crashCount":1,"firstSeen":0,"lastSeen":0}])");
    put("plugin_blacklist", "damaged", "[{\"fingerprint\":");

    const qarn::PluginCatalogSnapshot snapshot("vst3:/usr/lib/vst3/Gain.vst3|1734000000.5|4096", {gain},
                                               qarn::Date(787000000.125));
    put("plugin_catalog", "snapshot", snapshot.encode());
    // Starts from a good snapshot and takes out one key, so the missing schema is the sole
    // difference from the seed before.
    qarn::Json old = snapshot.toJson();
    old.erase("schema");
    put("plugin_catalog", "no-schema", qarn::json::write(old));
    put("plugin_catalog", "empty-list", qarn::PluginCatalogSnapshot("", {}, qarn::Date(0)).encode());
    // The list has the right shape but its one descriptor has nothing except an identifier.
    put("plugin_catalog", "bad-descriptor", R"({"schema":2,"fingerprint":"","plugins":[{"id":"x"}],"scannedAt":0})");

    // The paths include a blank, a letter outside ASCII and a colon, which would split a list that
    // is joined by colons.
    put("plugin_scan_settings", "roots",
        qarn::PluginScanSettings{{"/opt/vst3", "/home/me/Plug-ins ä", "/a:b"}}.encode());
    put("plugin_scan_settings", "no-key", "{}");
    // A bare string where the settings hold a list.
    put("plugin_scan_settings", "string", R"({"customVST3Roots":"/x"})");
}

void engineMessages() {
    put("engine_messages", "message",
        prefixed(
            {0},
            R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"undo","arguments":""}],)"
            R"("reasoning_content":"why","images":[{"id":"i","name":"n","mimeType":"image/png","dataBase64":"AA=="}]})"));
    std::string notes;
    // The size is counted in bytes. Three passes add 11, 6 and 6 of them, so the text stops at
    // 4203, and a cut at a round number can fall inside a letter, between an emoji and its skin
    // tone, or before a combining accent.
    for (int i = 0; notes.size() < 4200; ++i) notes += i % 3 ? "音符" : "👍🏽e\xcc\x81";
    put("engine_messages", "track-notes", prefixed({1}, notes));
    // The first candidate has 3000 characters of notes and the second hardly any, so shortening
    // one must not disturb the other.
    std::string fill = R"({"candidates":[{"candidateIndex":1,"notes":")" + std::string(3000, 'n') +
                       R"("},{"candidateIndex":2,"source":"corpus","noteCount":4,"notes":"x"}]})";
    put("engine_messages", "suggest-fill", prefixed({5}, fill));
    // This selector takes a second prefix byte. The message has a full-width colon of three bytes.
    put("engine_messages", "failure", prefixed({2, 129}, "HTTP 429：insufficient_quota"));
    // Keys are out of order, 1 stands beside 1.0, and there is a null and an escaped letter, which
    // are the places where rewritten JSON may differ from its source.
    put("engine_messages", "arguments", prefixed({3}, R"({"b":[1,1.0],"a":{"y":null,"x":"\u00e9"}})"));
}

void sessionEvents() {
    // Opens the first event of each seed and stops after a comma, so what is appended must go on
    // inside that object and close it. The later events are written out in full and have no
    // timestamp.
    const std::string head =
        R"({"seq":0,"traceId":"T","sessionId":"S","turnId":"u","timestamp":"2026-12-15T07:39:31Z",)";
    // Six events with rising numbers; the call and its result share one identifier. The event that
    // starts the turn stands last, out of its natural place.
    put("session_events", "sample",
        "[" + head +
            R"("kind":"userInput","messageId":"m0","payload":{"userInput":{"text":"hi","images":[)"
            R"({"id":"i","name":"a.png","mimeType":"image/png"}],"files":[{"path":"/a","name":"a","mimeType":"x","bytes":3}]}}},)"
            R"({"seq":1,"traceId":"T","sessionId":"S","turnId":"u","kind":"assistantDelta","messageId":"m1",)"
            R"("payload":{"assistantDelta":{"content":"first","reasoning":"r"}}},)"
            R"({"seq":2,"traceId":"T","sessionId":"S","turnId":"u","kind":"toolCalled","toolCallId":"c1",)"
            R"("payload":{"toolCalled":{"name":"N","arguments":"{}"}}},)"
            R"({"seq":3,"traceId":"T","sessionId":"S","turnId":"u","kind":"toolResult","toolCallId":"c1",)"
            R"("payload":{"toolResult":{"name":"N","content":"ok"}}},)"
            R"({"seq":4,"traceId":"T","sessionId":"S","turnId":"u","kind":"systemReminder",)"
            R"("payload":{"systemReminder":{"text":"重试模型请求 1/10，2 秒后：触发限流"}}},)"
            R"({"seq":5,"traceId":"T","sessionId":"S","turnId":"u","kind":"turnStarted","payload":{"turnStarted":{}}}])");
    // The replacing messages are of two kinds, one with content alone and one with tool calls
    // alone. The turn that ends after them counts zero rounds.
    put("session_events", "compaction",
        "[" + head +
            R"("kind":"compactApplied","payload":{"compactApplied":{"trigger":"reactive","messages":[)"
            R"({"role":"system","content":"s"},{"role":"assistant","tool_calls":[{"id":"k","name":"K","arguments":""}]}]}}},)"
            R"({"seq":1,"traceId":"T","sessionId":"S","turnId":"u","kind":"turnEnded","payload":{"turnEnded":)"
            R"({"termination":"interrupted_synthesized","rounds":0,"toolCallCount":0}}}])");
    // The payload has two cases at once, though the kind names one, so a decoder must choose or
    // refuse.
    put("session_events", "two-cases",
        "[" + head +
            R"("kind":"userInput","payload":{"userInput":{"text":"a"},"toolCalled":{"name":"n","arguments":""}}}])");
}

void pasteboardRecords() {
    // One note and one controller event are enough to make both lists appear in the text.
    qarn::Block block(1920, 960, {qarn::MIDINote(60, 100, 0, 480)}, {qarn::MIDICCEvent(1, 64, 10)});
    block.name = "Seed";
    put("pasteboard_records", "block",
        prefixed({0}, qarn::json::write(qarn::PasteboardBlock("TRACK", block, 1, 960).toJson())));
    qarn::AudioClip clip(qarn::ClipAssetRef::project("asset"), 480.0, 2.5);
    // The maxima and minima have two values each. They form pairs, so a change to one list should
    // be made to the other too.
    clip.waveformMax = std::vector<float>{0.5f, 0.25f};
    clip.waveformMin = std::vector<float>{-0.5f, -0.25f};
    put("pasteboard_records", "clip",
        prefixed({1}, qarn::json::write(qarn::PasteboardClip("AUDIO", clip, 0, 0).toJson())));
    // Complete but for the tick offset that the record written above would have.
    put("pasteboard_records", "missing-offset", prefixed({0}, R"({"trackID":"T","block":{},"rowOffset":0})"));
}

// The instrument texts also seed the load-time edits.
void putInstrument(const std::string& name, std::string_view text) {
    // Both targets get the same bytes under the same name. They are meant to share their inputs,
    // so a new instrument text belongs here and not in a direct put().
    put("sfz_instrument", name, text);
    put("sfz_injections", name, text);
}

// Instrument texts, with included files after NUL bytes: main.sfz, inc/a.sfz, inc/sub/b.sfz, c.sfz.
void instruments() {
    using namespace std::string_literals;
    // Built-in generators in place of sample files, so the regions need nothing on disk. Keys come
    // as numbers and as names, and the default path ends in a backslash.
    putInstrument(
        "generators",
        "<control> default_path=samples\\ note_offset=-2\n<global> ampeg_release=0.2 // drums\n"
        "<region> sample=*sine oscillator=on lokey=35 hikey=36 ampeg_attack=0.001 amplitude=50\n"
        "<region> sample=*square key=c#2 volume=-6 pan=-30\n<region> sample=*saw lokey=c4 hikey=b5 tune=-12\n"
        "<region> sample=*noise key=42 ampeg_decay=0.05 ampeg_sustain=0\n<region> sample=*triangle key=127\n");
    // Values are set at four levels, global, master, group and region, and the second group
    // follows the first, so its regions must not keep the first one's. Sample names contain
    // blanks, lines end in CR LF, and two headers that make no sound stand between the regions.
    putInstrument(
        "inheritance",
        "<global> volume=-3 bend_up=1200 bend_down=-1200\r\n<master> pan=10\r\n<group> lovel=1 hivel=64\r\n"
        "<region> sample=soft piano c4.wav key=60 ampeg_attack=0.5 ampeg_hold=0.1 amp_veltrack=80\r\n"
        "<group> lovel=65 hivel=127 loopmode=loop_continuous loopstart=10 loopend=2000\r\n"
        "<region> sample=loud piano c4.wav pitch_keycenter=60 lokey=58 hikey=62 transpose=1 offset=100\r\n"
        "<curve> v000=0 v127=1\r\n<effect> type=reverb\r\n<region> sample=x.wav cutoff=500 <unknown> a=1\r\n");
    // The s suffix keeps the NUL bytes that separate the four files; a plain literal would be cut
    // at the first. The main file includes itself, and the third one climbs back to it, so there
    // are two cycles. C.SFZ is asked for in capitals while the file is named in small letters.
    putInstrument(
        "includes",
        "#define $KEY 62\n#define $VEL lovel=1 hivel=100\n#include \"inc/a.sfz\"\n"
        "/* block\ncomment */<region> sample=*sine key=$KEY $VEL\n#include \"C.SFZ\"\n#include \"main.sfz\"\n\0"s
        "<group> volume=-6\n#include \"sub/b.sfz\"\n\0"s
        "<region> sample=*saw key=$KEY trigger=release seq_length=2 seq_position=2 lorand=0.5 hirand=1\n"
        "#include \"../../main.sfz\"\n\0"s
        "<region> sample=..\\inc\\missing.wav key=70 direction=reverse end=-1 off_by=3 group=2\n"s);
    // Gathers the opcodes that decide whether and how a note sounds: alternation in a sequence,
    // key switches, release and legato triggers, groups that cut each other off, random ranges,
    // crossfades and loops. The regions share two sample names.
    putInstrument(
        "playback",
        "<global> ampeg_release=0.01 sw_lokey=10 sw_hikey=12 sw_default=10\n"
        "<group> loop_mode=loop_sustain seq_length=2\n<region> sample=st.wav lokey=20 hikey=60 seq_position=1 "
        "offset=20 end=590 width=40 position=-30\n<region> sample=s.wav lokey=20 hikey=60 seq_position=2 "
        "direction=reverse sw_last=11\n<region> sample=s.wav trigger=release rt_decay=10 lokey=20 hikey=60\n"
        "<region> sample=st.wav loop_mode=one_shot key=61 group=1 off_by=2 off_mode=normal polyphony=2\n"
        "<region> sample=s.wav key=62 group=2 off_by=1 note_polyphony=1 trigger=first lorand=0.2 hirand=0.7\n"
        "<region> sample=*saw lokey=63 hikey=127 amp_velcurve_64=0.2 xfin_lovel=10 xfin_hivel=90 "
        "xfout_locc1=0 xfout_hicc1=127 volume_oncc7=-20 pan_oncc10=80 amplitude_oncc11=50 locc64=0 hicc64=63 "
        "bend_smooth=5 sw_down=13 sw_up=14 xf_velcurve=gain\n"
        "<region> sample=st.wav trigger=legato loop_start=10 loop_end=20 loop_mode=loop_continuous key=100\n");
    // Malformed on purpose: variables that produce comment signs when put together, a number too
    // large for a double, a key above 127, headers without an end or a name, and a comment that is
    // never closed.
    putInstrument(
        "edges",
        "#define $A x/y\n#define $B /\n<region>sample=$A/ /*x*// b.wav tune=nan volume=1e400 lokey=h4 hikey=300\n"
        "<region sample=broken.wav\n<> <region> key==60 =5 sample= #pragma\n#include main.sfz\n/*open"s);
}

// Region key ranges for glides.
void sfzGlideRegions() {
    // Lines end in LF, CR LF and a lone CR. The last region has its opcodes in capitals and its
    // low key 90 above its high key 80.
    put("sfz_glide_regions", "layout",
        "<control> default_path=samples/\n<global> lokey=0 // not inherited\n<group> hikey=40\r\n"
        "<region> sample=a.wav lokey=21 hikey=59 pitch_keycenter=48\r<region> sample=b.wav key=60\n"
        "<region> sample=c.wav lokey=61\n<region> sample=d.wav LOKEY=90 HIKEY=80 keycenter=c4\n");
    // The first number is beyond 64 bits, and the others try a sign, an exponent, a hexadecimal
    // form and an empty value. Several headers are nearly, but not exactly, a region.
    put("sfz_glide_regions", "numbers",
        "<region> lokey=-99999999999999999999999999 hikey=+300\n<region>lokey=5 key=\n"
        "<Region > key=1e3 lokey=c#4 hikey=0x7f\n< region> key=7\n<> key=8\n<region>\tkey=12 // key=13");
}

// Sample references, registry files and libraries to import.
void sfzLibraries() {
    using namespace std::string_literals;
    // Mixes real references with look-alikes: samples inside both kinds of comment, opcodes that
    // merely contain the word sample, a generator and an empty value. Two regions stand on one
    // line with no blank between them.
    const std::string references =
        "<control> default_path=samples/\n<region> Sample = Piano C4.wav lokey=60 hikey=62 // soft\r\n"
        "// <region> sample=old.wav\n/* sample=x.wav\n*/<region>sample=lib\\samples\\piano\\c4.wav<region>"
        "sample=*sine\n<region> sample=\"q/samples/d.wav\" sample_quality=2 resample=x loop_sample=y\n"
        "#define $D a\n<region> sample=$D/e.wav\n#include \"x.sfzh\"\nsample=\nlokey=1 sample=/abs/f.wav\n";
    put("sfz_sample_references", "opcodes", references);
    // The same text with a prefix byte, so finding references and importing them start from one
    // input.
    put("sfz_library_import", "opcodes", prefixed({5}, references));
    // Two paths end in a.wav in different folders, one steps out and back into samples, and one
    // names a folder instead of a file.
    put("sfz_library_import", "plain",
        prefixed({0},
                 "<region> sample=samples/a.wav key=60\n<region> sample=../samples/b c.wav\n"
                 "<region> sample=samples/..\n<region> sample=samples/sub/a.wav\n"));
    put("sfz_library_import", "includes", prefixed({128}, "#include \"a.sfzh\"\n<region> sample=samples/a.wav\n"));
    // The file list has a good path, one that leaves the library, an empty one and one that is not
    // an instrument. The identifier is drawn from the counter in main.
    qarn::SFZLibraryCollection collection{qarn::UUID::random(),
                                          "/libs/Grand/",
                                          "Grand",
                                          qarn::Date(1.5),
                                          {"piano/000/000_A.sfz", "../outside.sfz", "", "piano/000/notes.txt"},
                                          2};
    put("sfz_library_registry", "one", qarn::json::write(qarn::Json::array({collection.toJson()})));
    put("sfz_library_registry", "empty", "[]");
    // Made from the good record by taking out one key, so nothing else sets this seed apart.
    qarn::Json missing = collection.toJson();
    missing.erase("sampleCount");
    put("sfz_library_registry", "missing-key", qarn::json::write(qarn::Json::array({missing})));
    put("sfz_library_registry", "not-json", "[{\"id\":");
}

void pitchSidecars() {
    qarn::PitchAnalyzer::Result result;
    for (int i = 0; i < 8; ++i)
        result.frames.push_back({i * 0.0107, i == 3 ? 0.0 : 220.0 + i, 57.0 + i * 0.01, 0.02f * float(i), 0.9, i != 3});
    // The note runs from frame 1 to frame 6, as 6 * 0.0107 is 0.0642, and its centre of 57.03 is
    // the value of frame 3. That frame is the unvoiced one, with a pitch of 0.
    qarn::TunedNote note(0, 0.0107, 0.0642, 57.03);
    note.bend = {{0.25, 0.5}, {0.75, -1}};
    note.targetSemis = 2;
    note.straighten = 0.5f;
    result.notes.push_back(note);
    put("pitch_sidecar", "analysis", qarn::PitchAnalysisStore::encode(result));
    put("pitch_sidecar", "empty", qarn::PitchAnalysisStore::encode({}));
    // Changes one frame of the same result. The pitch is above zero, so it is no unvoiced mark,
    // yet far below anything audible.
    result.frames[5].pitchHz = 1e-7;
    put("pitch_sidecar", "tiny-pitch", qarn::PitchAnalysisStore::encode(result));
    // Puts back 220 + 5 before the time is changed, so the last seed differs from the first in the
    // time alone.
    result.frames[5].pitchHz = 225;
    result.frames[7].timeSec = 1e300;
    put("pitch_sidecar", "huge-time", qarn::PitchAnalysisStore::encode(result));
    // The note has no bend list, though the other fields are present.
    put("pitch_sidecar", "missing-bend",
        R"({"frames":[{"timeSec":0,"pitchHz":0,"midi":0,"rms":0,"clarity":0,"voiced":false}],)"
        R"("notes":[{"index":0,"startSec":0,"endSec":0,"centerMidi":60,"targetSemis":0,"muted":false,"gain":1,"straighten":0}]})");
}

// Official content: a change page with presets, a set, a template, an illegal identifier and
// tombstones (one of them the file name of a live item), and files of a mirror.
// Outbox folders: entry files split at NUL bytes, each led by a byte that picks its file name.
void officialOutbox() {
    qarn::OfficialOutboxEntry saved;
    saved.id = "official:piano";
    saved.kind = qarn::OfficialContentKind::trackPreset;
    saved.baseRevision = 2;
    saved.payloadJSON = R"({"schemaVersion":1})";
    saved.createdAt = qarn::Date::fromUnix(1765000000);
    saved.sequence = 4;
    // Copied from the first entry and turned into a delete: the payload goes, and the number 3
    // places it before the other's 4.
    qarn::OfficialOutboxEntry del = saved;
    del.operation = qarn::OfficialOutboxEntry::Operation::del;
    del.payloadJSON.reset();
    del.sequence = 3;
    const std::string putText = qarn::json::write(saved.toJson());
    const std::string delText = qarn::json::write(del.toJson());
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes, which a plain literal would drop.
    put("official_outbox", "put-and-delete", "\x00"s + putText + "\0"s + "\x01"s + delText);
    // The same two entries under other name bytes, in the same order, and then a third part whose
    // text is a single open brace.
    put("official_outbox", "hidden-and-upper", "\x03"s + putText + "\0"s + "\x02"s + delText + "\0\x05{"s);
    // The part of the identifier behind the colon climbs a folder, which matters wherever an
    // identifier becomes a file name.
    put("official_outbox", "bad-id",
        "\x00"s +
            R"({"id":"official:../x","operation":"put","kind":"template","baseRevision":0,"createdAt":"2026-01-01T00:00:00Z"})");
}

// Template packages: a plain one, one with user sounds and names leaving the folder.
void templatePackages() {
    using Entry = qarn::ZipArchive::Entry;
    const std::string document = smallDocument();
    put("template_install", "template",
        qarn::ZipArchive::writeData({Entry("arrangement.json", document), Entry("assets/a.txt", "a")}));
    // The names differ in kind: one leaves the folder, one steps back but stays inside, as
    // sounds/../a is just a, one is absolute, and one has a colon, which some systems do not allow
    // in file names.
    put("template_install", "hostile-names",
        qarn::ZipArchive::writeData({Entry("arrangement.json", document), Entry("../outside", "x"),
                                     Entry("sounds/../a", "x"), Entry("/abs", "x"), Entry("a:b", "x")}));
    put("template_install", "no-document", qarn::ZipArchive::writeData({Entry("assets/a", "x")}));
}

void officialContent() {
    qarn::TrackPreset preset;
    // The slash is part of the name and must not be taken for a folder where names become paths.
    preset.name = "Piano/Pad";
    preset.categoryID = "piano";
    preset.layers.resize(2);
    preset.layers[1].soundID = "gm-48";
    // Reads the preset by reference at each call. Revision 2 and sequence 7 are fixed, so items
    // made here differ in their identifier alone.
    const auto presetItem = [&](const std::string& id) {
        return qarn::OfficialContentItem(id, qarn::OfficialContentKind::trackPreset, 2, 7, false,
                                         "2026-01-01T00:00:00Z",
                                         qarn::OfficialContentPayload::trackPreset(
                                             qarn::OfficialPresetPayload(1, preset.summary(id), preset.payload())));
    };
    qarn::PresetSet set;
    set.id = "official:band";
    set.name = "Band";
    // The first member is an item of the page below; the second is not on that page.
    set.presetIDs = {"official:piano", "factory:x"};
    // Sequence numbers run from 7 to 10 over the items, with 7 used twice, and 11 and 12 for the
    // tombstones. The template item has no payload, and the last item is marked as deleted.
    const qarn::OfficialContentChanges page(
        17, true,
        {presetItem("official:piano"), presetItem("official:Bad"),
         qarn::OfficialContentItem("official:band", qarn::OfficialContentKind::presetSet, 1, 8, false, std::nullopt,
                                   qarn::OfficialContentPayload::presetSet(set)),
         qarn::OfficialContentItem("official:template-intro", qarn::OfficialContentKind::templateProject, 1, 9, false),
         qarn::OfficialContentItem("official:gone", qarn::OfficialContentKind::trackPreset, 1, 10, true)},
        {qarn::OfficialTombstone{"official-piano", 11, std::nullopt}, {"official:old", 12, "2026-01-02T00:00:00Z"}});
    // The prefix byte 1 goes before a page of changes, and 0 before the files of a mirror. The
    // zero is made with the counting constructor because it would vanish from a literal.
    put("official_content", "page", "\x01" + qarn::json::write(page.toJson()));
    put("official_content", "page-live-only",
        "\x01" + qarn::json::write(qarn::OfficialContentChanges(3, false, {presetItem("official:a")}, {}).toJson()));
    put("official_content", "item-file",
        std::string(1, '\0') + qarn::json::write(presetItem("official:piano").toJson()));
    put("official_content", "tombstones", std::string(1, '\0') + R"({"schemaVersion":1,"ids":["official:a"]})");
    // A number with a blank, a plus sign and a line feed around it.
    put("official_content", "cursor", std::string(1, '\0') + " +42\n");
}

void aiVendorCatalog() {
    // Beside a full vendor stand one whose model repeats an earlier identifier in other case, one
    // with an empty identifier, one with none, and a bare 7. An endpoint has no address, and
    // another uses an IPv6 host with a port.
    put("ai_vendor_catalog", "catalogue", R"({"schemaVersion":1,"updated":"r1","vendors":[
        {"id":"deepseek","name":"深度求索","nameEn":"DeepSeek","logoKey":"deepseek",
         "endpoints":[{"id":"default","label":"官方","url":"https://api.deepseek.com","protocol":"openai"},
                      {"id":"v6","url":"http://[::1]:8080/v1","protocol":"Anthropic"},{"id":"gone","url":""}],
         "models":[{"id":"deepseek-chat","contextWindow":1048576,"maxOutput":393216,"reasoningTiers":["low","high","max"]},
                   {"id":"deepseek-reasoner","toolSupport":false,"reasoningMode":"automatic","endpoints":["default"]}]},
        {"id":"mine","custom":true,"models":[{"id":"Deepseek-Chat","displayName":"","contextWindow":"x"}]},
        {"id":""},{"name":"no id"},7]})");
    // Nearly each value has a slightly wrong type: a version with a decimal point, a number for a
    // boolean, half a token, and 2^64 - 1, which does not fit a signed type.
    put("ai_vendor_catalog", "mistyped", R"({"schemaVersion":4.0,"vendors":[{"id":"v","custom":1,
        "models":[{"id":"m","contextWindow":1.5,"maxOutput":18446744073709551615,"reasoningMode":"Toggle",
                   "reasoningTiers":["low",3]}]}]})");
    // An error answer in place of a catalogue, first with a message, then with a number as the
    // message, then wrapped in an array.
    put("ai_vendor_catalog", "envelope", R"({"error":{"code":"quota_exceeded","message":"余额不足"}})");
    put("ai_vendor_catalog", "envelope-no-message", R"({"error":{"code":"x","message":42}})");
    put("ai_vendor_catalog", "array", R"([{"error":{"code":"x"}}])");
}

void officialSounds() {
    // The sounds are not in sort order, one identifier occurs twice and one has the prefix of
    // another family. Bank 70000 does not fit 16 bits, the fallback 300 is above 127, and the last
    // element is a number. Names come both as text and per language.
    put("official_sounds", "catalogue", R"({"schemaVersion":2,"sounds":[
        {"id":"official-warm-pad","family":"synth_pad","bank":1,"program":88,"name":{"zh":"温暖铺底","en":"Warm Pad"},
         "summary":"柔和","tags":["pad"," warm "],"sort":2},
        {"id":"official-grand","family":"piano","program":0,"name":"大钢琴","gmFallback":0,"isDrum":false,"sort":1},
        {"id":"official-grand","family":"piano","program":1,"name":"重复"},
        {"id":"gm-1","family":"piano","program":1,"name":"x"},
        {"id":"official-kit","family":"drum","bank":70000,"program":0,"gmFallback":300,"name":"鼓","isDrum":true},
        42]})");
    // A newer schema with an empty list; the one after it has the same list under the present
    // number, so the version alone decides.
    put("official_sounds", "future", R"({"schemaVersion":3,"sounds":[]})");
    put("official_sounds", "shipped", R"({"schemaVersion":2,"sounds":[]})");
}

void presetTransfers() {
    qarn::TrackPreset preset;
    preset.name = "Strings/Pad";
    preset.layers.resize(1);
    // Without layers the preset still encodes, and it shares the file with a usable one, so the
    // import has to judge them one by one.
    qarn::TrackPreset empty = preset;
    empty.layers.clear();
    put("preset_transfer", "presets",
        std::string(1, '\0') +
            qarn::json::write(qarn::Json::array({preset.toJson(), empty.toJson()}), qarn::json::Style::pretty));
    // A single preset outside an array, which sets it apart from the list before it.
    put("preset_transfer", "one-preset", std::string(1, '\0') + qarn::json::write(preset.toJson()));
    qarn::PresetSet set;
    // Draws an identifier from the counter in main, so its value depends on the generators that
    // ran earlier.
    set.id = "user:" + qarn::UUID::random().string();
    set.name = "Band";
    set.presetIDs = {"factory:piano"};
    put("preset_transfer", "sets", "\x01" + qarn::json::write(qarn::Json::array({set.toJson()})));
    put("preset_transfer", "not-json", "\x01[{");
}

// A WAV file of the project's own writer at 8 kHz.
std::string writtenWAV(std::vector<std::vector<float>> planes, int bits) {
    // Each call overwrites the same scratch file, so the bytes are read back before the next one
    // is written. The result is a copy and does not depend on the file any longer.
    const fs::path file = qarn::fuzz::scratch() / "seed.wav";
    qarn::AudioFileFace::writeWAV(qarn::PCMSampleBuffer(std::move(planes), 8000), file, bits);
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The AAC writer's own files, short and at a low rate so the seeds stay small, and cuts of them.
void aacFiles() {
    // Each channel is a sine of its own: 0.05 radians a frame for the first, 0.1 for the second,
    // at a peak of 0.4. At 44100 frames a second the first is about 351 Hz. Channels that differ
    // make a mix-up visible.
    const auto encoded = [](std::size_t channels, double rate, std::size_t frames) {
        std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
        for (std::size_t c = 0; c < channels; ++c)
            for (std::size_t i = 0; i < frames; ++i)
                planes[c][i] = 0.4f * float(std::sin(0.05 * double(i) * double(c + 1)));
        const fs::path file = qarn::fuzz::scratch() / "seed.m4a";
        // Written to a file and read back, since the writer takes a path. The 32000 is the same
        // for one channel and for two.
        qarn::AudioFileFace::writeAAC(qarn::PCMSampleBuffer(std::move(planes), rate), file, 32000);
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string mono = encoded(1, 44100, 3000);
    const std::string stereo = encoded(2, 48000, 2500);
    put("audio_file_aac", "mono", mono);
    put("audio_file_aac", "stereo", stereo);
    // Keeps the first third of the file. The next seed drops just the last 40 bytes, so the two
    // are damaged at opposite ends.
    put("audio_file_aac", "stereo-cut-in-packets", stereo.substr(0, stereo.size() / 3));
    put("audio_file_aac", "stereo-cut-in-index", stereo.substr(0, stereo.size() - 40));
    put("audio_file_aac", "header-only", mono.substr(0, 32));
    // The first twelve bits are the ADTS sync word. The length 7 is given with the literal, and 64
    // equal bytes follow that were not made by an encoder.
    put("audio_file_aac", "adts-sync-only", std::string("\xFF\xF1\x50\x80\x02\x1F\xFC", 7) + std::string(64, '\x21'));
    // Neither MP4 nor ADTS: libsndfile reads it, as PCM with a bit depth.
    put("audio_file_aac", "repro-pcm-wav", writtenWAV({{0.5f, -0.25f, 0.125f, 0.0f}}, 16));
}

// Small WAV files of the project's own writers: 16-bit stereo, float mono with samples that are not
// numbers, a cut one, and headers declaring far more than they hold or than the bound allows.
void waveformFiles() {
    std::vector<float> wave(300);
    for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = 0.8f * float(std::sin(0.07 * double(i)));
    // A copy of the sine with four values replaced: not a number, both infinities, and 3e38, which
    // is close to the largest float. The other 296 stay ordinary, so a summary of the whole has
    // something to show.
    std::vector<float> odd = wave;
    odd[5] = NAN;
    odd[6] = INFINITY;
    odd[7] = -INFINITY;
    odd[8] = 3e38f;
    // The same odd channel goes to 16 bits here and to 32 in the next line, where the special
    // values can be kept as they are.
    const std::string stereo = writtenWAV({wave, odd}, 16);
    const std::string mono = writtenWAV({odd}, 32);
    put("waveform_pyramid", "stereo-16", stereo);
    put("waveform_pyramid", "mono-float-odd-values", mono);
    // The extra byte after the half is there so that the cut need not fall on a frame border.
    put("waveform_pyramid", "stereo-cut", stereo.substr(0, stereo.size() / 2 + 1));
    // The data chunk claims 2^28 float frames and holds 16.
    const std::size_t data = mono.find("data");
    // Eight bytes are the chunk's tag and size, and 64 bytes are 16 mono floats of four bytes.
    std::string claims = mono.substr(0, data + 8 + 64);
    const std::uint32_t huge = 1u << 30;
    // WAV sizes are little-endian, so the low byte goes first. 2^30 bytes divided by four are the
    // 2^28 frames of the comment above.
    for (std::size_t i = 0; i < 4; ++i) claims[data + 4 + i] = char((huge >> (8 * i)) & 0xFF);
    put("waveform_pyramid", "declares-too-much", claims);
    // Two bytes of region (start, length in 1/64 of the file), then the file.
    put("audio_file_region", "stereo-16-all", std::string("\0\0", 2) + stereo);
    // 0x10 is 16 of 64, so the region starts at a quarter of the file, and 0x20 makes it half the
    // file long.
    put("audio_file_region", "stereo-16-middle", "\x10\x20" + stereo);
    // Starts at 32 of 64, the half, with a length byte of 0. The size is given because the literal
    // has a zero in it.
    put("audio_file_region", "mono-float-from-half", std::string("\x20\0", 2) + mono);
    // 0x50 is 80, and 80 of 64 lies a quarter of the length past the end.
    put("audio_file_region", "stereo-cut-past-end", "\x50\x01" + stereo.substr(0, stereo.size() / 2 + 1));
    put("audio_file_region", "declares-too-much", std::string("\0\0", 2) + claims);
}

void assistantReplies() {
    const std::string target = "ai_edit_parser";
    // The end marker is split over two literals, which the compiler joins, so the text has it in
    // one piece.
    put(target, "edit-block",
        "Sure.\n<!--EDIT-->\n```json\n[{\"action\":\"setTempo\",\"tempo\":96},{\"action\":\"undo\"}]\n```\n<!--ENDEDIT-"
        "->");
    // Two calls on one line, the second with single quotes around a name and a JSON list as its
    // value. The first value has blanks around it.
    put(target, "invoke",
        "<invoke name=\"setVolume\">\n<parameter name=\"track\">Bass</parameter>\n<parameter name=\"volume\"> -6 "
        "</parameter>\n</invoke> <invoke name=\"getInfo\"><parameter name='info'>[\"tempo\"]</parameter></invoke>");
    // Two spellings of the same kind of call, names behind an equals sign and names in quotes. The
    // tempo is nan, which number parsers in C accept.
    put(target, "tool-call",
        "<tool_call>\n<function=muteTrack>\n<parameter=track>\nDrums\n</parameter>\n<parameter=muted>\ntrue\n"
        "</parameter>\n</function>\n</tool_call> <tool_call><function name=\"setTempo\"><parameter name=\"tempo\">nan"
        "</parameter></tool_call>");
    // Four openings and no ending, so each search for a closing mark runs to the end of the text.
    put(target, "unclosed", "a <!--EDIT--> [ <invoke name=\"undo\"> ```json <tool_call");
}

void compactionSummaries() {
    const std::string target = "compaction_notation";
    put(target, "sections", "【结构】主歌[1+8]，副歌[9+8]；Pre-Chorus[17+4] Verse 1[1+8] 尾声[0+0]");
    // The first number has twenty digits and is above 2^64 - 1. The others are 2^63 - 1 each: they
    // fit, but their sum does not fit a signed type.
    put(target, "too-large", "桥段[99999999999999999999+4] X[9223372036854775807+9223372036854775807]");
    put(target, "continuation", "继续写 17-24 小节的 BASS，从第 33 小节开始重写贝斯；用户已确认");
}

void streamedArguments() {
    // The first byte seeds the fragment lengths.
    put("ai_json_array_stream", "notes",
        prefixed({7}, R"({"track":"Bass","notes":[{"tick":0,"dur":480,"note":40},{"tick":480,"dur":"}\"","note":43},)"
                      R"(3,[{"nested":true}],{"tick":960,"dur":480,"note":45,}]})"));
    put("ai_json_array_stream", "member-after-array", prefixed({200}, R"({"x":[1],"y":{"z":1}}})"));
    // A combining accent follows directly on a closing quote. Code that works on visible letters
    // would see the two as one and miss the end of the string.
    put("ai_json_array_stream", "text", prefixed({0}, "\"[\xE4\xBD\xA0\"\xCC\x81{\"a\":\"\\\\\"}"));
    // The first byte picks the tool, the second seeds the cuts.
    put("ai_streaming_writes", "notes",
        prefixed({0, 7},
                 "{\"track\":\"Piano\",\"notes\":[{\"tick\":0,\"dur\":480,\"note\":\"C4\",\"lyrics\":\"\xE4\xBD\xA0\"},"
                 "{\"tick\":4294967000,\"dur\":4294967295,\"note\":62}]}"));
    // The track is named after the notes, so a writer that applies notes as they arrive does not
    // yet know where they belong.
    put("ai_streaming_writes", "late-track",
        prefixed({0, 1}, R"({"notes":[{"tick":0,"dur":1,"note":1},{"tick":5}],"track":"Other"})"));
    // The key occurs three times, empty at first, then inside a note, then with a name at the end,
    // so the depth of a key matters as well as its order.
    put("ai_streaming_writes", "repeated-track",
        prefixed({0, 2}, R"({"track":"","notes":[{"tick":0,"dur":1,"note":1,"track":"Piano"}],"track":"Other"} )"));
    // The second value, 200, is above the MIDI limit of 127, while the first is fine.
    put("ai_streaming_writes", "controller",
        prefixed(
            {1, 3},
            R"({"track":"Piano","controller":11,"mode":"replace","events":[{"tick":0,"value":10},{"tick":480,"value":200}]})"));
    // A good chord, one that cannot be read, and an element that is text and no object.
    put("ai_streaming_writes", "chords",
        prefixed({2, 9}, R"({"chords":[{"chord":"C","lengthBars":1},{"chord":"X#","lengthBars":1},"G"]})"));
}

void sectionPlans() {
    const std::string target = "section_plan";
    // The children are an object, a text, an object whose own child is empty, and a number.
    put(target, "tree", R"({"text":"主歌：贝斯先进","children":[{"text":"第 2 小节加鼓"},"x",{"children":[{}]},3]})");
    put(target, "refused", R"({"text":"","children":[]})");
    // Seventy levels: the ones past the cap are dropped.
    std::string deep;
    // Seventy openings, one empty object in the middle and seventy closings, so the text is
    // balanced and valid however deep it is.
    for (int i = 0; i < 70; ++i) deep += R"({"text":"d","children":[)";
    deep += "{}";
    for (int i = 0; i < 70; ++i) deep += "]}";
    put(target, "deeper-than-cap", deep);
}

// The first byte picks a tool by its place among the catalogue's names (and writeNotes after
// them); 255 reads the rest as an edit record.
void toolCalls() {
    const auto& names = qarn::AIToolCatalog::allToolNames();
    // The position is worked out when this runs, so the corpus must be made again after a tool is
    // added or renamed. A name that is not found gives the count of names, one past the last,
    // which is the place of writeNotes. The result is one byte, and 255 is taken.
    const auto tool = [&](const std::string& name) {
        const auto found = names.find(name);
        return std::uint8_t(found == names.end() ? names.size() : std::distance(names.begin(), found));
    };
    const std::string target = "ai_command_validator";
    put(target, "write-cc",
        prefixed({tool("writeCC")}, R"({"track":"Pad","controller":"sustain","pattern":"bar","bars":"0-8"})"));
    // The controller is a fraction, and the two events use different keys, one with a tick of 1e30
    // and one with -1.
    put(target, "write-cc-events",
        prefixed({tool("writeCC")}, R"({"track":"Pad","controller":11.5,"events":[{"tick":1e30},{"startTick":-1}]})"));
    // The tick is 2^64 - 1, the largest unsigned 64-bit value, and the length is zero.
    put(target, "add-notes",
        prefixed({tool("addNotes")}, R"({"track":"1","notes":[{"tick":18446744073709551615,"dur":0}]})"));
    // Plus signs stand within the bar range, a beat list ends in a boolean, and the velocity is
    // 300.
    put(target, "generate-audio",
        prefixed(
            {tool("generateAudio")},
            R"({"track":"T","style":"drums","bars":"+0-+4","voices":[{"voice":"kick","beats":[0,2.5,true]}],"opts":{"source":"sfz","vel":300}})"));
    put(target, "ask", prefixed({tool("askClarification")}, R"({"question":"Q","type":"multi","options":["a","b"]})"));
    put(target, "edit-record",
        prefixed({255}, R"({"action":"setBlockTranspose","track":"","bars":"4-8","semitones":-25})"));
}

// Streamed chat answers: a read-size byte and a line-limit byte, then the body.
void streamedAnswers() {
    // The call with index 1 arrives before the one with index 0, so the order of arrival is not
    // the order of the result. The usage comes in an event without choices: 800 of the 1000 prompt
    // tokens were cached.
    const std::string events =
        "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"想\"}}]}\n\n"
        "data: "
        "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"addNote\","
        "\"arguments\":\"{}\"}}]}}]}\n\n"
        "data: "
        "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"addTrack\"}}]}}]}"
        "\n\n"
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
        "data: "
        "{\"choices\":[],\"usage\":{\"prompt_tokens\":1000,\"completion_tokens\":5,\"prompt_cache_hit_tokens\":800}}"
        "\n\n"
        "data: [DONE]\n\n";
    // Reads of seven bytes cut through keys, numbers and the three-byte character of the first
    // event.
    put("sse_stream_fold", "tool-calls", prefixed({7, 40}, events));
    // Begins with a comment line and an event field, uses CR LF, and ends after the finish reason
    // without the closing DONE.
    put("sse_stream_fold", "crlf-no-done",
        prefixed({3, 40},
                 ": ping\r\nevent: message\r\ndata: "
                 "{\"choices\":[{\"delta\":{\"content\":\"你好\"},\"finish_reason\":\"stop\"}]}\r\n"));
    // One JSON text is spread over two data lines, which are joined with a line feed under the
    // event stream rules. Broken JSON and an array follow it.
    put("sse_stream_fold", "split-event",
        prefixed({1, 40},
                 "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"x\"}}]}\n\ndata: {bad\n\ndata: [1]\n\n"));
    put("sse_stream_fold", "inline-error",
        prefixed({5, 40}, "data: {\"error\":{\"code\":\"overloaded_error\",\"message\":\"busy\"}}\n"));
    // The line is 206 bytes long, and its limit byte is the smallest there is.
    put("sse_stream_fold", "long-line", prefixed({64, 0}, "data: " + std::string(200, 'x')));
}

// Result pages of the web search (a limit byte first) and user skill files.
void webAndSkills() {
    const std::string page =
        "<html><table><tr><td><a rel=\"nofollow\" href=\"https://a.example/?x=1&amp;y=2\" class='result-link'>"
        "<b>First</b> &amp;amp; &lt;one&gt;</a></td></tr>\n<tr><td><a rel=\"nofollow\" href=\"https://b.example/\">"
        " </a></td></tr><tr><td><a rel=\"nofollow\" href=\"https://c.example/\">Third\nline</a></td></tr></table>";
    // Three links: one with markup and an ampersand escaped twice, one whose title is blank, and
    // one with a line break in its title.
    put("search_results", "page", prefixed({8}, page));
    put("search_results", "limit-one", prefixed({1}, page));
    std::string unclosed = prefixed({8}, page);
    // Two hundred links are opened and never closed. A search for the end that starts afresh from
    // each one goes over the rest of the page every time.
    for (int i = 0; i < 200; ++i) unclosed += "<a rel=\"nofollow\" href=\"https://x.example/\">t ";
    put("search_results", "unclosed", unclosed);
    put("search_results", "not-utf8", prefixed({8}, "<a rel=\"nofollow\" href=\"https://x\">caf\xE9</a>"));

    // The first trigger mixes a full-width comma, a semicolon and a blank. The second skill has an
    // identifier that looks built in and leaves out its switch, and the list of disabled ones has
    // a duplicate.
    put("skill_user_file", "usable",
        R"({"userSkills":[{"id":"A1B2","name":"Pads","trigger":"pad，垫音; warm","instructions":"soft","enabled":false},)"
        R"({"id":"builtin.fake","name":"F","trigger":"f","instructions":"f"}],"disabledBuiltinIDs":["builtin.a","x","x"]})");
    put("skill_user_file", "no-disabled", R"({"userSkills":[{"id":"u","name":"n","trigger":"t","instructions":"i"}]})");
    put("skill_user_file", "wrong-type",
        R"({"userSkills":[{"id":"u","name":"n","trigger":1,"instructions":"i"}],)"
        R"("disabledBuiltinIDs":[]})");
    // A file of length zero, as opposed to one with an empty object.
    put("skill_user_file", "empty", "");
}

// Memory files of the assistant and image data URLs of its attachments.
void chatStores() {
    // A current file with one anchor, whose text has white space on both sides. The seeds after it
    // change one thing each: the schema number, a date with a fraction, the kind, and no content
    // at all.
    put("ai_memory_file", "usable",
        R"({"schemaVersion":1,"anchors":[{"kind":"plan","text":" 加鼓\n","createdAt":"2026-01-02T03:04:05Z"}],)"
        R"("summary":"【对话摘要】\n风格：摇滚","lastSessionAt":"2026-01-02T03:04:06Z"})");
    put("ai_memory_file", "newer-schema", R"({"schemaVersion":2,"anchors":[]})");
    put("ai_memory_file", "fractional-date",
        R"({"schemaVersion":1,"anchors":[{"kind":"goal","text":"x","createdAt":"2026-01-02T03:04:05.5Z"}]})");
    put("ai_memory_file", "unknown-kind",
        R"({"schemaVersion":1,"anchors":[{"kind":"mood","text":"x","createdAt":"2026-01-02T03:04:05Z"}]})");
    put("ai_memory_file", "empty", "");
    put("ai_history_file", "usable",
        R"({"schemaVersion":2,"traceId":"t","sessionId":"s","events":[],"cards":[{"id":)"
        R"("6F9619FF-8B86-D011-B42D-00C04FC964FF","isUser":false,"text":"已应用 1 项操作","mode":"auto",)"
        R"("msgId":"m","isGoalComplete":false,"isPlanApproved":false,"isProgress":false,"tokensUsed":12,)"
        R"("changeItems":[{"action":"setTempo","line":"~ 速度 → 97 BPM","location":"全局"}],"reasoning":null}],)"
        R"("savedAt":"2026-01-02T03:04:05Z","prunedTurnIds":["a","b"]})");
    put("ai_history_file", "other-schema",
        R"({"schemaVersion":3,"traceId":"t","sessionId":"s","events":[],"cards":[]})");
    put("ai_history_file", "fractional-date",
        R"({"schemaVersion":2,"traceId":"t","sessionId":"s","events":[],"cards":[],"savedAt":"2026-01-02T03:04:05.5Z"})");
    // The card has no isProgress field, while the flags beside it are there.
    put("ai_history_file", "card-without-progress",
        R"({"schemaVersion":2,"traceId":"t","sessionId":"s","events":[],"cards":[{"id":)"
        R"("6F9619FF-8B86-D011-B42D-00C04FC964FF","isUser":true,"text":"x","mode":"auto","msgId":"",)"
        R"("isGoalComplete":false,"isPlanApproved":false}]})");
    put("ai_history_file", "empty", "");
    // Texts past the stored limit, as an older version wrote them: they load cut.
    std::string longText;
    while (longText.size() < 17000) longText += "和声";
    // The arguments have 17000 one-byte characters. The card's text grows by six bytes at a time
    // to 17004, in letters of three bytes, so a cut counted in bytes can land inside one.
    put("ai_history_file", "long-texts",
        R"({"schemaVersion":2,"traceId":"t","sessionId":"s","events":[{"seq":0,"traceId":"t","sessionId":"s",)"
        R"("turnId":"u","kind":"toolCalled","toolCallId":"c","payload":{"toolCalled":{"name":"addNotes",)"
        R"("arguments":"{\"notes\":\")" +
            std::string(17000, 'x') +
            R"(\"}"}}}],"cards":[{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","isUser":false,"text":")" + longText +
            R"(","mode":"auto","msgId":"m","isGoalComplete":false,"isPlanApproved":false,"isProgress":false}]})");
    // A turn past its stored limit: tool calls under the text limit and a card of many change lines.
    std::string turn = R"({"schemaVersion":2,"traceId":"t","sessionId":"s","events":[)";
    // Eight calls of 15000 bytes each make about 120000 in one turn, though each stays below the
    // length used in the seed before.
    for (int call = 0; call < 8; ++call)
        turn += R"({"seq":)" + std::to_string(call) +
                R"(,"traceId":"t","sessionId":"s","turnId":"u",)"
                R"("kind":"toolCalled","toolCallId":"c)" +
                std::to_string(call) + R"(","payload":{"toolCalled":{"name":"addNotes","arguments":")" +
                std::string(15000, 'n') + R"("}}},)";
    // Numbers go on from 8 and the identifiers c0 to c7 repeat, so each result has its call. The
    // last one has no comma, as the list ends there.
    for (int call = 0; call < 8; ++call)
        turn += R"({"seq":)" + std::to_string(8 + call) +
                R"(,"traceId":"t","sessionId":"s","turnId":"u",)"
                R"("kind":"toolResult","toolCallId":"c)" +
                std::to_string(call) + R"(","payload":{"toolResult":{"content":"ok"}}})" + (call < 7 ? "," : "");
    turn += R"(],"cards":[{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","isUser":false,"text":"x","mode":"auto",)"
            R"("msgId":"m","isGoalComplete":false,"isPlanApproved":false,"isProgress":false,"changeItems":[)";
    for (int line = 0; line < 400; ++line)
        turn += std::string(line ? "," : "") + R"({"action":"addNotes","line":"+ 音符 16 个 · 第 )" +
                std::to_string(line) + R"( 小节"})";
    // The four signs close the list of changes, the card, the list of cards and the document.
    put("ai_history_file", "large-turn", turn + "]}]}");
    // What a save past the whole file's limit leaves: the note of the turns it left out at the head.
    const std::string earlierTurns =
        R"({"schemaVersion":2,"traceId":"t","sessionId":"s","events":[{"seq":0,"traceId":"t","sessionId":"s",)"
        R"("turnId":"earlier-turns","kind":"systemReminder","messageId":"earlier-turns","payload":{"systemReminder":)"
        R"({"text":"[存档省略了此前更早的 12 个回合]"}}},{"seq":1,"traceId":"t","sessionId":"s","turnId":"u",)"
        R"("kind":"userInput","messageId":"m","payload":{"userInput":{"text":"第 12 段"}}}],"cards":[],)"
        R"("prunedTurnIds":["u","gone"]})";
    // The list of pruned turns names one that is still among the events and one that is not.
    put("ai_history_file", "earlier-turns", earlierTurns);
    put("ai_attachment_data_url", "png", "data:image/png;base64,iVBORw0KGgo=");
    // The parameter has a comma of its own, so the first comma is not the start of the data.
    put("ai_attachment_data_url", "parameter", "data:image/jpeg;name=a,b;base64,QUJD");
    // The line feed at the end is not a Base64 character. The next seed lacks the marker
    // altogether, and the last is a path and no data address.
    put("ai_attachment_data_url", "not-base64", "data:image/png;base64,QQ==\n");
    put("ai_attachment_data_url", "no-marker", "data:image/png,QUJD");
    put("ai_attachment_data_url", "traversal", "../../x");
}

void matrixFiles() {
    qarn::TimeFrequencyMatrix matrix;
    // Three edges bound two bands, so each of the three frames has two values. The sizes have to
    // agree if this is changed.
    matrix.bandEdges = {20.0, 200.0, 2000.0};
    matrix.frames = {{-120.0f, -3.5f}, {0.25f, -60.0f}, {-90.0f, -120.0f}};
    matrix.sampleRate = 48000;
    matrix.durationSec = 5120.0 / 48000;
    const qarn::AnalysisCacheKey key{"trackMatrix", "abc"};
    const std::string& tag = qarn::TimeFrequencyMatrixAnalyzer::cacheVersion();
    // Taken without a check, as this matrix is meant to encode. The damaged seeds below are made
    // from these bytes.
    const std::string file = *qarn::AnalysisMatrixFileCodec::encode(matrix, key, tag);
    put("analysis_matrix_file", "valid", file);
    put("analysis_matrix_file", "one-short", file.substr(0, file.size() - 1));
    put("analysis_matrix_file", "one-long", file + 'x');
    std::string badMagic = file;
    // Changes the eighth byte, the last one before the counts.
    badMagic[7] = '2';
    put("analysis_matrix_file", "bad-magic", badMagic);
    // Counts whose value size (4 · F · B) wraps 64 bits when multiplied unchecked.
    std::string hostile = file;
    const std::uint32_t counts[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu};
    // Overwrites twelve bytes at offset 8 and keeps the file's length. The product of two such
    // counts is just below 2^64, so four times that no longer fits 64 bits.
    hostile.replace(8, sizeof counts, reinterpret_cast<const char*>(counts), sizeof counts);
    put("analysis_matrix_file", "hostile-counts", hostile);
    qarn::TimeFrequencyMatrix empty = matrix;
    empty.frames.clear();
    // The band edges stay while the frames are gone, so one of the counts is zero.
    put("analysis_matrix_file", "no-columns", *qarn::AnalysisMatrixFileCodec::encode(empty, key, tag));
    // Valid files for another key and another tag: each reads under its own only.
    put("analysis_matrix_file", "repro-written-for-other-key",
        *qarn::AnalysisMatrixFileCodec::encode(matrix, {"trackMatrix", "abd"}, tag));
    put("analysis_matrix_file", "repro-written-for-other-tag",
        *qarn::AnalysisMatrixFileCodec::encode(matrix, key, tag + "x"));
}

// Settings and account commands of the chat page: a selector byte, then the payload.
void chatSettingsCommands() {
    // Blanks surround the name and the address, and the model list has a duplicate and an empty
    // entry.
    put("chat_settings_commands", "provider-add",
        prefixed(
            {0},
            R"({"name":" Mine ","endpoint":" https://h.example/v1/ ","model":"m","apiKey":"sk-1","models":["a","","a"]})"));
    put("chat_settings_commands", "provider-add-pairing",
        prefixed({0}, R"({"name":"x","endpoint":"ftp://h","model":"m"})"));
    put("chat_settings_commands", "provider-update-active",
        prefixed({1}, R"({"id":"a","apiKey":"sk-rotated","endpoint":"http://n.example/v2/","models":["",""]})"));
    put("chat_settings_commands", "provider-remove", prefixed({2}, R"({"id":"b"})"));
    put("chat_settings_commands", "provider-activate", prefixed({3}, R"({"id":"b"})"));
    // One known name twice and one unknown, so the list is no proper reordering.
    put("chat_settings_commands", "provider-reorder", prefixed({4}, R"({"ids":["b","b","x"]})"));
    // The window of 1e300 is beyond any integer, the output limit is 2^64 - 1, and a 2 takes the
    // place of a boolean.
    put("chat_settings_commands", "model-override-huge",
        prefixed({5},
                 R"({"model":"m","contextWindow":1e300,"maxOutputTokens":18446744073709551615,"supportsImage":2})"));
    put("chat_settings_commands", "switch-model-qarn", prefixed({6}, R"({"model":"m2","providerId":"a"})"));
    put("chat_settings_commands", "set-reasoning", prefixed({7}, R"({"effort":"low","mode":3})"));
    put("chat_settings_commands", "supply", prefixed({8}, R"({"mode":"QARN"})"));
    // -9.3e18 lies just below the smallest signed 64-bit value, about -9.22e18, so a plain cast
    // would be out of range.
    put("chat_settings_commands", "local-engine",
        prefixed({9}, R"({"enabled":1,"contextSize":-9.3e18,"modelPath":""})"));
    put("chat_settings_commands", "connectivity", prefixed({10}, R"({"providerId":"a"})"));
    put("chat_settings_commands", "appearance",
        prefixed({11}, R"({"theme":"light","uiFontSizePx":12.0,"language":"system"})"));
    put("chat_settings_commands", "behaviour",
        prefixed({12}, R"({"historyCompactionWindow":200,"offlineMode":true,"showMixingProcess":0})"));
    put("chat_settings_commands", "skill-create", prefixed({13}, R"({"name":" n ","instructions":"do"})"));
    put("chat_settings_commands", "skill-update", prefixed({14}, R"({"id":"builtin.a","enabled":false,"name":"x"})"));
    put("chat_settings_commands", "skill-delete", prefixed({15}, R"({"id":"builtin.a"})"));
    put("chat_settings_commands", "send-code",
        prefixed({16}, R"({"channel":"phone","identifier":" 13800138000 ","captcha_id":""})"));
    // The digits are full-width characters of three bytes each: eleven digits take 33 bytes.
    put("chat_settings_commands", "send-code-fullwidth",
        prefixed({16}, R"({"channel":"phone","identifier":"１３８００１３８０００"})"));
    put("chat_settings_commands", "login",
        prefixed({17}, R"({"channel":"phoneCode","identifier":"13800138000","code":"123456"})"));
    // The code is missing, and the number is a country prefix with nothing behind it.
    put("chat_settings_commands", "login-no-code", prefixed({17}, R"({"channel":"phoneCode","identifier":"+86"})"));
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_corpus <corpus folder>\n");
        return 2;
    }
    // Comes before the generators, so that the environment is set and the log quiet when project
    // code first runs.
    qarn::fuzz::prepare();
    corpus = argv[1];
    std::uint32_t counter = 0;
    // The counter is a local of main, held by reference, which is sound as long as identifiers are
    // drawn before main returns. Each draw raises it by one, so the first is
    // 00000000-0000-4000-8000-000000000001.
    qarn::UUID::setGeneratorForTesting([&counter] {
        std::array<std::uint8_t, 16> bytes{};
        ++counter;
        for (int i = 0; i < 4; ++i) bytes[15 - i] = std::uint8_t(counter >> (8 * i));
        bytes[6] = 0x40;
        bytes[8] = 0x80;
        return qarn::UUID(bytes);
    });
    // The order of these calls is part of the result, since the generators share one identifier
    // counter. A call put in ahead of auditLogs(), sfzLibraries() or presetTransfers() that draws
    // identifiers changes theirs, so new ones disturb the least at the end.
    archives();
    documents();
    midiFiles();
    midiPackets();
    filterScripts();
    settings();
    credentialFiles();
    telemetrySessions();
    demoManifests();
    crashReports();
    updateManifests();
    jsonTexts();
    placementRecords();
    agentRequests();
    agentSongParams();
    agentTrackEditParams();
    agentTrackParams();
    agentLayeredParams();
    base64Texts();
    matrixFiles();
    setupConfigTexts();
    setupListingTexts();
    folderClaimTexts();
    ggufHeaders();
    textParsers();
    synthSpecs();
    pasteboardRecords();
    engineMessages();
    sessionEvents();
    pluginDescriptors();
    pluginScanFiles();
    webAndSkills();
    instruments();
    auditLogs();
    sfzLibraries();
    sfzGlideRegions();
    pitchSidecars();
    aacFiles();
    waveformFiles();
    officialContent();
    officialOutbox();
    templatePackages();
    aiVendorCatalog();
    officialSounds();
    presetTransfers();
    assistantReplies();
    compactionSummaries();
    chatSettingsCommands();
    streamedArguments();
    sectionPlans();
    toolCalls();
    streamedAnswers();
    chatStores();
    return 0;
}
