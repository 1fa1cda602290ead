/*
 * Drives the assistant's mixing, routing, effect, automation, vocal and preset commands through a
 * real session and arranger, and checks what they leave behind. A command goes in as an action
 * name with JSON parameters. The tests then compare up to four results: the reply text, the
 * arrangement document, the lines a recording player collected from live pushes, and the undo
 * depth or sync count. Many tests run a table of cases against one shared document, so the order
 * of the rows matters and the assertions after the loop describe the state left by the last
 * accepted write. Fixture teardown clears process-wide handlers and overrides so that one test's
 * state does not reach the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "EndOfSession.h"
#include "ai/chat/AISession.h"
#include "ai/tools/MusicalContextBuilder.h"
#include "analysis/EQCurveFitting.h"
#include "arranger/Arranger.h"
#include "arranger/FakePresetLibrary.h"
#include "arranger/RecordingPlayer.h"
#include "audio/mix/LiveMixControls.h"
#include "edit/ArrangementQuery.h"
#include "edit/AutomationLaneVisibilityBus.h"
#include "edit/EffectParamDefs.h"
#include "edit/MixSurfaceVisibilityBus.h"
#include "editors/vocal/VocalSynthViewModel.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "library/PresetSetStore.h"
#include "library/TrackPresetStore.h"
#include "model/mixer/EffectChainPreset.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "platform/Numeric.h"
#include "presets/PresetLibrary.h"
#include "presets/UserPresetProvider.h"
#include "support/LogCapture.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace ai_mix_commands_test {

using testing::makeLayerPreset;
using testing::makeTrackPreset;

// The engine's live controls as the assistant drives them, each call recorded as one line.
class LivePlayer : public testing::RecordingPlayer, public LiveMixControls {
public:
    // Holds the calls in the order they arrived. Flag calls read as "mute ID 1", the others as
    // "param ID 0 key=value", and tests compare against these exact strings, so a change of format
    // in record breaks them.
    std::vector<std::string> pushes;
    // Stays empty until a test sets it. The preset commands with target or scope "selected" act on
    // this track, so an empty value is how a test says that nothing is selected.
    std::optional<std::string> monitored;

    // The interface passes the flag before the identifier, while record takes the identifier
    // first; the three-argument overload is the one chosen here.
    void setMute(bool muted, const std::string& trackID) override { record("mute", trackID, muted); }
    void setSolo(bool solo, const std::string& trackID) override { record("solo", trackID, solo); }
    void pushEffectParam(const std::string& trackID, int64_t m, const std::string& key, float value) override {
        record("param", trackID, m, key, value);
    }
    // A mix has no parameter key, so an empty one is passed and the line keeps a bare equals sign,
    // as in "mix ID 0 =1".
    void setEffectMix(const std::string& trackID, int64_t m, float mix) override { record("mix", trackID, m, "", mix); }
    // The bool converts to float in the five-argument overload, so a bypass is recorded as "bypass
    // ID 1 =1" and not in the shorter flag form used by mute and solo.
    void setEffectBypass(const std::string& trackID, int64_t m, bool bypassed) override {
        record("bypass", trackID, m, "", bypassed);
    }
    void pushBusEffectParam(const std::string& busID, int64_t m, const std::string& key, float value) override {
        record("busParam", busID, m, key, value);
    }
    void setBusEffectMix(const std::string& busID, int64_t m, float mix) override {
        record("busMix", busID, m, "", mix);
    }
    // The master chain has no identifier. The empty string leaves two spaces in a row, giving
    // "masterParam  0 key=value", and expected strings must contain both.
    void pushMasterEffectParam(int64_t m, const std::string& key, float value) override {
        record("masterParam", "", m, key, value);
    }
    void setMasterEffectMix(int64_t m, float mix) override { record("masterMix", "", m, "", mix); }
    std::optional<std::string> monitorTrackID() const override { return monitored; }

private:
    void record(const std::string& what, const std::string& id, bool flag) {
        pushes.push_back(what + " " + id + " " + (flag ? "1" : "0"));
    }
    // The stream's default float format prints up to six significant digits without trailing
    // zeros: 1.0f becomes "1" and 0.35f becomes "0.35". Expected values therefore have to be
    // formatted with a stream too, not with the text helper used in replies.
    void record(const std::string& what, const std::string& id, int64_t m, const std::string& key, float value) {
        std::ostringstream line;
        line << what << " " << id << " " << m << " " << key << "=" << value;
        pushes.push_back(line.str());
    }
};

// A fitter that answers one peaking band at the first anchor.
class OneBandFitter : public EQCurveFitting {
public:
    // The answer depends on the first target point alone, which makes the fit predictable: a
    // target starting at 1000 Hz and 3 dB gives one enabled band with those values and a q of 1.
    // An empty target gives a result without bands.
    FitResult fit(const std::vector<TargetPoint>& target, const Config&) const override {
        FitResult result;
        if (target.empty()) return result;
        EQCurveModel::Band band;
        band.freq = target.front().freq;
        band.gain = target.front().gainDb;
        band.q = 1.0f;
        band.isEnabled = true;
        result.bands.push_back(band);
        return result;
    }
};

// Shared setup for the mix tests: one arranger, one session working on it, and one player that
// records live pushes. Tests build tracks and buses straight on the arranger, then send commands
// through apply.
class AISessionMixCommands : public ::testing::Test {
protected:
    AISessionMixCommands() {
        // These singletons outlive a test, so they are put back to their defaults before the store
        // and the session are created below.
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        // The same player object is given to the arranger here and to the session below, so pushes
        // made by either one end up in a single ordered list.
        arranger.setMixPlayer(player);
        store = std::make_unique<SettingsStore>(AppSettings{});
        session = AISession::make(arranger, player, *store);
        // The lambda reads the library member when it is called, not when it is set. A derived
        // fixture can therefore replace the library after this constructor has already built the
        // session.
        session->presetLibraryFactory = [this] { return library; };
        session->eqCurveFitter = std::make_shared<OneBandFitter>();
        // Counts sync notifications, which lets tests tell commands that trigger a sync from those
        // that write values without one.
        session->onSync = [this] { ++syncs; };
    }
    ~AISessionMixCommands() override {
        // The session is ended while the fixture's members still exist, because its callbacks
        // capture this.
        testing::endSession(session);
        // Both visibility buses are shared by the whole process. A handler set by a test may
        // capture that test's locals by reference, so it has to be gone before another test
        // commits anything.
        MixSurfaceVisibilityBus::shared()->handler().reset();
        AutomationLaneVisibilityBus::shared()->handler().reset();
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    // Runs a command in two stages: the core applies it and yields an outcome, then the reaction
    // step receives that outcome with the same command and may extend the reply, as the automation
    // test shows. The command is a named local because both stages need it. Without params an
    // empty object is sent, which is how tests cover missing parameters.
    ApplyOutcome apply(const std::string& action, Json params = Json::object()) {
        const AICommand command(action, std::move(params));
        return session->attachMixSurfaceReaction(session->applyCommandCore(command), command);
    }
    // Gives a reference to the live document, so later commands show through it. A test that needs
    // an earlier state must copy it into an Arrangement value first.
    const Arrangement& doc() const { return arranger.arrangement(); }
    std::string addTrack(const std::string& name, const std::string& sound = "gm-0") {
        return arranger.addTrackWithSound(sound, name).id.string();
    }
    // Dereferences the lookup unchecked, so the identifier must belong to a track in the tracks
    // list. Layers and layered parents can be found here; audio tracks are kept in a separate list
    // and cannot.
    const Track& track(const std::string& id) const {
        return doc().tracks[*ArrangementQuery::trackIndex(id, doc().tracks)];
    }
    // Looks the name up to an identifier and the identifier to an index, both unchecked, so the
    // bus must exist when this is called.
    const MixBus& bus(const std::string& name) const {
        return doc().buses[*arranger.busesIndex(*arranger.busID(name))];
    }
    // A layered track of two layers; its identifier.
    std::string addLayered(const std::string& name) {
        // Besides the parent and its two layers, the arranger gives the parent a dedicated bus
        // with the same name; later tests reach it with bus("Strings").
        const auto outcome = arranger.applyAggregatePreset(
            makeTrackPreset(name, {makeLayerPreset("A", "gm-0"), makeLayerPreset("B", "gm-1")}), 0);
        return outcome->parentTrack.id.string();
    }

    // Members are destroyed in reverse order of declaration, so the session goes before the store,
    // arranger and player it was made from, and the sound library home goes last. Keep that order
    // when adding members.
    testing::SoundLibraryHome home;
    std::shared_ptr<LivePlayer> player = std::make_shared<LivePlayer>();
    Arranger arranger;
    std::unique_ptr<SettingsStore> store;
    // A stand-alone fake by default; the preset fixture further down swaps in a library that reads
    // saved presets.
    std::shared_ptr<const PresetLibraryLookup> library = std::make_shared<testing::FakePresetLibrary>();
    std::shared_ptr<AISession> session;
    int syncs = 0;
};

// --- Track controls --------------------------------------------------------------------------------

TEST_F(AISessionMixCommands, TrackControlsWriteTheDocumentAndPushMuteAndSoloLive) {
    const std::string piano = addTrack("Piano");
    ASSERT_TRUE(arranger.addBus("Verb"));
    // Taken after the setup, since adding tracks and buses may itself change the depth.
    const size_t undoBefore = arranger.undoStack().depth();
    struct Case {
        std::string action;
        Json params;
        ApplyOutcome outcome;
    };
    // The third row shows that muteTrack also accepts a bus name. The last two rows fail for
    // different reasons, a missing flag and an unknown target, and leave the state from the
    // earlier rows as it was.
    const std::vector<Case> cases = {
        {"muteTrack", {{"track", "Piano"}, {"muted", true}}, ApplyOutcome::succeeded()},
        {"soloTrack", {{"track", "Piano"}, {"solo", true}}, ApplyOutcome::succeeded()},
        {"muteTrack", {{"track", "Verb"}, {"muted", true}}, ApplyOutcome::succeeded()},
        {"muteTrack", {{"track", "Piano"}}, ApplyOutcome::failed("muteTrack：轨道或 muted 参数无效")},
        {"soloTrack",
         {{"track", "nowhere"}, {"solo", true}},
         ApplyOutcome::failed("soloTrack：轨道/总线名或 solo 参数无效")},
    };
    for (const Case& c : cases) EXPECT_EQ(apply(c.action, c.params), c.outcome) << c.action << " " << c.params;
    EXPECT_FALSE(track(piano).isEnabled);
    EXPECT_TRUE(track(piano).isSolo);
    EXPECT_TRUE(bus("Verb").isMuted);
    // Three commands succeeded but two lines are expected: muting the bus changes the document
    // without a setMute or setSolo call on the player.
    EXPECT_EQ(player->pushes, (std::vector<std::string>{"mute " + piano + " 1", "solo " + piano + " 1"}));
    EXPECT_EQ(arranger.undoStack().depth(), undoBefore) << "mute and solo push no undo step";
    // One sync for each of the three accepted rows; the two refused ones add none.
    EXPECT_EQ(syncs, 3);
}

// Checks that out-of-range levels are pulled to the nearest limit and accepted, while missing or
// unusable parameters are refused. Piano's volume is written twice in the table, so the value
// checked afterwards comes from the second write.
TEST_F(AISessionMixCommands, VolumeAndPanAreHeldToTheirRanges) {
    const std::string piano = addTrack("Piano");
    ASSERT_TRUE(arranger.addBus("Verb"));
    struct Case {
        std::string action;
        Json params;
        ApplyOutcome outcome;
    };
    // Volume 12 is cut to the upper limit, 6.0 dB, and pan 250 to 100, shown as R100; negative pan
    // shows as L. Both "MASTER" and "主输出" address the master bus, which takes a volume but refuses
    // a pan.
    const std::vector<Case> cases = {
        {"setVolume", {{"track", "Piano"}, {"volume", 12}}, ApplyOutcome::succeeded("已设音量 Piano → 6.0 dB")},
        {"setVolume", {{"track", "Piano"}, {"volume", -80}}, ApplyOutcome::succeeded("已设音量 Piano → -∞ dB")},
        {"setVolume", {{"track", "Verb"}, {"volume", -3}}, ApplyOutcome::succeeded("已设音量 总线「Verb」 → -3.0 dB")},
        {"setVolume", {{"track", "MASTER"}, {"volume", -2.5}}, ApplyOutcome::succeeded("已设音量 主总线 → -2.5 dB")},
        {"setVolume", {{"track", "Piano"}}, ApplyOutcome::failed("setVolume：volume 参数无效")},
        {"setVolume",
         {{"track", "nowhere"}, {"volume", 0}},
         ApplyOutcome::failed("setVolume：轨道/总线名（或 master 主总线）或 volume 参数无效")},
        {"setPan", {{"track", "Piano"}, {"pan", 250}}, ApplyOutcome::succeeded("已设声像 Piano → R100")},
        {"setPan", {{"track", "Verb"}, {"pan", -30}}, ApplyOutcome::succeeded("已设声像 总线「Verb」 → L30")},
        {"setPan",
         {{"track", "主输出"}, {"pan", 10}},
         ApplyOutcome::failed("setPan：主总线没有声像（单声道和）——如要偏置请在分轨/总线上设")},
        {"setPan", {{"track", "nowhere"}, {"pan", 10}}, ApplyOutcome::failed("setPan：轨道/总线名或 pan 参数无效")},
    };
    for (const Case& c : cases) EXPECT_EQ(apply(c.action, c.params), c.outcome) << c.action << " " << c.params;
    // The reply printed this level as -∞ dB, yet the document keeps the exact -80. The infinity
    // sign is a matter of display and not the value stored.
    EXPECT_EQ(track(piano).volumeDb, -80.0f);
    EXPECT_EQ(track(piano).panPos, 100.0f);
    EXPECT_EQ(bus("Verb").volumeDb, -3.0f);
    EXPECT_EQ(bus("Verb").panPos, -30.0f);
    EXPECT_EQ(doc().masterVolumeDb, -2.5f);
    // Setting the master volume reaches the player as well as the document.
    EXPECT_EQ(player->masterVolumeDb(), -2.5f);
    EXPECT_EQ(apply("setVolume", {{"track", "Piano"}, {"volume", -500}}).success, true);
    // The lower limit is -120 dB, so -500 is raised to it and the command still succeeds.
    EXPECT_EQ(track(piano).volumeDb, -120.0f);
}

// The model addresses a track by the label the full context gives it: each label, a layer's too,
// sets the volume of its own track and of no other.
TEST_F(AISessionMixCommands, AVolumeSetByAContextLabelReachesThatTrackAlone) {
    // Two layered tracks are built, each with a layer named "A", so a layer's name alone would not
    // tell the two apart. One plain track and two parents with two layers each make seven.
    addTrack("Piano");
    addLayered("Keys");
    ASSERT_TRUE(arranger.applyAggregatePreset(
        makeTrackPreset("Pads", {makeLayerPreset("A", "gm-88"), makeLayerPreset("Solo", "gm-89")}), 0));
    // The context lists tracks in document order, so entry i describes track i. The size check
    // that follows guards this pairing before the loop relies on it.
    const Json context = Json::parse(MusicalContextBuilder::build(doc(), {}, {}));
    ASSERT_EQ(context["tracks"].size(), doc().tracks.size());
    ASSERT_GE(doc().tracks.size(), 7u);
    // A model of the expected volumes, updated just before each write, against which the whole
    // document is compared.
    std::vector<float> levels;
    for (const Track& track : doc().tracks) levels.push_back(track.volumeDb);
    for (size_t i = 0; i < doc().tracks.size(); ++i) {
        const std::string label = context["tracks"][i]["label"];
        // Gives a different level per track: -1 for the first, -2 for the second, down to -7 for
        // the seventh. With distinct values, a write that lands on the wrong track cannot pass
        // unnoticed.
        levels[i] = -1.0f - float(i);
        EXPECT_TRUE(apply("setVolume", {{"track", label}, {"volume", levels[i]}}).success) << label;
        // Compares the tracks already written and those still waiting as well as the current one,
        // so a label that also touches a neighbour fails at once.
        for (size_t j = 0; j < doc().tracks.size(); ++j)
            EXPECT_EQ(doc().tracks[j].volumeDb, levels[j]) << label << " track " << j;
    }
}

// The number and the name the model is told for an audio track reach it in every command that
// takes a track, and reach no MIDI track.
TEST_F(AISessionMixCommands, AnAudioTrackIsReachedByTheNumberAndNameTheModelIsTold) {
    // Piano gets number 1 and the layered Keys number 2. Its layers take no number of their own,
    // which is why the audio track is expected to be 3.
    addTrack("Piano");
    addLayered("Keys");
    ASSERT_TRUE(arranger.addAudioTrack(AudioTrackItem("Loop")));
    const Json told = Json::parse(MusicalContextBuilder::buildLightweight(doc()));
    std::string number;
    // Picks out the audio entry by its flag; entries without one count as MIDI through the default
    // of false. The number is a string, as the model would send it back.
    for (const Json& entry : told["tracks"])
        if (entry.value("audio", false)) number = entry["n"];
    ASSERT_EQ(number, "3") << told.dump();
    // A copy, not a reference, so that it keeps the MIDI tracks as they were before the commands.
    const std::vector<Track> midiBefore = doc().tracks;
    // Fetches the item anew on each call, because edits may replace the list's contents. It throws
    // once the list is empty, so the removeTrack row checks the list itself instead.
    const auto loop = [this]() -> const AudioTrackItem& { return doc().audioTracks.at(0); };

    struct Case {
        std::string reference;
        std::string action;
        Json params;
        std::function<bool()> holds;
    };
    // The rows form one sequence. The reverb becomes slot 0, the preset appends behind it, bypass
    // and mix then address slot 0, clearing empties the chain, and shapeToEQ must create the
    // single slot counted after it. The rename comes next to last because the final row uses the
    // new name. The lowercase "loop" shows that case is ignored.
    const std::vector<Case> cases = {
        {number, "setVolume", {{"volume", -6}}, [&] { return loop().volumeDb == -6.0f; }},
        {"Loop", "setVolume", {{"volume", -9}}, [&] { return loop().volumeDb == -9.0f; }},
        {number, "setPan", {{"pan", -30}}, [&] { return loop().panPos == -30.0f; }},
        {"loop", "setPan", {{"pan", 40}}, [&] { return loop().panPos == 40.0f; }},
        {number, "muteTrack", {{"muted", true}}, [&] { return !loop().isEnabled; }},
        {"Loop", "muteTrack", {{"muted", false}}, [&] { return loop().isEnabled; }},
        {number, "soloTrack", {{"solo", true}}, [&] { return loop().isSolo; }},
        {"Loop", "soloTrack", {{"solo", false}}, [&] { return !loop().isSolo; }},
        {number, "addEffect", {{"type", "Reverb"}}, [&] { return loop().effects.size() == 1; }},
        {"Loop",
         "applyEffectPreset",
         {{"preset", EffectChainPreset::builtIns().front().name}},
         [&] { return loop().effects.size() > 1; }},
        {number,
         "setEffectBypass",
         {{"moduleIndex", 0}, {"bypassed", true}},
         [&] { return !loop().effects.at(0).isEnabled; }},
        {"Loop",
         "setEffectMix",
         {{"moduleIndex", 0}, {"mix", 0.25}},
         [&] { return loop().effects.at(0).mix == 0.25f; }},
        {number, "clearEffects", Json::object(), [&] { return loop().effects.empty(); }},
        {"Loop",
         "shapeToEQ",
         {{"anchors", Json::array({Json{{"freq", 200}, {"gainDb", -3}}})}},
         [&] { return loop().effects.size() == 1; }},
        {number, "rename", {{"name", "Drum Loop"}}, [&] { return loop().name == "Drum Loop"; }},
        {"Drum Loop", "removeTrack", Json::object(), [&] { return doc().audioTracks.empty(); }},
    };
    for (const Case& c : cases) {
        // The table row is const, so the parameters are copied before the track reference is
        // added. This keeps the reference in one place for both the command and the failure text.
        Json params = c.params;
        params["track"] = c.reference;
        const ApplyOutcome outcome = apply(c.action, params);
        EXPECT_TRUE(outcome.success) << c.action << " " << c.reference << ": " << outcome.message.value_or("");
        // The predicate runs after the command and reads the current document, so it sees the
        // effect of this row on top of the earlier ones.
        EXPECT_TRUE(c.holds()) << c.action << " " << c.reference;
        EXPECT_EQ(doc().tracks, midiBefore) << c.action << " " << c.reference << " reached a MIDI track";
    }
}

// A sound is given by name and resolved to a sound identifier: "Violin" becomes gm-40. A name that
// matches nothing is refused with a hint to query the sound list, and a missing sound gets a
// different message.
TEST_F(AISessionMixCommands, SetInstrumentTakesTheBestMatch) {
    const std::string keys = addTrack("Keys");
    EXPECT_EQ(apply("setInstrument", {{"track", "Keys"}, {"sound", "Violin"}}), ApplyOutcome::succeeded());
    EXPECT_EQ(track(keys).soundID, "gm-40");
    EXPECT_EQ(apply("setInstrument", {{"track", "Keys"}, {"sound", "zzqx none"}}),
              ApplyOutcome::failed("setInstrument：未找到音色「zzqx none」——用 getInfo soundList 查可用音色清单"));
    EXPECT_EQ(apply("setInstrument", {{"track", "Keys"}}),
              ApplyOutcome::failed("setInstrument：轨道或 sound（音色名）参数无效"));
}

// --- Bus routing and versions -----------------------------------------------------------------------

TEST_F(AISessionMixCommands, BusRouting) {
    // One track and one bus are taken through creation, routing, sending and removal, ending with
    // no bus left.
    const std::string piano = addTrack("Piano");
    struct Case {
        std::string action;
        Json params;
        ApplyOutcome outcome;
    };
    // Row order carries the test. "verb" clashes with "Verb" because names are compared without
    // case, and routing to "verb" replies with the stored spelling. A send of 9 dB is cut to 6.0.
    // The bus cannot be removed while Piano's output or send refers to it, so the output goes back
    // to the master and the send is deleted first. A missing bus name appears as "?" in the
    // refusal.
    const std::vector<Case> cases = {
        {"addBus", {{"name", "Verb"}}, ApplyOutcome::succeeded("已建总线「Verb」")},
        {"addBus", {{"name", "verb"}}, ApplyOutcome::failed("addBus：总线名「verb」已存在（全工程唯一）或为空")},
        {"addBus", Json::object(), ApplyOutcome::failed("addBus：name 参数无效")},
        {"setTrackOutput", {{"track", "Piano"}, {"bus", "verb"}}, ApplyOutcome::succeeded("已设输出 → Verb")},
        {"setTrackOutput",
         {{"track", "Piano"}, {"bus", "Drums"}},
         ApplyOutcome::failed("setTrackOutput：总线「Drums」不存在")},
        {"setTrackOutput", {{"track", "nowhere"}, {"bus", "Verb"}}, ApplyOutcome::failed("setTrackOutput：轨道不存在")},
        {"setSend",
         {{"track", "Piano"}, {"bus", "Verb"}},
         ApplyOutcome::failed("setSend：amount 参数无效（dB：-60~+6，0=原样）")},
        {"setSend",
         {{"track", "Piano"}, {"bus", "Verb"}, {"amount", 9}},
         ApplyOutcome::succeeded("已设 send →「Verb」6.0 dB")},
        {"setSend", {{"track", "Piano"}, {"amount", 0}}, ApplyOutcome::failed("setSend：总线「?」不存在")},
        {"removeBus",
         {{"name", "Verb"}},
         ApplyOutcome::failed("removeBus：总线「Verb」正被 Piano 路由/send 引用，请先清除引用")},
        {"setTrackOutput", {{"track", "Piano"}, {"bus", "MASTER"}}, ApplyOutcome::succeeded("已设输出 → 主总线")},
        {"removeSend", {{"track", "Piano"}, {"bus", "Verb"}}, ApplyOutcome::succeeded("已删除 send →「Verb」")},
        {"removeSend",
         {{"track", "Piano"}, {"bus", "Verb"}},
         ApplyOutcome::failed("removeSend：该轨没有指向此总线的 send")},
        {"removeBus", {{"name", "Verb"}}, ApplyOutcome::succeeded("已删除总线「Verb」")},
        {"removeBus", {{"name", "Verb"}}, ApplyOutcome::failed("removeBus：总线不存在（名字需全工程唯一匹配）")},
    };
    for (const Case& c : cases) EXPECT_EQ(apply(c.action, c.params), c.outcome) << c.action << " " << c.params;
    EXPECT_TRUE(doc().buses.empty());
    // Routing to "MASTER" is stored as the absence of an output bus, not as a reference to a bus
    // of that name.
    EXPECT_FALSE(track(piano).outputBusID);
    EXPECT_TRUE(track(piano).sends.empty());
}

TEST_F(AISessionMixCommands, TrackVersions) {
    const std::string piano = addTrack("Piano");
    // Without a name the version gets a default one, 未命名版本. The switch further down uses that text
    // to find it again.
    EXPECT_EQ(apply("createTrackVersion", {{"track", "Piano"}}),
              ApplyOutcome::succeeded("已打点：Piano → 版本「未命名版本」"));
    EXPECT_EQ(apply("createTrackVersion", {{"track", "Piano"}, {"name", "A"}}),
              ApplyOutcome::succeeded("已打点：Piano → 版本「A」"));
    EXPECT_EQ(apply("createTrackVersion", {{"track", "nowhere"}}),
              ApplyOutcome::failed("错误：createTrackVersion 轨道不存在"));
    // Versions created by a command carry the source ai, so they can be told from those of other
    // origin.
    EXPECT_EQ(track(piano).versions.front().source, TrackVersion::Source::ai);
    EXPECT_EQ(apply("switchTrackVersion", {{"track", "Piano"}, {"name", "未命名版本"}}),
              ApplyOutcome::succeeded("已切换到版本「未命名版本」（自动生成回退版本）"));
    // Two versions were created, and the switch stored the state it left as a third.
    EXPECT_EQ(track(piano).versions.size(), 3u) << "the fallback version";
    EXPECT_EQ(apply("switchTrackVersion", {{"track", "Piano"}, {"name", "B"}}),
              ApplyOutcome::failed("错误：未找到版本「B」"));
    // A missing name is reported with the placeholder "?", the same way as a missing bus in a
    // send.
    EXPECT_EQ(apply("switchTrackVersion", {{"track", "Piano"}}), ApplyOutcome::failed("错误：未找到版本「?」"));
}

// --- Effect chains ----------------------------------------------------------------------------------

TEST_F(AISessionMixCommands, EffectTargetsAreTracksThenBusesThenTheMaster) {
    const std::string piano = addTrack("Piano");
    // A track that carries the master's name, to show that tracks are searched first: the gain
    // sent to "master" lands on this track and not on the master chain.
    const std::string named = addTrack("master");
    ASSERT_TRUE(arranger.addBus("Verb"));
    const std::string layered = addLayered("Strings");
    struct Case {
        std::string action;
        Json params;
        ApplyOutcome outcome;
    };
    // The effect model's display name of the equaliser.
    const std::string eqName(displayName(EffectType::eq));
    // The refusal lists the accepted type names in exactly this order, so adding an effect type
    // means extending this string.
    const std::string types =
        "Gain/EQ/Compressor/Limiter/OptoCompressor/Reverb/Delay/Distortion/Chorus/Flanger/"
        "Phaser/Tremolo/StereoWiden";
    // Target names ignore case, and the reply repeats the bus as it was typed, "verb". Effect
    // types do not ignore case, so "reverb" is refused. The "bus:" prefix is unknown to addEffect,
    // although the parameter commands take it, and clearEffects looks for tracks alone, so a plain
    // bus name is refused.
    const std::vector<Case> cases = {
        {"addEffect", {{"track", "Piano"}, {"type", "Reverb"}}, ApplyOutcome::succeeded("已挂「混响」→ 轨道「Piano」")},
        {"addEffect", {{"track", "master"}, {"type", "Gain"}}, ApplyOutcome::succeeded("已挂「增益」→ 轨道「master」")},
        {"addEffect", {{"track", "verb"}, {"type", "Delay"}}, ApplyOutcome::succeeded("已挂「延迟」→ FX 轨「verb」")},
        {"addEffect", {{"track", "主输出"}, {"type", "Limiter"}}, ApplyOutcome::succeeded("已挂「限制器」→ 主总线")},
        {"addEffect",
         {{"track", "0.0.0.0"}, {"type", "EQ"}},
         ApplyOutcome::succeeded("已挂「" + eqName + "」→ 主总线")},
        {"addEffect",
         {{"track", "Strings"}, {"type", "Chorus"}},
         ApplyOutcome::succeeded("已挂「合唱」→ 轨道「Strings」专属总线「Strings」")},
        {"addEffect",
         {{"track", "Piano"}, {"type", "reverb"}},
         ApplyOutcome::failed("addEffect：track 或 type 参数无效（type 可用：" + types + "）")},
        {"addEffect",
         {{"track", "bus:Verb"}, {"type", "Gain"}},
         ApplyOutcome::failed("addEffect：未找到落点「bus:Verb」——轨道名/编号、总线名，或 master（主总线）")},
        {"applyEffectPreset",
         {{"track", "Piano"}, {"preset", "nothing"}},
         ApplyOutcome::failed("applyEffectPreset：track 或 preset 参数无效")},
        {"clearEffects", {{"track", "Verb"}}, ApplyOutcome::failed("clearEffects：未找到轨道「Verb」")},
    };
    for (const Case& c : cases) EXPECT_EQ(apply(c.action, c.params), c.outcome) << c.action << " " << c.params;
    EXPECT_EQ(track(piano).effects.size(), 1u);
    EXPECT_EQ(track(named).effects.size(), 1u);
    EXPECT_EQ(bus("Verb").effects.size(), 1u);
    // Two rows reached the master chain; the gain meant for "master" is not among them.
    EXPECT_EQ(doc().masterEffects.size(), 2u);
    EXPECT_TRUE(track(layered).effects.empty()) << "a layered parent's effects go to its bus";
    EXPECT_EQ(bus("Strings").effects.size(), 1u);

    // Uses whichever built-in chain comes first and builds the expected text from its own name and
    // slot count, so the test does not depend on a certain preset.
    const EffectChainPreset preset = EffectChainPreset::builtIns().front();
    const std::string n = std::to_string(preset.slots.size());
    // Here the preset is addressed by its identifier, while the audio track test above uses its
    // name; both are accepted.
    EXPECT_EQ(apply("applyEffectPreset", {{"track", "Piano"}, {"preset", preset.id}}),
              ApplyOutcome::succeeded("已套链「" + preset.name + "」（" + n + " 槽）→ 轨道「Piano」"));
    EXPECT_EQ(track(piano).effects.size(), 1 + preset.slots.size()) << "appended after the existing slot";
    EXPECT_NE(track(piano).effects.back().id, preset.slots.back().id) << "fresh slot identities";
    // The first clearing empties the dedicated bus chain too and says so. The second finds that
    // chain empty, still succeeds, and drops the remark about the bus.
    EXPECT_EQ(apply("clearEffects", {{"track", "Strings"}}),
              ApplyOutcome::succeeded("已清空轨道「Strings」效果链（含专属总线「Strings」链）"));
    EXPECT_EQ(apply("clearEffects", {{"track", "Strings"}}), ApplyOutcome::succeeded("已清空轨道「Strings」效果链"));
    EXPECT_TRUE(bus("Strings").effects.empty());
}

// Follows parameter, mix and bypass writes to a track, a bus and the master through four places:
// the reply, the document, the log and the player. Refused rows must leave no push behind.
TEST_F(AISessionMixCommands, ParameterAndMixWritesAreClampedWrittenAndPushedLive) {
    const std::string piano = addTrack("Piano");
    ASSERT_TRUE(arranger.addBus("Verb"));
    // Index 0 is Piano, the sole track at this point. Its gain becomes slot 0 and its equaliser
    // slot 1.
    arranger.addEffect(0, EffectSlot(EffectType::gain));
    arranger.addEffect(0, EffectSlot(EffectType::eq));
    arranger.addBusEffect(*arranger.busID("Verb"), EffectSlot(EffectType::reverb));
    arranger.addMasterEffect(EffectSlot(EffectType::limiter));
    // Pushes name a bus by identifier, while commands and replies use its name.
    const std::string verbID = *arranger.busID("Verb");
    // The limits and keys come from the parameter table, so the expected values follow it when a
    // range changes.
    const auto gainDefs = EffectParamDefs::defs(EffectSlot(EffectType::gain));
    ASSERT_FALSE(gainDefs.empty());
    const EffectParamDef gain = gainDefs.front();
    const auto reverbKey = EffectParamDefs::defs(EffectSlot(EffectType::reverb)).front().key;
    const auto limiterKey = EffectParamDefs::defs(EffectSlot(EffectType::limiter)).front().key;
    const size_t undoBefore = arranger.undoStack().depth();
    const int syncsBefore = syncs;
    // Drops whatever the setup pushed, so that the indexed checks at the end start from the first
    // command.
    player->pushes.clear();

    // Has to exist before the first command, because log lines are looked up here and again after
    // the table.
    testing::LogCapture log;
    // A value of 1e9 is cut to the parameter's maximum, and the reply shows the value written, not
    // the one asked for. moduleIndex counts from 0 while the text counts from 1, so index 0 reads
    // as 槽 1.
    EXPECT_EQ(apply("setEffectParam", {{"track", "Piano"}, {"moduleIndex", 0}, {"key", gain.key}, {"value", 1e9}}),
              ApplyOutcome::succeeded("已设轨道「Piano」槽 1 " + gain.key + "=" + floatText(gain.maxValue)));
    EXPECT_EQ(track(piano).effects[0].params.at(gain.key), gain.maxValue);
    EXPECT_TRUE(log.contains("[AI] 效果参数越界已钳制: " + gain.key + "=1000000000.0 → " + floatText(gain.maxValue) +
                             "（按参数表范围）"));
    // An equaliser band whose type is set comes on with it.
    const float bandType = 1.0f;
    // Switches band 0 off in a copy of the document and puts the copy back. Starting from 0 proves
    // that the command itself turns the band on.
    Arrangement switchedOff = doc();
    switchedOff.tracks[0].effects[1].params["band0_enabled"] = 0.0f;
    arranger.setArrangement(switchedOff);
    // The track is addressed by its number, "1", and the reply still gives its name. One command
    // writes two parameters here, and the reply mentions the second.
    EXPECT_EQ(apply("setEffectParam", {{"track", "1"}, {"moduleIndex", 1}, {"key", "band0_type"}, {"value", bandType}}),
              ApplyOutcome::succeeded("已设轨道「Piano」槽 2 band0_type=1.0（band0_enabled=1 连带启用）"));
    EXPECT_EQ(track(piano).effects[1].params.at("band0_enabled"), 1.0f);

    struct Case {
        std::string action;
        Json params;
        ApplyOutcome outcome;
    };
    // Refusals print the slot as moduleIndex plus one, so -1 reads as slot 0 and 2 as slot 3 of 2.
    // Their wording depends on the target: 该轨 for a track, FX 轨 for a bus, 主链 for the master. Mix
    // values are held between 0 and 1, so 1.7 becomes 1.0 and -0.2 becomes 0.0.
    const std::vector<Case> cases = {
        {"setEffectParam",
         {{"track", "Piano"}, {"moduleIndex", 2}, {"key", gain.key}, {"value", 0}},
         ApplyOutcome::failed("setEffectParam：槽号 3 不存在（该轨共 2 槽）")},
        {"setEffectParam",
         {{"track", "Piano"}, {"moduleIndex", -1}, {"key", gain.key}, {"value", 0}},
         ApplyOutcome::failed("setEffectParam：槽号 0 不存在（该轨共 2 槽）")},
        {"setEffectParam",
         {{"track", "Piano"}, {"moduleIndex", 0}, {"key", "NOPE"}, {"value", 0}},
         ApplyOutcome::failed("setEffectParam：key「NOPE」不在槽 1「增益」参数表")},
        {"setEffectParam",
         {{"track", "bus:Verb"}, {"moduleIndex", 1}, {"key", reverbKey}, {"value", 0}},
         ApplyOutcome::failed("setEffectParam：槽号 2 不存在（FX 轨「Verb」 共 1 槽）")},
        {"setEffectParam",
         {{"track", "master"}, {"moduleIndex", 0}, {"key", "NOPE"}, {"value", 0}},
         ApplyOutcome::failed("setEffectParam：key「NOPE」不在主链槽 1「限制器」参数表")},
        {"setEffectParam",
         {{"track", "Piano"}},
         ApplyOutcome::failed("setEffectParam：参数无效（track/moduleIndex/key/value）")},
        {"setEffectParam",
         {{"track", "nowhere"}, {"moduleIndex", 0}, {"key", "k"}, {"value", 0}},
         ApplyOutcome::failed(
             "setEffectParam：未找到落点「nowhere」——轨道名/编号、总线名（或 bus:总线名）、master（主总线）")},
        {"setEffectMix",
         {{"track", "Piano"}, {"moduleIndex", 0}, {"mix", 1.7}},
         ApplyOutcome::succeeded("已设轨道「Piano」槽 1 干湿 1.0")},
        {"setEffectMix",
         {{"track", "bus:Verb"}, {"moduleIndex", 0}, {"mix", 0.35}},
         ApplyOutcome::succeeded("已设FX 轨「Verb」槽 1 干湿 0.35")},
        {"setEffectMix",
         {{"track", "MASTER"}, {"moduleIndex", 0}, {"mix", -0.2}},
         ApplyOutcome::succeeded("已设主总线槽 1 干湿 0.0")},
        {"setEffectBypass",
         {{"track", "Piano"}, {"moduleIndex", 1}, {"bypassed", true}},
         ApplyOutcome::succeeded("已旁通轨道「Piano」槽 2")},
        {"setEffectBypass",
         {{"track", "Piano"}, {"moduleIndex", 2}, {"bypassed", true}},
         ApplyOutcome::failed("setEffectBypass：槽号 3 不存在（该轨共 2 槽）")},
    };
    for (const Case& c : cases) EXPECT_EQ(apply(c.action, c.params), c.outcome) << c.action << " " << c.params;
    // The bus is given without its prefix here and with it in the table; both forms work. Success
    // alone is checked, since the reply's value depends on the parameter's range.
    EXPECT_EQ(
        apply("setEffectParam", {{"track", "Verb"}, {"moduleIndex", 0}, {"key", reverbKey}, {"value", 0.5}}).success,
        true);
    EXPECT_EQ(
        apply("setEffectParam", {{"track", "主总线"}, {"moduleIndex", 0}, {"key", limiterKey}, {"value", -1}}).success,
        true);
    EXPECT_EQ(track(piano).effects[0].mix, 1.0f);
    EXPECT_FALSE(track(piano).effects[1].isEnabled);
    EXPECT_EQ(bus("Verb").effects[0].mix, 0.35f);
    EXPECT_EQ(doc().masterEffects[0].mix, 0.0f);
    EXPECT_TRUE(log.contains("[AI] 效果参数 key 不存在，已拒绝: track=Piano module=0 key=NOPE"));
    EXPECT_TRUE(log.contains("[AI] 主链效果参数 key 不存在，已拒绝: master module=0 key=NOPE"));
    EXPECT_EQ(arranger.undoStack().depth(), undoBefore) << "values push no undo step of their own";
    // Three mix writes and one bypass make four. The parameter writes and the refused rows account
    // for none.
    EXPECT_EQ(syncs - syncsBefore, 4) << "mix and bypass sync; parameter writes do not";

    // Formatted with a stream because the recorder does the same; floatText would print a whole
    // number with ".0" and fail the comparison.
    std::ostringstream gainMax;
    gainMax << gain.maxValue;
    // Stops the test before the indexed reads below if too few pushes came in.
    ASSERT_GE(player->pushes.size(), 8u);
    EXPECT_EQ(player->pushes[0], "param " + piano + " 0 " + gain.key + "=" + gainMax.str());
    // The band type is pushed before the switch that comes with it, in the order the two checks
    // expect.
    EXPECT_EQ(player->pushes[1], "param " + piano + " 1 band0_type=1");
    EXPECT_EQ(player->pushes[2], "param " + piano + " 1 band0_enabled=1");
    EXPECT_EQ(player->pushes[3], "mix " + piano + " 0 =1");
    EXPECT_EQ(player->pushes[4], "busMix " + verbID + " 0 =0.35");
    // The two spaces are the master's empty identifier; see record.
    EXPECT_EQ(player->pushes[5], "masterMix  0 =0");
    EXPECT_EQ(player->pushes[6], "bypass " + piano + " 1 =1");
    // A search that may match at position 0 alone works as a prefix test. The value after the
    // equals sign is left open, as the table may limit 0.5.
    EXPECT_EQ(player->pushes[7].rfind("busParam " + verbID + " 0 " + reverbKey + "=", 0), 0u);
}

// --- Shape to equaliser -----------------------------------------------------------------------------

TEST_F(AISessionMixCommands, ShapeToEQWritesTheFittedBandsIntoTheFirstEqualiser) {
    const std::string piano = addTrack("Piano");
    const std::string layered = addLayered("Strings");
    ASSERT_TRUE(arranger.addBus("Verb"));
    // The slots are gain at 0 and equalisers at 1 and 2, so the first equaliser is neither the
    // first slot nor the last. A write to either of the wrong slots would be noticed.
    arranger.addEffect(0, EffectSlot(EffectType::gain));
    arranger.addEffect(0, EffectSlot(EffectType::eq));
    arranger.addEffect(0, EffectSlot(EffectType::eq));
    // The innermost pairs start with strings, so the JSON library reads them as one object; the
    // result is an array holding a single anchor.
    const Json anchors = Json::array({{{"freq", 1000}, {"gainDb", 3}}});
    const auto shape = [&](const std::string& target) {
        return apply("shapeToEQ", {{"track", target}, {"anchors", anchors}});
    };
    const size_t undoBefore = arranger.undoStack().depth();
    const ApplyOutcome onTrack = shape("Piano");
    ASSERT_TRUE(onTrack.success) << onTrack.message.value_or("");
    EXPECT_EQ(track(piano).effects.size(), 3u) << "no slot added";
    EXPECT_EQ(arranger.undoStack().depth(), undoBefore) << "no structural step";
    EXPECT_NE(track(piano).effects[1], EffectSlot(EffectType::eq));
    EXPECT_EQ(track(piano).effects[2].params, EffectSlot(EffectType::eq).params) << "the second equaliser stays";
    ASSERT_FALSE(player->pushes.empty());
    // Module 1 in the recorded line confirms that the live pushes went to the same equaliser as
    // the document write.
    EXPECT_EQ(player->pushes.front().rfind("param " + piano + " 1 ", 0), 0u);

    player->pushes.clear();
    // A layered parent is shaped through its dedicated bus. That chain is empty, so an equaliser
    // is created there, the reply adds a note about the bus, and the push is a bus push to slot 0.
    const ApplyOutcome onParent = shape("Strings");
    ASSERT_TRUE(onParent.success);
    EXPECT_TRUE(onParent.feedback->ends_with("（经专属总线「Strings」生效）"));
    EXPECT_TRUE(track(layered).effects.empty());
    EXPECT_EQ(bus("Strings").effects.size(), 1u);
    EXPECT_EQ(player->pushes.front().rfind("busParam " + *arranger.busID("Strings") + " 0 ", 0), 0u);

    // The first call has to create the equaliser on the empty bus. The second finds it and reuses
    // it, which is why the count stays at one.
    EXPECT_TRUE(shape("bus:Verb").success);
    EXPECT_EQ(bus("Verb").effects.size(), 1u);
    EXPECT_TRUE(shape("Verb").success);
    EXPECT_EQ(bus("Verb").effects.size(), 1u) << "bus:Verb and Verb are one bus";
    EXPECT_TRUE(shape("master").success);
    EXPECT_EQ(doc().masterEffects.size(), 1u);

    // An empty track name counts as missing and is reported as such, even though the anchors are
    // missing too. It gets its own message, unlike a name that matches nothing.
    EXPECT_EQ(apply("shapeToEQ", {{"track", ""}}),
              ApplyOutcome::failed("shapeToEQ：缺少 track——轨道名/编号、总线名（或 bus:总线名）、master（主总线）"));
    EXPECT_EQ(shape("nowhere"),
              ApplyOutcome::failed(
                  "shapeToEQ：未找到落点「nowhere」——轨道名/编号、总线名（或 bus:总线名）、master（主总线）"));
    const std::string bare = addTrack("Bare");
    // With no anchors there is nothing to fit. The refusal must come before an equaliser is
    // created, or the track would be left with a useless slot.
    EXPECT_FALSE(apply("shapeToEQ", {{"track", "Bare"}, {"anchors", Json::array()}}).success);
    EXPECT_TRUE(track(bare).effects.empty()) << "a refused plan creates nothing";
}

// --- Controller data and automation -----------------------------------------------------------------

TEST_F(AISessionMixCommands, ControllerDataAndAutomation) {
    const std::string piano = addTrack("Piano");
    const std::string layered = addLayered("Strings");
    const std::string layer = track(layered).layerIDs.front().string();
    // The note lasts 30720 ticks, which is 16 bars of 1920, so Piano's block reaches past the last
    // controller event in bar 9.
    ASSERT_TRUE(
        apply("addNotes", {{"track", "Piano"}, {"notes", {{{"note", 60}, {"tick", 0}, {"dur", 7680 * 4}}}}}).success);
    ASSERT_TRUE(
        apply("addNotes", {{"track", layered}, {"notes", {{{"note", 60}, {"tick", 0}, {"dur", 1920}}}}}).success);

    // Bars 0, 3 (second half), 4 and 9.
    const ApplyOutcome written = apply("writeCC", {{"track", "Piano"},
                                                   {"controller", 64},
                                                   {"events",
                                                    {{{"tick", 0}, {"value", 127}},
                                                     {{"tick", 1920 * 3 + 960}, {"value", 0}},
                                                     {{"tick", 1920 * 4}, {"value", 127}},
                                                     {{"tick", 1920 * 9}, {"value", 0}}}}});
    ASSERT_TRUE(written.success) << written.message.value_or("");
    EXPECT_TRUE(written.feedback->find("4") != std::string::npos) << *written.feedback;
    // Ranges hold their last bar: 0-3 clears bars 0 to 3 and keeps bar 4.
    const size_t before = arranger.undoStack().depth();
    // Bars 0-3 cover ticks 0 up to but not including 7680, which takes the events at 0 and 6720.
    // Bars 8-11 take the one at 17280. That makes three removed, and the event at 7680, the start
    // of bar 4, remains.
    const ApplyOutcome cleared = apply(
        "writeCC", {{"track", "Piano"}, {"controller", 64}, {"pattern", "off"}, {"bars", "0-3,8-11"}});
    ASSERT_TRUE(cleared.success) << cleared.message.value_or("");
    EXPECT_TRUE(cleared.feedback->ends_with("（移除 3 条）")) << *cleared.feedback;
    EXPECT_EQ(arranger.undoStack().depth(), before + 2) << "one undo step per range";
    // A reference into the document, used before the next command and then dropped; the check
    // after the following write reads the blocks afresh.
    const auto& events = track(piano).blocks.front().ccEvents;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().startTick, 1920u * 4);
    EXPECT_TRUE(apply("writeCC", {{"track", "Piano"}, {"controller", 64}, {"events", Json::array()}}).success);
    EXPECT_TRUE(track(piano).blocks.front().ccEvents.empty()) << "an empty list clears the whole track";

    // The target is a layer's identifier, but notes and controller data live in the parent's
    // blocks, so the result is looked up on the parent.
    const ApplyOutcome layerWrite = apply(
        "writeCC", {{"track", layer}, {"controller", 1}, {"events", {{{"tick", 0}, {"value", 64}}}}});
    ASSERT_TRUE(layerWrite.success) << layerWrite.message.value_or("");
    EXPECT_FALSE(track(layered).blocks.front().ccEvents.empty()) << "a layer writes into its parent's blocks";

    std::string committed;
    // Stands in for the view that would unfold the lane. It notes the track identifier it is given
    // and returns a sentence, which must turn up at the end of the command's reply after a
    // full-width semicolon.
    AutomationLaneVisibilityBus::shared()->handler() = [&](const std::string& trackID) {
        committed = trackID;
        return std::string("已展开自动化");
    };
    const ApplyOutcome automation = apply("writeAutomation",
                                          {{"track", "Piano"},
                                           {"target", "volume"},
                                           {"shape", "linear"},
                                           {"span", "0-2"},
                                           {"points", {{{"bar", 0}, {"value", -6}}, {{"bar", 2}, {"value", 0}}}}});
    ASSERT_TRUE(automation.success) << automation.message.value_or("");
    EXPECT_TRUE(automation.feedback->ends_with("；已展开自动化"));
    // The handler receives the track's identifier although the command named the track.
    EXPECT_EQ(committed, piano);
    ASSERT_EQ(doc().automation.at(piano).size(), 1u);
    const ApplyOutcome removed = apply("deleteAutomation", {{"track", "Piano"}, {"target", "volume"}});
    ASSERT_TRUE(removed.success) << removed.message.value_or("");
    // Accepts both outcomes, an erased entry or an empty list under the track's key, because
    // either means that no lane is left.
    EXPECT_TRUE(doc().automation.count(piano) == 0 || doc().automation.at(piano).empty())
        << "no span: the whole lane goes";
    // With the lane gone there is nothing to delete, and the command reports failure instead of an
    // empty success.
    EXPECT_FALSE(apply("deleteAutomation", {{"track", "Piano"}, {"target", "volume"}}).success);
}

// A refused controller write changes neither the document nor the undo stack.
TEST_F(AISessionMixCommands, ARefusedControllerWriteLeavesTheDocument) {
    const std::string piano = addTrack("Piano");
    // A full copy, so the comparison below covers the whole document and not just Piano's blocks.
    const Arrangement before = doc();
    const size_t depth = arranger.undoStack().depth();
    // Calls the arranger directly with an empty event list in merge mode. That is refused, in
    // contrast to the writeCC command above, where an empty list clears the controller.
    const auto refused = arranger.writeCCEvents(piano, 64, {}, CCEditor::WriteMode::merge);
    EXPECT_TRUE(refused.errorMessage);
    EXPECT_EQ(doc(), before);
    EXPECT_EQ(arranger.undoStack().depth(), depth);
}

// --- Singing voice ----------------------------------------------------------------------------------

TEST_F(AISessionMixCommands, SingingVoiceTracks) {
    // Set up first because the refusals below are checked mainly through their log lines.
    testing::LogCapture log;
    EXPECT_EQ(apply("addVocalSynthTrack"), ApplyOutcome::succeeded());
    // The new track goes to the end of the list and gets a fixed default name, 虚拟歌手.
    EXPECT_EQ(doc().tracks.back().customName, "虚拟歌手");
    EXPECT_TRUE(doc().tracks.back().isVocalSynth);
    const std::string vocal = doc().tracks.back().id.string();
    const std::string piano = addTrack("Piano");
    EXPECT_FALSE(apply("renderVocal", {{"track", "Piano"}}).success);
    EXPECT_TRUE(log.contains("[AI] renderVocal 失败：轨道 " + piano + " 不是虚拟歌手轨"));
    // Gives the vocal track a note and so something to render, before the render itself is tried.
    ASSERT_TRUE(apply("addNotes", {{"track", vocal}, {"notes", {{{"note", 60}, {"tick", 0}, {"dur", 480}}}}}).success);
    // The engine paths are not set: the renderer refuses to start and says why.
    EXPECT_FALSE(apply("renderVocal", {{"track", vocal}, {"lyrics", "啦"}}).success);
    // Ends the test here if no error was stored, because the next line dereferences it. The log
    // must repeat that stored message word for word.
    ASSERT_TRUE(session->vocalSynth.get()->errorMessage.get());
    EXPECT_TRUE(log.contains("[AI] renderVocal 启动失败：" + *session->vocalSynth.get()->errorMessage.get()));
    EXPECT_FALSE(apply("renderVocal", {{"track", "nowhere"}}).success);
}

// --- Presets ----------------------------------------------------------------------------------------

class AISessionPresetCommands : public AISessionMixCommands {
protected:
    // The base constructor has already created the session. Replacing the library here still takes
    // effect, because the session's factory reads the member on each call.
    AISessionPresetCommands() {
        const auto provider = std::make_shared<UserPresetProvider>(folder.path() / "TrackPresets");
        library = std::make_shared<PresetLibrary>(PresetLibrary::Providers{provider},
                                                  [] { return std::set<std::string>{}; });
    }
    // A saved user preset; its identifier.
    std::string savePreset(const std::string& name, std::vector<LayerPreset> layers,
                           std::vector<std::string> tags = {}) {
        // The file is written to the folder the provider was given. The returned value adds
        // "user:" to the bare identifier, which is the form that commands and listings use.
        TrackPreset preset = makeTrackPreset(name, std::move(layers));
        preset.tags = std::move(tags);
        TrackPresetStore::save(preset, folder.path() / "TrackPresets");
        return "user:" + preset.id.string();
    }
    void saveSet(const std::string& name, std::vector<std::string> presetIDs) {
        PresetSet set;
        // Here the prefix is part of the stored identifier, whereas savePreset stores the bare one
        // and adds the prefix to its return value.
        set.id = "user:" + UUID::random().string();
        set.name = name;
        set.presetIDs = std::move(presetIDs);
        PresetSetStore::save(set, folder.path() / "PresetSets");
    }
    testing::TempDir folder;
};

TEST_F(AISessionPresetCommands, TrackPresetsAreListedAndApplied) {
    // One preset with two layers and a tag; the replies below are built from its name, layer names
    // and tag.
    const std::string keys = savePreset("Warm Keys", {makeLayerPreset("EP", "gm-4"), makeLayerPreset("Pad", "gm-88")},
                                        {"Soft"});
    EXPECT_EQ(session->buildTrackPresetList({{"source", "cloud"}}),
              "云端乐器未接入（暂无可用条目）——请用出厂或用户乐器");
    // The query "soft" appears in the tag "Soft" and not in the name, so this covers both the
    // search in tags and the disregard of case.
    const std::string listed = session->buildTrackPresetList({{"query", "soft"}});
    EXPECT_EQ(listed, "乐器 1 条（优先级 出厂>用户>云端；applyTrackPreset 填名称或 id）：\n- Warm Keys［" + keys +
                          "］用户·其他·2 层·Soft");
    // Skips the five characters of "user:" and takes the next eight of the identifier. The query
    // finds nothing, which shows that listings are not searched by identifier.
    EXPECT_EQ(session->buildTrackPresetList({{"query", keys.substr(5, 8)}}),
              "没有匹配的乐器（可去掉 query/category 再查）");

    // Surrounding spaces and case are ignored when a preset is looked up by name.
    EXPECT_EQ(apply("applyTrackPreset", {{"preset", "  warm keys "}}),
              ApplyOutcome::succeeded("已用乐器「Warm Keys」新建聚合轨（2 层：EP、Pad）"));
    EXPECT_EQ(apply("applyTrackPreset", {{"preset", "user:nothing"}}),
              ApplyOutcome::failed(
                  "applyTrackPreset：未找到乐器「user:nothing」。可用：Warm Keys——先 listTrackPresets 查询"));
    // Unlike names, the target word must match exactly, so a capital letter is enough for a
    // refusal. The next call uses the right word but fails because no track is monitored yet.
    EXPECT_EQ(apply("applyTrackPreset", {{"preset", "Warm Keys"}, {"target", "Selected"}}),
              ApplyOutcome::failed("applyTrackPreset：target 只能是 new_aggregate / selected"));
    EXPECT_EQ(apply("applyTrackPreset", {{"preset", "Warm Keys"}, {"target", "selected"}}),
              ApplyOutcome::failed(
                  "applyTrackPreset：当前没有选中的轨道——用 target=new_aggregate 新建，或请用户先在轨道头选中一条轨"));
    // From here on a track counts as selected. Applying the preset turns this plain track into a
    // layered one, which the following step relies on.
    player->monitored = addTrack("Plain");
    EXPECT_EQ(apply("applyTrackPreset", {{"preset", "Warm Keys"}, {"target", "selected"}}),
              ApplyOutcome::succeeded("已将乐器「Warm Keys」应用到选中轨「Plain」（单音色轨→2 层聚合轨）"));
    // Moves the selection to one of the layers just created. A layer is refused as a target here,
    // whereas applyPresetSet in the next test falls back to its parent.
    player->monitored = track(*player->monitored).layerIDs.front().string();
    EXPECT_FALSE(apply("applyTrackPreset", {{"preset", "Warm Keys"}, {"target", "selected"}}).success);
}

TEST_F(AISessionPresetCommands, PresetSetsAreListedAndApplied) {
    EXPECT_EQ(session->buildPresetSetList(Json::object()),
              "出厂预设套未载入（暂无可用套）——可直接用 applyTrackPreset 单条预设");
    const std::string violin = savePreset("Big Violin", {makeLayerPreset("V", "gm-40")});
    // The names run from "Set 100" to "Set 124". Equal length keeps alphabetical and numerical
    // order the same, so the first entry is known.
    for (int i = 0; i < 25; ++i) saveSet("Set " + std::to_string(100 + i), {violin});
    const std::string listed = session->buildPresetSetList({{"source", "other"}});
    EXPECT_TRUE(
        listed.starts_with("预设套 25 套（applyPresetSet 填名称或 id；按当前音色逐轨换，缺的不换）：\n- Set 100［"));
    EXPECT_TRUE(listed.ends_with("\n…另有 5 套——用 source 收窄"));
    // Twenty listed sets and the closing line about the remaining five each start with a line
    // break, which gives 21; the heading has none before it.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 21);
    EXPECT_EQ(session->buildPresetSetList({{"source", "cloud"}}), "云端预设套未接入（暂无可用条目）——请用出厂或用户套");

    // No track exists yet. A set that matches nothing is still a success, and the reply says that
    // nothing was changed.
    EXPECT_EQ(apply("applyPresetSet", {{"set", "Set 100"}}),
              ApplyOutcome::succeeded("没有轨道命中「Set 100」这套预设的适用音色——未改动"));
    // The track plays gm-40, the sound of the preset's single layer, and that is what makes the
    // set apply to it.
    const std::string violinTrack = addTrack("Fiddle", "gm-40");
    EXPECT_EQ(apply("applyPresetSet", {{"set", "Set 100"}, {"scope", "Selected"}}),
              ApplyOutcome::failed("applyPresetSet：scope 只能是 all / selected"));
    EXPECT_EQ(apply("applyPresetSet", {{"set", "Set 100"}, {"scope", "selected"}}).message,
              "applyPresetSet：当前没有选中的轨道——用 scope=all 处理全工程，或请用户先在轨道头选中一条轨");
    // The set name is matched without regard to case or outer spaces, and a missing scope means
    // the whole project, as the reply's ending shows.
    const ApplyOutcome all = apply("applyPresetSet", {{"set", "  set 100 "}});
    ASSERT_TRUE(all.success);
    EXPECT_TRUE(all.feedback->starts_with("已换 1 轨")) << *all.feedback;
    EXPECT_TRUE(all.feedback->ends_with("（全工程）"));
    // A selected layer stands for its layered parent.
    ASSERT_TRUE(track(violinTrack).isAggregate);
    // The first set turned the track into a layered one, so it now has layers to select. A second
    // set with the same preset is applied, and one track must again be reported as changed.
    player->monitored = track(violinTrack).layerIDs.front().string();
    const ApplyOutcome selected = apply("applyPresetSet", {{"set", "Set 101"}, {"scope", "selected"}});
    ASSERT_TRUE(selected.success);
    EXPECT_TRUE(selected.feedback->starts_with("已换 1 轨")) << *selected.feedback;
    EXPECT_TRUE(selected.feedback->ends_with("（选中轨）"));
    // The refusal names available sets, starting in name order, and points to the listing command.
    const ApplyOutcome missing = apply("applyPresetSet", {{"set", "Nope"}});
    EXPECT_TRUE(missing.message->starts_with("applyPresetSet：未找到预设套「Nope」。可用套：Set 100、Set 101"));
    EXPECT_TRUE(missing.message->ends_with("——先 listPresetSets 查询"));
}

// --- One turn ---------------------------------------------------------------------------------------

// Structural edits and value writes of one turn undo together.
TEST_F(AISessionMixCommands, ATurnOfMixEditsUndoesAsOneStep) {
    const std::string piano = addTrack("Piano");
    const Arrangement before = doc();
    // Opens the assistant's turn before the first command and keeps the undo depth from that
    // moment; the turn is later folded back to it.
    const int64_t preDepth = session->ensureAITurn().preDepth;
    // Mixes edits that push undo steps, the effect and the bus, with writes that push none, the
    // mix, the mute and the master volume. The latter can be undone only as part of the turn.
    ASSERT_TRUE(apply("addEffect", {{"track", "Piano"}, {"type", "Gain"}}).success);
    ASSERT_TRUE(apply("setEffectMix", {{"track", "Piano"}, {"moduleIndex", 0}, {"mix", 0.5}}).success);
    ASSERT_TRUE(apply("muteTrack", {{"track", "Piano"}, {"muted", true}}).success);
    ASSERT_TRUE(apply("setVolume", {{"track", "master"}, {"volume", -6}}).success);
    ASSERT_TRUE(apply("addBus", {{"name", "Verb"}}).success);
    // Closes the turn with the depth it started from, and then the session forgets it. Whatever
    // was pushed in between must now count as a single step, one above the starting depth.
    arranger.finishAITurn(preDepth, true);
    session->clearActiveAITurn("finalizeTurn");
    EXPECT_EQ(arranger.undoStack().depth(), static_cast<size_t>(preDepth) + 1);
    // A single undo has to bring back the values that had no step of their own as well: the mute
    // and the master volume return along with the effect chain and the bus list.
    arranger.undo();
    EXPECT_TRUE(track(piano).effects.empty());
    EXPECT_TRUE(track(piano).isEnabled);
    EXPECT_TRUE(doc().buses.empty());
    EXPECT_EQ(doc().masterVolumeDb, before.masterVolumeDb);
}

}  // namespace ai_mix_commands_test
}  // namespace qarn
