// Every parameter an agent tool lists, for every method: a value of a kind the tool does not take
// is refused as invalid params naming it, before anything changes; null is the same as leaving the
// parameter out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/mcp/MCPToolCatalog.h"
#include "arranger/Arranger.h"
#include "foundation/AudioFileFace.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;

// A transport that reports itself stopped at bar 0 and ignores every command. It gives the
// transport methods something to talk to, so their parameters can be tested without playback.
class StillBridge : public AgentTransportBridge {
public:
    bool isPlaying() const override { return false; }
    double playheadBar() const override { return 0; }
    void play(double) override {}
    void pause() override {}
    void stop() override {}
    void seek(double) override {}
};

// A project with one of everything a method names: a MIDI track with a note, an audio track, a
// layered track, a vocal-synthesis track, a bus, a section and a marker; files to import; an
// output folder.
struct KindsFixture {
    // Declared first and so destroyed last, after the executor and the arranger.
    testing::SoundLibraryHome home;
    testing::TempDir root;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    AgentClient client;
    std::unique_ptr<AgentCommandExecutor> executor;
    // Maps the placeholders used in the call texts to this project's identifiers and paths, which
    // are known only once the constructor has built them.
    std::map<std::string, std::string> names;

    KindsFixture() {
        // The client holds every scope and may run destructive methods, so a refusal seen in these
        // tests comes from the parameters or the project and not from missing permission.
        client.id = "C1";
        client.scopes = {allAgentAPIScopes.begin(), allAgentAPIScopes.end()};
        client.allowsDestructive = true;
        // Copied into a local so that the lambda below holds its own path and no reference to the
        // fixture.
        const auto path = root.path();
        // The two default-constructed arguments are there because the bridge maker comes after
        // them in the parameter list.
        executor = std::make_unique<AgentCommandExecutor>(
            arranger, nullptr, [path] { return std::optional<std::filesystem::path>(path); },
            AgentCommandExecutor::Clock(), AgentCommandExecutor::MonotonicNow(),
            [] { return std::make_shared<StillBridge>(); });
        const std::string midi = arranger->addTrackWithSound("gm-0", "Piano").id.string();
        // Pitch 60 is what the {"note":60} filters in the call texts look for, so changing it here
        // would leave those calls with nothing to match.
        arranger->addNotes(midi, {NoteEditor::NoteInput(0, 480, 60, 80, std::nullopt)});
        AudioTrackItem audio("Voice");
        arranger->addAudioTrack(audio);
        const auto parent = arranger->createAggregate("Stack",
                                                      {Track(std::string("gm-0")), Track(std::string("gm-1"))});
        // This has to remain the last call that adds a track, because SINGER is looked up as the
        // last track of the arrangement.
        arranger->addVocalSynthTrack("Singer");
        arranger->addBus("Verb");
        arranger->addSection(0, 4, "Verse", "", std::nullopt);
        arranger->addTimelineMarker(1920, "Drop");
        // Replacement works on plain substrings, so a new name must not occur inside another name,
        // in the other text of a call, or in the values put in. Upper case keeps MIDI apart from
        // the "midi" in tool names and types.
        names = {{"MIDI", midi},
                 {"AUDIO", audio.id.string()},
                 {"PARENT", parent->id.string()},
                 {"LAYER", parent->layerIDs.front().string()},
                 {"SINGER", arranger->arrangement().tracks.back().id.string()},
                 {"MARKER", arranger->arrangement().markers.front().id.string()},
                 {"WAV", (root / "in.wav").string()},
                 {"SMF", (root / "in.mid").string()},
                 {"OUT", (root / "out").string()}};
        // 4800 samples at 48000 per second make a tenth of a second of silence on one channel,
        // enough for import_audio to have a real file to read.
        AudioFileFace::writeWAV(PCMSampleBuffer({std::vector<float>(4800, 0.f)}, 48000), root / "in.wav", 16);
        // One note, then the end of the track.
        const unsigned char song[] = {'M', 'T',  'h',  'd',  0,    0,   0,  6, 0,    0,    0, 1,
                                      1,   0xE0, 'M',  'T',  'r',  'k', 0,  0, 0,    13,   0, 0x90,
                                      60,  64,   0x83, 0x60, 0x80, 60,  64, 0, 0xFF, 0x2F, 0};
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement, before a call can read it. sizeof gives the full length because song is an
        // array here and not a pointer.
        std::ofstream(root / "in.mid", std::ios::binary).write(reinterpret_cast<const char*>(song), sizeof song);
        std::filesystem::create_directory(root / "out");
    }

