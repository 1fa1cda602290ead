/*
 * Exercises the agent command executor from outside: how it reads parameters, dispatches methods,
 * answers queries, keeps answers for reuse and refuses bad requests. A Fixture holds the arranger,
 * the fake transport and engine, the project folder and the client, and its make() wires an
 * executor to them. Tests put state into the fixture, run a method through execute() or call it
 * directly, then compare the JSON result, the error, or the arranger's document and undo stack.
 * The engine pointer is handed over when make() runs, so it has to be set first, while the bridge
 * and the project folder are looked up through callbacks and can be swapped afterwards.
 */
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;

// Transport whose state is two plain members, so a test can set a position directly or let a
// method change it through play, stop and seek. Positions are in bars counted from 0, fractions
// included.
class FakeBridge : public AgentTransportBridge {
public:
    bool playing = false;
    double bar = 0;
    // Runs on each playhead read, which lets a test slip an edit in while an executor method is
    // still in progress. Left empty, it is skipped.
    std::function<void()> onRead;
    bool isPlaying() const override { return playing; }
    double playheadBar() const override {
        // The hook comes before the return, so a hook that changes bar also changes the position
        // handed out by this same read.
        if (onRead) onRead();
        return bar;
    }
    // Assignment binds tighter than the comma, so both members are set.
    void play(double fromBar) override { playing = true, bar = fromBar; }
    void pause() override { playing = false; }
    // The position stays where it was; stopping does not rewind to bar 0.
    void stop() override { playing = false; }
    void seek(double toBar) override { bar = toBar; }
};

// Playback engine that reports its position in seconds, where the bridge reports bars. Nothing
// advances the time, so second stays at whatever the test wrote.
class FakeEngine : public AgentPlaybackEngine {
public:
    bool playing = false;
    double second = 0;
    // Differs from the 44100 that get_transport reports without an engine, so a test can tell
    // which source was used.
    double rate = 48000;
    bool isPlaying() const override { return playing; }
    double currentSecond() const override { return second; }
    double sampleRate() const override { return rate; }
};

// Builds a client with exactly the scopes given. Destructive methods stay off unless asked for, so
// a test that needs them has to say so.
AgentClient clientWith(std::vector<AgentAPIScope> scopes, bool destructive = false) {
    AgentClient client;
    client.id = "C1";
    client.name = "test";
    client.scopes = std::move(scopes);
    client.allowsDestructive = destructive;
    return client;
}

Value params(std::initializer_list<std::pair<const std::string, Value>> members) { return Value::object(members); }

// Runs the call and hands back a copy of the AgentAPIError it threw, so code, message and data can
// be checked after the catch has ended. An exception of another type is not caught here and fails
// the calling test.
AgentAPIError errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const AgentAPIError& error) {
        return error;
    }
    // A call that returns normally is recorded as a failure without ending the test. The
    // placeholder error below gives the caller something to compare, so its further checks still
    // run and report.
    ADD_FAILURE() << "no AgentAPIError";
    return AgentAPIError::appState("none");
}

// Shared setup for the executor tests. The callbacks made in make() capture this fixture by
// pointer, so it must stay in place and outlive each executor built from it.
struct Fixture {
    // Declared first, so it is set up before the arranger is built and torn down after the
    // arranger is gone.
    testing::SoundLibraryHome home;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    // Null until a test assigns it, which stands for a host without a transport. The callback in
    // make() looks at it on each call, so a bridge set later reaches an executor that already
    // exists.
    std::shared_ptr<FakeBridge> bridge;
    std::shared_ptr<FakeEngine> engine;
    // No value means that no project folder is open.
    std::optional<std::filesystem::path> root;
    AgentClient client = clientWith({AgentAPIScope::read, AgentAPIScope::edit});

    // Builds an executor on the fixture's present arranger and engine. Clock and monotonic counter
    // are constants, so the time and the 42 that the tests expect come from here. Without an
    // argument there is no lifecycle host, which is what the dispatch test relies on for its
    // project file methods.
    std::unique_ptr<AgentCommandExecutor> make(std::shared_ptr<AgentProjectLifecycleHost> lifecycle = {}) {
        return std::make_unique<AgentCommandExecutor>(
            arranger, engine, [this] { return root; }, [] { return Date(760000000); }, [] { return uint64_t{42}; },
            [this]() -> std::shared_ptr<AgentTransportBridge> { return bridge; }, std::move(lifecycle));
    }
};

// string() demands a non-empty string and returns it untouched, while optionalString() trims it
// and reads a blank one as not given. Both refuse to convert a number.
TEST(AgentParamsTest, StringReaders) {
    const AgentParams p{params({{"blank", Value::string("  ")},
                                {"empty", Value::string("")},
                                {"num", Value::number(3)},
                                {"padded", Value::string(" a b \n")}})};
    // Two spaces count as given: a required string is refused when it is empty, not when it is
    // blank.
    EXPECT_EQ(p.string("blank"), "  ");
    EXPECT_EQ(p.string("padded"), " a b \n");
    // An empty string, a value of another kind and a key that is not there get the same message,
    // and the error data carries the key as well.
    for (const char* key : {"empty", "num", "absent"}) {
        const auto error = errorOf([&] { p.string(key); });
        EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
        EXPECT_EQ(error.message(), std::string("Missing required string parameter '") + key + "'.");
        ASSERT_NE(error.data()["field"], nullptr);
        EXPECT_EQ(error.data()["field"]->stringValue(), key);
    }
    // Params without any object behave like an object that lacks the key.
    EXPECT_EQ(errorOf([] { AgentParams{}.string("track"); }).message(), "Missing required string parameter 'track'.");
    // The same value that string() accepted above trims down to nothing here, so it reads as
    // absent.
    EXPECT_EQ(p.optionalString("blank"), std::nullopt);
    // Given, but not as a string: refused rather than taken as absent.
    const auto mistyped = errorOf([&] { p.optionalString("num"); });
    EXPECT_EQ(mistyped.code(), AgentAPIErrorCode::invalidParams);
    EXPECT_EQ(mistyped.message(), "'num' must be a string.");
    ASSERT_NE(mistyped.data()["field"], nullptr);
    EXPECT_EQ(mistyped.data()["field"]->stringValue(), "num");
    EXPECT_EQ(p.optionalString("absent"), std::nullopt);
    // Only the ends are trimmed; the space between a and b stays.
    EXPECT_EQ(p.optionalString("padded"), "a b");
    EXPECT_EQ(AgentParams{}.optionalString("padded"), std::nullopt);
}

