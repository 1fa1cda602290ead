/*
 * Runs set_track_mixer through the command executor and checks what it refuses, stores, reports
 * and passes on. A test builds a MixerFixture, adds tracks to its arranger, sends parameters made
 * by trackParams, and gets back either a result or the caught error. It then compares the
 * `changed` object of the answer with the track fields, the depth of the undo stack and the calls
 * the engine recorded. Where depth matters it is read after the tracks are set up, so the
 * difference belongs to the calls under test.
 */
#include <gtest/gtest.h>

#include <memory>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;
using M = AgentAPIMethod;

// Keeps the mute and solo calls it receives as text in order of arrival, so a test can compare the
// sequence across tracks as well as the values: setMute(true, "X") becomes "mute X on".
class MixerEngine : public AgentPlaybackEngine {
public:
    std::vector<std::string> calls;
    bool isPlaying() const override { return false; }
    double currentSecond() const override { return 0; }
    double sampleRate() const override { return 48000; }
    void setMute(bool muted, const std::string& trackID) override {
        calls.push_back("mute " + trackID + (muted ? " on" : " off"));
    }
    void setSolo(bool solo, const std::string& trackID) override {
        calls.push_back("solo " + trackID + (solo ? " on" : " off"));
    }
};

struct MixerFixture {
    // Declared first, so it is constructed before the arranger and destroyed after it and the
    // executor.
    testing::SoundLibraryHome home;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    // Exists even when the executor is given no engine, so tests can read `calls` without a null
    // check.
    std::shared_ptr<MixerEngine> engine = std::make_shared<MixerEngine>();
    AgentClient client;
    std::unique_ptr<AgentCommandExecutor> executor;

    // With false the executor gets a null engine. The last argument is a callback that answers
    // with an empty path.
    explicit MixerFixture(bool withEngine = true) {
        executor = std::make_unique<AgentCommandExecutor>(arranger, withEngine ? engine : nullptr,
                                                          [] { return std::optional<std::filesystem::path>(); });
    }
    AgentCommandExecutor::Outcome run(Value params) {
        return executor->execute(M::setTrackMixer, std::optional<Value>(std::move(params)), client);
    }
    Value call(Value params) { return run(std::move(params)).result; }
    // Returns the caught error by value so a test can inspect it after the call. If nothing is
    // thrown, the test is marked failed and a placeholder error comes back, so the caller's next
    // expectations still run. Exceptions of another type pass through to the test.
    AgentAPIError refusal(Value params) {
        try {
            call(std::move(params));
        } catch (const AgentAPIError& error) {
            return error;
        }
        ADD_FAILURE() << "no AgentAPIError";
        return AgentAPIError::appState("none");
    }
    size_t depth() const { return arranger->undoStack().depth(); }
    // Undoes on a copy of the stack to learn the label of the newest step, so the arranger's own
    // stack keeps its depth. The answer is an empty string when there is no step to undo.
    std::string topLabel() const {
        UndoStack copy = arranger->undoStack();
        const auto step = copy.undoWithLabel(arranger->arrangement());
        return step ? step->label : std::string();
    }
    // The id must name an entry of `tracks`, since the index is dereferenced unchecked; audio
    // tracks sit in `audioTracks` and are read from there. Fetch the reference again after an undo
    // instead of keeping the old one.
    const Track& track(const std::string& id) const {
        return arranger->arrangement().tracks[*arranger->trackIndex(id)];
    }
    std::string addMidi(const std::string& name) { return arranger->addTrackWithSound("gm-0", name).id.string(); }
    std::string addAudio(const std::string& name) {
        AudioTrackItem item(name);
        arranger->addAudioTrack(item);
        return item.id.string();
    }
    // A layered track with two layers; the parent's id first.
    std::vector<std::string> addLayered() {
        // The ids returned below are those of these local tracks, so the tests rely on the group
        // keeping the ids of the layers it is given.
        Track a("gm-48");
        Track b("gm-49");
        const auto parent = arranger->createAggregate("Strings", {a, b});
        return {parent->id.string(), a.id.string(), b.id.string()};
    }
};

// Gives nullopt when the error data has no "field", which is how an unknown track is told apart
// from a bad parameter.
std::optional<std::string> mixerFieldOf(const AgentAPIError& error) {
    const Value* field = error.data()["field"];
    return field ? field->stringValue() : std::nullopt;
}

// Sets "track" by assignment, so the id passed here wins over a "track" already in `more`.
Value trackParams(const std::string& id, Value::Object more) {
    more["track"] = Value::string(id);
    return Value::object(std::move(more));
}