    // `text` with every placeholder replaced.
    Value params(std::string text) const {
        // After a replacement the search goes on behind the inserted text. Starting again at the
        // same place could find the name inside its own value and never finish.
        for (const auto& [name, value] : names)
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
                text.replace(at, name.size(), value);
        // Decoding comes last, so placeholders work at any depth. The values are pasted in
        // unescaped and must therefore be valid inside a JSON string as they are.
        return Value::decode(text);
    }

    // A call that answers later (an export that renders) is still running on threads of its own,
    // which read the process's sound stores the next fixture resets: it is given up on and its
    // answer waited for before the fixture goes.
    ~KindsFixture() {
        // Cancelling before waiting lets a running render stop early. Members are still alive in
        // the destructor's body, so a late answer finds the executor and the sound library in
        // place.
        cancellation.cancel();
        // Keeps the main loop turning while it waits, up to the time limit. A call that has not
        // answered by then is reported as a test failure.
        EXPECT_TRUE(MainLoop::shared().runUntil([this] { return *outstanding == 0; }, testing::kPatience))
            << *outstanding << " call(s) never answered";
    }

    // The answer given inline: nothing when the method answers later.
    std::optional<AgentCommandExecuting::Result> run(AgentAPIMethod method, const Value& params) {
        // Shared with the callback, which may run after this function has returned; a reference to
        // a local would dangle by then.
        auto answered = std::make_shared<std::optional<AgentCommandExecuting::Result>>();
        // Counted before execute, because the callback may run inside that call and count down at
        // once.
        ++*outstanding;
        // The callback captures the two shared pointers by value and not the fixture itself.
        executor->execute(method, params, client, cancellation,
                          [answered, outstanding = outstanding](AgentCommandExecuting::Result result) {
                              *answered = std::move(result);
                              --*outstanding;
                          });
        // A copy of what has arrived so far. An answer that comes later is stored in the shared
        // slot, where nobody reads it, but it still lowers the count the destructor waits for.
        return *answered;
    }

    CancellationToken cancellation;
    // Held through a shared pointer so that a callback can still count down safely if the
    // destructor's wait ran out.
    std::shared_ptr<int> outstanding = std::make_shared<int>(0);
};

// Turns an answer into its refusal, or nullopt for success. The exception is thrown again to learn
// its type. One that is not an AgentAPIError becomes an appState error with its text, so it shows
// up as a wrong code in the test's message instead of ending the test.
std::optional<AgentAPIError> refusalOf(const AgentCommandExecuting::Result& result) {
    if (!std::holds_alternative<std::exception_ptr>(result)) return std::nullopt;
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(result));
    } catch (const AgentAPIError& error) {
        return error;
    } catch (const std::exception& error) {
        return AgentAPIError::appState(std::string("not an agent error: ") + error.what());
    }
    return std::nullopt;
}

// Used for failure messages and also to compare two outcomes. Two successes read the same whatever
// they returned, while refusals differ by code or message.
std::string described(const std::optional<AgentCommandExecuting::Result>& result) {
    if (!result) return "no answer yet";
    const auto refusal = refusalOf(*result);
    if (!refusal) return "success";
    return std::string(reason(refusal->code())) + ": " + refusal->message();
}