// The alias readers try the keys in the order given, and the first one holding a value decides. A
// value of the wrong kind there ends the search with an error naming that key instead of moving on
// to the next alias.
TEST(AgentParamsTest, AliasReaders) {
    const AgentParams p{params({{"start_bar", Value::string("4")},
                                {"startBar", Value::number(2.5)},
                                {"flag", Value::bool_(true)},
                                {"half", Value::number(2.5)},
                                {"negHalf", Value::number(-2.5)},
                                {"huge", Value::number(1e300)},
                                {"nil", Value::null()}})};
    // A numeric string is no number: refused, though another key would follow.
    EXPECT_EQ(errorOf([&] { aliasDouble(p, {"start_bar", "startBar"}); }).message(), "'start_bar' must be a number.");
    // The same two keys in the other order: startBar holds 2.5, so the text under start_bar is
    // never reached and nothing is refused.
    EXPECT_EQ(aliasDouble(p, {"startBar", "start_bar"}), 2.5);
    // A boolean is no number either.
    EXPECT_EQ(errorOf([&] { aliasDouble(p, {"flag"}); }).message(), "'flag' must be a number.");
    // Null is treated like a missing key, so with both aliases used up the result is empty and no
    // error is raised.
    EXPECT_EQ(aliasDouble(p, {"nil", "absent"}), std::nullopt);
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Truncation, or rounding to the
    // even neighbour, would give 2 and -2.
    EXPECT_EQ(aliasInt(p, {"half"}), 3);
    EXPECT_EQ(aliasInt(p, {"negHalf"}), -3);
    EXPECT_EQ(errorOf([&] { aliasInt(p, {"flag"}); }).message(), "'flag' must be a number.");
    EXPECT_EQ(errorOf([&] { aliasInt(p, {"start_bar"}); }).message(), "'start_bar' must be a number.");
    // No integer reading: refused, not passed over.
    EXPECT_EQ(errorOf([&] { aliasInt(p, {"huge", "half"}); }).message(), "'huge' is out of range.");
    EXPECT_EQ(aliasDouble(AgentParams{}, {"x"}), std::nullopt);
}

// While a method runs, the undo stack's command label is the method's wire name, and the label
// from before comes back afterwards. The first part covers a normal return, the second a throw.
TEST(AgentCommandExecutorTest, UndoLabelIsTheWireNameAndIsRestoredOnEveryExit) {
    Fixture f;
    f.bridge = std::make_shared<FakeBridge>();
    // An edit made while the method runs: its step takes the method's name.
    f.bridge->onRead = [&] { f.arranger->setTempo(f.arranger->arrangement().tempo() + 1); };
    auto executor = f.make();
    // A label that is already set shows that the old value is put back, not merely cleared.
    f.arranger->undoStack().commandLabel = "user";
    // get_transport makes no edit of its own. It reads the playhead, which fires onRead, and the
    // tempo change made there becomes the undo step examined below.
    executor->execute(AgentAPIMethod::getTransport, std::nullopt, f.client);
    EXPECT_EQ(f.arranger->undoStack().commandLabel, "user");
    // Taking the step back off the stack reveals the label it was recorded under.
    const auto step = f.arranger->undoStack().undoWithLabel(f.arranger->arrangement());
    ASSERT_TRUE(step);
    EXPECT_EQ(step->label, "get_transport");

    // Having no label is a state to restore too: after the throw it must be empty again, not an
    // empty string or the method's name.
    f.arranger->undoStack().commandLabel.reset();
    EXPECT_THROW(executor->execute(AgentAPIMethod::listNotes, std::nullopt, f.client), AgentAPIError);
    EXPECT_EQ(f.arranger->undoStack().commandLabel, std::nullopt);
    f.arranger->undoStack().commandLabel = "kept";
    EXPECT_THROW(executor->execute(AgentAPIMethod::addNotes, std::nullopt, f.client), AgentAPIError);
    EXPECT_EQ(f.arranger->undoStack().commandLabel, "kept");
}