// Pins the order of the checks: a missing track, a wrong kind, an unknown key, no field given, and
// the track lookup last. The closing expectations show that none of the refusals left a trace.
TEST(AgentMixerMethodsTest, ParameterChecksComeFirstAndNameTheField) {
    MixerFixture f;
    const std::string id = f.addMidi("Lead");
    const size_t before = f.depth();

    auto error = f.refusal(Value::object({{"volume", Value::number(1)}}));
    EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
    EXPECT_EQ(error.message(), "Missing required string parameter 'track'.");
    EXPECT_EQ(mixerFieldOf(error), "track");
    // An empty id counts as missing and is not looked up.
    EXPECT_EQ(f.refusal(Value::object({{"track", Value::string("")}, {"volume", Value::number(1)}})).message(),
              "Missing required string parameter 'track'.");

    // A wrong kind is refused, naming the first such key, before the track is looked for.
    for (const auto& target : {id, std::string("NOT-A-TRACK")}) {
        // Three values are of the wrong kind and volume is the one named, although mute and solo
        // stand before it here. The null pan is no error, as null means not given.
        error = f.refusal(trackParams(target, {{"mute", Value::string("yes")},
                                               {"solo", Value::number(1)},
                                               {"volume", Value::string("-3")},
                                               {"pan", Value::null()}}));
        EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
        EXPECT_EQ(error.message(), "'volume' must be a number.");
        EXPECT_EQ(mixerFieldOf(error), "volume");
    }
    // Nothing given but null: the complaint is about the fields. A key it does not take is named.
    error = f.refusal(trackParams(id, {{"pan", Value::null()}, {"gain", Value::null()}}));
    EXPECT_EQ(error.message(), "Provide at least one of volume/pan/mute/solo.");
    EXPECT_EQ(mixerFieldOf(error), "volume");
    // There is still nothing to set, yet the unknown key is reported, so that check runs before
    // the one for at least one field. Above, a null 'gain' went unnoticed.
    error = f.refusal(trackParams(id, {{"pan", Value::null()}, {"gain", Value::number(2)}}));
    EXPECT_EQ(error.message(), "Unknown key 'gain'; set_track_mixer takes: mute, pan, solo, track, volume.");
    EXPECT_EQ(mixerFieldOf(error), "gain");

    // The parameters are valid here, so the lookup alone fails.
    error = f.refusal(trackParams("NOT-A-TRACK", {{"volume", Value::number(-3)}}));
    EXPECT_EQ(error.code(), AgentAPIErrorCode::notFound);
    EXPECT_EQ(error.message(), "Unknown track id 'NOT-A-TRACK'.");
    EXPECT_EQ(mixerFieldOf(error), std::nullopt);

    // Identifiers match in their canonical upper-case form only.
    std::string lower = id;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Guards the check below: an id without letters would be unchanged by lower-casing and would
    // be found.
    ASSERT_NE(lower, id);
    EXPECT_EQ(f.refusal(trackParams(lower, {{"mute", Value::bool_(true)}})).message(),
              "Unknown track id '" + lower + "'.");

    EXPECT_EQ(f.depth(), before);
    EXPECT_TRUE(f.engine->calls.empty());
    EXPECT_TRUE(f.track(id).isEnabled);
}

TEST(AgentMixerMethodsTest, WritesAllFourFieldsAsOneLabelledStepAndTellsTheEngine) {
    MixerFixture f;
    const std::string id = f.addMidi("Lead");
    const size_t before = f.depth();
    const auto outcome = f.run(trackParams(id, {{"volume", Value::number(-6.5)},
                                                {"pan", Value::number(-25)},
                                                {"mute", Value::bool_(true)},
                                                {"solo", Value::bool_(true)}}));
    EXPECT_EQ(outcome.auditObject, "track:" + id);
    const Value& result = outcome.result;
    EXPECT_EQ(result["id"]->stringValue(), id);
    EXPECT_EQ(result["track_id"]->stringValue(), id);
    EXPECT_EQ(*result["changed"], Value::object({{"volume", Value::number(-6.5)},
                                                 {"pan", Value::number(-25)},
                                                 {"mute", Value::bool_(true)},
                                                 {"solo", Value::bool_(true)}}));

    const Track& track = f.track(id);
    // -6.5 and -25 have exact float forms, so plain equality holds.
    EXPECT_EQ(track.volumeDb, -6.5f);
    EXPECT_EQ(track.panPos, -25.0f);
    // Mute is stored inverted: mute true means isEnabled false.
    EXPECT_FALSE(track.isEnabled);
    EXPECT_TRUE(track.isSolo);
    EXPECT_EQ(f.depth(), before + 1);
    EXPECT_EQ(f.topLabel(), "set_track_mixer");
    // Mute is sent before solo, and volume and pan add no entry.
    EXPECT_EQ(f.engine->calls, (std::vector<std::string>{"mute " + id + " on", "solo " + id + " on"}));

    // One undo brings every field back.
    f.arranger->undo();
    const Track& restored = f.track(id);
    EXPECT_EQ(restored.volumeDb, 0.0f);
    EXPECT_EQ(restored.panPos, 0.0f);
    EXPECT_TRUE(restored.isEnabled);
    EXPECT_FALSE(restored.isSolo);
}