// A call each method takes as it is (or refuses for a reason of the project, after reading every
// parameter); several for a method whose parameters depend on another one.
const std::vector<std::pair<std::string, std::string>>& baseCalls() {
    // A list of pairs and not a map, because a tool may appear more than once: delete_notes is
    // called with a filter and again with ids, since both together are refused, and create_track
    // has one call per type. It is built on first use and returned by reference.
    static const std::vector<std::pair<std::string, std::string>> calls = {
        {"import_midi", R"({"path":"SMF"})"},
        {"import_audio", R"({"path":"WAV"})"},
        {"import_audio", R"({"path":"WAV","track":"AUDIO"})"},
        {"create_track", "{}"},
        {"create_track", R"({"sound":"gm-0"})"},
        {"create_track", R"({"type":"audio"})"},
        {"create_track", R"({"type":"vocal_synth"})"},
        {"set_instrument", R"({"track":"MIDI","sound":"gm-1"})"},
        {"convert_track_sound", R"({"track":"MIDI","sound":"gm-1"})"},
        {"render_vocal", R"({"track":"SINGER"})"},
        {"add_notes", R"({"track":"MIDI","notes":[{"tick":0,"note":62}]})"},
        {"set_effect_chain", R"({"track":"MIDI","effects":[{"type":"reverb"}]})"},
        {"apply_track_preset", R"({"preset":"No Such Preset"})"},
        {"delete_track", R"({"track":"MIDI"})"},
        {"delete_tracks", R"({"tracks":["MIDI"]})"},
        {"clear_project", "{}"},
        {"clear_notes", R"({"track":"MIDI"})"},
        {"delete_notes", R"({"track":"MIDI","filter":{"note":60}})"},
        {"delete_notes", R"({"track":"MIDI","ids":["X"]})"},
        {"update_notes", R"({"track":"MIDI","filter":{"note":60},"set":{"velocity":90}})"},
        {"set_track_mixer", R"({"track":"MIDI","volume":-3})"},
        {"set_track_output", R"({"track":"MIDI","output":"master"})"},
        {"add_bus", R"({"name":"Room"})"},
        {"remove_bus", R"({"bus":"Verb"})"},
        {"set_send", R"({"track":"MIDI","bus":"Verb","level":-6})"},
        {"remove_send", R"({"track":"MIDI","bus":"Verb"})"},
        {"set_chords", R"({"slots":[{"bar":0,"chord":"C"}]})"},
        {"add_section", R"({"name":"Chorus","start_bar":8,"length_bars":4})"},
        {"update_section", R"({"name":"Verse","new_name":"Verse 2"})"},
        {"remove_section", R"({"name":"Verse"})"},
        {"clear_sections", "{}"},
        {"set_tempo", R"({"bpm":100})"},
        {"set_time_signature", R"({"beats":3,"unit":4})"},
        {"set_key", R"({"key":"D"})"},
        {"transport", R"({"action":"stop"})"},
        {"transport", R"({"action":"seek","bar":1})"},
        {"undo", "{}"},
        {"redo", "{}"},
        {"clear_history", "{}"},
        {"export_mix", R"({"path":"OUT/mix.wav"})"},
        {"export_midi", R"({"path":"OUT/song.mid"})"},
        {"export_audio_clip", R"({"track":"AUDIO","path":"OUT/clip.wav"})"},
        {"export_stems", R"({"directory":"OUT"})"},
        {"list_notes", R"({"track":"MIDI"})"},
        {"query_state", "{}"},
        {"list_effect_types", "{}"},
        {"list_sounds", "{}"},
        {"get_transport", "{}"},
        {"list_track_versions", R"({"track":"MIDI"})"},
        {"create_track_version", R"({"track":"MIDI"})"},
        {"switch_track_version", R"({"track":"MIDI","version":"00000000-0000-4000-8000-000000000001"})"},
        {"rename_track_version", R"({"track":"MIDI","version":"00000000-0000-4000-8000-000000000001","name":"B"})"},
        {"delete_track_version", R"({"track":"MIDI","version":"00000000-0000-4000-8000-000000000001"})"},
        {"save_snapshot", R"({"name":"Before"})"},
        {"list_snapshots", "{}"},
        {"restore_snapshot", R"({"snapshot":"nothing"})"},
        {"delete_snapshot", R"({"snapshot":"nothing"})"},
        {"write_cc", R"({"track":"MIDI","controller":1,"range":[0,2],"pattern":{"kind":"value","value":64}})"},
        {"write_automation", R"({"track":"MIDI","lane":"volume","range":[0,2],"shape":"constant","value":0.5})"},
        {"delete_automation", R"({"track":"MIDI","lane":"volume"})"},
        {"rename_track", R"({"track":"MIDI","name":"Keys"})"},
        {"set_block_mute", R"({"track":"MIDI","bar":0,"muted":true})"},
        {"set_loop", R"({"start_bar":0,"end_bar":1})"},
        {"set_metronome", R"({"enabled":true})"},
        {"list_markers", "{}"},
        {"add_marker", R"({"bar":2})"},
        {"rename_marker", R"({"marker":"MARKER","name":"Break"})"},
        {"delete_marker", R"({"marker":"MARKER"})"},
        {"add_layer", R"({"parent":"PARENT"})"},
        {"remove_layer", R"({"layer":"LAYER"})"},
        {"detach_layer", R"({"layer":"LAYER"})"},
        {"set_layer_filter", R"({"layer":"LAYER"})"},
        {"save_aggregate_preset", R"({"parent":"PARENT","name":"Stack Preset"})"},
        {"delete_aggregate_track", R"({"parent":"PARENT"})"},
        {"link_tracks", R"({"tracks":["MIDI","AUDIO"]})"},
        {"unlink_tracks", R"({"tracks":["MIDI"]})"},
    };
    return calls;
}