// Runs each known method once without parameters and without a lifecycle host, and checks the kind
// of answer. The sets below sort the methods by what to expect. A method in no set and with no
// branch of its own falls to the end of the loop and must be unsupported, so a newly built method
// has to be added to a set. One executor serves the whole loop, so edits by earlier methods are
// still there for later ones.
TEST(AgentCommandExecutorTest, EveryMethodIsDispatched) {
    Fixture f;
    auto executor = f.make();
    // These need no parameters and must succeed outright.
    const std::set<AgentAPIMethod> answered{AgentAPIMethod::ping, AgentAPIMethod::getVersion,
                                            AgentAPIMethod::getCapabilities, AgentAPIMethod::queryState,
                                            AgentAPIMethod::getTransport};
    // These need a host for project files. All but newProject also take a path.
    const std::set<AgentAPIMethod> lifecycle{AgentAPIMethod::saveProjectAs, AgentAPIMethod::exportPackage,
                                             AgentAPIMethod::newProject,    AgentAPIMethod::openProject,
                                             AgentAPIMethod::openPackage,   AgentAPIMethod::restoreBackup};
    using M = AgentAPIMethod;
    // Methods in this set may succeed or fail on an empty call; the only answer ruled out is
    // unsupported.
    const std::set<AgentAPIMethod> song{
        M::addSection,   M::updateSection, M::removeSection,   M::clearSections,  M::setChords,
        M::listMarkers,  M::addMarker,     M::renameMarker,    M::deleteMarker,   M::exportMidi,
        M::saveSnapshot, M::listSnapshots, M::restoreSnapshot, M::deleteSnapshot, M::transport,
        M::undo,         M::redo,          M::clearHistory,    M::setLoop,        M::setMetronome};
    // Mixer, routing, buses and sends; effect and sound discovery.
    const std::set<AgentAPIMethod> mixer{M::setTrackMixer, M::setTrackOutput, M::addBus,          M::removeBus,
                                         M::setSend,       M::removeSend,     M::listEffectTypes, M::listSounds};
    // Track creation and edits, notes, controller data and automation, track versions, tempo, time
    // signature and key.
    const std::set<AgentAPIMethod> tracks{M::writeCC,
                                          M::writeAutomation,
                                          M::deleteAutomation,
                                          M::createTrack,
                                          M::setInstrument,
                                          M::convertTrackSound,
                                          M::renderVocal,
                                          M::addNotes,
                                          M::setTempo,
                                          M::setTimeSignature,
                                          M::setKey,
                                          M::deleteTrack,
                                          M::deleteTracks,
                                          M::clearNotes,
                                          M::deleteNotes,
                                          M::updateNotes,
                                          M::clearProject,
                                          M::renameTrack,
                                          M::setBlockMute,
                                          M::listTrackVersions,
                                          M::createTrackVersion,
                                          M::switchTrackVersion,
                                          M::renameTrackVersion,
                                          M::deleteTrackVersion};
    // Layered tracks, effect chains and track presets.
    const std::set<AgentAPIMethod> layered{M::addLayer,        M::removeLayer,         M::detachLayer,
                                           M::setLayerFilter,  M::saveAggregatePreset, M::deleteAggregateTrack,
                                           M::linkTracks,      M::unlinkTracks,        M::setEffectChain,
                                           M::applyTrackPreset};
    // The list comes from the API itself, so a method added there is visited here without touching
    // the loop.
    for (const auto method : allAgentAPIMethods()) {
        const std::string name(toString(method));
        if (answered.contains(method)) {
            const auto outcome = executor->execute(method, std::nullopt, f.client);
            // Encoding is part of the check, since a result that cannot be written as JSON is of
            // no use to the agent.
            EXPECT_NO_THROW(outcome.result.encodedString()) << name;
            EXPECT_EQ(outcome.auditObject, std::nullopt) << name;
            continue;
        }
        // Without a track it can only refuse; the undo label test and the note listing test call
        // it.
        if (method == AgentAPIMethod::listNotes) continue;
        // Stricter than the branch after it: each of these must refuse an empty call, and with
        // invalidParams.
        if (layered.contains(method)) {
            const auto error = errorOf([&] { executor->execute(method, std::nullopt, f.client); });
            EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams) << name;
            continue;
        }
        // A normal return passes as well, for methods that can do their work without parameters.
        // An exception of another type than AgentAPIError is not caught and fails the test.
        if (song.contains(method) || mixer.contains(method) || tracks.contains(method)) {
            // Built: each answers or refuses with its own error, never as a missing method.
            try {
                executor->execute(method, std::nullopt, f.client);
            } catch (const AgentAPIError& error) {
                EXPECT_NE(error.code(), AgentAPIErrorCode::unsupported) << name;
            }
            continue;
        }
        // newProject is left out because it reads no path; it goes on to the end of the loop,
        // where the missing host is what stops it.
        if (lifecycle.contains(method) && method != AgentAPIMethod::newProject) {
            // Their paths are read before the host is looked for.
            EXPECT_EQ(errorOf([&] { executor->execute(method, std::nullopt, f.client); }).message(),
                      "Missing required string parameter 'path'.")
                << name;
            continue;
        }
        if (method == M::exportMix || method == M::exportStems || method == M::exportAudioClip) {
            // Answered through the completion; a missing parameter is refused before any render.
            std::optional<AgentCommandExecuting::Result> answered;
            // The refusal must reach the completion as a stored exception, not be thrown out of
            // execute(). It also has to arrive before execute() returns, because answered is
            // examined right after the call.
            executor->execute(method, std::nullopt, f.client, CancellationToken(),
                              [&](AgentCommandExecuting::Result result) { answered = std::move(result); });
            ASSERT_TRUE(answered) << name;
            ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(*answered)) << name;
            // Rethrowing turns the stored pointer back into a typed error that errorOf can catch
            // and copy.
            const auto error = errorOf([&] { std::rethrow_exception(std::get<std::exception_ptr>(*answered)); });
            EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams) << name;
            continue;
        }
        // Tested with their own files.
        if (method == AgentAPIMethod::importMidi || method == AgentAPIMethod::importAudio) continue;
        const auto error = errorOf([&] { executor->execute(method, std::nullopt, f.client); });
        EXPECT_EQ(error.code(), AgentAPIErrorCode::unsupported) << name;
        // Among the lifecycle methods only newProject gets this far, as the others were handled by
        // the path check above.
        if (lifecycle.contains(method)) {
            EXPECT_EQ(error.message(), "Project file operations are not available in this host.") << name;
        }
    }
}

// Pins the fixed parts of the API's description of itself: names, versions, scope order, method
// count and limits. A deliberate change to any of them has to be made here too.
TEST(AgentCommandExecutorTest, PingVersionAndCapabilities) {
    Fixture f;
    auto executor = f.make();
    const auto ping = executor->execute(AgentAPIMethod::ping, std::nullopt, f.client).result;
    EXPECT_EQ(ping["ok"]->boolValue(), true);
    EXPECT_EQ(ping["api"]->stringValue(), "agent-api-v1");
    // The time comes from the clock passed in by make(), so it can be compared exactly.
    EXPECT_EQ(ping["server_time"]->stringValue(), Date(760000000).iso8601());

    const auto version = executor->getVersion().result;
    EXPECT_EQ(version["api_version"]->intValue(), 1);
    EXPECT_EQ(version["framing"]->stringValue(), "ndjson");
    EXPECT_EQ(version["contract"]->stringValue(), "docs/agent-api/v1.md");
    // Only the kind is checked, so the build number itself may change freely.
    EXPECT_TRUE(version["app_build"]->intValue().has_value());

    // The answer depends on the client passed in, here one with read alone, and not on the
    // fixture's client, which can edit as well.
    const auto caps = executor->getCapabilities(clientWith({AgentAPIScope::read})).result;
    ASSERT_EQ(caps["scopes"]->arrayValue()->size(), 1u);
    // Comparing the encoded text pins the order of the scopes along with their names.
    EXPECT_EQ(caps["all_scopes"]->encodedString(), R"(["read","import","edit","mix","project","transport","export"])");
    EXPECT_EQ(caps["destructive_enabled"]->boolValue(), false);
    const auto& methods = *caps["methods"]->arrayValue();
    // Goes up or down with each method added or removed.
    ASSERT_EQ(methods.size(), 79u);
    // Pins the order of the list as well: list_notes is the sixth entry.
    EXPECT_EQ(methods[5]["name"]->stringValue(), "list_notes");
    // For a client with only the read scope, allowed must be true exactly for the methods in that
    // scope. The write check then makes sure that no method which changes something has been filed
    // under read.
    for (const auto& entry : methods) {
        const bool write = *entry["write"]->boolValue();
        const bool readScope = entry["scope"]->stringValue() == "read";
        EXPECT_EQ(*entry["allowed"]->boolValue(), readScope) << *entry["name"]->stringValue();
        if (write) {
            EXPECT_FALSE(*entry["allowed"]->boolValue());
        }
    }
    // This is 2 to the power of 31, one more than a signed 32-bit integer can hold, so the value
    // must pass through JSON as a wider integer.
    EXPECT_EQ((*caps["limits"])["max_project_package_bytes"]->intValue(), 2147483648);
    EXPECT_EQ((*caps["limits"])["max_notes_list_limit"]->intValue(), 5000);
}