// Volume is held to -120 through 6 and pan to -100 through 100. The track keeps the float, while
// the answer rounds to four decimals: 12.34567 is reported as 12.3457, and 0.1f, which widens to
// about 0.100000001, as 0.1.
TEST(AgentMixerMethodsTest, ClampsAndReportsTheStoredValue) {
    struct Case {
        const char* key;
        Value given;
        float stored;
        double reported;
    };
    // clang-format off
    const Case cases[] = {
        {"volume", Value::number(-200),   -120,  -120},
        {"volume", Value::number(1e300),  6,     6},
        {"volume", Value::number(0.1),    0.1f,  0.1},
        {"volume", Value::number(-3.33333), -3.33333f, -3.3333},
        {"pan",    Value::number(250),    100,   100},
        {"pan",    Value::number(-1000),  -100,  -100},
        {"pan",    Value::number(12.34567), 12.34567f, 12.3457},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A new fixture per case starts the track from its default values, so each given value is
        // a real change and appears in `changed`.
        MixerFixture f;
        const std::string id = f.addMidi("Lead");
        const Value result = f.call(trackParams(id, {{c.key, c.given}}));
        const Track& track = f.track(id);
        EXPECT_EQ(std::string(c.key) == "volume" ? track.volumeDb : track.panPos, c.stored) << c.key;
        const Value* changed = (*result["changed"])[c.key];
        // Stops the test before the pointer is dereferenced if the key is absent.
        ASSERT_TRUE(changed) << c.key;
        EXPECT_EQ(changed->doubleValue(), c.reported) << c.key;
        EXPECT_TRUE(f.engine->calls.empty()) << "volume and pan never reach the engine from here";
    }
}

TEST(AgentMixerMethodsTest, ValuesAlreadyInPlaceChangeNothing) {
    MixerFixture f;
    const std::string id = f.addMidi("Lead");
    // Puts the track in a known state directly. Depth is read afterwards, so it does not matter
    // here whether this adds a step.
    f.arranger->mutateTrack(id, false, [](Track& t) {
        t.volumeDb = 6;
        t.panPos = 10;
        t.isEnabled = false;
    });
    const size_t before = f.depth();

    // +12 dB clamps to the +6 already stored.
    EXPECT_EQ(*f.call(trackParams(id, {{"volume", Value::number(12)}}))["changed"], Value::object({}));
    // The mute matches too, because isEnabled is already false.
    EXPECT_EQ(*f.call(trackParams(id, {{"volume", Value::number(6)},
                                       {"pan", Value::number(10)},
                                       {"mute", Value::bool_(true)},
                                       {"solo", Value::bool_(false)}}))["changed"],
              Value::object({}));
    EXPECT_EQ(f.depth(), before);
    EXPECT_TRUE(f.engine->calls.empty());

    // One changed key among unchanged ones: only it is listed, but every given field is written.
    const Value result = f.call(trackParams(id, {{"volume", Value::number(6)}, {"mute", Value::bool_(false)}}));
    EXPECT_EQ(*result["changed"], Value::object({{"mute", Value::bool_(false)}}));
    EXPECT_TRUE(f.track(id).isEnabled);
    EXPECT_EQ(f.depth(), before + 1);
    EXPECT_EQ(f.engine->calls, std::vector<std::string>{"mute " + id + " off"});
}

TEST(AgentMixerMethodsTest, AudioTracksAreWrittenLikeMidiTracks) {
    MixerFixture f;
    const std::string id = f.addAudio("Vox");
    const size_t before = f.depth();
    const Value result = f.call(trackParams(id, {{"pan", Value::number(30)}, {"solo", Value::bool_(true)}}));
    EXPECT_EQ(*result["changed"], Value::object({{"pan", Value::number(30)}, {"solo", Value::bool_(true)}}));
    // An audio track is kept in its own list; the one just added is the last. Mute was not given,
    // so it stays enabled.
    const AudioTrackItem& audio = f.arranger->arrangement().audioTracks.back();
    EXPECT_EQ(audio.panPos, 30.0f);
    EXPECT_TRUE(audio.isSolo);
    EXPECT_TRUE(audio.isEnabled);
    EXPECT_EQ(f.depth(), before + 1);
    EXPECT_EQ(f.topLabel(), "set_track_mixer");
    EXPECT_EQ(f.engine->calls, std::vector<std::string>{"solo " + id + " on"});
}