// Project switching and saving need the shell's project host, which this executor has not.
const std::set<std::string> needTheProjectHost = {"save_project_as", "export_package", "new_project",
                                                  "open_project",    "open_package",   "restore_backup"};

// The kinds a property's schema takes, with "integer" as "number".
std::set<std::string> schemaKinds(const Value& property) {
    // The schema's "type" may be one name or an array of names: ["integer","null"] gives
    // {"number","null"}. Without a type the set is empty, and wrongValues then treats all five of
    // its kinds as wrong.
    std::set<std::string> kinds;
    const Value* type = property["type"];
    if (!type) return kinds;
    std::vector<Value> listed;
    if (const auto* array = type->arrayValue()) listed = *array;
    else listed.push_back(*type);
    for (const Value& name : listed)
        if (const auto text = name.stringValue()) kinds.insert(*text == "integer" ? "number" : *text);
    return kinds;
}

// Values of each kind; a boolean is no number, so it is a wrong kind for a number too.
std::vector<std::pair<std::string, Value>> wrongValues(const std::set<std::string>& kinds) {
    // For {"number"} this gives the string "7", true, an empty array and an empty object. The
    // string looks like a number on purpose of the check: a reader that converts text would accept
    // it and fail the test. Null is left out, since it counts as leaving the parameter out.
    std::vector<std::pair<std::string, Value>> values;
    if (!kinds.count("string")) values.push_back({"string", Value::string("7")});
    if (!kinds.count("number")) values.push_back({"number", Value::number(3)});
    if (!kinds.count("boolean")) values.push_back({"boolean", Value::bool_(true)});
    if (!kinds.count("array")) values.push_back({"array", Value::array({})});
    if (!kinds.count("object")) values.push_back({"object", Value::object({})});
    return values;
}

// Works on a copy and leaves params as it was. A nullopt value removes the key, whereas
// Value::null() keeps the key with a null in it; the null test depends on that difference. Params
// that are not an object are treated as empty.
Value with(const Value& params, const std::string& key, std::optional<Value> value) {
    Value::Object members = params.objectValue() ? *params.objectValue() : Value::Object{};
    members.erase(key);
    if (value) members.insert_or_assign(key, *value);
    return Value::object(std::move(members));
}

// Refusals of keys given together, which name no one of them.
const std::set<std::string> aboutSeveralKeys = {"Use either 'ids' or 'filter', not both."};

// Accepts the key itself or a path below it: for "notes" both "notes" and "notes[1].tick" match,
// but "notes_x" does not, because a bracket or dot has to follow. rfind with position 0 is a test
// for a prefix.
bool names(const std::optional<std::string>& field, const std::string& key) {
    if (!field) return false;
    return *field == key || field->rfind(key + "[", 0) == 0 || field->rfind(key + ".", 0) == 0;
}

// A tool added to the catalog fails here until it has a call in baseCalls or an entry among the
// tools that need the project host. This keeps the table-driven tests below from passing over it
// in silence.
TEST(AgentParamKindsTest, EveryMethodTakesACallOfItsOwn) {
    std::set<std::string> covered = needTheProjectHost;
    for (const auto& [tool, params] : baseCalls()) covered.insert(tool);
    for (const auto& tool : MCPToolCatalog::tools()) EXPECT_EQ(covered.count(tool.name), 1u) << tool.name;
}