// A name is trimmed, cut to 120 characters, and replaced by the fallback if nothing is left.
TEST(AgentCommandExecutorTest, SanitizedName) {
    std::string long200;
    // Alternates a one-byte and a two-byte character, giving 200 characters in 300 bytes, so that
    // counting bytes and counting characters lead to different cuts.
    for (int i = 0; i < 200; ++i) long200 += (i % 2) ? "é" : "a";
    const std::string kept = AgentCommandExecutor::sanitizedName(long200, "x");
    // Each pair takes 3 bytes, so 60 pairs are 180 bytes and 120 characters. A limit counted in
    // bytes would have kept only 80 characters.
    EXPECT_EQ(kept, long200.substr(0, std::size_t{60} * 3));
    // A lone newline is trimmed to nothing, so it is treated like the missing name on the next
    // line.
    EXPECT_EQ(AgentCommandExecutor::sanitizedName(std::string("\n"), "Fallback"), "Fallback");
    EXPECT_EQ(AgentCommandExecutor::sanitizedName(std::nullopt, "Fallback"), "Fallback");
    EXPECT_EQ(AgentCommandExecutor::sanitizedName(std::string("  Bass \t"), "F"), "Bass");
}

// The length in bars must be a finite number even when the tempo map is empty or a clip holds
// unusable numbers.
TEST(AgentCommandExecutorTest, TotalBarsStaysFiniteAndEncodable) {
    Arrangement arrangement;
    // With no tempo and no time signature entries left, the result has to rest on defaults, which
    // the one-bar answer below shows to be 120 BPM in 4/4.
    arrangement.tempos.clear();
    arrangement.timeSignatures.clear();
    EXPECT_EQ(AgentCommandExecutor::totalBars(arrangement), 0);
    AudioTrackItem audio;
    audio.clips.push_back(AudioClip(ClipAssetRef{}, 0, 2.0));
    arrangement.audioTracks.push_back(audio);
    // Two seconds at 120 BPM are 4 beats, which is one bar of 4/4.
    EXPECT_DOUBLE_EQ(AgentCommandExecutor::totalBars(arrangement), 1.0);

    // A rate of 0, a NaN rate or an infinite duration ends the clip where it starts.
    const double bad[][2] = {{0, 2}, {NAN, 2}, {1, INFINITY}, {-1, 2}, {INFINITY, 2}};
    for (const auto& c : bad) {
        Arrangement broken;
        AudioTrackItem item;
        // The clip starts at tick 960, half of a 1920-tick bar, so a clip that ends where it
        // starts gives 0.5. A start of 0 could not be told apart from a clip that was ignored.
        AudioClip clip(ClipAssetRef{}, 960, c[1]);
        clip.playbackRate = c[0];
        item.clips.push_back(clip);
        broken.audioTracks.push_back(item);
        EXPECT_DOUBLE_EQ(AgentCommandExecutor::totalBars(broken), 0.5) << c[0] << " " << c[1];

        Fixture f;
        // The same clip is then sent through query_state, which must apply the same rule to
        // end_tick.
        f.arranger->setArrangement(broken);
        auto executor = f.make();
        const auto state = executor->queryState().result;
        const auto& clipValue = (*(*state["audio_tracks"]->arrayValue())[0]["clips"]->arrayValue())[0];
        EXPECT_EQ(clipValue["end_tick"]->doubleValue(), 960);
        // JSON has no way to write NaN or infinity, so a single such number in the state would
        // spoil the whole answer.
        EXPECT_NO_THROW(state.encodedString());
    }
}

// Works down the sources of the playhead: a bridge comes first, then an engine that is playing,
// then the frozen tick, which starts at 0. The steps add sources one by one, so their order
// matters.
TEST(AgentCommandExecutorTest, PlayheadRule) {
    Fixture f;
    auto executor = f.make();
    EXPECT_EQ(executor->currentPlayheadTick(), 0);
    executor->frozenPlayheadTick = 960;
    EXPECT_EQ(executor->currentPlayheadTick(), 960);
    f.engine = std::make_shared<FakeEngine>();
    f.engine->second = 1.0;  // 960 ticks at 120 BPM
    auto withEngine = f.make();
    withEngine->frozenPlayheadTick = 100;
    // A stopped engine does not count, although it reports second 1.0; the frozen tick is used.
    EXPECT_EQ(withEngine->currentPlayheadTick(), 100);
    f.engine->playing = true;
    // One second at 120 BPM is 2 beats of 480 ticks, so 960.
    EXPECT_DOUBLE_EQ(withEngine->currentPlayheadTick(), 960);
    f.engine->second = -3;
    // A negative time is held at 0. It does not fall back to the frozen 100, because the engine is
    // still playing.
    EXPECT_EQ(withEngine->currentPlayheadTick(), 0);
    // Assigned after withEngine was made and picked up all the same. The bridge is not playing and
    // the engine is, yet the bridge's position wins: 2 bars of 1920 ticks are 3840.
    f.bridge = std::make_shared<FakeBridge>();
    f.bridge->bar = 2;
    EXPECT_DOUBLE_EQ(withEngine->currentPlayheadTick(), 3840);
    f.bridge->bar = -1;
    EXPECT_EQ(withEngine->currentPlayheadTick(), 0);
    // NaN compares false with everything, so a plain test for less than 0 would let it through; it
    // must come out as 0 too.
    f.bridge->bar = NAN;
    EXPECT_EQ(withEngine->currentPlayheadTick(), 0);
}

// Checks that one position is expressed consistently as bars, beats, ticks and seconds, and which
// source supplies which field.
TEST(AgentCommandExecutorTest, GetTransport) {
    Fixture f;
    f.bridge = std::make_shared<FakeBridge>();
    // In 4/4 at 120 BPM, position 1.25 is one whole bar plus a quarter of the next. bar_index
    // counts from 0 and gives 1, bar counts from 1 and gives 2. The quarter bar is one full beat,
    // so the position is at the start of beat 2. In all it is 1.25 times 1920, or 2400 ticks, and
    // 1.25 times 2 seconds, or 2.5.
    f.bridge->bar = 1.25;
    f.bridge->playing = true;
    auto executor = f.make();
    // An arbitrary value other than 0, so the check below shows that the counter is passed on.
    executor->stateGeneration = 7;
    const auto t = executor->getTransport().result;
    EXPECT_EQ(t["bar"]->intValue(), 2);
    EXPECT_EQ(t["bar_index"]->intValue(), 1);
    EXPECT_EQ(t["beat"]->intValue(), 2);
    EXPECT_EQ(t["tick_in_beat"]->doubleValue(), 0);
    EXPECT_EQ(t["bar_position"]->doubleValue(), 1.25);
    EXPECT_EQ(t["playhead_seconds"]->doubleValue(), 2.5);
    EXPECT_EQ(t["playhead_ticks"]->doubleValue(), 2400);
    EXPECT_EQ(t["time_signature"]->stringValue(), "4/4");
    EXPECT_EQ(t["tempo"]->doubleValue(), 120);
    EXPECT_EQ(t["playing"]->boolValue(), true);
    // The rate reported when there is no engine to ask.
    EXPECT_EQ(t["sample_rate"]->doubleValue(), 44100);
    EXPECT_EQ(t["monotonic_ns"]->intValue(), 42);
    EXPECT_EQ(t["state_generation"]->intValue(), 7);

    // The engine wins for "playing" and the sample rate.
    f.engine = std::make_shared<FakeEngine>();
    // A new executor is needed, because the first one was built while the engine was still null.
    auto withEngine = f.make();
    const auto e = withEngine->getTransport().result;
    // The bridge still says it is playing and the engine says it is not, so false shows which one
    // was asked.
    EXPECT_EQ(e["playing"]->boolValue(), false);
    EXPECT_EQ(e["sample_rate"]->doubleValue(), 48000);
    // The position still comes from the bridge, whatever the engine reports.
    EXPECT_EQ(e["bar_position"]->doubleValue(), 1.25);
    f.bridge.reset();
    f.engine.reset();
    // With neither source there is still a complete answer: stopped, at tick 0.
    const auto bare = f.make()->getTransport().result;
    EXPECT_EQ(bare["playing"]->boolValue(), false);
    EXPECT_EQ(bare["playhead_ticks"]->doubleValue(), 0);
}