TEST(AgentMixerMethodsTest, MuteAndSoloOfALayeredTrackReachEveryLayer) {
    MixerFixture f;
    const auto ids = f.addLayered();
    const size_t before = f.depth();

    // ids[0] is the parent. The answer lists each field once, however many layers it reached.
    Value result = f.call(trackParams(ids[0], {{"mute", Value::bool_(true)}, {"solo", Value::bool_(true)}}));
    EXPECT_EQ(*result["changed"], Value::object({{"mute", Value::bool_(true)}, {"solo", Value::bool_(true)}}));
    for (const auto& id : ids) {
        EXPECT_FALSE(f.track(id).isEnabled) << id;
        EXPECT_TRUE(f.track(id).isSolo) << id;
    }
    EXPECT_EQ(f.depth(), before + 1);
    EXPECT_EQ(f.topLabel(), "set_track_mixer");
    // The engine hears all mutes before the first solo, parent first within each: for p, a, b that
    // is mute p, a, b, then solo p, a, b.
    std::vector<std::string> expected;
    expected.reserve(2 * ids.size());
    for (const auto& id : ids) expected.push_back("mute " + id + " on");
    for (const auto& id : ids) expected.push_back("solo " + id + " on");
    EXPECT_EQ(f.engine->calls, expected);

    // Volume is the parent's alone.
    f.engine->calls.clear();
    result = f.call(trackParams(ids[0], {{"volume", Value::number(-6)}}));
    EXPECT_EQ(*result["changed"], Value::object({{"volume", Value::number(-6)}}));
    EXPECT_EQ(f.track(ids[0]).volumeDb, -6.0f);
    EXPECT_EQ(f.track(ids[1]).volumeDb, 0.0f);
    EXPECT_EQ(f.track(ids[2]).volumeDb, 0.0f);
    EXPECT_TRUE(f.engine->calls.empty());

    // A single undo takes the whole group's mute back.
    f.arranger->undo();
    // The first undo took back the volume; this one reverts the step that muted and soloed the
    // group.
    f.arranger->undo();
    for (const auto& id : ids) EXPECT_TRUE(f.track(id).isEnabled) << id;
}

TEST(AgentMixerMethodsTest, AnAlreadyMutedParentIsLeftAloneUnlessSomethingElseChanges) {
    MixerFixture f;
    const auto ids = f.addLayered();
    // Parent and first layer are muted while the second layer stays enabled, so the group
    // disagrees within itself.
    f.arranger->mutateTrack(ids[0], false, [](Track& t) { t.isEnabled = false; });
    f.arranger->mutateTrack(ids[1], false, [](Track& t) { t.isEnabled = false; });
    const size_t before = f.depth();

    // A given value is compared with the parent's alone. The parent is muted already, so the call
    // stops there, even though one layer is not.
    EXPECT_EQ(*f.call(trackParams(ids[0], {{"mute", Value::bool_(true)}}))["changed"], Value::object({}));
    EXPECT_TRUE(f.track(ids[2]).isEnabled) << "the unmuted layer is not touched";
    EXPECT_EQ(f.depth(), before);
    EXPECT_TRUE(f.engine->calls.empty());

    // A changed volume makes the call write, and the given mute goes to the whole group again.
    const Value result = f.call(trackParams(ids[0], {{"mute", Value::bool_(true)}, {"volume", Value::number(-3)}}));
    // Mute is missing from `changed` because the parent had it already, though the second layer
    // was switched by this call.
    EXPECT_EQ(*result["changed"], Value::object({{"volume", Value::number(-3)}}));
    for (const auto& id : ids) EXPECT_FALSE(f.track(id).isEnabled) << id;
    EXPECT_EQ(f.depth(), before + 1);
    // One mute call per member, including the two that were muted before; the volume adds none.
    EXPECT_EQ(f.engine->calls.size(), 3u);
}

TEST(AgentMixerMethodsTest, WorksWithoutAnEngine) {
    MixerFixture f(false);
    const auto ids = f.addLayered();
    const std::string plain = f.addMidi("Lead");
    f.call(trackParams(ids[0], {{"solo", Value::bool_(true)}}));
    f.call(trackParams(plain, {{"mute", Value::bool_(true)}}));
    for (const auto& id : ids) EXPECT_TRUE(f.track(id).isSolo) << id;
    EXPECT_FALSE(f.track(plain).isEnabled);
    // The recorder was not handed to the executor. What counts is that group and plain writes both
    // succeed with a null engine.
    EXPECT_TRUE(f.engine->calls.empty());
}

}  // namespace
}  // namespace qarn