// Starts from a call that works, swaps one parameter for a value of a wrong kind and expects a
// refusal naming that parameter. This is repeated for each listed parameter and each wrong kind,
// with a new project every time.
TEST(AgentParamKindsTest, AValueOfAnotherKindIsRefusedNamingItsParameter) {
    for (const auto& [tool, text] : baseCalls()) {
        const MCPToolDefinition* definition = MCPToolCatalog::tool(tool);
        ASSERT_NE(definition, nullptr) << tool;
        const auto method = agentAPIMethodFromString(tool);
        ASSERT_TRUE(method) << tool;
        const Value* properties = definition->inputSchema["properties"];
        if (!properties || !properties->objectValue()) continue;
        // A call the project refuses (a version that does not exist, say) may be refused so before
        // a parameter is read; a refusal of another kind is still no taking of the value.
        std::optional<AgentAPIErrorCode> projectRefusal;
        {
            // The inner scope ends this fixture, and with it any call still running, before the
            // loop below builds the next one.
            KindsFixture f;
            const auto answered = f.run(*method, f.params(text));
            const auto refusal = answered ? refusalOf(*answered) : std::nullopt;
            // An invalidParams refusal of the base call is not remembered: excusing that code
            // would let real mismatches through further down.
            if (refusal && refusal->code() != AgentAPIErrorCode::invalidParams) projectRefusal = refusal->code();
        }
        for (const auto& [key, property] : *properties->objectValue()) {
            for (const auto& [kind, value] : wrongValues(schemaKinds(property))) {
                KindsFixture f;
                // The base call's other parameters stay valid, so the replaced one is the sole
                // reason for a parameter refusal.
                const Value params = with(f.params(text), key, value);
                const std::string name = tool + " " + params.encodedString(false);
                const Arrangement before = f.arranger->arrangement();
                const size_t depth = f.arranger->undoStack().depth();
                const auto answered = f.run(*method, params);
                // A call that has not answered counts as not refused: it got past its parameters
                // and started work, which is a failure here.
                const auto refusal = answered ? refusalOf(*answered) : std::nullopt;
                if (!refusal) {
                    ADD_FAILURE() << name << ": " << kind << " for '" << key << "' not refused (" << described(answered)
                                  << ")";
                    continue;
                }
                // Checked ahead of the exemption below, so a refusal by the project must leave the
                // arrangement and history alone too.
                EXPECT_TRUE(f.arranger->arrangement() == before) << name;
                EXPECT_EQ(f.arranger->undoStack().depth(), depth) << name;
                if (projectRefusal && refusal->code() == *projectRefusal) continue;
                EXPECT_EQ(refusal->code(), AgentAPIErrorCode::invalidParams) << name << ": " << refusal->message();
                const Value* field = refusal->data()["field"];
                // An error without a "field" entry gives nullopt, which names reports as no match.
                EXPECT_TRUE(names(field ? field->stringValue() : std::nullopt, key) ||
                            aboutSeveralKeys.count(refusal->message()))
                    << name << ": " << refusal->message();
            }
        }
    }
}

// `params` (placeholders not yet replaced) refused as invalid params naming `field` (or a member
// of it), with nothing changed.
// With `exactly`, the field is `field` itself and the message names it.
void expectRefusedNaming(const std::string& tool, const Value& params, const std::string& field,
                         const std::string& what, bool exactly = false) {
    // ASSERT in a helper leaves the helper alone; the calling test carries on with its next case.
    const auto method = agentAPIMethodFromString(tool);
    ASSERT_TRUE(method) << tool;
    KindsFixture f;
    const std::string name = tool + " " + what;
    const Arrangement before = f.arranger->arrangement();
    const size_t depth = f.arranger->undoStack().depth();
    // The parameters arrive as a JSON value with placeholders in it, so they are turned back into
    // text for this fixture to fill in.
    const auto answered = f.run(*method, f.params(params.encodedString(false)));
    const auto refusal = answered ? refusalOf(*answered) : std::nullopt;
    if (!refusal) {
        ADD_FAILURE() << name << ": not refused (" << described(answered) << ")";
        return;
    }
    EXPECT_TRUE(f.arranger->arrangement() == before) << name;
    EXPECT_EQ(f.arranger->undoStack().depth(), depth) << name;
    EXPECT_EQ(refusal->code(), AgentAPIErrorCode::invalidParams) << name << ": " << refusal->message();
    const Value* named = refusal->data()["field"];
    const auto given = named ? named->stringValue() : std::nullopt;
    // Without exactly, a deeper path such as "filter.bar[0]" also passes for "filter.bar".
    EXPECT_TRUE(exactly ? given == field : names(given, field))
        << name << ": " << refusal->message() << " (field " << (named ? named->encodedString() : "none") << ")";
    if (exactly) {
        EXPECT_NE(refusal->message().find(field), std::string::npos) << name;
    }
}