// Goes through the state the agent sees for three kinds of track: one without blocks, one with
// blocks and an aggregate. Numbers that JSON cannot hold and an open project folder follow.
TEST(AgentCommandExecutorTest, QueryState) {
    Fixture f;
    Arrangement arrangement;
    Track plain("gm-0");
    plain.customName = "Lead";
    // Has more digits than are reported; the answer is rounded to four decimals, -3.1235.
    plain.volumeDb = -3.123456f;
    // The later block comes first in the list on purpose of the range check: the track must span
    // from the smallest start, 480, to the largest end, 1920 plus 960, or 2880, whatever the order
    // of its blocks.
    Track withBlocks("gm-0",
                     {Block(1920, 960, {MIDINote(60, 100, 0, 10), MIDINote(62, 100, 10, 10)}), Block(480, 480)});
    Track aggregate("gm-0");
    aggregate.isAggregate = true;
    arrangement.tracks = {plain, withBlocks, aggregate};
    f.arranger->setArrangement(arrangement);
    auto executor = f.make();
    auto state = executor->queryState().result;
    // This and tracks below refer into state, so neither may be used once state has been assigned
    // again further down.
    const auto& project = *state["project"];
    EXPECT_EQ(project["has_project"]->boolValue(), false);
    EXPECT_TRUE(project["root"]->isNull());
    EXPECT_TRUE(project["name"]->isNull());
    const auto& tracks = *state["tracks"]->arrayValue();
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0]["name"]->stringValue(), "Lead");
    EXPECT_EQ(tracks[0]["volume_db"]->doubleValue(), -3.1235);
    // A track without blocks reports an empty range at 0.
    EXPECT_EQ(tracks[0]["start_tick"]->doubleValue(), 0);
    EXPECT_EQ(tracks[0]["end_tick"]->doubleValue(), 0);
    EXPECT_EQ(tracks[1]["start_tick"]->doubleValue(), 480);
    EXPECT_EQ(tracks[1]["end_tick"]->doubleValue(), 2880);
    EXPECT_EQ(tracks[1]["note_count"]->intValue(), 2);
    EXPECT_EQ(tracks[1]["type"]->stringValue(), "midi");
    EXPECT_EQ(tracks[2]["type"]->stringValue(), "aggregate");
    EXPECT_EQ(tracks[1]["id"]->stringValue(), withBlocks.id.string());
    // The last block ends at tick 2880, and 2880 divided by 1920 is 1.5 bars.
    EXPECT_EQ((*state["arrangement"])["total_bars"]->doubleValue(), 1.5);
    EXPECT_EQ((*state["arrangement"])["time_signature"]->stringValue(), "4/4");
    // Putting a whole arrangement in place leaves no undo step.
    EXPECT_EQ(state["undo_depth"]->intValue(), 0);
    EXPECT_NO_THROW(state.encodedString());

    // Stored values that are not finite never make the answer unencodable.
    arrangement.tracks[0].volumeDb = NAN;
    arrangement.tracks[0].panPos = INFINITY;
    f.arranger->setArrangement(arrangement);
    state = executor->queryState().result;
    // A value that is not finite is sent as null, so the agent can tell it from a real 0 dB.
    EXPECT_TRUE((*state["tracks"]->arrayValue())[0]["volume_db"]->isNull());
    EXPECT_NO_THROW(state.encodedString());

    // The executor was made before this; it asks for the folder anew, and the project takes its
    // name from the last part of the path.
    f.root = "/tmp/Songs/My Song";
    state = executor->queryState().result;
    EXPECT_EQ((*state["project"])["has_project"]->boolValue(), true);
    EXPECT_EQ((*state["project"])["name"]->stringValue(), "My Song");
}

// execute() hands out a query_state answer along with its encoded text and reuses it while nothing
// it shows has changed. Each kind of change that reaches the state must bring a new text.
TEST(AgentCommandExecutorTest, QueryStateIsKeptUntilSomethingItShowsChanges) {
    Fixture f;
    // A sound of the user's own, used by the second track, so its name in the library is part of
    // what the state shows.
    Sound pad;
    pad.id = "user-pad";
    pad.origin = SoundOrigin::user;
    pad.name = "Pad One";
    f.home.library().upsert(pad);
    Arrangement arrangement;
    Track lead("gm-0");
    lead.customName = "Lead";
    arrangement.tracks = {lead, Track("user-pad")};
    f.arranger->setArrangement(arrangement);
    auto executor = f.make();
    // Goes through execute(), since that is the path that carries encodedResult. The direct calls
    // to queryState() below serve as the yardstick for what the text should be.
    const auto query = [&] { return executor->execute(AgentAPIMethod::queryState, std::nullopt, f.client); };

    auto previous = query();
    ASSERT_TRUE(previous.encodedResult);
    // The ready-made text must match the encoded value, or the agent would be told something other
    // than what the result holds.
    EXPECT_EQ(*previous.encodedResult, previous.result.encodedString());
    EXPECT_EQ(*previous.encodedResult, executor->queryState().result.encodedString());
    // Asked again with nothing changed: the same text, not built again.
    EXPECT_EQ(query().encodedResult, previous.encodedResult);

    const std::string leadID = lead.id.string();
    // One way to make the kept answer outdated; what names the step in failure messages.
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    // The steps run in this order on the same document and lean on each other. Undo needs the edit
    // before it, redo needs the undo, and clearing the history changes the state only because
    // there is a step to clear. The new document brings back the name Lead, which differs from
    // Lead Two. The last three leave the arrangement alone and must be noticed by other means.
    const Change changes[] = {
        {"an edit", [&] { EXPECT_TRUE(f.arranger->renameTrack(leadID, "Lead Two")); }},
        {"undo", [&] { f.arranger->undo(); }},
        {"redo", [&] { f.arranger->redo(); }},
        {"a cleared history", [&] { f.arranger->undoStack().reset(); }},
        {"a whole new document", [&] { f.arranger->setArrangement(arrangement); }},
        {"another project folder", [&] { f.root = "/tmp/Songs/Other"; }},
        {"a write through the agent", [&] { executor->stateGeneration += 1; }},
        {"a renamed sound",
         [&] {
             pad.name = "Pad Two";
             f.home.library().upsert(pad);
         }},
    };
    for (const Change& change : changes) {
        change.apply();
        const auto after = query();
        ASSERT_TRUE(after.encodedResult) << change.what;
        // Each step is compared with the one just before it, so a step that changes nothing
        // visible fails here as well.
        EXPECT_NE(*after.encodedResult, *previous.encodedResult) << change.what;
        // Differing is not enough: the new text must also be the current state, not some older
        // answer.
        EXPECT_EQ(*after.encodedResult, executor->queryState().result.encodedString()) << change.what;
        EXPECT_EQ(*after.encodedResult, after.result.encodedString()) << change.what;
        previous = after;
    }
}

