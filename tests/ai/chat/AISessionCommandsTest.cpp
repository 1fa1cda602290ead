/*
 * Runs assistant commands against a session and checks the answer text, the project, the undo
 * depth and the number of syncs. Most tests go through the fixture's apply, which runs the command
 * core and then lets the mix surface add its words; others call handleEngineToolCall, which also
 * records the applied commands in a context. Many tests walk a table of cases over one project, so
 * the order of the rows matters there. The fixture is new for each test, but paths, main loop,
 * visibility bus and debug switch are process-wide, so its constructor and destructor reset them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "EndOfSession.h"
#include "ai/chat/AIHostAdapter.h"
#include "ai/chat/AISession.h"
#include "ai/chat/AISnapshotTools.h"
#include "ai/tools/MusicalContextBuilder.h"
#include "arranger/Arranger.h"
#include "arranger/FakePresetLibrary.h"
#include "arranger/RecordingPlayer.h"
#include "edit/ArrangementQuery.h"
#include "edit/MixSurfaceVisibilityBus.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "library/SoundLibraryStore.h"
#include "library/SoundResolver.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "storage/AlternateTakeStore.h"
#include "support/LogCapture.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace ai_session_commands_test {

using testing::makeLayerPreset;
using testing::makeTrackPreset;

// An audio generation whose answers the test sets.
class ScriptedAudio : public AIAudioGeneration {
public:
    // Read at each call, so a test can change the answer between two commands without installing a
    // new generator.
    std::string answer;
    std::string generateAudio(Arranger&, const AICommand&) override { return answer; }
};

class AISessionCommands : public ::testing::Test {
protected:
    // The resets come first, so that nothing built here picks up state left by an earlier test.
    AISessionCommands() {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        arranger.setMixPlayer(player);
        store = std::make_unique<SettingsStore>(AppSettings{});
        session = AISession::make(arranger, player, *store);
        // The presets are a member of this fixture, so the shared pointer gets a deleter that does
        // nothing; the default one would delete memory that was never allocated with new.
        session->presetLibraryFactory = [this] {
            return std::shared_ptr<const PresetLibraryLookup>(&presets, [](const PresetLibraryLookup*) {});
        };
        // Counts how often the session asks for a sync. Tests compare the differences, since some
        // commands change the project without one.
        session->onSync = [this] { ++syncs; };
    }
    // The session is ended while the members it works with still exist; members are destroyed only
    // after this body has run.
    ~AISessionCommands() override {
        testing::endSession(session);
        // A test's handler captures that test's local variables by reference, and they are gone by
        // now, so it must not stay on the shared bus.
        MixSurfaceVisibilityBus::shared()->handler().reset();
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    // One command object serves both steps, because the reaction reads the action and its
    // parameters again to find what was touched. A successful outcome may leave here with more
    // text than the core gave it.
    ApplyOutcome apply(const std::string& action, Json params = Json::object()) {
        const AICommand command(action, std::move(params));
        return session->attachMixSurfaceReaction(session->applyCommandCore(command), command);
    }
    // A reference to the live project. A test that needs the state before a change has to copy it
    // into a value first.
    const Arrangement& doc() const { return arranger.arrangement(); }
    std::string addTrack(const std::string& name, const std::string& sound = "gm-0") {
        return arranger.addTrackWithSound(sound, name).id.string();
    }
    // The pointer leads into the project's track list, so it holds only until that list changes.
    // Tests ask again by id after a command.
    const Track* track(const std::string& id) const {
        for (const Track& t : doc().tracks)
            if (t.id.string() == id) return &t;
        return nullptr;
    }
    // A track of two-bar blocks starting at the given bars (4/4, 1920 ticks a bar).
    std::string trackWithBlocks(const std::string& name, std::vector<int> startBars) {
        Track t = Track::custom(name, "gm-0", false);
        for (int bar : startBars) {
            // Pitch 110 sits close to the top of the MIDI range: raised by 12 it is 122 and still
            // fits, raised by 24 it would be 134 and passes 127.
            MIDINote high;
            high.note = 110;
            high.durationTicks = 480;
            t.blocks.push_back(Block(bar * 1920.0, 3840.0, {high}));
        }
        // The track and its place in the order are added to a copy, and the copy then replaces the
        // project in one go, so the two lists never disagree in the live project.
        Arrangement next = doc();
        next.tracks.push_back(t);
        next.trackOrder.push_back(t.id.string());
        arranger.setArrangement(std::move(next));
        return t.id.string();
    }
    // A track without a custom name.
    std::string addUnnamed(const std::string& sound) {
        // Built from the sound alone, which leaves the custom name unset; the addTrack helper
        // would give it one.
        Track t(sound);
        Arrangement next = doc();
        next.tracks.push_back(t);
        next.trackOrder.push_back(t.id.string());
        arranger.setArrangement(std::move(next));
        return t.id.string();
    }
    // front() needs at least one result, so the query has to match a sound in the library.
    std::string soundIDFor(const std::string& query) const {
        return SoundResolver::resolve(query, SoundLibraryStore::shared().allSounds(), 1).front().id;
    }
    // Looked up through the resolver, so the expected texts follow the library's own spelling of a
    // name.
    std::string soundNameFor(const std::string& query) const {
        return SoundResolver::resolve(query, SoundLibraryStore::shared().allSounds(), 1).front().name;
    }

    // Members are built from top to bottom and destroyed the other way round: the sound library is
    // in place before the arranger, and the session pointer goes before the presets, store and
    // arranger.
    testing::SoundLibraryHome home;
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();
    Arranger arranger;
    std::unique_ptr<SettingsStore> store;
    testing::FakePresetLibrary presets;
    std::shared_ptr<AISession> session;
    int syncs = 0;
};

// The generic text for a known command that changed nothing and gave no reason of its own.
std::string refusal(const std::string& action) {
    return "执行失败（" + action + "：参数无效、轨道引用不存在或前置条件不满足——请检查参数后重试或换轨道引用）";
}

// --- Frame -----------------------------------------------------------------------------------------

TEST_F(AISessionCommands, CommandsNobodyAppliedGetTheEndOfDispatchTexts) {
    for (int i = 1; i <= 8; ++i) addTrack("Pad " + std::to_string(i));
    // 「Pa」 begins all eight names and so picks none of them. The answer offers candidates but
    // stops after six, leaving out Pad 7 and Pad 8.
    const std::string ambiguous =
        "执行失败（listTrackPresets：轨道引用「Pa」无法唯一解析（同名多轨或名称不匹配）。当前轨道：轨1 Pad 1、轨2 Pad "
        "2、"
        "轨3 Pad 3、轨4 Pad 4、轨5 Pad 5、轨6 Pad 6——请改用轨编号（如 track:\"1\"）或完整唯一轨名重试";
    struct Case {
        std::string action;
        Json params;
        std::string text;
        bool known;
    };
    // Only a track reference that resolves to nothing earns the list of candidates. An empty
    // reference and the valid "2" both fall back to the generic refusal, and an unknown action has
    // a text of its own.
    const std::vector<Case> cases = {
        {"getInfo", Json::object(), refusal("getInfo"), true},
        {"foo", Json::object(), "未知 action: foo（工具不存在，请换用可用工具）", false},
        {"listTrackPresets", {{"track", "Pa"}}, ambiguous, true},
        {"listTrackPresets", {{"track", ""}}, refusal("listTrackPresets"), true},
        {"listTrackPresets", {{"track", "2"}}, refusal("listTrackPresets"), true},
        {"addCustomTrack", Json::object(), refusal("addCustomTrack"), true},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so the comparison below sees the one info line of that case.
        testing::LogCapture log;
        EXPECT_EQ(apply(c.action, c.params), ApplyOutcome::failed(c.text)) << c.action << " " << c.params;
        EXPECT_EQ(log.messages(LogLevel::info), std::vector<std::string>{"[AI] 命令未执行 action=" + c.action +
                                                                         " known=" + (c.known ? "true" : "false")});
    }
    // The refused addCustomTrack left no track behind.
    EXPECT_EQ(doc().tracks.size(), 8u);
}

TEST_F(AISessionCommands, MixSurfaceReactionNotesOnlySuccessfulMixEdits) {
    const std::string piano = addTrack("Piano");
    ASSERT_TRUE(arranger.addBus("Drums Bus"));
    const std::string busID = *arranger.busID("drums bus");
    // Outcomes are handed in ready-made and no command runs, so only the wording added by the
    // reaction is under test.
    const auto react = [&](ApplyOutcome outcome, const std::string& action, Json params) {
        return session->attachMixSurfaceReaction(std::move(outcome), AICommand(action, std::move(params)));
    };
    EXPECT_EQ(react(ApplyOutcome::succeeded("ok"), "addBus", {{"name", "Verb"}}), ApplyOutcome::succeeded("ok"))
        << "no handler: the bus answers empty text";

    // Declared outside the handler so that the test can look at what the bus was sent as well as
    // at the text that came back.
    std::vector<MixSurfaceVisibilityBus::Event> events;
    MixSurfaceVisibilityBus::shared()->handler() = [&](const MixSurfaceVisibilityBus::Event& event) {
        events.push_back(event);
        // The event is a variant; a generic lambda reads the track id that its alternatives share.
        return std::visit([](const auto& e) { return "见 " + e.trackID; }, event);
    };
    EXPECT_EQ(react(ApplyOutcome::succeeded("ok"), "addBus", {{"name", "Verb"}}),
              ApplyOutcome::succeeded("ok；见 bus:Verb"));
    // An outcome without feedback gets the bus text alone, where the one above joined the two with
    // ；. Both bus commands take the target from the name given: no bus called Verb exists in this
    // project.
    EXPECT_EQ(react(ApplyOutcome::succeeded(), "removeBus", {{"name", "Verb"}}),
              ApplyOutcome::succeeded("见 bus:Verb"));
    EXPECT_EQ(react(ApplyOutcome::succeeded(), "setVolume", {{"track", "Piano"}}),
              ApplyOutcome::succeeded("见 " + piano));
    // A send can name a bus instead of a track. It is found regardless of case and reported by its
    // id, not by its name.
    EXPECT_EQ(react(ApplyOutcome::succeeded(), "setSend", {{"track", "drums bus"}}),
              ApplyOutcome::succeeded("见 " + busID));
    EXPECT_EQ(react(ApplyOutcome::succeeded(), "addEffect", {{"track", "1"}}), ApplyOutcome::succeeded("见 " + piano));
    // One event for each of the five calls since the handler was set; the very first call had none
    // to reach.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_TRUE(std::holds_alternative<MixSurfaceVisibilityBus::MixTouch>(events[0]));
    // Effects are reported as a chain event, while adding a bus is reported as a touch of the mix.
    EXPECT_TRUE(std::holds_alternative<MixSurfaceVisibilityBus::EffectChain>(events[4]));

    // Failures, other actions and targets that name nothing stay as they were.
    EXPECT_EQ(react(ApplyOutcome::failed("setPan：pan 参数无效"), "setPan", {{"track", "1"}}),
              ApplyOutcome::failed("setPan：pan 参数无效"));
    EXPECT_EQ(react(ApplyOutcome::succeeded("ok"), "setTempo", {{"track", "1"}}), ApplyOutcome::succeeded("ok"));
    EXPECT_EQ(react(ApplyOutcome::succeeded("ok"), "setVolume", {{"track", "nowhere"}}), ApplyOutcome::succeeded("ok"));
    // The name is a number instead of a text, so there is no target to report.
    EXPECT_EQ(react(ApplyOutcome::succeeded("ok"), "addBus", {{"name", 3}}), ApplyOutcome::succeeded("ok"));
    // Still five: in none of these cases was the handler called.
    EXPECT_EQ(events.size(), 5u);
}

TEST_F(AISessionCommands, TrackReferencesAndDisplayNames) {
    const std::string piano = addTrack("Keys");
    const std::string unnamed = addUnnamed("gm-0");
    ASSERT_TRUE(arranger.addAudioTrack(AudioTrackItem("Vox")));
    const std::string audio = doc().audioTracks.front().id.string();
    EXPECT_EQ(session->resolveAnyTrackID(AICommand("x", {{"track", "Vox"}})), audio);
    // A JSON number is not taken as a reference here; the text "1" is what names the first track.
    EXPECT_EQ(session->resolveAnyTrackID(AICommand("x", {{"track", 1}})), std::nullopt);
    EXPECT_EQ(session->trackDisplayName(piano), "Keys");
    // Without a custom name the track shows the name of its sound.
    EXPECT_EQ(session->trackDisplayName(unnamed), soundNameFor("Acoustic Grand Piano"));
    EXPECT_EQ(session->trackDisplayName(audio), "Vox") << "an audio track is named by its name";
    // An unknown id comes back unchanged, so the texts built from it always have something to
    // show.
    EXPECT_EQ(session->trackDisplayName("no-such-track"), "no-such-track");
}

TEST_F(AISessionCommands, OneTurnHasOneAnchor) {
    // Switched on before the turn begins, since the log lines are checked below; the fixture's
    // destructor resets it.
    AIDebug::enabled = true;
    testing::LogCapture log;
    addTrack("A");
    const size_t before = arranger.undoStack().depth();
    // The first call notes the depth and then pushes one snapshot, so the stack grows from before
    // to before + 1. The second call finds the turn already open and pushes nothing.
    const int64_t preDepth = session->ensureAITurn().preDepth;
    EXPECT_EQ(session->ensureAITurn().preDepth, preDepth);
    EXPECT_EQ(preDepth, static_cast<int64_t>(before));
    EXPECT_EQ(arranger.undoStack().depth(), before + 1);
    EXPECT_TRUE(
        log.contains("TD-381 AI 回合开始 preDepth=" + std::to_string(before) + " 栈深=" + std::to_string(before + 1)));
    session->clearActiveAITurn("finalizeTurn");
    EXPECT_FALSE(session->streaming.activeAITurn);
    EXPECT_TRUE(log.contains("TD-381 回合清空 reason=finalizeTurn"));
    EXPECT_EQ(arranger.undoStack().depth(), before + 1) << "clearing never touches the stack";
}

// A turn of three handled commands folds into one undo step, also when the stack is at its cap.
TEST_F(AISessionCommands, ATurnUndoesAsOneStep) {
    // The same fixture serves both rounds. The first ends with an empty project and an empty
    // stack, which is where the second begins.
    for (const int earlier : {0, 199}) {
        SCOPED_TRACE(earlier);
        // The values run from 60 to 159 and start over, so no call repeats the tempo set just
        // before it and each one adds a step.
        for (int i = 0; i < earlier; ++i) ASSERT_TRUE(arranger.setTempo(60 + i % 100));
        const Arrangement before = doc();
        // Kept as a value, because the turn that holds it is cleared further down.
        const int64_t preDepth = session->ensureAITurn().preDepth;
        ASSERT_TRUE(apply("addCustomTrack", {{"name", "Lead"}}).success);
        ASSERT_TRUE(
            apply("addNotes", {{"track", "Lead"}, {"notes", {{{"note", 60}, {"tick", 0}, {"dur", 480}}}}}).success);
        ASSERT_TRUE(apply("setTempo", {{"tempo", 90}}).success);
        // Folds what was pushed since preDepth into a single step. It has to come before the undo,
        // which would otherwise take back only the tempo.
        arranger.finishAITurn(preDepth, true);
        session->clearActiveAITurn("finalizeTurn");
        arranger.undo();
        // One undo removed the track and its notes together with the tempo change.
        EXPECT_EQ(doc().tracks.size(), 0u);
        EXPECT_EQ(doc().tempos, before.tempos);
        // Four pushes of the turn evicted as many of the earlier steps once the stack was full.
        EXPECT_EQ(arranger.undoStack().depth(), static_cast<size_t>(std::max(0, earlier - 4)));
    }
}

TEST_F(AISessionCommands, AnalysisRequestsCoverTheProjectAtUnityGain) {
    addTrack("A");
    session->projectRoot = home.soundsFolder().parent_path();
    // A volume stored in the project has to reach the request as it is; the unity gain checked
    // below concerns sfizzGain only.
    arranger.setTrackVolume(doc().tracks[0].id.string(), -6);
    const MixdownRequest request = session->makeAnalysisMixdownRequest();
    EXPECT_EQ(request.sfizzGain, 1.0f);
    EXPECT_EQ(request.projectRoot, session->projectRoot);
    EXPECT_TRUE(request.sfzAssetResolver);
    EXPECT_EQ(request.trackVolumes.at(doc().tracks[0].id.string()), -6.0f) << "no run-time override";
}

// --- Track-change feedback ---------------------------------------------------------------------------

TEST_F(AISessionCommands, TrackChangeFeedbackListsTheOrder) {
    const std::string piano = addUnnamed("gm-0");
    arranger.addTrackWithSound("drumkit-0", "Drums");
    const std::string pianoName = session->trackDisplayName(piano);
    const std::string order = "1 " + pianoName + "、2 Drums";
    // Only words the current state and runs no command. That is why the order still lists both
    // tracks in the removeTrack answer below.
    const auto feedback = [&](const std::string& action, Json params, bool baseline = true) {
        return session->trackChangeFeedback(action, baseline, AICommand(action, std::move(params)));
    };
    // Without a baseline there is no text, even for an action that adds a track.
    EXPECT_EQ(feedback("addCustomTrack", {{"name", "Drums"}}, false), std::nullopt);
    EXPECT_EQ(feedback("setTempo", Json::object()), std::nullopt);
    EXPECT_EQ(feedback("removeTrack", Json::object()), "已删除轨道（当前顺序：" + order + "）");
    EXPECT_EQ(feedback("addCustomTrack", {{"name", "Beat"}}), "已添加「Beat」为第 2 轨（当前顺序：" + order + "）")
        << "a plain track takes the short form even under another name";
    // The escape and bell characters turn into blanks and the ends are trimmed, while the visible
    // "[31m" stays as plain text.
    EXPECT_EQ(feedback("addCustomTrack", {{"name", " Be\u001b[31mat\u0007 "}}),
              "已添加「Be [31mat」为第 2 轨（当前顺序：" + order + "）")
        << "named as the track is stored";
    // The reference matches regardless of case. The answer shows the track's own name and repeats
    // the reference as it was typed.
    EXPECT_EQ(feedback("beginNoteStream", {{"track", "drums"}}),
              "已指定第 2 轨「Drums」作为流式写入目标（当前顺序：" + order + "；引用：drums）");
    // A reference that matches nothing is answered with number 0 and a question mark.
    EXPECT_EQ(feedback("beginNoteStream", {{"track", "zz"}}),
              "已指定第 0 轨「?」作为流式写入目标（当前顺序：" + order + "；引用：zz）");

    presets.add(
        "factory:bass",
        makeTrackPreset("Deep Bass", {makeLayerPreset("Sub", "gm-38"), makeLayerPreset("Pick", "gm-34")}, {"gm-38"}));
    ASSERT_TRUE(apply("addCustomTrack", {{"name", "Bass"}, {"sound", soundNameFor("Synth Bass 1")}}).success);
    // Pins the sound looked up by name to the one the preset is registered for; if the library
    // changed, the layered expectations below would have no ground.
    ASSERT_EQ(soundIDFor("Synth Bass 1"), "gm-38");
    // Layers stand in brackets behind their parent and take no number.
    const std::string layeredOrder = order + "、3 Bass（层：Sub/Pick）";
    EXPECT_EQ(feedback("addCustomTrack", {{"name", "Bass"}}),
              "已添加「Bass」为第 3 轨（当前顺序：" + layeredOrder + "）")
        << "the layered track carries the name asked for";
    // The name asked for differs from the stored one, so the long form explains which instrument
    // was chosen and how many layers it has.
    EXPECT_EQ(feedback("addCustomTrack", {{"name", "Low End"}}),
              "已添加「Low End」为第 3 轨——建轨优选命中乐器「Bass」（2 层）；当前顺序：" + layeredOrder);

    arranger.replaceArrangement(Arrangement());
    EXPECT_EQ(feedback("removeTrack", Json::object()), "已删除轨道（当前顺序：）");
}

// A name that cleans to nothing is no name: the track command refuses it and the singing-voice
// track takes its default name; a placeholder that the call's streamed notes made, and the call
// then takes over, keeps a name of its own.
TEST_F(AISessionCommands, ANameThatCleansToNothingMakesNoNamelessTrack) {
    addTrack("Piano");
    // A bell, an escape, a space and a right-to-left override: nothing visible is left once they
    // are cleaned away.
    const std::string blank = "\u0007\u001b \u202E";
    struct Case {
        std::string action;
        bool streamed;
        std::optional<std::string> made;  // the name of the track made; nothing: refused
    };
    const Case cases[] = {
        {"addCustomTrack", false, std::nullopt},
        {"addCustomTrack", true, "待定轨道 2"},
        {"addVocalSynthTrack", false, "虚拟歌手"},
        {"addVocalSynthTrack", true, "虚拟歌手"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action + (c.streamed ? " streamed" : ""));
        // Each case starts over with Piano alone, so the track under test is the second one and
        // the answer must say 第 2 轨.
        arranger.replaceArrangement(Arrangement());
        addTrack("Piano");
        std::optional<std::string> callID;
        if (c.streamed) {
            callID = "call-1";
            // Registers a placeholder under the call's id, as if notes had streamed before the
            // command ran. The handler receives the same id and takes that track over.
            session->streaming.provisionalTrackIDs[*callID] = arranger.ensureProvisionalTrack(
                blank, std::nullopt, std::nullopt, c.action == "addVocalSynthTrack");
        }
        // Counted after the placeholder exists, so a streamed call must leave the number unchanged
        // and any other successful one must add a track.
        const size_t before = doc().tracks.size();
        TurnToolHandlerContext ctx;
        const std::string answer = handleEngineToolCall(*session, c.action, {{"name", blank}}, callID, true, ctx);
        for (const Track& t : doc().tracks) EXPECT_NE(t.customName, "") << "a track without a name";
        if (!c.made) {
            EXPECT_EQ(answer, refusal(c.action));
            // A refused call leaves no trace in the list of applied commands.
            EXPECT_TRUE(ctx.appliedCommands.empty());
            EXPECT_EQ(doc().tracks.size(), before);
            continue;
        }
        EXPECT_EQ(ctx.appliedCommands.size(), 1u);
        EXPECT_EQ(doc().tracks.size(), c.streamed ? before : before + 1);
        EXPECT_EQ(doc().tracks.back().customName, c.made);
        EXPECT_NE(answer.find("「" + *c.made + "」"), std::string::npos) << answer;
        EXPECT_NE(answer.find("第 2 轨"), std::string::npos) << answer;
    }
}

// The numbers the assistant is told are the numbers its commands take: top-level tracks only, the
// layers of a layered track named under it without a number of their own.
TEST_F(AISessionCommands, TheTrackNumbersTheModelIsToldAreTheOnesItsCommandsTake) {
    presets.add("factory:bass", makeTrackPreset("Deep Bass", {makeLayerPreset("Sub", "gm-38")}, {"gm-38"}));
    const auto call = [&](const std::string& action, Json args) {
        TurnToolHandlerContext ctx;
        // The context is new for each call, since this test looks only at the answers.
        return handleEngineToolCall(*session, action, args, std::nullopt, true, ctx);
    };
    call("addCustomTrack", {{"name", "Lead"}, {"sound", soundNameFor("Synth Bass 1")}});
    // The parent and its single layer are separate entries in the track list, so the size is 2
    // although only one track has a number.
    ASSERT_EQ(doc().tracks.size(), 2u) << "Lead is a layered track of one layer";
    ASSERT_TRUE(doc().tracks[0].isAggregate);
    // Bass is the third entry in the track list but number 2 in the answer, because the layer
    // between them is not counted. The plain flag asks for a track without layers.
    EXPECT_EQ(call("addCustomTrack", {{"name", "Bass"}, {"plain", true}}),
              "已添加「Bass」为第 2 轨（当前顺序：1 Lead（层：Sub）、2 Bass）");
    EXPECT_EQ(call("beginNoteStream", {{"track", "2"}}),
              "已指定第 2 轨「Bass」作为流式写入目标（当前顺序：1 Lead（层：Sub）、2 Bass；引用：2）");
    // A layer can be named as a target. The answer then gives the number of its parent together
    // with the layer's own name.
    EXPECT_EQ(call("beginNoteStream", {{"track", "Sub"}}),
              "已指定第 1 轨「Lead」的层「Sub」作为流式写入目标（当前顺序：1 Lead（层：Sub）、2 Bass；引用：Sub）");

    // What the model was told it can use: number 2 is Bass.
    EXPECT_EQ(call("setVolume", {{"track", "2"}, {"volume", -6}}).rfind("已设音量 Bass → -6.0 dB", 0), 0u);
    // Read from the project, so the volume is shown to have reached Bass and not the layer at the
    // same list position.
    EXPECT_EQ(track(doc().tracks.back().id.string())->volumeDb, -6.0f);
    EXPECT_EQ(call("removeTrack", {{"track", "2"}}), "已删除轨道（当前顺序：1 Lead（层：Sub））");
    EXPECT_EQ(doc().tracks.size(), 2u) << "Lead and its layer stay";

    // The full project context numbers the tracks the same way.
    const Json full = Json::parse(MusicalContextBuilder::build(doc(), {}, {}));
    // Bass is gone by now, leaving the parent and its layer.
    ASSERT_EQ(full["tracks"].size(), 2u);
    EXPECT_EQ(full["tracks"][0]["label"], "1");
    EXPECT_EQ(full["tracks"][0]["name"], "Lead");
    // A layer is labelled with its name where a track has its number.
    EXPECT_EQ(full["tracks"][1]["label"], "Sub");
    // Points back to the parent by number. The default of 0 makes a missing key fail the
    // comparison instead of throwing.
    EXPECT_EQ(full["tracks"][1].value("layerOf", 0), 1);
    EXPECT_EQ(full["tracks"][1]["name"], "Sub");
}

// The change list of commands applied through the assistant's executor names what each touched.
TEST_F(AISessionCommands, TheChangeListNamesWhatEachCommandTouched) {
    addTrack("鼓组", "drumkit-0");
    addTrack("Lead");
    // Applied outside the executor, so it is not part of the seven commands counted below.
    ASSERT_TRUE(apply("addBus", {{"name", "Verb"}}).success);
    // One context for all the calls, because the change list is made from the commands gathered in
    // it.
    TurnToolHandlerContext ctx;
    const auto call = [&](const std::string& action, Json args) {
        return handleEngineToolCall(*session, action, args, std::nullopt, true, ctx);
    };
    call("setVolume", {{"track", "Verb"}, {"volume", -6}});
    call("setVolume", {{"track", "master"}, {"volume", -6}});
    call("setVolume", {{"track", "鼓组"}, {"volume", -3}});
    call("muteTrack", {{"track", "lead"}, {"muted", true}});
    // The bell between "Lead" and "2" becomes a blank, so the track is called "Lead 2" and the
    // next call must use that name.
    call("rename", {{"track", "Lead"}, {"name", "Lead\u00072"}});
    call("soloTrack", {{"track", "Lead 2"}, {"solo", true}});
    call("removeTrack", {{"track", "鼓组"}});
    ASSERT_EQ(ctx.appliedCommands.size(), 7u);
    // Removals come first, the rest in the order of the calls. Names and numbers are those at the
    // time of each command: the drum track still appears as 轨1 after its removal, and Lead keeps
    // its old name up to the rename.
    EXPECT_EQ(session->turnChanges(ctx.appliedCommands).summary,
              "- 删除轨道「鼓组(轨1)」\n"
              "~ FX 轨「Verb」音量 → -6.0 dB\n"
              "~ 主总线音量 → -6.0 dB\n"
              "~ 轨道「鼓组(轨1)」音量 → -3.0 dB\n"
              "~ 轨道「Lead(轨2)」静音\n"
              "~ 轨道「Lead(轨2)」改名 →「Lead 2」\n"
              "~ 轨道「Lead 2(轨2)」独奏");
}

// --- Tempo, key and metre ----------------------------------------------------------------------------

TEST_F(AISessionCommands, SongSettingsAnswerAFailureWhenNothingWasWritten) {
    // Gives the update and move cases below something to act on. Both changes are made on the
    // arranger directly, before any counting.
    arranger.addTempoChange(4, 100);
    arranger.addKeyChange(8, "D");
    struct Case {
        std::string action;
        Json params;
        bool written;
    };
    // Values must have the right JSON type: "90" as text, a mode given as a number and chords
    // written as one string are all refused. Removing the tempo change at bar 5 fails because the
    // only one added sits at bar 4.
    const std::vector<Case> cases = {
        {"setTempo", Json::object(), false},
        {"setTempo", {{"tempo", "90"}}, false},
        {"setTempo", {{"tempo", -5}}, false},
        {"setTempo", {{"tempo", 96.5}}, true},
        {"setKey", {{"key", "E"}}, true},
        {"setMode", {{"mode", 1}}, false},
        {"setTimeSignature", {{"beatsPerBar", "3"}, {"beatUnit", 4}}, false},
        {"removeTempoChange", {{"atBar", 5}}, false},
        {"updateTempoChange", {{"atBar", 4}, {"tempo", 110}}, true},
        {"moveKeyChange", {{"atBar", 8}, {"toBar", 12}}, true},
        {"setChords", {{"chords", "C G Am F"}}, false},
        {"setChords", {{"chords", {{{"bar", 0}, {"lengthBars", 1}, {"chord", "C"}}}}}, true},
        // Last: they move the bars of the changes above.
        {"setTimeSignature", {{"beatsPerBar", 3}, {"beatUnit", 4}}, true},
        {"addTimeSignatureChange", {{"atBar", 2}, {"beatsPerBar", 6}, {"beatUnit", 8}}, true},
    };
    for (const Case& c : cases) {
        // Taken per case, so each command is judged by its own effect: one sync and one undo step
        // if it wrote, none of either if it did not.
        const int syncsBefore = syncs;
        const size_t stepsBefore = arranger.undoStack().depth();
        const ApplyOutcome outcome = apply(c.action, c.params);
        SCOPED_TRACE(c.action + " " + c.params.dump());
        EXPECT_EQ(outcome, c.written ? ApplyOutcome::succeeded() : ApplyOutcome::failed(refusal(c.action)));
        EXPECT_EQ(syncs - syncsBefore, c.written ? 1 : 0);
        EXPECT_EQ(arranger.undoStack().depth() - stepsBefore, c.written ? 1u : 0u);
    }
    // The first tempo is the song's own, set to 96.5; the last is the change at bar 4, raised from
    // 100 to 110.
    EXPECT_EQ(doc().tempos.front().tempo, 96.5);
    EXPECT_EQ(doc().tempos.back().tempo, 110);
    ASSERT_EQ(doc().keys.size(), 2u);
    EXPECT_EQ(doc().keys.back().key, "D");
    EXPECT_EQ(doc().keys.back().tick, 12 * 1920) << "moved from bar 8 to bar 12 while the song was in 4/4";
    EXPECT_TRUE(arranger.timeSignatureChangeID(2));
    EXPECT_EQ(doc().chords.size(), 1u);
}

// --- Creative brief and sections ---------------------------------------------------------------------

TEST_F(AISessionCommands, TheBriefIsMergedSlotBySlot) {
    // An empty text does not fill a slot, so this call counts as having no slot at all and creates
    // no brief.
    EXPECT_EQ(apply("setBrief", {{"mix", ""}}),
              ApplyOutcome::failed(
                  "setBrief 需至少一个槽位参数（vibe/intent{rhythm,melody,harmony,layering}/narrative/boundary/mix）"));
    EXPECT_FALSE(doc().creativeBrief);
    // The number given for mix is ignored and not reported. The answer lists the filled slots in a
    // fixed order, vibe before rhythm and melody.
    EXPECT_EQ(apply("setBrief", {{"intent", {{"melody", "hooky"}, {"rhythm", "swing"}}}, {"vibe", "warm"}, {"mix", 3}}),
              ApplyOutcome::succeeded("创作简报已更新（vibe、rhythm、melody）——后续创作按简报执行"));
    ASSERT_TRUE(doc().creativeBrief);
    EXPECT_EQ(doc().creativeBrief->vibe, "warm");
    EXPECT_EQ(doc().creativeBrief->intent.melody, "hooky");
    EXPECT_EQ(doc().creativeBrief->mix, "");

    // This entry takes flat keys, such as intentLayering, where the command nests them under
    // intent. Only the slot with text is written.
    EXPECT_TRUE(session->updateCreativeBrief({{"intentLayering", "sparse"}, {"vibe", ""}}));
    EXPECT_EQ(doc().creativeBrief->intent.layering, "sparse");
    EXPECT_EQ(doc().creativeBrief->vibe, "warm") << "an empty text never clears a slot";
    EXPECT_FALSE(session->updateCreativeBrief({{"vibe", ""}, {"intentMelody", ""}}));
    // A key that is no slot changes nothing and is reported as false.
    EXPECT_FALSE(session->updateCreativeBrief({{"tempo", "fast"}}));
    // Edits of the brief do not ask for a sync.
    EXPECT_EQ(syncs, 0);
}

TEST_F(AISessionCommands, SectionUpdateGoesThroughTheSectionPatch) {
    // Made on the arranger directly, so the sync counted below belongs to the command.
    ASSERT_TRUE(arranger.addSection(0, 8, "Verse", "", std::nullopt));
    const ApplyOutcome renamed = apply("updateSection", {{"section", "Verse"}, {"newName", "Chorus"}});
    EXPECT_EQ(renamed, ApplyOutcome::succeeded("结构「Verse」已更新：改名"));
    EXPECT_EQ(doc().sections.front().name, "Chorus");
    EXPECT_EQ(syncs, 1);
    // The refusal lists the sections as they are now, which is why it shows Chorus and not Verse.
    EXPECT_EQ(apply("updateSection", {{"section", "Bridge"}}),
              ApplyOutcome::failed("updateSection 找不到结构「Bridge」——当前段名：Chorus"));
    EXPECT_EQ(syncs, 1);
}

// --- Rename, block transpose and audio ---------------------------------------------------------------

TEST_F(AISessionCommands, RenameAndBlockTranspose) {
    // Two blocks starting at bars 3 and 7. In the cases below 4-8 reaches both, 0-4 the first, 8-9
    // the second and 20-24 neither.
    const std::string keys = trackWithBlocks("Keys", {3, 7});
    trackWithBlocks("Empty", {});
    struct Case {
        std::string action;
        Json params;
        ApplyOutcome outcome;
    };
    // The rows build on one another: Keys has become Piano by the transpose cases, which refer to
    // it by number. The checks also have an order: the range is tested before the missing name,
    // and a change of 0 succeeds on the empty track, while a change of 1 there finds no block.
    const std::vector<Case> cases = {
        {"rename",
         {{"track", "nowhere"}, {"name", "X"}},
         ApplyOutcome::failed("rename：轨道引用无效（用轨编号或完整轨名）")},
        {"rename",
         {{"track", "1"}, {"bars", "8-4"}, {"name", "X"}},
         ApplyOutcome::failed("rename：bars 格式应为「起-止」（如 4-8）")},
        {"rename",
         {{"track", "1"}, {"bars", "20-24"}, {"name", "X"}},
         ApplyOutcome::failed("rename：小节 20-24 内无 MIDI 块（getInfo 查看块位置）")},
        {"rename", {{"track", "1"}, {"bars", "4-8"}}, ApplyOutcome::failed("rename：缺 name（给块起个名字）")},
        {"rename",
         {{"track", "1"}, {"bars", "4-8"}, {"name", "Riff"}},
         ApplyOutcome::succeeded("已重命名 2 块为「Riff」")},
        {"rename", {{"track", "Keys"}, {"name", ""}}, ApplyOutcome::failed("rename：缺 name（给轨道起个名字）")},
        {"rename", {{"track", "Keys"}, {"name", "Keys"}}, ApplyOutcome::succeeded("轨道已叫「Keys」（无需改写）")},
        {"rename", {{"track", "Keys"}, {"name", "Piano"}}, ApplyOutcome::succeeded("已重命名轨道为「Piano」")},
        {"setBlockTranspose",
         {{"track", "9"}},
         ApplyOutcome::failed("setBlockTranspose：轨道引用无效（用轨编号或完整轨名）")},
        {"setBlockTranspose",
         {{"track", "1"}, {"semitones", 2}},
         ApplyOutcome::failed("setBlockTranspose：需要小节区间 bars（如 \"4-8\"）")},
        {"setBlockTranspose",
         {{"track", "1"}, {"bars", "0-4"}},
         ApplyOutcome::failed("setBlockTranspose：需要 semitones（半音变化量，−24…+24）")},
        {"setBlockTranspose",
         {{"track", "2"}, {"bars", "0-4"}, {"semitones", 0}},
         ApplyOutcome::succeeded("变化量为 0——无需变调")},
        {"setBlockTranspose",
         {{"track", "2"}, {"bars", "0-4"}, {"semitones", 1}},
         ApplyOutcome::failed("setBlockTranspose：小节 0-4 内无 MIDI 块")},
        {"setBlockTranspose",
         {{"track", "1"}, {"bars", "0-4"}, {"semitones", -3}},
         ApplyOutcome::succeeded("已变调 1 块（-3 半音）")},
        {"setBlockTranspose",
         {{"track", "1"}, {"bars", "8-9"}, {"semitones", 12}},
         ApplyOutcome::succeeded("已变调 1 块（+12 半音）")},
        {"setBlockTranspose",
         {{"track", "1"}, {"bars", "8-9"}, {"semitones", 70}},
         ApplyOutcome::succeeded("已变调 1 块（+70 半音）——1 个音符越 MIDI 音域将被钳制")},
        {"setBlockTranspose",
         {{"track", "1"}, {"bars", "8-9"}, {"semitones", 5}},
         ApplyOutcome::succeeded("区间 8-9 块已在目标值（无需变调）")},
    };
    for (const Case& c : cases) EXPECT_EQ(apply(c.action, c.params), c.outcome) << c.action << " " << c.params;
    const Track* renamed = track(keys);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->customName, "Piano");
    EXPECT_EQ(renamed->blocks[0].name, "Riff");
    EXPECT_EQ(renamed->blocks[1].name, "Riff");
    // Only the 0-4 case reached this block, so it carries that one change.
    EXPECT_EQ(renamed->blocks[0].transpose, -3);
    // 12, then 70 more, would be 82, but the value stops at 24. The note at 110 would then sound
    // at 134, hence the warning about one note, and a further +5 finds the block at its limit
    // already.
    EXPECT_EQ(renamed->blocks[1].transpose, 24);
    // Renaming and transposing succeed without asking for a sync.
    EXPECT_EQ(syncs, 0);
}

TEST_F(AISessionCommands, AudioRefusalsAreFailures) {
    EXPECT_EQ(apply("addAudioTrack", {{"name", "Vox"}, {"mono", true}}),
              ApplyOutcome::succeeded("已添加音频轨「Vox」"));
    ASSERT_EQ(doc().audioTracks.size(), 1u);
    EXPECT_TRUE(doc().audioTracks[0].isMono);
    // No generator has been installed yet, and the session answers that itself.
    EXPECT_EQ(apply("generateAudio", {{"track", "Vox"}}), ApplyOutcome::failed("错误：本机未提供音频生成"));

    auto audio = std::make_shared<ScriptedAudio>();
    session->audioGeneration = audio;
    audio->answer = "错误：找不到音频轨「Vocals」";
    // The generator returns plain text, and that text decides the outcome: the answer that begins
    // with 错误 becomes a failure, the other one a success.
    EXPECT_EQ(apply("generateAudio", {{"track", "Vocals"}}), ApplyOutcome::failed(audio->answer));
    audio->answer = "已开始生成：8 小节";
    EXPECT_EQ(apply("generateAudio", {{"track", "Vox"}}), ApplyOutcome::succeeded(audio->answer));
    EXPECT_EQ(syncs, 0);
}

// --- Notes ---------------------------------------------------------------------------------------------

Json note(int pitch, int tick, int dur) { return {{"note", pitch}, {"tick", tick}, {"dur", dur}}; }

TEST_F(AISessionCommands, NoteWritesAnswerTheCoverage) {
    const std::string lead = addTrack("Lead");
    testing::LogCapture log;
    // The second note has no tick and is skipped with a warning, while the other two are still
    // written. The last one ends at 2400 + 480 = 2880 ticks, which is 1.5 bars of 1920.
    Json notes = {note(60, 0, 480), {{"note", 62}, {"dur", 480}}, note(62, 2400, 480)};
    notes[2]["vel"] = 200;
    EXPECT_EQ(apply("addNotes", {{"track", "lead"}, {"notes", notes}}),
              ApplyOutcome::succeeded(
                  "该轨共 2 音符（Lead），覆盖 0-1.5 小节（最大 tick 2880），音高分布：note60×1 note62×1"));
    EXPECT_EQ(log.messages(LogLevel::warn), std::vector<std::string>{"[AI] addNotes 有 1 条音符无法解析，已跳过"});
    // Collected over the track's blocks and sorted, so the check does not depend on how the notes
    // are spread over blocks.
    std::vector<int> velocities;
    for (const Block& block : track(lead)->blocks)
        for (const MIDINote& n : block.notes) velocities.push_back(n.velocity);
    std::sort(velocities.begin(), velocities.end());
    // 80 is what a note without a velocity gets; the 200 given above is held at 127.
    EXPECT_EQ(velocities, (std::vector<int>{80, 127}));
    EXPECT_EQ(syncs, 1);

    log.clear();
    const size_t steps = arranger.undoStack().depth();
    // writeNotes shares the text of addNotes, so the message names the other action; only the log
    // line carries the name that was called.
    EXPECT_EQ(apply("writeNotes", {{"track", "1"}, {"notes", Json::array()}}),
              ApplyOutcome::failed("addNotes notes 不能为空"));
    EXPECT_EQ(arranger.undoStack().depth(), steps + 1) << "the snapshot comes before the checks";
    EXPECT_EQ(log.messages(LogLevel::warn), std::vector<std::string>{"[AI] writeNotes 失败：addNotes notes 不能为空"});
    // No parameters, no notes, notes given as text and an unknown track all end in the same
    // refusal.
    for (const Json& params : {Json::object(), Json{{"track", "1"}}, Json{{"track", "1"}, {"notes", "C4"}},
                               Json{{"track", "nowhere"}, {"notes", {note(60, 0, 1)}}}})
        EXPECT_EQ(apply("addNotes", params), ApplyOutcome::failed("addNotes 轨道不存在或 notes 缺失")) << params;
    // The refused writes did not ask for a sync.
    EXPECT_EQ(syncs, 1);
}

TEST_F(AISessionCommands, NoteWritesUseUpDeclaredTargets) {
    const std::string a = addTrack("A");
    const std::string b = addTrack("B");
    const std::string c = addTrack("C");
    // A write without a track goes to the front of the queue, and one that names a track takes
    // that track out of the queue wherever it stands. So a is used first, C removes c from the
    // end, and b is left for the third write.
    session->streaming.streamingTargetQueue = {a, b, c};
    const Json notes = {note(60, 0, 480)};
    ASSERT_TRUE(apply("writeNotes", {{"notes", notes}}).success);
    ASSERT_TRUE(apply("writeNotes", {{"track", "C"}, {"notes", notes}}).success);
    EXPECT_EQ(session->streaming.streamingTargetQueue, std::vector<std::string>{b});
    ASSERT_TRUE(apply("writeNotes", {{"notes", notes}}).success);
    EXPECT_TRUE(session->streaming.streamingTargetQueue.empty());
    // One block on each track shows that no write went to a target already used.
    for (const auto& id : {a, b, c}) EXPECT_EQ(track(id)->blocks.size(), 1u) << id;

    session->streaming.streamingTargetTrackID = b;
    session->streaming.streamingTargetQueue = {b};
    // The target is removed while it is still declared, so the write below picks an id that no
    // longer exists.
    arranger.removeTrack(b);
    EXPECT_EQ(apply("addNotes", {{"notes", notes}}), ApplyOutcome::failed("轨道不存在"));
    EXPECT_TRUE(session->streaming.streamingTargetQueue.empty()) << "used up before the write failed";
}

// The assistant's filters are read as the agent's are: a key the filter does not read, or a bound
// it cannot use, is refused naming it before anything changes, where a lenient reading would drop
// it and select more than asked; the answer counts the notes deleted or changed.
TEST_F(AISessionCommands, NoteFiltersAreReadStrictlyAndTheAnswerCountsTheNotes) {
    const std::string lead = addTrack("Lead");
    // Eight bars with pitches 60 to 63 on the four beats give 32 notes, one for each pair of bar
    // and pitch, so a deleted count shows exactly what a filter selected.
    Json notes = Json::array();
    for (int bar = 0; bar < 8; ++bar)
        for (int pitch = 60; pitch < 64; ++pitch) notes.push_back(note(pitch, bar * 1920 + (pitch - 60) * 480, 240));
    ASSERT_TRUE(apply("addNotes", {{"track", "Lead"}, {"notes", notes}}).success);
    // A copy taken once; each case begins by putting it back, so the counts do not add up over the
    // rows.
    const Arrangement start = doc();
    const auto noteCount = [&] {
        size_t count = 0;
        for (const Block& block : track(lead)->blocks) count += block.notes.size();
        return count;
    };
    ASSERT_EQ(noteCount(), 32u);
    struct Case {
        std::string action;
        Json filter;
        std::string answer;  // the success text, or the field a refusal names
        size_t left;
    };
    const Json changes = {{"vel", 50}};
    // A range of bars leaves out its end, a range of pitches includes both: "0-2" with 60 to 61 is
    // 2 bars × 2 pitches = 4 deleted and 28 left. Equal ends, as in {2, 2}, still mean bar 2. A
    // bound of null counts as absent, so {0, 2} alone selects 2 × 4 = 8 notes, and a filter that
    // matches nothing succeeds with 0.
    const std::vector<Case> cases = {
        {"deleteNotes", {{"bar", 2}, {"pitch", 60}}, "filter.pitch", 32},
        {"deleteNotes", {{"bar", "0-2"}, {"pitchh", {60, 60}}}, "filter.pitchh", 32},
        {"deleteNotes", {{"note", {{"low", 60}, {"hihg", 60}}}}, "filter.note.hihg", 32},
        {"deleteNotes", {{"bar", true}}, "filter.bar", 32},
        {"deleteNotes", {{"bar", {0, false}}}, "filter.bar.max", 32},
        {"updateNotes", {{"vel", {{"min", true}}}}, "filter.vel.min", 32},
        {"updateNotes", {{"Bar", 1}}, "filter.Bar", 32},
        {"deleteNotes",
         {{"bar", {2, 2}}, {"note", {{"min", 60}, {"max", 60}}}},
         "已执行（deleteNotes）：删除 1 个音符",
         31},
        {"deleteNotes", {{"bar", 2}, {"note", 60}}, "已执行（deleteNotes）：删除 1 个音符", 31},
        {"deleteNotes", {{"bar", "0-2"}, {"note", {60, 61}}}, "已执行（deleteNotes）：删除 4 个音符", 28},
        {"deleteNotes", {{"bar", 9}}, "已执行（deleteNotes）：删除 0 个音符", 32},
        {"updateNotes", {{"bar", {0, 2}}, {"pitchMin", nullptr}}, "已执行（updateNotes）：修改 8 个音符", 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action + " " + c.filter.dump());
        arranger.setArrangement(start);
        // Read after the project has been put back, so only what the command itself pushes would
        // show.
        const size_t depth = arranger.undoStack().depth();
        Json params = {{"track", "Lead"}, {"filter", c.filter}};
        if (c.action == "updateNotes") params["changes"] = changes;
        const ApplyOutcome outcome = apply(c.action, params);
        EXPECT_EQ(noteCount(), c.left);
        // The expected text doubles as a switch: a row that starts with "filter" names the field a
        // refusal must mention, any other is the full success text.
        if (c.answer.starts_with("filter")) {
            EXPECT_FALSE(outcome.success);
            EXPECT_TRUE(outcome.message && outcome.message->starts_with(c.action + "：「" + c.answer + "」"))
                << outcome.message.value_or(outcome.feedback.value_or("no text"));
            EXPECT_TRUE(doc() == start);
            // A refused filter takes no snapshot, in contrast to a note write, which pushes one
            // before its checks.
            EXPECT_EQ(arranger.undoStack().depth(), depth);
        } else {
            EXPECT_EQ(outcome, ApplyOutcome::succeeded(c.answer));
        }
    }
}

TEST_F(AISessionCommands, NoteEditsAnswerTheirCountOrTheGenericRefusal) {
    const std::string lead = addTrack("Lead");
    addTrack("Empty");
    // Two notes, of which only the one at 64 passes the noteMin filter below.
    ASSERT_TRUE(apply("addNotes", {{"track", "Lead"}, {"notes", {note(60, 0, 480), note(64, 480, 480)}}}).success);
    const int syncsBefore = syncs;
    testing::LogCapture log;
    struct Case {
        std::string action;
        Json params;
        bool taken;
    };
    // Ids given as numbers locate nothing, so the first row is refused like the one without any.
    // Clearing a track that is already empty still counts as done.
    const std::vector<Case> cases = {
        {"updateNotes", {{"track", "Lead"}, {"ids", {1, 2}}, {"changes", {{"vel", 50}}}}, false},
        {"updateNotes", {{"track", "Lead"}}, false},
        {"updateNotes", {{"track", "Lead"}, {"filter", {{"noteMin", 64}}}, {"changes", {{"vel", 50}}}}, true},
        {"deleteNotes", {{"track", "Lead"}}, false},
        {"clearNotes", {{"track", "Empty"}}, true},
    };
    for (const Case& c : cases) {
        const auto done = c.action == "updateNotes" ? ApplyOutcome::succeeded("已执行（updateNotes）：修改 1 个音符")
                                                    : ApplyOutcome::succeeded();
        EXPECT_EQ(apply(c.action, c.params), c.taken ? done : ApplyOutcome::failed(refusal(c.action)))
            << c.action << " " << c.params;
    }
    // An unknown track gets the text about the reference instead of the generic refusal, even
    // though the filter itself is valid.
    const ApplyOutcome unresolved = apply("deleteNotes", {{"track", "nowhere"}, {"filter", {{"noteMin", 0}}}});
    EXPECT_FALSE(unresolved.success);
    EXPECT_TRUE(unresolved.message->starts_with("执行失败（deleteNotes：轨道引用「nowhere」无法唯一解析"))
        << *unresolved.message;
    // One for the update and one for clearing the empty track.
    EXPECT_EQ(syncs - syncsBefore, 2);
    // Three lines for four refusals: the unresolved track is not logged as a warning.
    EXPECT_EQ(log.messages(LogLevel::warn),
              (std::vector<std::string>{"[AI] updateNotes 失败：updateNotes 需要 ids 或 filter 定位音符",
                                        "[AI] updateNotes 失败：updateNotes 需要 ids 或 filter 定位音符",
                                        "[AI] deleteNotes 失败：deleteNotes 需要 ids 或 filter 定位音符"}));
    std::vector<int> velocities;
    for (const Block& block : track(lead)->blocks)
        for (const MIDINote& n : block.notes) velocities.push_back(n.velocity);
    std::sort(velocities.begin(), velocities.end());
    // The note at 64 took the new velocity; the one at 60 keeps the default of 80.
    EXPECT_EQ(velocities, (std::vector<int>{50, 80}));
}

// --- Track creation and sound conversion -------------------------------------------------------------

// A named instrument becomes a layered track from its preset, under the name asked for: one new
// track, which a later call finds by that name, also where a layer of the preset bears it.
TEST_F(AISessionCommands, NewTracksPreferAPresetForANamedInstrument) {
    const std::string bassSound = soundIDFor("Acoustic Bass");
    presets.add("factory:bass",
                makeTrackPreset("Studio Bass", {makeLayerPreset("DI", bassSound), makeLayerPreset("Amp", "gm-33")},
                                {bassSound}));
    const std::string pianoSound = soundIDFor("钢琴");
    // The layer bears the same name as the track requested in the last case, so the notes written
    // there show whether a name finds the parent or its layer.
    presets.add("factory:grand-piano", makeTrackPreset("大钢琴", {makeLayerPreset("钢琴", pianoSound)}, {pianoSound}));
    struct Case {
        Json params;
        std::string name;
        std::string sound;
        bool drum;
        bool layered;
    };
    // 架子鼓 gives a drum track by name alone, "Drum" does not, and an explicit drum: false overrules
    // the name 鼓. An unknown sound falls back to gm-0 without a refusal, and plain: true keeps a
    // sound that has a preset from becoming layered.
    const std::vector<Case> cases = {
        {{{"name", "架子鼓"}}, "架子鼓", "drumkit-0", true, false},
        {{{"name", "Drum"}}, "Drum", "gm-0", false, false},
        {{{"name", "鼓"}, {"drum", false}}, "鼓", "gm-0", false, false},
        {{{"name", "Pad"}, {"sound", "zzqx no such sound"}}, "Pad", "gm-0", false, false},
        {{{"name", "Bass"}, {"sound", "Acoustic Bass"}, {"plain", true}}, "Bass", bassSound, false, false},
        {{{"name", "Low End"}, {"sound", "Acoustic Bass"}}, "Low End", bassSound, false, true},
        {{{"track", "Lead"}, {"name", "Lead"}, {"sound", "钢琴"}}, "Lead", pianoSound, false, true},
        {{{"name", "钢琴"}, {"sound", "钢琴"}}, "钢琴", pianoSound, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        const int syncsBefore = syncs;
        // Counted at the top level, since a layered track also adds its layers to the full list
        // and would look like several new tracks.
        const size_t topLevelBefore = ArrangementQuery::topLevelTracks(doc().tracks).size();
        ASSERT_EQ(apply("addCustomTrack", c.params), ApplyOutcome::succeeded());
        EXPECT_EQ(syncs - syncsBefore, 1);
        EXPECT_EQ(ArrangementQuery::topLevelTracks(doc().tracks).size(), topLevelBefore + 1);
        const std::string lastID = doc().userTrackDisplayOrder().back();
        const Track* last = track(lastID);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->customName, c.name);
        EXPECT_EQ(last->isAggregate, c.layered);
        // The row's sound and drum flag are compared only for plain tracks; a layered one is
        // judged by its name and by being an aggregate.
        if (!c.layered) {
            EXPECT_EQ(last->soundID, c.sound);
            EXPECT_EQ(last->isDrumTrack, c.drum);
        }
        EXPECT_TRUE(apply("addNotes", {{"track", c.name}, {"notes", {note(60, 0, 480)}}}).success);
        // Looked up again by id, because the write may have replaced the list that the earlier
        // pointer led into.
        ASSERT_TRUE(track(lastID));
        EXPECT_EQ(track(lastID)->blocks.size(), 1u) << "the notes land on the new track";
    }
    // Changed after the session was made: the preference is read when a track is created, not when
    // the session starts.
    store->update([](AppSettings& s) { s.preferPresetOnTrackCreate = false; });
    ASSERT_TRUE(apply("addCustomTrack", {{"name", "Bass 2"}, {"sound", "Acoustic Bass"}}).success);
    EXPECT_FALSE(track(doc().userTrackDisplayOrder().back())->isAggregate) << "the preference is off";
}

TEST_F(AISessionCommands, ConvertingASoundScattersALayeredTrack) {
    presets.add("factory:strings",
                makeTrackPreset("Strings", {makeLayerPreset("Violins", "gm-40"), makeLayerPreset("Celli", "gm-42")},
                                {"gm-40"}));
    ASSERT_TRUE(apply("addCustomTrack", {{"name", "Strings"}, {"sound", soundNameFor("Violin")}}).success);
    ASSERT_EQ(soundIDFor("Violin"), "gm-40");
    const std::string parent = doc().userTrackDisplayOrder().back();
    // Copied now, because the last case removes the layers and the id is needed to show that this
    // one is gone.
    const std::string layer = track(parent)->layerIDs.front().string();
    ASSERT_TRUE(apply("addNotes", {{"track", parent}, {"notes", {note(60, 0, 480)}}}).success);
    const std::string plain = addTrack("Keys", "gm-0");
    ASSERT_TRUE(arranger.addAudioTrack(AudioTrackItem("Vox")));
    const std::string piano = soundNameFor("Acoustic Grand Piano");
    // One text covers three situations tested below: a layer, an audio track and a track that
    // already has the sound asked for.
    const std::string unchanged =
        "错误：convertTrackSound 未生效——聚合子层不适用（改层音色用 setInstrument），或与当前音色相同";
    struct Case {
        Json params;
        ApplyOutcome outcome;
    };
    // The rows run in order. Keys is first refused its own sound and only then changed to Violin,
    // and the layered track is converted last, after its layer has served as a target.
    const std::vector<Case> cases = {
        {{{"sound", "Piano"}}, ApplyOutcome::failed("错误：convertTrackSound 找不到轨道「?」")},
        {{{"track", "nowhere"}, {"sound", "Piano"}},
         ApplyOutcome::failed("错误：convertTrackSound 找不到轨道「nowhere」")},
        {{{"track", "Keys"}}, ApplyOutcome::failed("错误：convertTrackSound 缺少 sound（音色名）")},
        {{{"track", "Keys"}, {"sound", "zzqx no such sound"}},
         ApplyOutcome::failed(
             "错误：convertTrackSound 未找到音色「zzqx no such sound」——用 getInfo soundList 查可用音色清单")},
        {{{"track", layer}, {"sound", "Acoustic Grand Piano"}}, ApplyOutcome::failed(unchanged)},
        {{{"track", "Vox"}, {"sound", "Acoustic Grand Piano"}}, ApplyOutcome::failed(unchanged)},
        {{{"track", "Keys"}, {"sound", "Acoustic Grand Piano"}}, ApplyOutcome::failed(unchanged)},
        {{{"track", "Keys"}, {"sound", "Violin"}},
         ApplyOutcome::succeeded("已换音色：「Keys」→「" + soundNameFor("Violin") + "」")},
        {{{"track", parent}, {"sound", "Acoustic Grand Piano"}},
         ApplyOutcome::succeeded("已散层：「Strings」→ 单音色「" + piano + "」（内容不动，可撤销）")},
    };
    for (const Case& c : cases) EXPECT_EQ(apply("convertTrackSound", c.params), c.outcome) << c.params;
    // The id outlives the conversion: the same track is now plain and keeps its name and its one
    // block of notes.
    const Track* scattered = track(parent);
    ASSERT_TRUE(scattered);
    EXPECT_FALSE(scattered->isAggregate);
    EXPECT_EQ(scattered->customName, "Strings");
    EXPECT_EQ(scattered->blocks.size(), 1u);
    EXPECT_FALSE(track(layer));
    EXPECT_EQ(track(plain)->soundID, "gm-40");
}

// --- Removal, reset and sections ---------------------------------------------------------------------

TEST_F(AISessionCommands, RemovingTracksAndLayers) {
    presets.add("factory:strings",
                makeTrackPreset("Strings", {makeLayerPreset("Violins", "gm-40"), makeLayerPreset("Celli", "gm-42")},
                                {"gm-40"}));
    ASSERT_TRUE(apply("addCustomTrack", {{"name", "Strings"}, {"sound", soundNameFor("Violin")}}).success);
    const std::string parent = doc().userTrackDisplayOrder().back();
    const std::string violins = track(parent)->layerIDs.at(0).string();
    const std::string celli = track(parent)->layerIDs.at(1).string();
    // Without a custom name, so the refusal below quotes an empty name and not the one derived
    // from the sound.
    const std::string plain = addUnnamed("gm-0");
    ASSERT_TRUE(arranger.addAudioTrack(AudioTrackItem("Vox")));
    const int syncsBefore = syncs;

    // Each kind of target gets its own refusal: a plain track and a parent are pointed to
    // removeTrack, while an audio track is not found at all.
    EXPECT_EQ(apply("removeTrackLayer", {{"track", plain}}),
              ApplyOutcome::failed("错误：removeTrackLayer 只删聚合子层——「」是普通轨（用 removeTrack）"));
    EXPECT_EQ(apply("removeTrackLayer", {{"track", parent}}),
              ApplyOutcome::failed("错误：removeTrackLayer 只删聚合子层——「Strings」是聚合父轨（整删用 removeTrack）"));
    EXPECT_EQ(apply("removeTrackLayer", {{"track", "Vox"}}),
              ApplyOutcome::failed("错误：removeTrackLayer 找不到轨道「Vox」"));
    EXPECT_EQ(apply("removeTrackLayer", {{"track", violins}}),
              ApplyOutcome::succeeded("已删除层「Violins」（父「Strings」剩 1 层）"));
    // The parent stays even when its last layer is gone, and has to be removed as a track of its
    // own.
    EXPECT_EQ(apply("removeTrackLayer", {{"track", celli}}),
              ApplyOutcome::succeeded("已删除层「Celli」（父「Strings」剩 0 层）"));
    EXPECT_EQ(apply("removeTrack", Json::object()),
              ApplyOutcome::failed("错误：removeTrack 轨道不存在（编号/名称无效：?）"));
    // Here the audio track is found, although the layer command above could not see it.
    EXPECT_EQ(apply("removeTrack", {{"track", "Vox"}}), ApplyOutcome::succeeded("已删除轨道「Vox」"));
    EXPECT_EQ(apply("removeTrack", {{"track", "Strings"}}), ApplyOutcome::succeeded("已删除轨道「Strings」"));
    // Two layers and two tracks were removed; the refusals asked for no sync.
    EXPECT_EQ(syncs - syncsBefore, 4);
    ASSERT_EQ(doc().tracks.size(), 1u);
    EXPECT_EQ(doc().tracks[0].id.string(), plain);
    EXPECT_TRUE(doc().audioTracks.empty());

    // A layered parent goes with its layers; the feedback names the parent only.
    ASSERT_TRUE(apply("addCustomTrack", {{"name", "Strings"}, {"sound", soundNameFor("Violin")}}).success);
    // The plain track, the new parent and its two layers.
    EXPECT_EQ(doc().tracks.size(), 4u);
    EXPECT_EQ(apply("removeTrack", {{"track", "Strings"}}), ApplyOutcome::succeeded("已删除轨道「Strings」"));
    EXPECT_EQ(doc().tracks.size(), 1u);
}

TEST_F(AISessionCommands, ResetEmptiesTheProjectAsOneStepOfTheTurn) {
    for (const char* name : {"A", "B", "C"}) addTrack(name);
    ASSERT_TRUE(arranger.addAudioTrack(AudioTrackItem("Vox")));
    ASSERT_TRUE(arranger.addBus("FX 1"));
    ASSERT_TRUE(arranger.addBus("FX 2"));
    ASSERT_TRUE(arranger.addSection(0, 8, "Verse", "", std::nullopt));
    // Set to a value of its own, so that the comparison after the reset can tell a kept tempo from
    // a restored default.
    arranger.setTempo(100);
    const Arrangement before = doc();
    // Opens the turn before the reset, so that its snapshot holds the full project.
    const int64_t preDepth = session->ensureAITurn().preDepth;
    // The counts are those before the reset. Tempo is not in the list, because it is not cleared.
    EXPECT_EQ(apply("reset"),
              ApplyOutcome::succeeded("已清空工程：MIDI 轨 3、音频轨 1、段落 1、和弦 0、自动化车道 0、总线 2"
                                      "（含 FX/返回轨）、主链效果 0——已回到空白工程状态"));
    EXPECT_EQ(syncs, 1);
    EXPECT_TRUE(doc().tracks.empty());
    EXPECT_TRUE(doc().audioTracks.empty());
    EXPECT_TRUE(doc().trackOrder.empty());
    EXPECT_TRUE(doc().sections.empty());
    EXPECT_TRUE(doc().buses.empty());
    EXPECT_EQ(doc().tempos, before.tempos) << "tempo is kept";
    arranger.finishAITurn(preDepth, true);
    // A single undo brings back tracks, audio track, buses and section together.
    arranger.undo();
    EXPECT_EQ(doc().tracks.size(), 3u);
    EXPECT_EQ(doc().audioTracks.size(), 1u);
    EXPECT_EQ(doc().buses.size(), 2u);
    EXPECT_EQ(doc().sections.size(), 1u);
    apply("reset");
    // A reset of an empty project still succeeds and reports zeros.
    EXPECT_EQ(apply("reset"),
              ApplyOutcome::succeeded("已清空工程：MIDI 轨 0、音频轨 0、段落 0、和弦 0、自动化车道 0、总线 0"
                                      "（含 FX/返回轨）、主链效果 0——已回到空白工程状态"));
}

TEST_F(AISessionCommands, SectionCommands) {
    trackWithBlocks("Keys", {0, 4});
    testing::LogCapture log;
    struct Case {
        std::string action;
        Json params;
        bool taken;
        int syncs;
    };
    // The sync count does not follow from success: a duplicate section name and a length for an
    // unknown section are refused and still ask for a sync. Section names are matched by case, so
    // "verse" does not find Verse. The rows share one project, and removeFromSection takes away
    // the block at bar 4.
    const std::vector<Case> cases = {
        {"addSection", {{"name", "Verse"}}, true, 1},
        {"addSection", {{"name", "Verse"}, {"startBar", 8}}, false, 1},
        {"addSection", {{"startBar", 8}}, false, 0},
        {"setSectionLength", {{"section", "Outro"}, {"lengthBars", 4}}, false, 1},
        {"setSectionLength", {{"section", "Verse"}, {"lengthBars", 4}}, true, 1},
        {"removeSection", {{"section", "verse"}}, false, 0},
        {"removeFromSection", {{"track", "1"}, {"startBar", 4}}, true, 1},
        {"removeFromSection", {{"track", "9"}, {"startBar", 0}}, false, 0},
        {"removeSection", {{"section", "Verse"}}, true, 1},
        {"clearSections", Json::object(), true, 1},
    };
    for (const Case& c : cases) {
        const int syncsBefore = syncs;
        const ApplyOutcome outcome = apply(c.action, c.params);
        // A refusal ends in the dispatcher's text (with candidates for a track reference).
        EXPECT_EQ(outcome.success, c.taken) << c.action << " " << c.params;
        if (!c.taken) {
            EXPECT_TRUE(outcome.message->starts_with("执行失败（" + c.action + "：")) << *outcome.message;
        }
        EXPECT_EQ(syncs - syncsBefore, c.syncs) << c.action << " " << c.params;
    }
    // The log gives the reason, while the answers tested above only have to begin with the general
    // refusal.
    EXPECT_TRUE(log.contains("[AI] addSection 失败（段名重复或参数非法）：Verse"));
    EXPECT_TRUE(log.contains("[AI] setSectionLength 未找到段落：Outro"));
    EXPECT_TRUE(log.contains("[AI] removeSection 未找到段落：verse"));
    EXPECT_TRUE(doc().sections.empty());
    ASSERT_EQ(doc().tracks[0].blocks.size(), 1u) << "the block at bar 4 is gone";
    EXPECT_EQ(doc().tracks[0].blocks[0].startTick, 0);
}

TEST_F(AISessionCommands, AFirstSectionSpansEightBarsFromTheStart) {
    ASSERT_TRUE(apply("addSection", {{"name", "Verse"}}).success);
    ASSERT_EQ(doc().sections.size(), 1u);
    EXPECT_EQ(doc().sections[0].startTick, 0);
    // Eight bars of 1920 make 15360 ticks; neither start nor length was given.
    EXPECT_EQ(doc().sections[0].lengthTicks, 8 * 1920);
}

// Every name the assistant gives is kept the way an agent's is: control characters become blanks,
// the ends are trimmed, and at most 120 characters stay.
TEST_F(AISessionCommands, EveryNameTheAssistantGivesIsCleanedAndBounded) {
    testing::TempDir project;
    // Snapshots are stored in the project folder, so the last case needs one of its own.
    session->projectRoot = project.path();
    // Installs a process-wide hook that saveSnapshot goes through; it is cleared at the end of the
    // test.
    AISnapshotTools::installTakeCapture();
    int made = 0;  // each call works on a target of its own
    // Finds a section by id, since its name is the very thing that changes.
    const auto section = [&](const std::string& id) -> const SectionMarker* {
        for (const SectionMarker& marker : doc().sections)
            if (marker.id.string() == id) return &marker;
        return nullptr;
    };
    // Each function runs twice, once with control characters and once with an overlong name, so it
    // must be able to build a new target each time.
    struct Case {
        std::string what;
        // Applies the command with the name and gives the name stored.
        std::function<std::string(const std::string&)> stored;
    };
    const std::vector<Case> cases = {
        {"addCustomTrack",
         [&](const std::string& name) {
             EXPECT_TRUE(apply("addCustomTrack", {{"name", name}}).success);
             return doc().tracks.back().customName.value_or("<none>");
         }},
        {"addVocalSynthTrack",
         [&](const std::string& name) {
             EXPECT_TRUE(apply("addVocalSynthTrack", {{"name", name}}).success);
             return doc().tracks.back().customName.value_or("<none>");
         }},
        {"rename a track",
         [&](const std::string& name) {
             // The counter makes the reference unique, so the second run cannot pick up the track
             // renamed in the first.
             const std::string reference = "T" + std::to_string(++made);
             const std::string id = addTrack(reference);
             EXPECT_TRUE(apply("rename", {{"track", reference}, {"name", name}}).success);
             return track(id)->customName.value_or("<none>");
         }},
        {"rename blocks",
         [&](const std::string& name) {
             const std::string reference = "B" + std::to_string(++made);
             const std::string id = trackWithBlocks(reference, {3});
             EXPECT_TRUE(apply("rename", {{"track", reference}, {"bars", "4-5"}, {"name", name}}).success);
             return track(id)->blocks.front().name.value_or("<none>");
         }},
        {"addBus",
         [&](const std::string& name) {
             EXPECT_TRUE(apply("addBus", {{"name", name}}).success);
             return doc().buses.back().name;
         }},
        {"addSection",
         [&](const std::string& name) {
             // Each run starts eight bars further on than the last, and the section is then found
             // by its start tick, not by the name being tested.
             const double bar = 8.0 * ++made;
             EXPECT_TRUE(apply("addSection", {{"name", name}, {"startBar", bar}, {"lengthBars", 4}}).success);
             for (const SectionMarker& marker : doc().sections)
                 if (marker.startTick == bar * 1920) return marker.name;
             return std::string("<none>");
         }},
        {"updateSection",
         [&](const std::string& name) {
             arranger.clearSections();  // the names the calls before stored are taken
             const std::string old = "S" + std::to_string(++made);
             EXPECT_TRUE(arranger.addSection(8.0 * made, 4, old, "", std::nullopt));
             const std::string id = doc().sections.back().id.string();
             EXPECT_TRUE(apply("updateSection", {{"section", old}, {"newName", name}}).success);
             const SectionMarker* updated = section(id);
             return updated ? updated->name : std::string("<none>");
         }},
        {"createTrackVersion",
         [&](const std::string& name) {
             const std::string reference = "V" + std::to_string(++made);
             const std::string id = addTrack(reference);
             EXPECT_TRUE(apply("createTrackVersion", {{"track", reference}, {"name", name}}).success);
             return track(id)->versions.front().name.value_or("<none>");
         }},
        {"saveSnapshot",
         [&](const std::string& name) {
             addTrack("W" + std::to_string(++made));  // a snapshot identical to the last is not taken
             AISnapshotTools::handleSaveSnapshot(*session, {{"name", name}});
             const auto takes = AlternateTakeStore::listTakes(project.path());
             return takes.empty() ? std::string("<none>") : takes.back().name;
         }},
    };
    // The length of 11 is given because the text contains a zero character, at which a plain C
    // string would end. The literal is split after \x07, since a d directly behind it would be
    // read as one more hexadecimal digit.
    const std::string controls(
        "a\0b\x1b[31mc\x07"
        "d",
        11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Zero, escape and bell each become one blank, and the blank in front and the line break
        // behind are trimmed.
        EXPECT_EQ(c.stored(" " + controls + "\n"), "a b [31mc d");
        EXPECT_EQ(c.stored(std::string(200000, 'x')), std::string(120, 'x'));
    }
    // Without this the hook would stay installed for the tests that run afterwards.
    AISnapshotTools::saveSnapshotCapture = nullptr;
}

}  // namespace ai_session_commands_test
}  // namespace qarn