// The members an object parameter lists, each given alone and beside the call's own: a value of
// another kind, and a number beyond the bounds its schema gives, are refused naming the member
// ("set.velocity"), never as the object being empty or as the object itself.
TEST(AgentParamKindsTest, AMemberOfAnObjectParameterIsRefusedNamingItself) {
    // Counts the members visited. If the schemas stopped listing them, the loops would have
    // nothing to do and the test would pass without checking anything.
    size_t members = 0;
    for (const auto& [tool, text] : baseCalls()) {
        const MCPToolDefinition* definition = MCPToolCatalog::tool(tool);
        ASSERT_NE(definition, nullptr) << tool;
        const Value* properties = definition->inputSchema["properties"];
        if (!properties || !properties->objectValue()) continue;
        for (const auto& [key, property] : *properties->objectValue()) {
            const Value* inner = property["properties"];
            if (!inner || !inner->objectValue()) continue;
            // Calls that give the object themselves: another would be refused for both ways of
            // choosing at once.
            const Value base = Value::decode(text);
            const Value* own = base[key];
            // Of the two delete_notes calls, the one with ids is skipped here and the one with a
            // filter is used.
            if (!own || !own->objectValue()) continue;
            for (const auto& [member, schema] : *inner->objectValue()) {
                ++members;
                std::vector<std::pair<std::string, Value>> values = wrongValues(schemaKinds(schema));
                // The bound may be missing from the schema, or not be a number; either way no
                // value is added. A minimum of 0 would give -1, the nearest whole number outside.
                if (const auto minimum = schema["minimum"] ? schema["minimum"]->doubleValue() : std::nullopt)
                    values.push_back({"below its minimum", Value::number(*minimum - 1)});
                if (const auto maximum = schema["maximum"] ? schema["maximum"]->doubleValue() : std::nullopt)
                    values.push_back({"above its maximum", Value::number(*maximum + 1)});
                for (const auto& [what, value] : values) {
                    const std::string field = key + "." + member;
                    // The object holds just the bad member. A reader that drops what it cannot
                    // read would see an empty object and complain about that instead.
                    const Value alone = with(base, key, with(Value::object(Value::Object{}), member, value));
                    expectRefusedNaming(tool, alone, field, alone.encodedString(false) + " (" + what + ")");
                    // Here the call's own members stay in place, so the object would still be
                    // usable if the bad one were ignored; the call must be refused nonetheless.
                    const Value beside = with(base, key, with(*own, member, value));
                    expectRefusedNaming(tool, beside, field, beside.encodedString(false) + " (" + what + ")");
                }
            }
        }
    }
    EXPECT_GT(members, 0u) << "no method lists an object parameter's members";
}

// Values of the right kind that no reading makes sense of, and names longer than a record keeps
// (120 characters): refused naming the parameter, as a wrong kind is.
TEST(AgentParamKindsTest, AValueOfTheRightKindButNoUseIsRefusedNamingItsParameter) {
    // One name far over the limit and one of 121 characters, a single character too long, which
    // pins down the boundary itself.
    const Value longName = Value::string(std::string(1000000, 'x'));
    const Value justTooLong = Value::string(std::string(121, 'x'));
    // The value replaces key in the call given by text. The field is the path the refusal must
    // name, which may lie below the key.
    struct Case {
        std::string tool;
        std::string text;
        std::string key;
        Value value;
        std::string field;
    };
    std::vector<Case> cases;
    for (const Value& name : {longName, justTooLong}) {
        cases.push_back({"create_track", "{}", "name", name, "name"});
        cases.push_back({"create_track", R"({"type":"audio"})", "name", name, "name"});
        cases.push_back({"add_bus", R"({"name":"Room"})", "name", name, "name"});
        cases.push_back({"add_section", R"({"name":"Chorus","start_bar":8,"length_bars":4})", "name", name, "name"});
        cases.push_back({"update_section", R"({"name":"Verse","new_name":"Verse 2"})", "new_name", name, "new_name"});
        // Here the camelCase spelling is sent, and the refusal has to name the key as the caller
        // wrote it.
        cases.push_back({"update_section", R"({"name":"Verse"})", "newName", name, "newName"});
        cases.push_back({"import_audio", R"({"path":"WAV"})", "name", name, "name"});
    }
    for (const char* tool : {"delete_notes", "update_notes"}) {
        // update_notes also needs a "set", without which it could be refused for that and not for
        // the filter under test.
        const std::string text = std::string(tool) == "delete_notes" ? R"({"track":"MIDI"})"
                                                                     : R"({"track":"MIDI","set":{"velocity":90}})";
        for (const char* filter : {R"({"bar":"abc"})", R"({"bar":[0,1,2]})", R"({"note":{}})", R"({"vel":[0]})"}) {
            const Value value = Value::decode(filter);
            // Each of these objects has a single member, so the first one is the member under
            // test.
            const std::string member = value.objectValue()->begin()->first;
            cases.push_back({tool, text, "filter", value, "filter." + member});
        }
    }
    // The values lie just outside or well outside their ranges: a duration starts at 1, and pitch
    // and velocity run from 0 to 127. "dur" is expected back as "set.dur", unlike in add_notes,
    // where the short form is reported as "duration".
    for (const char* set : {R"({"duration":0})", R"({"dur":-5})", R"({"note":128})", R"({"velocity":-1})"}) {
        const Value value = Value::decode(set);
        cases.push_back({"update_notes", R"({"track":"MIDI","filter":{"note":60}})", "set", value,
                         "set." + value.objectValue()->begin()->first});
    }
    for (const Case& c : cases) {
        const Value params = with(Value::decode(c.text), c.key, c.value);
        std::string shown = c.value.encodedString(false);
        // Keeps a million-character name out of the failure output; the byte count still tells the
        // two long names apart.
        if (shown.size() > 40) shown = shown.substr(0, 20) + "… (" + std::to_string(shown.size()) + " bytes)";
        expectRefusedNaming(c.tool, params, c.field, c.key + " = " + shown);
    }
}