// Note listings are kept separately for each set of parameters. Switching between two requests
// must not mix up their answers, and a changed document must make them outdated.
TEST(AgentCommandExecutorTest, NoteListingsAreKeptPerParametersUntilTheDocumentChanges) {
    Fixture f;
    Arrangement arrangement;
    // Two notes, at pitches 60 and 64, so a lower limit of 62 keeps just the second.
    Track track("gm-0", {Block(0, 1920, {MIDINote(60, 100, 0, 10), MIDINote(64, 90, 480, 10)})});
    arrangement.tracks = {track};
    f.arranger->setArrangement(arrangement);
    auto executor = f.make();
    const std::string id = track.id.string();
    const auto list = [&](Value parameters) {
        return executor->execute(AgentAPIMethod::listNotes, parameters, f.client);
    };
    const Value all = params({{"track", Value::string(id)}});
    const Value high = params({{"track", Value::string(id)}, {"pitch_low", Value::number(62)}});
    const auto first = list(all);
    const auto firstHigh = list(high);
    ASSERT_TRUE(first.encodedResult);
    ASSERT_TRUE(firstHigh.encodedResult);
    EXPECT_EQ((*first.result["returned"]).intValue(), 2);
    EXPECT_EQ((*firstHigh.result["returned"]).intValue(), 1);
    // Asked again after the other request has been answered, so a store holding only the latest
    // listing could not simply hand this one back.
    EXPECT_EQ(list(all).encodedResult, first.encodedResult);
    EXPECT_EQ(list(high).encodedResult, firstHigh.encodedResult);
    // The audit entry must come with a repeated answer too, not only with the first.
    EXPECT_EQ(list(all).auditObject, "track:" + id);

    // A refused request is answered afresh each time and leaves the kept answers alone.
    const Value refused = params({{"track", Value::string(id)}, {"limit", Value::number(0)}});
    // Sent twice, because a refusal that was remembered as an answer would show on the second
    // call.
    EXPECT_EQ(errorOf([&] { list(refused); }).code(), AgentAPIErrorCode::invalidParams);
    EXPECT_EQ(errorOf([&] { list(refused); }).code(), AgentAPIErrorCode::invalidParams);
    EXPECT_EQ(list(all).encodedResult, first.encodedResult);

    // Adds a note at pitch 70 to the same track. The track keeps its identifier, so the parameters
    // built above still find it.
    std::vector<MIDINote> notes = arrangement.tracks[0].blocks[0].notes;
    notes.push_back(MIDINote(70, 80, 960, 10));
    arrangement.tracks[0].blocks[0].notes = notes;
    f.arranger->setArrangement(arrangement);
    const auto after = list(high);
    // Pitches 64 and 70 now both pass the limit of 62; the kept answer would still say 1.
    EXPECT_EQ((*after.result["returned"]).intValue(), 2);
    EXPECT_EQ(*after.encodedResult, after.result.encodedString());
}

// Failures from the project file layer are turned into API errors by kind: a bad folder is the
// caller's path error, failed reading or writing is an I/O failure, and having no project open is
// a matter of app state. The detail text is worked into the message where there is any.
TEST(AgentCommandExecutorTest, ShellErrorsAsTheAgentSeesThem) {
    using K = AgentProjectFileError::Kind;
    const struct {
        AgentProjectFileError error;
        AgentAPIErrorCode code;
        std::string message;
    } cases[] = {
        {AgentProjectFileError(K::notADirectory, "/x"), AgentAPIErrorCode::invalidPath, "Not a usable folder: '/x'."},
        {AgentProjectFileError(K::openFailed, "bad"), AgentAPIErrorCode::ioFailure, "Cannot open project: bad"},
        {AgentProjectFileError(K::writeFailed, "full"), AgentAPIErrorCode::ioFailure,
         "Cannot write project files: full"},
        {AgentProjectFileError(K::noProjectOpen), AgentAPIErrorCode::appState,
         "No project is open; open or save one first."},
    };
    for (const auto& c : cases) {
        const auto error = AgentCommandExecutor::projectFileError(c.error);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
    }
    // An exception of another type still becomes an I/O failure and keeps its own text.
    const auto other = AgentCommandExecutor::projectFileError(std::runtime_error("disk gone"));
    EXPECT_EQ(other.code(), AgentAPIErrorCode::ioFailure);
    EXPECT_EQ(other.message(), "Project operation failed: disk gone");
}