// A key a method does not declare, at any depth, is refused naming its full path before anything
// changes, where it used to be dropped and the call answered as if taken without it.
TEST(AgentParamKindsTest, AKeyTheMethodDoesNotDeclareIsRefusedNamingItsPath) {
    struct Case {
        std::string tool;
        std::string text;
        std::string field;
    };
    // Most rows misspell or shorten a key the method does read, the kind of slip that could go
    // unnoticed. In arrays the path carries the position, so a bad second note is reported as
    // "notes[1].durr" and not as the first. One row gives a declared key, "filter.key_low", a
    // value of the wrong kind.
    const std::vector<Case> cases = {
        // Top level.
        {"set_tempo", R"({"bpm":100,"barr":2})", "barr"},
        {"set_track_mixer", R"({"track":"MIDI","volume":-3,"mutee":true})", "mutee"},
        {"list_notes", R"({"track":"MIDI","from":2})", "from"},
        {"add_marker", R"({"bar":2,"label":"Drop"})", "label"},
        {"set_loop", R"({"start_bar":0,"end_bar":1,"enable":true})", "enable"},
        {"clear_project", R"({"force":true})", "force"},
        {"undo", R"({"steps":2})", "steps"},
        {"query_state", R"({"verbose":true})", "verbose"},
        {"ping", R"({"echo":"x"})", "echo"},
        {"export_mix", R"({"path":"OUT/mix.wav","rate":48000})", "rate"},
        {"create_track", R"({"type":"midi","instrument":"gm-1"})", "instrument"},
        // Nested objects.
        {"set_layer_filter", R"({"layer":"LAYER","filter":{"key_lo":60,"key_high":72}})", "filter.key_lo"},
        {"set_layer_filter", R"({"layer":"LAYER","filter":{"key_low":true}})", "filter.key_low"},
        {"write_cc", R"({"track":"MIDI","controller":1,"range":[0,2],"pattern":{"kind":"value","value":64,"vaule":3}})",
         "pattern.vaule"},
        {"update_notes", R"({"track":"MIDI","filter":{"note":60},"set":{"velocityy":90}})", "set.velocityy"},
        {"delete_notes", R"({"track":"MIDI","filter":{"pitch":60}})", "filter.pitch"},
        // Objects in arrays.
        {"add_notes", R"({"track":"MIDI","notes":[{"tick":0,"note":62,"velocty":100}]})", "notes[0].velocty"},
        {"add_notes", R"({"track":"MIDI","notes":[{"tick":0,"note":62},{"tick":480,"note":64,"durr":9}]})",
         "notes[1].durr"},
        {"set_chords", R"({"slots":[{"bar":0,"chord":"C","lenght_bars":2}]})", "slots[0].lenght_bars"},
        {"set_effect_chain", R"({"track":"MIDI","effects":[{"type":"reverb","mixx":0.5}]})", "effects[0].mixx"},
        {"write_cc",
         R"({"track":"MIDI","controller":1,"range":[0,2],"pattern":{"kind":"curve","points":[{"bar":0,"value":0},{"bar":1,"value":9,"vlaue":1}]}})",
         "pattern.points[1].vlaue"},
        {"write_automation",
         R"({"track":"MIDI","lane":"volume","range":[0,2],"shape":"linear","points":[{"bar":0,"value":0,"bars":1},{"bar":1,"value":0}]})",
         "points[0].bars"},
    };
    // With exactly set, naming the enclosing object is not enough: the field must equal the full
    // path, and the message must contain it too.
    for (const Case& c : cases) expectRefusedNaming(c.tool, Value::decode(c.text), c.field, c.text, true);
}

// The keys the methods read beyond their published schemas stay taken.
TEST(AgentParamKindsTest, TheKeysAMethodReadsBeyondItsSchemaAreStillTaken) {
    // Short forms such as "dur" and "vel" and the camelCase spellings of bar, length and pitch
    // keys. A key given as null, like "moduleIndex", has to pass the check for unknown keys as
    // well.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"add_notes", R"({"track":"MIDI","notes":[{"tick":0,"note":62,"dur":240,"vel":90}]})"},
        {"update_notes", R"({"track":"MIDI","filter":{"bars":"0-2","noteMin":0},"set":{"dur":240,"vel":90}})"},
        {"delete_notes", R"({"track":"MIDI","filter":{"fromBar":0,"toBar":2,"velLow":1}})"},
        {"set_chords", R"({"slots":[{"bar":0,"chord":"C","lengthBars":2}]})"},
        {"add_section", R"({"name":"Chorus","startBar":8,"lengthBars":4})"},
        {"update_section", R"({"name":"Verse","newName":"Verse 2","startBar":1,"lengthBars":2})"},
        {"list_notes", R"({"track":"MIDI","fromBar":0,"toBar":4,"pitchLow":0,"pitchHigh":127})"},
        {"write_cc",
         R"({"track":"MIDI","controller":1,"range":[0,2],"density":"sparse","pattern":{"type":"curve","shape":"linear","points":[{"bar":0,"value":0},{"bar":1,"value":9}]}})"},
        {"write_cc",
         R"({"track":"MIDI","controller":1,"range":[0,2],"pattern":{"kind":"waveform","periodBars":1,"depth":0.5}})"},
        {"write_cc",
         R"({"track":"MIDI","controller":1,"range":[0,2],"pattern":{"kind":"waveform","period_bars":1,"min":10,"max":90}})"},
        {"write_automation",
         R"({"track":"MIDI","lane":"volume","range":[0,2],"shape":"constant","value":-6,"moduleIndex":null,"paramKey":null})"},
        {"delete_automation", R"({"track":"MIDI","lane":"volume","range":[0,1],"moduleIndex":null})"},
        {"set_loop", R"({"startBar":0,"endBar":1})"},
        {"set_effect_chain", R"({"track":"MIDI","effects":[{"type":"reverb","params":{"room_size":0.5}}]})"},
    };
    for (const auto& [tool, text] : calls) {
        const auto method = agentAPIMethodFromString(tool);
        ASSERT_TRUE(method) << tool;
        // These calls succeed and change the project, so each needs its own.
        KindsFixture f;
        const auto answered = f.run(*method, f.params(text));
        // Checked apart from success because delete_automation is refused here for another reason,
        // and this is its one check.
        EXPECT_EQ(described(answered).find("Unknown key"), std::string::npos) << tool << " " << text;
        // The lane delete_automation names does not exist in this project: refused for that alone.
        if (tool != "delete_automation") {
            // A call that has not answered would read "no answer yet" and fail here, so the table
            // must keep to methods that answer at once.
            EXPECT_EQ(described(answered), "success") << tool << " " << text;
        }
    }
}

// Calls that render answer later; their null cases are the same readers as the refusals above.
const std::set<std::string> answerLater = {"export_mix", "export_audio_clip", "export_stems"};

// Runs each call twice on one project, first without the key and then with the key set to null,
// and expects the same outcome text. For a required key both runs should give the same refusal.
TEST(AgentParamKindsTest, NullIsTheSameAsLeavingTheParameterOut) {
    for (const auto& [tool, text] : baseCalls()) {
        if (answerLater.count(tool)) continue;
        const MCPToolDefinition* definition = MCPToolCatalog::tool(tool);
        ASSERT_NE(definition, nullptr) << tool;
        const auto method = agentAPIMethodFromString(tool);
        ASSERT_TRUE(method) << tool;
        const Value* properties = definition->inputSchema["properties"];
        if (!properties || !properties->objectValue()) continue;
        for (const auto& [key, property] : *properties->objectValue()) {
            KindsFixture f;
            // Placeholders are filled in once, so both runs name the same identifiers and paths.
            const Value base = f.params(text);
            const Arrangement start = f.arranger->arrangement();
            const auto left = f.run(*method, with(base, key, std::nullopt));
            // Puts back what the first run changed. Otherwise a second delete_track, for example,
            // would find its track gone and differ for a reason that has nothing to do with null.
            f.arranger->setArrangement(start);
            const Value nulled = with(base, key, Value::null());
            const auto given = f.run(*method, nulled);
            // Compares success or the refusal's code and message, not the returned values, since
            // those may carry new identifiers.
            EXPECT_EQ(described(given), described(left)) << tool << " " << nulled.encodedString(false);
        }
    }
}

}  // namespace
}  // namespace qarn