// Whatever the method, a value of the wrong kind, a position past the furthest bar a method takes,
// or params that are no object are refused as invalid params naming the key, and nothing changes.
TEST(AgentCommandExecutorTest, MistypedOrFarParametersAreRefusedBeforeAnythingChanges) {
    using M = AgentAPIMethod;
    // The two export paths point in here, so the test can see whether a refused export left a file
    // behind. All cases share the folder.
    testing::TempDir out;
    // One request that must be refused, with the key it must be blamed on. Members are joined by
    // dots and list items counted from 0, so the second note's pitch is notes[1].note. Some cases
    // fail only in combination: a section at bar 9999 is allowed, but 8 bars of length would carry
    // it to 10007, so length_bars is named and not start_bar. The tick 18446744073709551616 is 2
    // to the power of 64, too large for any 64-bit integer.
    const struct {
        AgentAPIMethod method;
        std::string params;  // TRACK, WAV and MID stand for a track identifier and two output paths
        std::string field;
        bool quoted = true;  // the message names the field in quotes
    } cases[] = {
        {M::exportMix, R"({"path":"WAV","range":"1-4"})", "range"},
        {M::exportMix, R"({"path":"WAV","range":{"start_bar":1,"end_bar":4}})", "range"},
        {M::exportMix, R"({"path":"WAV","sample_rate":"48000"})", "sample_rate"},
        {M::exportMix, R"({"path":"WAV","range":[0,1e15]})", "range"},
        {M::exportStems, R"(["WAV"])", "params"},
        {M::exportMidi, R"({"path":"MID","range":[0,1e9]})", "range"},
        {M::addMarker, R"([3,"x"])", "params"},
        {M::clearProject, R"("yes")", "params"},
        {M::ping, "[]", "params"},
        {M::addMarker, R"({"tick":18446744073709551616})", "tick"},
        {M::addMarker, R"({"bar":1e15})", "bar"},
        {M::addMarker, R"({"bar":"2"})", "bar"},
        {M::addMarker, R"({"bar":2,"name":5})", "name"},
        {M::setLoop, R"({"enabled":true,"start_bar":0,"end_bar":1e15})", "end_bar"},
        {M::setLoop, R"({"enabled":"yes","start_bar":0,"end_bar":1})", "enabled"},
        {M::setTempo, R"({"bpm":100,"bar":1e6})", "bar"},
        {M::setTimeSignature, R"({"beats":3,"unit":4,"tick":1e12})", "tick"},
        {M::addSection, R"({"name":"A","start_bar":9999,"length_bars":8})", "length_bars"},
        {M::setChords, R"({"slots":[{"bar":20000,"chord":"C"}]})", "slots[0].bar"},
        {M::createTrack, R"({"name":5})", "name"},
        {M::createTrack, R"({"type":["audio"]})", "type"},
        {M::setTrackMixer, R"({"track":"TRACK","volume":0.5,"mute":"true"})", "mute"},
        {M::addNotes, R"({"track":"TRACK","notes":[{"tick":0,"note":60,"velocity":"loud"}]})", "notes[0].velocity"},
        {M::addNotes, R"({"track":"TRACK","notes":[{"tick":1099511627776,"note":60}]})", "notes[0].tick"},
        {M::updateNotes, R"({"track":"TRACK","ids":["X"],"set":{"note":62,"velocity":"x"}})", "set.velocity"},
        {M::addNotes, R"({"track":"TRACK","notes":[{"tick":"0","note":60}]})", "notes[0].tick", false},
        {M::addNotes, R"({"track":"TRACK","notes":[{"tick":0,"note":60},{"tick":0,"note":"C4"}]})", "notes[1].note",
         false},
        {M::addNotes, R"({"track":"TRACK","notes":[{"tick":0,"note":60},{"tick":[],"note":60}]})", "notes[1].tick",
         false},
        {M::addNotes, R"({"track":"TRACK","notes":[60]})", "notes[0]", false},
        {M::createTrack, R"({"plain":"yes"})", "plain"},
        {M::createTrack, R"({"plain":1})", "plain"},
        {M::createTrack, R"({"type":"audio","plain":{}})", "plain"},
        {M::createTrack, R"({"type":"vocal_synth","plain":[]})", "plain"},
        {M::createTrack, R"({"type":"audio","sound":5})", "sound"},
        {M::createTrack, R"({"type":"vocal_synth","sound":{"id":"gm-0"}})", "sound"},
        {M::writeCC, R"({"track":"TRACK","controller":1,"range":3,"pattern":{"kind":"value","value":64}})", "range"},
        {M::writeCC, R"({"track":"TRACK","controller":1,"range":true,"pattern":{"kind":"value","value":64}})", "range"},
        {M::writeAutomation, R"({"track":"TRACK","lane":"volume","range":true,"shape":"constant","value":0.5})",
         "range"},
        {M::writeAutomation, R"({"track":"TRACK","lane":"volume","range":2,"shape":"constant","value":0.5})", "range"},
        {M::deleteAutomation, R"({"track":"TRACK","lane":"volume","range":1})", "range"},
        {M::deleteAutomation, R"({"track":"TRACK","lane":"volume","range":false})", "range"},
        {M::deleteAutomation, R"({"track":"TRACK","lane":"volume","range":"0-4"})", "range"},
        {M::deleteNotes, R"({"track":"TRACK","filter":{"bar":{"min":0,"max":1e9}}})", "filter.bar"},
        {M::deleteNotes, R"({"track":"TRACK","filter":{"bar":[10001,10002]}})", "filter.bar"},
        {M::deleteNotes, R"({"track":"TRACK","filter":{"bars":"0-20000"}})", "filter.bars"},
        {M::deleteNotes, R"({"track":"TRACK","filter":{"fromBar":0,"toBar":"1e6"}})", "filter.toBar"},
        {M::deleteNotes, R"({"track":"TRACK","filter":{"tick":[0,1e12]}})", "filter.tick"},
        {M::updateNotes, R"({"track":"TRACK","filter":{"barTo":20000},"set":{"velocity":90}})", "filter.barTo"},
        {M::updateNotes, R"({"track":"TRACK","filter":{"bar":[0,"x"],"note":60},"set":{"velocity":90}})",
         "filter.bar.max"},
        {M::deleteNotes, R"({"track":"TRACK","filter":{"note":60,"vel":{"min":"loud"}}})", "filter.vel.min"},
        {M::deleteNotes, R"({"track":"TRACK","filter":{"note":60,"bar":{}}})", "filter.bar"},
        {M::deleteNotes, R"({"track":"TRACK","filter":{"note":60,"tick":[0,1,2]}})", "filter.tick"},
        // True and false are no bound, also as one end of a range.
        {M::updateNotes, R"({"track":"TRACK","filter":{"bar":[0,true]},"set":{"velocity":90}})", "filter.bar.max"},
        {M::updateNotes, R"({"track":"TRACK","filter":{"bar":{"min":0,"max":true}},"set":{"velocity":90}})",
         "filter.bar.max"},
        {M::updateNotes, R"({"track":"TRACK","filter":{"vel":[true,127]},"set":{"velocity":90}})", "filter.vel.min"},
        {M::deleteNotes, R"({"track":"TRACK","filter":{"bar":[true,2]}})", "filter.bar.min"},
        {M::deleteNotes, R"({"track":"TRACK","filter":{"note":{"low":false}}})", "filter.note.low"},
        // A key nothing reads would widen the selection or drop the change unseen.
        {M::deleteNotes, R"({"track":"TRACK","filter":{"bar":[0,2],"pitchh":[60,60]}})", "filter.pitchh"},
        {M::updateNotes, R"({"track":"TRACK","filter":{"Bar":[0,2],"note":60},"set":{"velocity":90}})", "filter.Bar"},
        {M::deleteNotes, R"({"track":"TRACK","filter":{"bar":{"min":0,"mx":2}}})", "filter.bar.mx"},
        {M::updateNotes, R"({"track":"TRACK","filter":{"bar":[0,2]},"set":{"velocity":90,"pitch":60}})", "set.pitch"},
        {M::updateNotes, R"({"track":"TRACK","ids":["X"],"set":{"length":240,"lyrics":"la"}})", "set.length"},
        {M::deleteNotes, R"({"track":"TRACK","ids":["X",7]})", "ids[1]", false},
        {M::deleteTracks, R"({"tracks":["TRACK",false]})", "tracks[1]", false},
        {M::setEffectChain, R"({"track":"TRACK","effects":["reverb"]})", "effects[0]", false},
        {M::setChords, R"({"slots":[{"bar":0,"chord":7}]})", "slots[0].chord"},
        {M::setChords, R"({"slots":["C"]})", "slots[0]", false},
        {M::listNotes, R"({"track":"TRACK","from_bar":"2"})", "from_bar"},
        {M::listSounds, R"({"is_drum":"true"})", "is_drum"},
        {M::writeCC,
         R"({"track":"TRACK","controller":1,"range":[0,2],"pattern":{"kind":"waveform","period_bars":"1"}})",
         "pattern.period_bars"},
        {M::writeAutomation,
         R"({"track":"TRACK","lane":"volume","range":[0,2],"shape":"linear","points":[{"bar":1e6,"value":0.5}]})",
         "points[0].bar"},
    };
    // Fills in the placeholders of a case. This waits until the case runs because the track's
    // identifier is new for each arrangement.
    const auto substituted = [&](std::string text, const std::string& track) {
        // The search goes on behind the inserted value, so a value that contained its own
        // placeholder would not be replaced again without end. The first pair spells out the type
        // that the two bare lists after it take on.
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"TRACK", track},
                                          {"WAV", (out / "mix.wav").string()},
                                          {"MID", (out / "song.mid").string()}})
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
                text.replace(at, name.size(), value);
        return text;
    };
    for (const auto& c : cases) {
        // Each case gets its own document, so one that wrongly goes through cannot disturb the
        // next.
        Fixture f;
        // All scopes and destructive rights are granted, which leaves the parameters as the only
        // reason to refuse.
        f.client = clientWith({allAgentAPIScopes.begin(), allAgentAPIScopes.end()}, true);
        Arrangement arrangement;
        arrangement.tracks = {Track("gm-0", {})};
        f.arranger->setArrangement(arrangement);
        auto executor = f.make();
        const std::string text = substituted(c.params, arrangement.tracks[0].id.string());
        const std::string name = std::string(toString(c.method)) + " " + text;
        // A copy, not a reference, since it is compared with the live arrangement after the call.
        const Arrangement before = f.arranger->arrangement();
        const size_t depth = f.arranger->undoStack().depth();

        std::optional<AgentCommandExecuting::Result> answered;
        // Uses the form with a completion for all methods, because the exports answer that way, so
        // one check fits every case.
        executor->execute(c.method, Value::decode(text), f.client, CancellationToken(),
                          [&](AgentCommandExecuting::Result result) { answered = std::move(result); });
        // No answer at all counts as not refused. The rest of the round is skipped, because there
        // is no exception to look into.
        if (!answered || !std::holds_alternative<std::exception_ptr>(*answered)) {
            ADD_FAILURE() << name << ": not refused";
            continue;
        }
        const auto error = errorOf([&] { std::rethrow_exception(std::get<std::exception_ptr>(*answered)); });
        EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams) << name << ": " << error.message();
        const Value* field = error.data()["field"];
        // A missing field entry is compared as an empty optional, so it shows up as a failed check
        // instead of a null dereference.
        EXPECT_EQ(field ? field->stringValue() : std::nullopt, c.field) << name << ": " << error.message();
        // Where the quoted flag is false, the message gives the place without quotes, so only the
        // bare text is searched for.
        EXPECT_NE(error.message().find(c.quoted ? "'" + c.field + "'" : c.field), std::string::npos)
            << name << ": " << error.message();
        EXPECT_TRUE(f.arranger->arrangement() == before) << name;
        // Checked apart from the document: an edit that was made and then reversed could leave it
        // equal and still have touched the history.
        EXPECT_EQ(f.arranger->undoStack().depth(), depth) << name;
        EXPECT_FALSE(std::filesystem::exists(out / "mix.wav") || std::filesystem::exists(out / "song.mid")) << name;
    }
}

// Null stays what it always was, a parameter not given, and the furthest bar itself is taken.
TEST(AgentCommandExecutorTest, NullParametersAreNotGivenAndTheFurthestBarIsTaken) {
    // Starts from an empty project, which is why the loop below has to be clamped.
    Fixture f;
    auto executor = f.make();
    EXPECT_NO_THROW(executor->execute(AgentAPIMethod::ping, Value::null(), f.client));
    EXPECT_NO_THROW(executor->execute(AgentAPIMethod::listSounds,
                                      params({{"is_drum", Value::null()}, {"limit", Value::null()}}), f.client));
    // Within the bound, the loop is still clamped to the project's end.
    const auto loop = executor->execute(AgentAPIMethod::setLoop,
                                        params({{"enabled", Value::null()},
                                                {"start_bar", Value::number(0)},
                                                {"end_bar", Value::number(AgentCommandExecutor::maxPositionBar)}}),
                                        f.client);
    // The furthest bar passes the range check and is then pulled back to the project's end, and
    // the answer says so. A position beyond it would have been refused instead.
    ASSERT_NE(loop.result["clamped_to_project_tail"], nullptr);
    EXPECT_EQ(loop.result["clamped_to_project_tail"]->boolValue(), true);
    // The null tick counts as not given, so the bar next to it sets the position.
    const auto marker =
        executor
            ->execute(AgentAPIMethod::addMarker,
                      params({{"tick", Value::null()}, {"bar", Value::number(AgentCommandExecutor::maxPositionBar)}}),
                      f.client)
            .result;
    ASSERT_NE(marker["bar"], nullptr);
    // Unlike the loop, a marker may stand past the project's end, so its bar comes back unchanged.
    EXPECT_EQ(marker["bar"]->doubleValue(), AgentCommandExecutor::maxPositionBar);
    // A null name is no name: the marker is named as one sent without it.
    const auto named = executor->execute(AgentAPIMethod::addMarker,
                                         params({{"bar", Value::number(2)}, {"name", Value::null()}}), f.client);
    ASSERT_NE(named.result["name"], nullptr);
    // A name of another kind than a string is read as empty here, so it fails the check too.
    EXPECT_FALSE(named.result["name"]->stringValue().value_or("").empty());
}

}  // namespace
}  // namespace qarn
