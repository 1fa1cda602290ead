/*
 * Runs the host with its terminal chat against a local fake model server and checks what typed
 * instructions do to the project, the undo history, the terminal output and the saved chat. A test
 * queues the model's answers, starts the host and writes a line to its input; each request the
 * host then sends takes the next queued answer, and tool calls in it edit the project. The outcome
 * is read over the agent socket, from the terminal, from the requests the server recorded and,
 * after the host exits, from the project folder. The queue and the order of requests must
 * therefore match: one answer too few or too many shifts what later rounds receive. The fixture
 * holds the server, the folder and the values the host prints at its start, and several tests
 * point it at a new project and start a new host for each case.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "HostProcess.h"
#include "ai/chat/AIChatHistoryStore.h"
#include "arranger/Arranger.h"
#include "library/SoundLibraryStore.h"
#include "model/settings/SettingsStore.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "storage/ProjectDocument.h"
#include "support/FakeChatServer.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace assistant_end_to_end_test {

namespace fs = std::filesystem;
using F = testing::FakeChatServer;
using V = AgentJSONValue;
using testing::AgentSocketTestClient;
using testing::HostProcess;
using testing::Reading;
using testing::resultOf;

// Printed when a reply ends, and also when it pauses on a question. Seeing it means that the host
// waits for input, not that the reply is over.
constexpr const char* idleLine = "[assistant idle]";

// A round of the fake model that writes 16 notes to the track, its arguments in two fragments.
F::Response streamedNotes(const std::string& track) {
    Json notes = Json::array();
    // Pitches climb from 60 to 71 and wrap: note 12 is pitch 60 again at tick 2880. The last note
    // starts at 3600 and ends at 3840, so the run fills two bars of 4/4.
    for (int i = 0; i < 16; ++i) notes.push_back({{"note", 60 + i % 12}, {"tick", i * 240}, {"dur", 240}});
    const std::string addNotes = Json{{"track", track}, {"notes", notes}}.dump();
    // The cut falls at the middle byte, wherever that is in the JSON, so the host has to join the
    // fragments before it can read them whole. The track names passed in are ASCII, so no
    // character is split.
    const size_t half = addNotes.size() / 2;
    // The first fragment carries the call's id and name. The second has neither and belongs to the
    // same call through its index, 0.
    return F::stream(F::data(F::toolCallDelta(0, "call_n", "addNotes", addNotes.substr(0, half))) +
                     F::data(F::toolCallDelta(0, std::nullopt, std::nullopt, addNotes.substr(half))) +
                     F::data(F::finish("tool_calls")) + F::done());
}

// One turn of the fake model: a track made in fragments, 16 notes in fragments, then the answer.
void scriptTurn(F& server, const std::string& name) {
    const std::string addTrack = "{\"name\":\"" + name + "\",\"program\":80}";
    // The arguments come in three parts: an empty one, then the eight characters {"name":, then
    // the rest. The key thus arrives before any of its value.
    server.enqueue(F::stream(F::data(F::opening()) + F::data(F::toolCallDelta(0, "call_t", "addCustomTrack", "")) +
                             F::data(F::toolCallDelta(0, std::nullopt, std::nullopt, addTrack.substr(0, 8))) +
                             F::data(F::toolCallDelta(0, std::nullopt, std::nullopt, addTrack.substr(8))) +
                             F::data(F::finish("tool_calls")) + F::done()));
    // This round finds the track by the name the round before gave it, so the two answers have to
    // stay in this order.
    server.enqueue(streamedNotes(name));
    // Finishing with "stop" ends the turn. One scripted turn therefore costs three requests, which
    // the undo test counts.
    server.enqueue(F::stream(F::data(F::contentDelta("已完成")) + F::data(F::finish("stop")) + F::done()));
}

// A turn of the fake model that makes one tool call.
F::Response toolTurn(const std::string& name, const std::string& arguments) {
    // The finish reason "tool_calls" makes the host run the call and ask again, so another answer
    // must be queued behind this one. The exceptions are calls that wait for the user, such as
    // askClarification and submitPlan, where the next request comes after the user's reply.
    return F::stream(F::data(F::opening()) + F::data(F::toolCallDelta(0, "call_" + name, name, arguments)) +
                     F::data(F::finish("tool_calls")) + F::done());
}

// Gives each test its own folder, project, settings, key file and model server, with a project of
// one Piano track to begin with. A test queues answers on the server first, then calls start(). It
// may change the project path and call start() again; the settings, the key and the server stay
// the same across those runs, and so do the requests already recorded.
class AssistantEndToEndTest : public ::testing::Test {
protected:
    // Everything the host is started on has to be on disk before start(): the project, the
    // settings that point the assistant at the fake server, and the key file.
    AssistantEndToEndTest() {
        project = dir / "Song";
        fs::create_directory(project);
        Arranger arranger;
        arranger.addTrackWithSound("gm-0", "Piano");
        ProjectDocument::save(arranger.arrangement(), project, SoundLibraryStore::shared());

        AppSettings settings = SettingsStore::factorySettings();
        settings.aiSupplyMode = AISupplyMode::byok;
        settings.aiEndpoint = server.endpoint();
        settings.aiModel = "deepseek-chat";
        // The settings go in the folder that start() hands to the host process. Mode 0600 leaves
        // the file readable and writable by its owner alone.
        writeFileAtomically(dir / "settings.json", json::write(settings.toJson()), 0600);
        keyFile = dir / "key";
        // The key is written with a line break at its end, as a text editor would leave it. The
        // Authorization header checked later must not contain that break, so the host has to trim
        // it.
        writeFileAtomically(keyFile, "sk-test\n", 0600);
    }

    // Launches the host on the current project and keeps the socket and card it prints. A function
    // that returns a value cannot use ASSERT, so a missing line leaves the member empty and the
    // caller has to assert on socket before it connects.
    std::unique_ptr<HostProcess> start() {
        auto host = std::make_unique<HostProcess>(
            dir.path(),
            std::vector<std::string>{"--project", project.string(), "--chat", "--ai-key-file", keyFile.string()}, true);
        // Replaced at each start. A client made from an earlier value would be talking to a host
        // that has gone.
        socket = host->awaitLine("Agent socket: ");
        card = host->awaitLine("Access card:  ");
        EXPECT_EQ(host->awaitLine("Project:      "), project.string());
        return host;
    }
    // Sends one line and waits until the host is idle again, and returns false if the write fails
    // or the idle line does not come. Lines printed in between are passed over, so tests that
    // check the terminal text use writeInput and awaitLine themselves. It also returns true when
    // the reply has merely stopped at a question.
    bool say(HostProcess& host, const std::string& line) {
        return host.writeInput(line + "\n") && host.awaitLine(idleLine).has_value();
    }
    static std::vector<std::string> trackNames(const Reading& state) {
        std::vector<std::string> names;
        for (const Reading& track : state["tracks"].elements()) names.push_back(track["name"].text());
        return names;
    }
    // Asks the host afresh at each call, so it shows the state after whatever undo or edit came
    // just before. The id is taken by reference because the request uses up a number of the
    // caller's sequence.
    static std::optional<std::string> timeSignature(AgentSocketTestClient& client, int& id) {
        return resultOf(client, id, "query_state")["arrangement"]["time_signature"]->stringValue();
    }
    // The index counts from 0 in the order of query_state, while tool calls and change lines
    // number tracks from 1. Callers check the range beforehand.
    static std::string trackID(const Reading& state, size_t index) { return state["tracks"][index]["id"].text(); }

    testing::SoundLibraryHome home;
    testing::TempDir dir;
    // Declared after dir, so it is destroyed before the folder is. Hosts are locals of the tests
    // and end before either.
    F server;
    // Read by start() at each launch and by the checks afterwards, so a test that reassigns it has
    // to do so before starting the host.
    fs::path project;
    fs::path keyFile;
    // Empty until start() has seen the line, and empty again if a later host does not print it.
    std::optional<std::string> socket;
    std::optional<std::string> card;
};

// Types two instructions, each scripted as a track, its notes and a closing text, and moves
// through them by the agent's undo and redo. If a reply were recorded as several steps, the first
// undo would leave the track standing without its notes, and two undos would not get back to the
// original names.
TEST_F(AssistantEndToEndTest, ATerminalInstructionEditsTheProjectAsOneUndoStep) {
    scriptTurn(server, "Lead");
    scriptTurn(server, "Pad");
    auto host = start();
    ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
    AgentSocketTestClient client(*socket);
    int id = 0;
    resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
    const Reading original = resultOf(client, id, "query_state");
    const size_t tracks = original["tracks"].size();

    ASSERT_TRUE(say(*host, "写一条旋律")) << host->finish(SIGKILL) << host->errorOutput();
    const auto requests = server.requests();
    // One request for the track, one for the notes and one for the closing text. More would mean a
    // retry or an extra round that had taken answers meant for the second instruction.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
    const Json first = Json::parse(requests[0].body);
    std::set<std::string> tools;
    for (const Json& tool : first["tools"]) tools.insert(tool["function"]["name"].get<std::string>());
    // The script calls these two tools whether or not they were offered, so the request is checked
    // to show that the host really declares them to the model.
    EXPECT_TRUE(tools.count("addCustomTrack") && tools.count("addNotes"));

    const Reading afterFirst = resultOf(client, id, "query_state");
    ASSERT_EQ(afterFirst["tracks"].size(), tracks + 1);
    // A new track is appended, so with N tracks before the instruction the new one has index N.
    const std::string lead = trackID(afterFirst, tracks);
    EXPECT_EQ(resultOf(client, id, "list_notes", "{\"track\":\"" + lead + "\"}")["total"]->intValue(), 16);

    resultOf(client, id, "undo");
    EXPECT_EQ(resultOf(client, id, "query_state")["tracks"].size(), tracks) << "one undo takes the track and its notes";
    resultOf(client, id, "redo");
    EXPECT_EQ(resultOf(client, id, "list_notes", "{\"track\":\"" + lead + "\"}")["total"]->intValue(), 16);

    // Written beside the host's loop, some time after the turn's end, each save replacing the
    // file by a rename in the project's folder, which wakes the wait.
    const fs::path history = project / "ai_history.json";
    // The callback is empty because the condition below rereads the file itself. The watcher is
    // there to wake the main loop when the folder changes, so it has to be created before the
    // waits and live through both of them.
    DirectoryWatcher watcher(project, MainLoop::shared(), [](DirectoryWatcher::Event, const auto&) {});
    const auto historyHolds = [&](const std::string& line) {
        return MainLoop::shared().runUntil(
            [&] {
                // The error_code overload keeps exists from throwing, and the short circuit keeps
                // readFile from opening a file that is not there yet.
                std::error_code error;
                return fs::exists(history, error) && readFile(history).find(line) != std::string::npos;
            },
            testing::kAnswerPatience);
    };
    EXPECT_TRUE(historyHolds("写一条旋律"));

    ASSERT_TRUE(say(*host, "再加一条")) << host->errorOutput();
    EXPECT_EQ(resultOf(client, id, "query_state")["tracks"].size(), tracks + 2);
    // The redo above put the first reply back, so two steps are on the history now. Two undos take
    // the second reply, then the first.
    resultOf(client, id, "undo");
    resultOf(client, id, "undo");
    EXPECT_EQ(trackNames(resultOf(client, id, "query_state")), trackNames(original));
    EXPECT_TRUE(historyHolds("再加一条"));

    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
    // Checked after the host has exited, so that output written during its shutdown is covered
    // too.
    EXPECT_EQ(host->errorOutput().find("sk-test"), std::string::npos) << "the key never reaches the output";
}

// A quit by each termination signal while a reply streams after its edit, or while it waits on
// its question or its plan: the reply stops, and the host saves the project (the agent's edit
// before the reply and the reply's own) and the chat (the typed line and what the reply showed)
// and exits 0.
TEST_F(AssistantEndToEndTest, AQuitDuringAReplySavesTheProjectAndTheChat) {
    // The server sends the text and then neither finishes nor closes the stream, so the reply is
    // certain to be running when the signal arrives.
    F::StreamOptions holdOpen;
    holdOpen.ending = F::Response::Ending::holdOpen;
    // awaited is the start of the line that proves the host has reached the moment in question;
    // shown is the text that must turn up in the saved chat. The answers are those that follow the
    // tempo edit common to the cases.
    struct Case {
        const char* name;
        int signal;
        std::vector<F::Response> answers;
        std::string awaited;
        std::string shown;
    };
    const std::string plan = R"({"title":"Plan","summary":"Drums first","steps":[{"title":"Add drums"}]})";
    // In the streaming case the line break completes a terminal line, which lets awaitLine see it
    // while the stream is still open. The words after it stay an unfinished line, and the check
    // asks for the completed one alone.
    const std::vector<Case> cases = {
        {"streaming",
         SIGTERM,
         {F::stream(F::data(F::opening()) + F::data(F::contentDelta("Now the drums, at length\nand more")), holdOpen)},
         "Now the drums",
         "Now the drums, at length"},
        {"question",
         SIGINT,
         {toolTurn("askClarification", R"({"question":"Which part next?"})")},
         "[question]",
         "Which part next?"},
        {"plan", SIGHUP, {toolTurn("enterPlanMode", "{}"), toolTurn("submitPlan", plan)}, "[plan]", "Drums first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        project = dir / c.name;
        fs::create_directory(project);
        ProjectDocument::save(Arrangement("Song", {Track("gm-0", {})}), project, SoundLibraryStore::shared());
        // Each case begins with a round that edits the tempo, so the reply has a change of its own
        // to be saved before it reaches the moment being tested.
        server.enqueue(toolTurn("setTempo", R"({"tempo":100})"));
        for (const F::Response& answer : c.answers) server.enqueue(answer);
        auto host = start();
        ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
        AgentSocketTestClient client(*socket);
        int id = 0;
        resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
        // An edit by the agent before the reply begins. Together with the tempo, it shows that the
        // quit saves both the agent's work and the reply's.
        resultOf(client, id, "set_time_signature", R"({"beats":3,"unit":4})");

        ASSERT_TRUE(host->writeInput("speed it up\n"));
        // say() would not do here: with the stream held open the host does not go idle, so the
        // test waits for the line that marks the moment instead.
        ASSERT_TRUE(host->awaitLine(c.awaited)) << host->finish(SIGKILL) << host->errorOutput();
        EXPECT_EQ(host->finish(c.signal), 0) << host->errorOutput();
        // finish has already waited for the exit, so the files read from here on are no longer
        // being written.
        const Arrangement saved = ProjectDocument::load(project).arrangement;
        EXPECT_EQ(saved.tempos.front().tempo, 100);
        EXPECT_EQ(saved.timeSignatures.front().beatsPerBar, 3);
        const fs::path chat = project / "ai_history.json";
        // A chat that was not saved reads as empty text, so the checks below fail with a plain
        // comparison instead of an attempt to read a missing file.
        const std::string history = fs::exists(chat) ? readFile(chat) : std::string();
        EXPECT_NE(history.find("speed it up"), std::string::npos) << history;
        EXPECT_NE(history.find(c.shown), std::string::npos) << history;
    }
}

// An agent's project switch while a reply streams, or while it waits on its question or its plan:
// the reply stops as a quit stops it, and the project left keeps its conversation (the typed line
// and what the reply showed) before the other one opens; nothing of it reaches the other
// project's chat, then or at the quit.
TEST_F(AssistantEndToEndTest, AProjectSwitchDuringAReplySavesTheConversationOfTheProjectLeft) {
    F::StreamOptions holdOpen;
    holdOpen.ending = F::Response::Ending::holdOpen;
    struct Case {
        const char* name;
        std::vector<F::Response> answers;
        std::string awaited;
        std::string shown;
    };
    const std::string plan = R"({"title":"Plan","summary":"Drums first","steps":[{"title":"Add drums"}]})";
    const std::vector<Case> cases = {
        {"streaming",
         {F::stream(F::data(F::opening()) + F::data(F::contentDelta("Now the drums, at length\nand more")), holdOpen)},
         "Now the drums",
         "Now the drums, at length"},
        {"question",
         {toolTurn("askClarification", R"({"question":"Which part next?"})")},
         "[question]",
         "Which part next?"},
        {"plan", {toolTurn("enterPlanMode", "{}"), toolTurn("submitPlan", plan)}, "[plan]", "Drums first"},
    };
    // A project without a saved chat gives empty text. This suits both uses: waiting for the left
    // project's chat to appear, and checking that the other project's chat lacks the line.
    const auto chatOf = [](const fs::path& folder) {
        const fs::path chat = folder / "ai_history.json";
        return fs::exists(chat) ? readFile(chat) : std::string();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        project = dir / c.name;
        fs::create_directory(project);
        ProjectDocument::save(Arrangement("Song", {Track("gm-0", {})}), project, SoundLibraryStore::shared());
        const fs::path other = dir / (std::string(c.name) + " other");
        fs::create_directory(other);
        // Two tracks here against one in the project being left, so the track_count of 2 in the
        // reply proves which project is open.
        ProjectDocument::save(Arrangement("Other", {Track("gm-0", {}), Track("gm-1", {})}), other,
                              SoundLibraryStore::shared());
        server.enqueue(toolTurn("setTempo", R"({"tempo":100})"));
        for (const F::Response& answer : c.answers) server.enqueue(answer);
        auto host = start();
        ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
        AgentSocketTestClient client(*socket);
        int id = 0;
        resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");

        ASSERT_TRUE(host->writeInput("speed it up\n"));
        ASSERT_TRUE(host->awaitLine(c.awaited)) << host->finish(SIGKILL) << host->errorOutput();
        // The switch is asked for while the reply still streams or waits. The host has to stop the
        // reply by itself, since the test sends neither /stop nor an answer.
        const Reading opened = resultOf(client, id, "open_project", Json{{"path", other.string()}}.dump());
        EXPECT_EQ(opened["project"]["track_count"]->intValue(), 2) << opened.encodedString();
        // Saved before the other project opened: written beside the loop, so waited for.
        EXPECT_TRUE(MainLoop::shared().runUntil(
            [&] {
                const std::string history = chatOf(project);
                return history.find("speed it up") != std::string::npos && history.find(c.shown) != std::string::npos;
            },
            testing::kAnswerPatience))
            << chatOf(project);
        // The host is still running at this point, so the reply's tempo must have been saved by
        // the switch and not by the quit that follows.
        EXPECT_EQ(ProjectDocument::load(project).arrangement.tempos.front().tempo, 100);

        EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
        // Read once more after the exit: the save made at the quit must not have replaced or
        // emptied the conversation of the project that was left.
        const std::string history = chatOf(project);
        EXPECT_NE(history.find("speed it up"), std::string::npos) << history;
        EXPECT_NE(history.find(c.shown), std::string::npos) << history;
        // Also passes if the other project has no chat file at all, since chatOf then returns
        // empty text.
        EXPECT_EQ(chatOf(other).find("speed it up"), std::string::npos) << chatOf(other);
    }
}

// Counts notes over all tracks and blocks, so notes the smoke left on whichever track would change
// the number.
size_t noteCount(const Arrangement& arrangement) {
    size_t count = 0;
    for (const Track& track : arrangement.tracks)
        for (const Block& block : track.blocks) count += block.notes.size();
    return count;
}

// A quit while /smoke runs, by each termination signal at each moment of its reply, and the other
// ways a smoke ends early: the project is saved as it was before the smoke (its tempo, its notes),
// the chat keeps the smoke's result, and the host exits 0.
TEST_F(AssistantEndToEndTest, ASmokeEndedEarlyNeverLeavesItsTestEditsInTheSavedProject) {
    F::StreamOptions holdOpen;
    holdOpen.ending = F::Response::Ending::holdOpen;
    // Builds an answer that shows one complete line and then hangs. The line break is what makes
    // the text awaitable while the stream stays open.
    const auto heldText = [&](const std::string& text) {
        return F::stream(F::data(F::opening()) + F::data(F::contentDelta(text + "\nand more")), holdOpen);
    };
    Json notes = Json::array();
    // Sixteen notes of 480 ticks, laid end to end, cover 7680 ticks or four bars of 4/4. They go
    // to Piano, a track that exists before the smoke, so leftovers would show in the note count
    // and not in the track count.
    for (int i = 0; i < 16; ++i) notes.push_back({{"note", 60 + i % 12}, {"tick", i * 480}, {"dur", 480}});
    const std::string addNotes = Json{{"track", "Piano"}, {"notes", notes}}.dump();
    const F::Response speedUp = toolTurn("setTempo", R"({"tempo":100})");
    // A point at which the smoke can be interrupted: the answers that lead up to it and the line
    // that tells the test it has been reached.
    struct Moment {
        std::vector<F::Response> answers;
        std::string awaited;
    };
    // The three held moments go one step further each time: nothing edited yet, the tempo changed,
    // then the tempo and the notes changed. Between them they cover a quit with nothing, one edit
    // or two edits to take back.
    const Moment streaming{{heldText("Writing the melody")}, "Writing the melody"};
    const Moment afterTempo{{speedUp, heldText("Tempo set")}, "Tempo set"};
    const Moment afterNotes{{speedUp, toolTurn("addNotes", addNotes), heldText("Notes written")}, "Notes written"};
    // Here the model request fails after the tempo edit and the smoke ends by itself. The awaited
    // line is its result, so the quit comes after the smoke is over and must still find the
    // project restored.
    const Moment providerError{
        {speedUp, F::status(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})")},
        "🔴 真实模型冒烟完成"};
    // moment points at one of the constants above, which have to outlive the list of cases.
    // signals must not be empty: the last one is sent through finish, those before it directly.
    struct Case {
        std::string name;
        const Moment* moment;
        std::vector<int> signals;
        bool endInput = false;
    };
    std::vector<Case> cases;
    // Three moments times three signals give nine cases; the three added below bring the total to
    // twelve.
    for (const auto& [name, moment] :
         {std::pair{"streaming", &streaming}, std::pair{"after the tempo edit", &afterTempo},
          std::pair{"after the notes", &afterNotes}})
        for (const auto& [signalName, signal] :
             {std::pair{"SIGTERM", SIGTERM}, std::pair{"SIGINT", SIGINT}, std::pair{"SIGHUP", SIGHUP}})
            cases.push_back({std::string(name) + " / " + signalName, moment, {signal}});
    // The second signal reaches a host that is already quitting, which must neither cut the saving
    // short nor change the exit code.
    cases.push_back({"a second signal", &afterNotes, {SIGTERM, SIGINT}});
    cases.push_back({"end of input, then a quit", &afterNotes, {SIGTERM}, true});
    cases.push_back({"a provider error, then a quit", &providerError, {SIGHUP}});

    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folders are numbered because the case names contain a slash. A new folder for each
        // case also means that a chat left by an earlier case cannot satisfy the checks below.
        project = dir / ("smoke-" + std::to_string(index++));
        fs::create_directory(project);
        Arranger arranger;
        arranger.addTrackWithSound("gm-0", "Piano");
        ProjectDocument::save(arranger.arrangement(), project, SoundLibraryStore::shared());
        // Loaded back from disk instead of taken from the arranger, so both sides of the
        // comparison have been through the same save and load.
        const Arrangement before = ProjectDocument::load(project).arrangement;
        for (const F::Response& answer : c.moment->answers) server.enqueue(answer);
        auto host = start();
        ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();

        ASSERT_TRUE(host->writeInput("/smoke\n"));
        ASSERT_TRUE(host->awaitLine(c.moment->awaited)) << host->finish(SIGKILL) << host->errorOutput();
        if (c.endInput) host->closeInput();
        // Sends every signal but the last. With {SIGTERM, SIGINT} the loop sends SIGTERM and
        // finish sends SIGINT; with a single signal it does not run.
        for (size_t i = 0; i + 1 < c.signals.size(); ++i) host->signal(c.signals[i]);
        EXPECT_EQ(host->finish(c.signals.back()), 0) << host->errorOutput();

        const Arrangement saved = ProjectDocument::load(project).arrangement;
        // The smoke sets the tempo to 100, so a leftover edit would show here against the tempo
        // the project had before.
        EXPECT_EQ(saved.tempos.front().tempo, before.tempos.front().tempo);
        EXPECT_EQ(noteCount(saved), noteCount(before));
        EXPECT_EQ(saved.tracks.size(), before.tracks.size());
        const fs::path chat = project / "ai_history.json";
        const std::string history = fs::exists(chat) ? readFile(chat) : std::string();
        // The text is looked for without the coloured mark in front of it, so it matches whichever
        // outcome the smoke reports. The line after it checks for the remark that the project was
        // not changed.
        EXPECT_NE(history.find("真实模型冒烟完成"), std::string::npos) << history;
        EXPECT_NE(history.find("（工程未改动）"), std::string::npos) << history;
    }
}

// The host gives the assistant the project's take capture: its saveSnapshot stores a take the
// agent lists, and a second save of the same project is refused as a duplicate.
TEST_F(AssistantEndToEndTest, TheAssistantSavesSnapshotsThroughTheProjectsTakes) {
    // Two rounds ask for a snapshot with no edit in between. The content is the same both times,
    // which is what makes the second request a duplicate although its name differs.
    for (const char* name : {"v1", "v2"})
        server.enqueue(F::stream(F::data(F::toolCallDelta(0, std::string("call_") + name, "saveSnapshot",
                                                          std::string("{\"name\":\"") + name + "\"}")) +
                                 F::data(F::finish("tool_calls")) + F::done()));
    server.enqueue(F::stream(F::data(F::contentDelta("已存")) + F::data(F::finish("stop")) + F::done()));
    auto host = start();
    ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();

    ASSERT_TRUE(say(*host, "存一版")) << host->finish(SIGKILL) << host->errorOutput();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // A tool's result travels to the model in the request that follows it. The first save's result
    // is therefore in requests[1] and the second's refusal in requests[2].
    EXPECT_NE(requests[1].body.find("已存为快照「v1」（工程共 1 条"), std::string::npos) << requests[1].body;
    EXPECT_NE(requests[2].body.find("未创建：当前内容与最新快照完全相同"), std::string::npos) << requests[2].body;
    AgentSocketTestClient client(*socket);
    int id = 0;
    resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
    const Reading listed = resultOf(client, id, "list_snapshots");
    // An ASSERT, because the next line takes element 0 of the list.
    ASSERT_EQ(listed["count"]->intValue(), 1);
    const Reading snapshot = listed["snapshots"][0];
    EXPECT_EQ(snapshot["name"]->stringValue(), "v1");
    // The origin marks the snapshot as one saved by the assistant, although it is the agent that
    // lists it.
    EXPECT_EQ(snapshot["origin"]->stringValue(), "aiSave");
    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
}

// A reply whose guard reruns it, or whose stream breaks and is requested again, shows each round's
// text on a line of its own.
TEST_F(AssistantEndToEndTest, EachRoundOfAReplyStartsOnALineOfItsOwn) {
    struct Case {
        const char* name;
        F::Response first;
        std::string firstText;
    };
    F::StreamOptions broken;
    broken.ending = F::Response::Ending::reset;
    // The first stream ends without a finish reason, which makes the host treat the reply as cut
    // off and ask again. The second is reset in the middle of a word. Neither text ends with a
    // line break, so the host has to add one before the next round.
    const std::vector<Case> cases = {
        {"a reply cut off",
         F::stream(F::data(F::contentDelta("Tempo is set; next I would write the drums.")) + F::done()),
         "Tempo is set; next I would write the drums."},
        {"a stream broken", F::stream(F::data(F::contentDelta("Half a rep")), broken), "Half a rep"},
    };
    // Two answers for each case, queued for both cases before the host starts. The server hands
    // them out in this order, so the loop below must type its lines in the same order.
    for (const Case& c : cases) {
        server.enqueue(c.first);
        server.enqueue(
            F::stream(F::data(F::contentDelta("已完成：速度不变。")) + F::data(F::finish("stop")) + F::done()));
    }
    auto host = start();
    ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(host->writeInput("speed it up\n"));
        // awaitLine returns the rest of the line after the prefix. An empty rest means that the
        // first round's text stands alone; if the rounds ran together, the next reply would be
        // appended here.
        EXPECT_EQ(host->awaitLine(c.firstText), "") << host->finish(SIGKILL) << host->errorOutput();
        EXPECT_EQ(host->awaitLine("已完成"), "：速度不变。");
        ASSERT_TRUE(host->awaitLine(idleLine));
    }
    // Two cases with two requests each, four in all: the repeated request happened once for each
    // case and no more.
    EXPECT_EQ(server.requests().size(), 2 * cases.size());
    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
}

// A reply whose continuation is refused at once: the text its second round streamed is printed
// and kept in the saved chat, not dropped with the feed when the failure clears it.
TEST_F(AssistantEndToEndTest, ARoundsTextIsShownAndKeptWhenTheNextRequestFailsAtOnce) {
    server.enqueue(F::stream(F::data(F::contentDelta("Setting the tempo.")) +
                             F::data(F::toolCallDelta(0, "call_t", "setTempo", R"({"tempo":100})")) +
                             F::data(F::finish("tool_calls")) + F::done()));
    // This round finishes with "stop", yet its text announces work still to be done, so the host
    // asks the model to go on. That third request is the one that gets the 400.
    server.enqueue(F::stream(F::data(F::contentDelta("Tempo is set; next I would write the drums.")) +
                             F::data(F::finish("stop")) + F::done()));
    server.enqueue(F::status(400, R"({"error":{"message":"bad request","type":"invalid_request_error"}})"));
    auto host = start();
    ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
    ASSERT_TRUE(host->writeInput("speed it up\n"));
    std::vector<std::string> shown;
    // This form of awaitLine also collects the lines it passes on the way, so the check below can
    // look for the second round's text among them.
    ASSERT_TRUE(host->awaitLine(idleLine, shown)) << host->finish(SIGKILL) << host->errorOutput();
    EXPECT_EQ(server.requests().size(), 3u);
    // Looks for a whole line equal to the text, so a line with the first round's words in front of
    // it would not count.
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Tempo is set; next I would write the drums."), shown.end())
        << ::testing::PrintToString(shown);
    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
    const auto saved = AIChatHistoryStore::loadFile(project / "ai_history.json");
    ASSERT_FALSE(saved.cards.empty());
    // The last card holds both rounds' texts joined by a line break: the text of the round before
    // the failure was added to the first one and did not replace it.
    EXPECT_EQ(saved.cards.back().text, "Setting the tempo.\nTempo is set; next I would write the drums.");
}

// The texts of a key in the built-in language packs beside the program.
std::set<std::string> packTexts(const std::string& key) {
    // A set, so that a test can accept the text in either language without knowing which one the
    // host uses. Equal texts would collapse into one entry, so a size of 2 means that both packs
    // have the key and that their texts differ.
    std::set<std::string> texts;
    const fs::path packs = HostProcess::program().parent_path() / "Qarn_QarnKit.bundle" / "Localization";
    for (const char* language : {"en", "zh"}) {
        const Json pack = Json::parse(readFile(packs / (std::string(language) + ".json")));
        // A pack may keep its texts under "strings" or directly at the top level; both forms are
        // read.
        const Json& strings = pack.contains("strings") ? pack["strings"] : pack;
        // A pack without the key is skipped without an error, so callers that need both languages
        // have to check the size of the result.
        if (strings.contains(key)) texts.insert(strings[key].get<std::string>());
    }
    return texts;
}

// A long stream cut by a reset and sent again: the terminal shows the broken text, a marker line,
// then the resent reply, never the two run together as one.
TEST_F(AssistantEndToEndTest, AResentStreamIsMarkedOffFromTheBrokenOne) {
    const std::set<std::string> markers = packTexts("chat.stream.resent");
    // Without this check a missing text would show up later as a puzzling mismatch with the line
    // the host printed.
    ASSERT_EQ(markers.size(), 2u) << "an English and a Chinese text";
    F::StreamOptions broken;
    broken.ending = F::Response::Ending::reset;
    // 64 pieces of 4096 characters make 262144 in all, with no line break among them. The broken
    // text is thus one long unfinished line when the reset comes.
    const std::string part(4096, 'x');
    std::string body = F::data(F::opening());
    for (int i = 0; i < 64; ++i) body += F::data(F::contentDelta(part));
    server.enqueue(F::stream(body, broken));
    server.enqueue(F::stream(F::data(F::contentDelta("已完成：整段重发。")) + F::data(F::finish("stop")) + F::done()));
    auto host = start();
    ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
    ASSERT_TRUE(host->writeInput("write a long text\n"));
    std::vector<std::string> passed;
    ASSERT_TRUE(host->awaitLine("已完成：整段重发。", passed)) << host->finish(SIGKILL) << host->errorOutput();
    // Two lines are needed before the resent reply: the broken text and the marker. The index
    // passed.size() - 2 below relies on it.
    ASSERT_GE(passed.size(), 2u);
    EXPECT_EQ(markers.count(passed.back()), 1u) << "the line before the resent reply: " << passed.back();
    // The line just before the marker. How much of the stream arrives before the reset can vary,
    // so the test asks for some text made of x alone and not for a fixed length.
    const std::string& cut = passed[passed.size() - 2];
    EXPECT_FALSE(cut.empty());
    // Finding nothing other than x means that neither the marker nor the resent reply was run into
    // this line. An empty line would pass this check as well, hence the one above.
    EXPECT_EQ(cut.find_first_not_of('x'), std::string::npos) << "the broken text stands on its own line";
    ASSERT_TRUE(host->awaitLine(idleLine));
    EXPECT_EQ(server.requests().size(), 2u);
    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
}

// printf 'plan a song\n/approve\n' | qarn-host --chat: the approval waits for the plan and answers it.
TEST_F(AssistantEndToEndTest, AScriptedChatApprovesThePlanItsReplySubmits) {
    const std::string plan = R"({"title":"Plan","summary":"Slower","steps":[{"title":"Set the tempo"}]})";
    const auto call = [](const std::string& name, const std::string& arguments) {
        return F::stream(F::data(F::toolCallDelta(0, "call_" + name, name, arguments)) +
                         F::data(F::finish("tool_calls")) + F::done());
    };
    // The third answer must not be requested until the plan is approved. Were the approval lost,
    // the host would stay at the plan and the request count would stop at two.
    server.enqueue(call("enterPlanMode", "{}"));
    server.enqueue(call("submitPlan", plan));
    server.enqueue(call("setTempo", R"({"tempo":95})"));
    server.enqueue(F::stream(F::data(F::contentDelta("已完成。")) + F::data(F::finish("stop")) + F::done()));
    auto host = start();
    ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
    // Both lines go in at once and the input is closed, so /approve arrives long before there is a
    // plan. The host has to keep it until the plan is submitted, and must not quit at the end of
    // input while the reply still works.
    ASSERT_TRUE(host->writeInput("plan a song\n/approve\n"));
    host->closeInput();
    EXPECT_TRUE(host->awaitLine("[plan] \"/approve\", typed while the assistant worked, answers the plan."))
        << host->finish(SIGKILL) << host->errorOutput();
    ASSERT_TRUE(host->awaitLine(idleLine)) << host->finish(SIGKILL) << host->errorOutput();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // requests[2] is the first one sent after the plan was submitted. It has to tell the model
    // that the user approved, or the model would have no reason to go on to setTempo.
    EXPECT_NE(requests[2].body.find("用户已批准计划：Plan。"), std::string::npos) << requests[2].body;
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
    EXPECT_EQ(ProjectDocument::load(project).arrangement.tempos.front().tempo, 95);
}

// A reply that waits on a question and has changed nothing keeps its undo unit open without
// standing in the agent's way: the agent's undo and redo move the agent's own step meanwhile, and
// again once the reply ends.
TEST_F(AssistantEndToEndTest, AnAgentUndoWhileAReplyWaitsOnAQuestionMovesTheAgentsOwnStep) {
    // The reply begins with a question and makes no edit before it, so its undo unit is open but
    // empty while it waits.
    server.enqueue(F::stream(
        F::data(F::toolCallDelta(0, "call_q", "askClarification", R"({"question":"哪一段？","options":["A","B"]})")) +
        F::data(F::finish("tool_calls")) + F::done()));
    server.enqueue(F::stream(F::data(F::contentDelta("好")) + F::data(F::finish("stop")) + F::done()));
    auto host = start();
    ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
    AgentSocketTestClient client(*socket);
    int id = 0;
    resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
    // The agent's step comes before the typed line, so it lies on the history beneath whatever the
    // reply opens.
    resultOf(client, id, "set_time_signature", R"({"beats":5,"unit":4})");
    auto signature = [&] { return timeSignature(client, id); };
    // Falls back to the whole response when there is no action, so a failed comparison prints the
    // error the host gave.
    auto action = [](const Reading& response) {
        return response.has("action") ? response["action"]->stringValue() : response.encodedString();
    };

    ASSERT_TRUE(say(*host, "改一下")) << host->finish(SIGKILL) << host->errorOutput();
    // A single request shows that the reply has stopped at its question and the second answer is
    // still in the queue.
    ASSERT_EQ(server.requests().size(), 1u) << "the reply waits on its question";
    EXPECT_EQ(action(resultOf(client, id, "undo")), "set_time_signature");
    EXPECT_EQ(signature(), "4/4");
    EXPECT_EQ(action(resultOf(client, id, "redo")), "set_time_signature");
    EXPECT_EQ(signature(), "5/4");

    // Answers the question. The reply then closes with text alone, so it must leave no step above
    // the agent's.
    ASSERT_TRUE(say(*host, "A")) << host->errorOutput();
    // The redo above restored 5/4, so there is again a step to take back. If the finished reply
    // had left an empty step, this undo would report that one and the signature would stay at 5/4.
    EXPECT_EQ(action(resultOf(client, id, "undo")), "set_time_signature");
    EXPECT_EQ(signature(), "4/4");
    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
}

// A track asked for with a sound is made once, from the factory preset, under the name asked for,
// and the reply's next call writes to it by that name.
TEST_F(AssistantEndToEndTest, ATrackMadeFromASoundIsFoundByTheNameAskedFor) {
    // Passes the name both as "track" and as "name", next to a sound. Making the track from the
    // sound must not leave it under the sound's own name, because the next call looks for Lead.
    const std::string addTrack = R"({"track":"Lead","name":"Lead","sound":"钢琴"})";
    const std::string addNotes = R"({"track":"Lead","notes":[{"note":60,"tick":0,"dur":480}]})";
    server.enqueue(F::stream(F::data(F::toolCallDelta(0, "call_t", "addCustomTrack", addTrack)) +
                             F::data(F::finish("tool_calls")) + F::done()));
    server.enqueue(F::stream(F::data(F::toolCallDelta(0, "call_n", "addNotes", addNotes)) +
                             F::data(F::finish("tool_calls")) + F::done()));
    server.enqueue(F::stream(F::data(F::contentDelta("已完成")) + F::data(F::finish("stop")) + F::done()));
    auto host = start();
    ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
    AgentSocketTestClient client(*socket);
    int id = 0;
    resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
    const std::vector<std::string> before = trackNames(resultOf(client, id, "query_state"));

    ASSERT_TRUE(say(*host, "加一条主旋律")) << host->finish(SIGKILL) << host->errorOutput();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The third request carries the result of addNotes. The text searched for says that the track
    // does not exist, so its absence shows that the name was resolved.
    EXPECT_EQ(requests[2].body.find("轨道不存在"), std::string::npos) << "the notes' call found the track";
    const Reading state = resultOf(client, id, "query_state");
    const std::vector<std::string> names = trackNames(state);
    // Counting the name catches a second track made under it, which looking the name up would
    // miss.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Lead"), 1) << "made once, under the name asked for";
    const auto lead = std::find(names.begin(), names.end(), "Lead");
    ASSERT_NE(lead, names.end());
    const std::string leadID = trackID(state, static_cast<size_t>(lead - names.begin()));
    // Reading the note through the track's id shows that it landed on this very track, and not
    // just that the call was accepted.
    EXPECT_EQ(resultOf(client, id, "list_notes", "{\"track\":\"" + leadID + "\"}")["total"]->intValue(), 1);
    EXPECT_GT(names.size(), before.size());
    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
}

// Notes a reply streams in after an agent's step, while the reply waits on questions, are the
// reply's: the agent's undo cannot take them with its own step, neither while the reply is open
// nor after it ended, when they undo as the reply's own step before the agent's.
TEST_F(AssistantEndToEndTest, NotesAReplyStreamsAfterAnAgentsStepStayOutOfTheAgentsUndo) {
    // The same question is asked twice, before and after the notes, so the reply pauses at two
    // points where the agent can act or undo.
    const std::string question = R"({"question":"哪一段？","options":["A","B"]})";
    server.enqueue(toolTurn("addCustomTrack", R"({"name":"Lead"})"));
    server.enqueue(toolTurn("askClarification", question));
    server.enqueue(streamedNotes("Lead"));
    server.enqueue(toolTurn("askClarification", question));
    server.enqueue(F::stream(F::data(F::contentDelta("好")) + F::data(F::finish("stop")) + F::done()));
    auto host = start();
    ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
    AgentSocketTestClient client(*socket);
    int id = 0;
    resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
    auto signature = [&] { return timeSignature(client, id); };
    // Tells a missing track (nullopt) from one without notes (0). The last checks need the
    // difference: the first undo empties Lead, the final one removes it.
    auto leadNotes = [&]() -> std::optional<int64_t> {
        const Reading state = resultOf(client, id, "query_state");
        const std::vector<std::string> names = trackNames(state);
        const auto lead = std::find(names.begin(), names.end(), "Lead");
        if (lead == names.end()) return std::nullopt;
        const std::string track = trackID(state, size_t(lead - names.begin()));
        return resultOf(client, id, "list_notes", "{\"track\":\"" + track + "\"}")["total"]->intValue();
    };

    ASSERT_TRUE(say(*host, "写一条旋律")) << host->finish(SIGKILL) << host->errorOutput();
    ASSERT_EQ(leadNotes(), 0) << "the reply made Lead and waits on its question";
    // Placed between two edits of one open reply: the track came before this step and the notes
    // come after it.
    resultOf(client, id, "set_time_signature", R"({"beats":5,"unit":4})");
    ASSERT_TRUE(say(*host, "A")) << host->errorOutput();
    ASSERT_EQ(server.requests().size(), 4u) << "the reply wrote the notes and waits again";
    ASSERT_EQ(leadNotes(), 16);

    // The latest change belongs to a reply that is still open, so the undo is refused outright. It
    // must not reach past the notes to the agent's step, as the two checks below confirm.
    const Reading refused = testing::answer(client, ++id, "undo");
    EXPECT_EQ(testing::errorCode(refused), -32004) << refused.encodedString();
    EXPECT_EQ(leadNotes(), 16);
    EXPECT_EQ(signature(), "5/4");

    // Ends the reply. The history now reads, from the oldest: the reply's track, the agent's 5/4,
    // the reply's notes. The undos below take them back from the newest.
    ASSERT_TRUE(say(*host, "B")) << host->errorOutput();
    resultOf(client, id, "undo");
    EXPECT_EQ(leadNotes(), 0) << "the reply's notes undo as its own step";
    EXPECT_EQ(signature(), "5/4");
    const Reading agents = resultOf(client, id, "undo");
    ASSERT_TRUE(agents.has("action")) << agents.encodedString();
    EXPECT_EQ(agents["action"]->stringValue(), "set_time_signature");
    EXPECT_EQ(signature(), "4/4");
    // Undoing the agent's step must leave Lead in place and still empty, neither bringing the
    // notes back nor taking the track.
    EXPECT_EQ(leadNotes(), 0);
    resultOf(client, id, "undo");
    EXPECT_EQ(leadNotes(), std::nullopt) << "then the reply's track";
    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
}

// A stream that breaks off after writing notes, around the agent's steps, is sent again: what it
// wrote goes out of every step, so no undo or redo brings it back, the agent's own step undoes
// alone, and the agent's undone step still waits to be redone.
TEST_F(AssistantEndToEndTest, NotesABrokenStreamTookBackNeverComeBackByUndoOrRedo) {
    struct Case {
        const char* name;
        bool agentUndidBeforeTheNotes;  // else the agent sets the tempo after them
    };
    for (const Case& c :
         {Case{"the agent's tempo after the notes", false}, Case{"the agent's tempo, undone before the notes", true}}) {
        SCOPED_TRACE(c.name);
        // Both cases use the same path, so the folder is removed first. Otherwise the second host
        // would open the project and the chat the first one saved.
        fs::remove_all(project);
        fs::create_directory(project);
        {
            Arranger arranger;
            arranger.addTrackWithSound("gm-0", "Piano");
            ProjectDocument::save(arranger.arrangement(), project, SoundLibraryStore::shared());
        }
        // The request's stream: two notes of a call that is still arriving, each part held until
        // the test lets it go, then a reset; the request sent again answers in text.
        const std::string twoNotes =
            R"({"track":"Piano","notes":[{"note":60,"tick":0,"dur":240},{"note":62,"tick":240,"dur":240},)";
        // Shared pointers, because the queued answer keeps its own copies while the test holds
        // these. They are atomic so that the test can open a gate while the server is waiting on
        // it.
        const auto notesGo = std::make_shared<std::atomic<bool>>(false);
        const auto streamBreaks = std::make_shared<std::atomic<bool>>(false);
        F::StreamOptions broken;
        broken.ending = F::Response::Ending::reset;
        F::Response first = F::stream(F::data(F::opening()), broken);
        // The call's JSON stops after a comma with the list still open. The host has to write
        // these two notes while the call is incomplete, which is the state the reset then
        // interrupts.
        first.pieces.push_back({0, F::data(F::toolCallDelta(0, "call_n", "addNotes", twoNotes)), notesGo});
        // Sends no text; its gate merely holds back the reset that ends the stream, until the
        // agent has made its step.
        first.pieces.push_back({0, "", streamBreaks});
        server.enqueue(first);
        server.enqueue(F::stream(F::data(F::contentDelta("好")) + F::data(F::finish("stop")) + F::done()));

        auto host = start();
        ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
        AgentSocketTestClient client(*socket);
        int id = 0;
        resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
        const Reading state = resultOf(client, id, "query_state");
        ASSERT_GE(state["tracks"].size(), 1u) << state.encodedString();
        const std::string piano = trackID(state, 0);
        auto notes = [&]() -> int64_t {
            return resultOf(client, id, "list_notes", "{\"track\":\"" + piano + "\"}")["total"]->intValue().value_or(
                -1);
        };
        auto tempo = [&]() -> double {
            return resultOf(client, id, "query_state")["arrangement"]["tempo"]->doubleValue().value_or(-1);
        };
        auto action = [](const Reading& result) { return result["action"]->stringValue().value_or(""); };
        auto message = [](const Reading& response) {
            return response.has("error") ? response["error"]["message"]->stringValue() : std::nullopt;
        };

        // The server goes on recording across both cases, so the counts are taken relative to this
        // number.
        const size_t requestsBefore = server.requests().size();
        ASSERT_TRUE(host->writeInput("写两个音\n"));
        // Waits until the request has reached the server, so the agent's steps below fall inside
        // the open reply and not before it.
        ASSERT_TRUE(
            server.server().waitFor([&] { return server.requests().size() == requestsBefore + 1; }, testing::kPatience))
            << host->finish(SIGKILL) << host->errorOutput();
        // Sets a tempo and undoes it, which leaves a step waiting to be redone. Writing the notes
        // and taking them back must not throw that step away.
        if (c.agentUndidBeforeTheNotes) {
            resultOf(client, id, "set_tempo", R"({"bpm":70})");
            EXPECT_EQ(action(resultOf(client, id, "undo")), "set_tempo");
        }
        notesGo->store(true);
        // Polls through the socket with a time limit, so a host that never writes the notes fails
        // the assertion below instead of hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
        while (notes() != 2 && std::chrono::steady_clock::now() < deadline) continue;
        ASSERT_EQ(notes(), 2) << "the stream wrote its two notes" << host->finish(SIGKILL) << host->errorOutput();
        // In this case the agent's step lands after the streamed notes. A snapshot taken for it
        // would contain them, which is how an undo could bring them back.
        if (!c.agentUndidBeforeTheNotes) resultOf(client, id, "set_tempo", R"({"bpm":70})");
        // Opened last, once the notes and the agent's step are both in place; an earlier reset
        // would take the notes back before there was a step around them.
        streamBreaks->store(true);
        ASSERT_TRUE(host->awaitLine(idleLine)) << host->finish(SIGKILL) << host->errorOutput();
        EXPECT_EQ(server.requests().size(), requestsBefore + 2) << "the request was sent again";
        EXPECT_EQ(notes(), 0) << "the resent request took the notes back";

        if (c.agentUndidBeforeTheNotes) {
            // The tempo was set to 70 and undone before the notes, so the project stands at its
            // default of 120 and the redo below takes it to 70.
            EXPECT_EQ(tempo(), 120);
            EXPECT_EQ(action(resultOf(client, id, "redo")), "set_tempo") << "the undone step still waits";
            EXPECT_EQ(tempo(), 70);
            EXPECT_EQ(notes(), 0);
        } else {
            EXPECT_EQ(tempo(), 70);
            EXPECT_EQ(action(resultOf(client, id, "undo")), "set_tempo") << "the agent's own step comes first";
            EXPECT_EQ(tempo(), 120);
            EXPECT_EQ(notes(), 0) << "no undo brings the notes back";
            // The notes leave no empty step behind: after the agent's tempo is undone, the history
            // has nothing more to offer.
            EXPECT_EQ(message(testing::answer(client, ++id, "undo")), "Nothing to undo.");
            EXPECT_EQ(notes(), 0);
        }
        host->closeInput();
        EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
    }
}

// A reply's edit that changed nothing (the tempo it already had), made while the reply waited
// between the agent's steps, leaves no step: each agent undo changes something, the agent's own
// steps first, then the reply's tempo.
TEST_F(AssistantEndToEndTest, AReplysEditThatChangedNothingLeavesNoStepBetweenTheAgents) {
    const std::string question = R"({"question":"哪一段？","options":["A","B"]})";
    // Three pauses' worth of script in five answers: a tempo, a question, the same tempo again, a
    // question, and the closing text. The second setTempo runs between the agent's two steps.
    server.enqueue(toolTurn("setTempo", R"({"tempo":150})"));
    server.enqueue(toolTurn("askClarification", question));
    server.enqueue(toolTurn("setTempo", R"({"tempo":150})"));
    server.enqueue(toolTurn("askClarification", question));
    server.enqueue(F::stream(F::data(F::contentDelta("好")) + F::data(F::finish("stop")) + F::done()));
    auto host = start();
    ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
    AgentSocketTestClient client(*socket);
    int id = 0;
    resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
    auto action = [](const Reading& result) { return result["action"]->stringValue().value_or(""); };
    auto tempo = [&]() -> double {
        return resultOf(client, id, "query_state")["arrangement"]["tempo"]->doubleValue().value_or(-1);
    };

    ASSERT_TRUE(say(*host, "快一点")) << host->finish(SIGKILL) << host->errorOutput();
    ASSERT_EQ(server.requests().size(), 2u) << "the reply set the tempo and waits on its question";
    // The agent's first step goes above the reply's tempo change. Its second, create_track, comes
    // after the repeated setTempo, so a step recorded for that repeat would lie between the two.
    resultOf(client, id, "set_time_signature", R"({"beats":5,"unit":4})");
    ASSERT_TRUE(say(*host, "A")) << host->errorOutput();
    ASSERT_EQ(server.requests().size(), 4u) << "the reply set the same tempo again and waits";
    resultOf(client, id, "create_track", R"({"name":"Agent"})");
    ASSERT_TRUE(say(*host, "B")) << host->errorOutput();
    ASSERT_EQ(server.requests().size(), 5u);

    EXPECT_EQ(action(resultOf(client, id, "undo")), "create_track");
    EXPECT_EQ(trackNames(resultOf(client, id, "query_state")), std::vector<std::string>{"Piano"});
    // Were the repeated tempo recorded as a step, this undo would report it and change nothing
    // visible, and the signature would still be 5/4.
    EXPECT_EQ(action(resultOf(client, id, "undo")), "set_time_signature");
    EXPECT_EQ(timeSignature(client, id), "4/4");
    EXPECT_EQ(tempo(), 150) << "nothing of the reply's moved yet";
    // The reply's tempo change is reported under this action name instead of a method of the
    // agent's. Undoing it takes the tempo from 150 back to 120 and empties the history.
    EXPECT_EQ(action(resultOf(client, id, "undo")), "pushUndoSnapshot");
    EXPECT_EQ(tempo(), 120);
    const Reading none = testing::answer(client, ++id, "undo");
    EXPECT_EQ(testing::errorCode(none), -32004) << none.encodedString();
    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
}

// The model server refuses the first request with status 401. The host has to become idle again,
// leave the tracks as they were, still quit with 0, and report the failure on its error output,
// which is read after the exit.
TEST_F(AssistantEndToEndTest, ARefusedKeyLeavesTheProjectAndReportsTheFailure) {
    server.enqueue(F::status(401, R"({"error":{"message":"invalid api key","type":"authentication_error"}})"));
    auto host = start();
    ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
    AgentSocketTestClient client(*socket);
    int id = 0;
    resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
    const Reading original = resultOf(client, id, "query_state");

    ASSERT_TRUE(say(*host, "写一条旋律")) << host->finish(SIGKILL) << host->errorOutput();
    EXPECT_EQ(trackNames(resultOf(client, id, "query_state")), trackNames(original));
    EXPECT_EQ(host->finish(SIGTERM), 0);
    EXPECT_NE(host->errorOutput().find("qarn-host: assistant: "), std::string::npos) << host->errorOutput();
}

// The terminal's change list names what each command touched: the bus a volume went to, the
// track a name referred to, and a rename from and to.
TEST_F(AssistantEndToEndTest, TheChangeListNamesBusesTracksByNameAndRenames) {
    // Each answer uses a name in a way the change list has to resolve: Verb is a bus, Piano is
    // renamed, and Keys exists under that name just since the round before.
    server.enqueue(toolTurn("addBus", R"({"name":"Verb"})"));
    server.enqueue(toolTurn("setVolume", R"({"track":"Verb","volume":-6})"));
    server.enqueue(toolTurn("rename", R"({"track":"Piano","name":"Keys"})"));
    server.enqueue(toolTurn("setVolume", R"({"track":"Keys","volume":-3})"));
    server.enqueue(F::stream(F::data(F::contentDelta("已完成")) + F::data(F::finish("stop")) + F::done()));
    auto host = start();
    ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
    ASSERT_TRUE(host->writeInput("混音\n"));
    std::vector<std::string> changes;
    // An empty prefix matches any line and returns it whole, so the loop sees each line up to the
    // idle one. It also ends when no line comes. Change lines are recognised by their indent of
    // two spaces, which is cut off before they are compared.
    for (std::optional<std::string> line; (line = host->awaitLine("")) && *line != idleLine;)
        if (line->rfind("  ", 0) == 0) changes.push_back(line->substr(2));
    EXPECT_EQ(changes,
              (std::vector<std::string>{"+ 建混音总线「Verb」", "~ FX 轨「Verb」音量 → -6.0 dB",
                                        "~ 轨道「Piano(轨1)」改名 →「Keys」", "~ 轨道「Keys(轨1)」音量 → -3.0 dB"}))
        << host->errorOutput();
    host->closeInput();
    EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
}

// One round makes three tracks and streams two notes to each, named by the number each track will
// have: every pair lands on the track its call names, once the reply has run (and the model is told
// of that track) and when the user stops the reply while the round still streams.
TEST_F(AssistantEndToEndTest, NotesARoundStreamsToTheTracksItMakesLandWhereTheyAreNamed) {
    // Each track gets pitches of its own, so a note that lands on the wrong track is visible in
    // the saved result.
    const std::vector<std::string> names{"Bass", "Drums", "Pad"};
    const std::vector<int> pitches{40, 50, 70};
    // Builds the round either finished or held open. Held open it lacks a finish reason too, so
    // the host cannot run the calls as a completed round, and what is on the project comes from
    // streaming alone.
    auto round = [&](bool holdOpen) {
        std::string body = F::data(F::opening());
        int index = 0;
        // index runs on through both loops, from 0 to 5. The fragments of a call are joined by
        // their index, so restarting it at 0 would mix the notes into the calls that make the
        // tracks.
        for (size_t i = 0; i < names.size(); ++i, ++index) {
            const std::string args = R"({"name":")" + names[i] + R"(","program":)" + std::to_string(33 + i) + "}";
            // Nine characters take the cut to just after the quote that opens the name, so the
            // first fragment has the key but no letter of the name.
            body += F::data(F::toolCallDelta(index, "call_t" + std::to_string(i), "addCustomTrack", args.substr(0, 9)));
            body += F::data(F::toolCallDelta(index, std::nullopt, std::nullopt, args.substr(9)));
        }
        for (size_t i = 0; i < names.size(); ++i, ++index) {
            const std::string first = Json{{"note", pitches[i]}, {"tick", 0}, {"dur", 240}}.dump();
            const std::string second = Json{{"note", pitches[i] + 1}, {"tick", 480}, {"dur", 240}}.dump();
            // Piano is track 1, so the tracks being made will be 2, 3 and 4: Bass, at i = 0, is
            // named "2". When the round begins, these numbers do not refer to a track yet.
            body += F::data(F::toolCallDelta(index, "call_n" + std::to_string(i), "addNotes",
                                             R"({"track":")" + std::to_string(i + 2) + R"(","notes":[)"));
            // The first note is complete once this fragment is in, while the call is still open;
            // the second note and the closing brackets follow in the next one.
            body += F::data(F::toolCallDelta(index, std::nullopt, std::nullopt, first + ","));
            body += F::data(F::toolCallDelta(index, std::nullopt, std::nullopt, second + "]}"));
        }
        if (!holdOpen) return F::stream(body + F::data(F::finish("tool_calls")) + F::done());
        F::StreamOptions options;
        options.ending = F::Response::Ending::holdOpen;
        return F::stream(body, options);
    };
    // Each made track by name, with its notes as "tick-pitch".
    auto savedNotes = [&] {
        std::map<std::string, std::vector<std::string>> notes;
        for (const Track& track : ProjectDocument::load(project).arrangement.tracks) {
            // Looking the name up creates an empty list, so a track without notes still appears in
            // the map. Piano is expected that way.
            std::vector<std::string>& list = notes[track.customName.value_or("?")];
            for (const Block& block : track.blocks)
                for (const MIDINote& note : block.notes)
                    list.push_back(std::to_string(int64_t(block.startTick) + note.startTick) + "-" +
                                   std::to_string(note.note));
            std::sort(list.begin(), list.end());
        }
        return notes;
    };
    const std::map<std::string, std::vector<std::string>> expected{
        {"Piano", {}}, {"Bass", {"0-40", "480-41"}}, {"Drums", {"0-50", "480-51"}}, {"Pad", {"0-70", "480-71"}}};

    // The stopped run comes second. If its closing answer stays in the queue after /stop, there is
    // no later run to receive it by mistake.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "finished");
        project = dir / (stopped ? "Stopped" : "Finished");
        fs::create_directory(project);
        Arranger arranger;
        arranger.addTrackWithSound("gm-0", "Piano");
        ProjectDocument::save(arranger.arrangement(), project, SoundLibraryStore::shared());
        server.enqueue(round(stopped));
        server.enqueue(F::stream(F::data(F::contentDelta("已完成")) + F::data(F::finish("stop")) + F::done()));
        const size_t requestsBefore = server.requests().size();
        auto host = start();
        ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
        if (!stopped) {
            ASSERT_TRUE(say(*host, "加三轨")) << host->finish(SIGKILL) << host->errorOutput();
            const auto requests = server.requests();
            ASSERT_EQ(requests.size(), requestsBefore + 2);
            // The last request carries the results of the round's calls, so this is what the model
            // is told about the notes it streamed.
            const std::string& told = requests.back().body;
            for (const std::string& name : names)
                EXPECT_NE(told.find("已执行（流式）：" + name + " 新增 2 音符"), std::string::npos) << name;
            const size_t other = told.find("该轨共");
            // On failure, prints up to 120 bytes from the unexpected text onwards; the test on
            // npos keeps substr from being given a position past the end.
            EXPECT_EQ(other, std::string::npos) << told.substr(other == std::string::npos ? 0 : other, 120);
        } else {
            AgentSocketTestClient client(*socket);
            int id = 0;
            resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
            ASSERT_TRUE(host->writeInput("加三轨\n"));
            // The round has streamed once its last call's notes stand on the project.
            auto padNotes = [&]() -> int64_t {
                const Reading reading = resultOf(client, id, "query_state");
                // A reference into reading, which therefore has to stay alive until the count has
                // been read.
                const V& state = reading.value();
                const std::vector<std::string> tracks = trackNames(reading);
                const auto pad = std::find(tracks.begin(), tracks.end(), "Pad");
                if (pad == tracks.end()) return 0;
                // Takes the count from the same state the names came from, so the index fits. A
                // missing or non-integer count reads as 0, and the poll goes on.
                const V* count = (*state["tracks"]->arrayValue())[size_t(pad - tracks.begin())]["note_count"];
                return count && count->intValue() ? *count->intValue() : 0;
            };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
            // Pad's notes belong to the last call of the round, so once both are there the earlier
            // calls have streamed as well. If the time runs out, the test goes on and the
            // comparison of saved notes fails.
            while (padNotes() < 2 && std::chrono::steady_clock::now() < deadline) {}
            ASSERT_TRUE(host->writeInput("/stop\n"));
            ASSERT_TRUE(host->awaitLine(idleLine)) << host->finish(SIGKILL) << host->errorOutput();
        }
        host->closeInput();
        EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();
        // The same expectation for both runs: stopping the reply must keep the notes already
        // streamed, each on its own track.
        EXPECT_EQ(savedNotes(), expected);
    }
}

// A streamed call held part-way while the agent edits: once it completes, its change line names
// the track it wrote to (the agent deleted track 1, so its own "3" now names Drums), and it never
// writes again what the agent changed meanwhile: the controller point the agent set, the note the
// agent deleted. When the agent deletes that track itself, nothing is written and the lines say so.
TEST_F(AssistantEndToEndTest, AHeldCallCompletesAroundTheAgentsEdits) {
    for (const bool boundTrackDeleted : {false, true}) {
        SCOPED_TRACE(boundTrackDeleted ? "the bound track deleted" : "track 1 deleted");
        project = dir / (boundTrackDeleted ? "Gone" : "Kept");
        fs::create_directory(project);
        {
            Arranger arranger;
            for (const char* name : {"One", "Two", "Lead", "Drums"}) {
                const Track track = arranger.addTrackWithSound("gm-0", name);
                // Each track starts with one long note of pitch 40, which the streamed calls must
                // leave alone. It also makes the number of notes on Lead four, not three, when the
                // first half has arrived.
                arranger.addNotes(track.id.string(), {NoteEditor::NoteInput(0, 3840, 40, 90)});
            }
            ProjectDocument::save(arranger.arrangement(), project, SoundLibraryStore::shared());
        }
        // The controller call, then a note call whose notes show when the stream has come that far;
        // each holds after three elements until the test lets the rest go.
        const auto elements = [](const char* key, int first) {
            std::vector<std::string> list;
            // Ticks run from 0 to 1200 in steps of 240. The controller values are 10 to 15 and the
            // pitches 60 to 65, so the saved text shows which element each item came from.
            for (int i = 0; i < 6; ++i) list.push_back(Json{{"tick", i * 240}, {key, first + i}, {"dur", 120}}.dump());
            return list;
        };
        const std::vector<std::string> points = elements("value", 10);
        const std::vector<std::string> notes = elements("note", 60);
        // Joins the elements from `from` up to but not including `to`, with a comma after each
        // except the last of the whole list. part(0, 3) thus ends in a comma and part(3, 6)
        // continues it as valid JSON.
        const auto part = [](const std::vector<std::string>& list, size_t from, size_t to) {
            std::string text;
            for (size_t i = from; i < to; ++i) text += list[i] + (i + 1 < list.size() ? "," : "");
            return text;
        };
        const auto rest = std::make_shared<std::atomic<bool>>(false);
        // Both calls are open at once, at index 0 and 1, and each has received three of its six
        // elements. Both name track "3", which is Lead at this moment.
        F::Response round = F::stream(
            F::data(F::opening()) +
            F::data(
                F::toolCallDelta(0, "call_c", "writeCC",
                                 R"({"track":"3","controller":11,"mode":"replace","events":[)" + part(points, 0, 3))) +
            F::data(F::toolCallDelta(1, "call_n", "addNotes", R"({"track":"3","notes":[)" + part(notes, 0, 3))));
        // The other halves of both calls, the finish reason and the end of the stream wait behind
        // one gate. They arrive after the agent has changed the project under the calls.
        round.pieces.push_back({0,
                                F::data(F::toolCallDelta(0, std::nullopt, std::nullopt, part(points, 3, 6) + "]}")) +
                                    F::data(F::toolCallDelta(1, std::nullopt, std::nullopt, part(notes, 3, 6) + "]}")) +
                                    F::data(F::finish("tool_calls")) + F::done(),
                                rest});
        server.enqueue(round);
        server.enqueue(F::stream(F::data(F::contentDelta("好")) + F::data(F::finish("stop")) + F::done()));

        auto host = start();
        ASSERT_TRUE(socket) << host->finish(SIGKILL) << host->errorOutput();
        AgentSocketTestClient client(*socket);
        int id = 0;
        resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*card) + "\"}");
        const Reading state = resultOf(client, id, "query_state");
        ASSERT_EQ(trackNames(state), (std::vector<std::string>{"One", "Two", "Lead", "Drums"}));
        const std::string one = trackID(state, 0);
        const std::string lead = trackID(state, 2);
        const auto leadNotes = [&] { return resultOf(client, id, "list_notes", "{\"track\":\"" + lead + "\"}"); };
        ASSERT_TRUE(host->writeInput("写旋律\n"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::kPatience);
        while (leadNotes()["total"]->intValue() != 4 && std::chrono::steady_clock::now() < deadline) continue;
        // Three streamed notes plus the one already there. The controller points were sent before
        // the notes, so they have arrived by now too.
        ASSERT_EQ(leadNotes()["total"]->intValue(), 4) << host->finish(SIGKILL) << host->errorOutput();

        // The agent sets its own point where the stream wrote 10, deletes a streamed note, and deletes
        // track 1, so that the calls' "3" names Drums from now on.
        const Reading written = resultOf(
            client, id, "write_cc",
            "{\"track\":\"" + lead + R"(","controller":11,"range":[0,1],"pattern":{"kind":"value","value":64}})");
        // One point written, at tick 0, in place of the streamed value 10.
        EXPECT_EQ(written["written"]->intValue(), 1) << written.encodedString();
        std::string streamed;
        // The note at tick 240 is the second streamed one, pitch 61. Its id has to be looked up
        // because the host assigned it while streaming.
        for (const Reading& note : leadNotes()["notes"].elements())
            if (note["tick"]->intValue() == 240) streamed = note["id"].text();
        ASSERT_FALSE(streamed.empty());
        resultOf(client, id, "delete_notes", "{\"track\":\"" + lead + "\",\"ids\":[\"" + streamed + "\"]}");
        // Deleting One moves Lead from third to second place and Drums to third. Deleting Lead
        // itself also makes Drums the third track. In both cases a call that resolved "3" again
        // would write to Drums.
        resultOf(client, id, "delete_track", "{\"track\":\"" + (boundTrackDeleted ? lead : one) + "\"}");

        // Opened after the agent's requests have been answered, so the rest of the calls is
        // certain to meet the changed project.
        rest->store(true);
        std::vector<std::string> changes;
        for (std::optional<std::string> line; (line = host->awaitLine("")) && *line != idleLine;)
            if (line->rfind("  ", 0) == 0) changes.push_back(line->substr(2));
        ASSERT_EQ(changes.size(), 2u) << ::testing::PrintToString(changes) << host->errorOutput();
        if (boundTrackDeleted) {
            std::set<std::string> told;
            // A copy of each text, because the placeholder is replaced in place; 7 is the length
            // of {track}. Either language is accepted for the line.
            for (std::string text : packTexts("chat.change.trackDeletedNothingWritten"))
                told.insert(text.replace(text.find("{track}"), 7, "Lead"));
            for (const std::string& change : changes) EXPECT_EQ(told.count(change), 1u) << change;
        } else {
            // The line counts all six notes the call wrote, including the one the agent deleted
            // since. It shows Lead as track 2, its place after One was deleted, although the call
            // said "3".
            EXPECT_EQ(changes[0].rfind("+ 轨道「Lead(轨2)」+6 音符", 0), 0u) << changes[0];
            EXPECT_EQ(changes[1].rfind("~ 轨道「Lead(轨2)」写 CC11", 0), 0u) << changes[1];
        }
        host->closeInput();
        EXPECT_EQ(host->finish(SIGTERM), 0) << host->errorOutput();

        std::map<std::string, std::string> saved;
        for (const Track& track : ProjectDocument::load(project).arrangement.tracks) {
            // Pairs sort by tick first and then by text, so at the same tick the controller points
            // ("c") come before the notes ("n") and the result can be compared as one string.
            std::vector<std::pair<int64_t, std::string>> items;
            for (const Block& block : track.blocks) {
                for (const MIDINote& note : block.notes)
                    items.push_back({int64_t(block.startTick) + note.startTick, "n" + std::to_string(note.note)});
                for (const MIDICCEvent& event : block.ccEvents)
                    items.push_back({int64_t(block.startTick) + event.startTick, "c" + std::to_string(event.value)});
            }
            std::sort(items.begin(), items.end());
            // Looking the name up creates the entry even for a track without items. A track that
            // was deleted has no entry, which the check for Lead below relies on.
            std::string& text = saved[track.customName.value_or("?")];
            for (const auto& [tick, what] : items) text += std::to_string(tick) + what + " ";
        }
        // In the kept case the text begins with 0c64, the agent's value instead of 10, and has no
        // 240n61, the deleted note. The remaining streamed elements are there, so completing the
        // call added what was missing without writing its first half again.
        if (boundTrackDeleted) EXPECT_FALSE(saved.count("Lead"));
        else
            EXPECT_EQ(saved["Lead"], "0c64 0n40 0n60 240c11 480c12 480n62 720c13 720n63 960c14 960n64 1200c15 1200n65 ")
                << "the agent's point stays and its deletion holds";
        // Drums holds just its own long note in both cases, so nothing from the calls followed the
        // number "3" to the track that took it over.
        EXPECT_EQ(saved["Drums"], "0n40 ");
    }
}

}  // namespace assistant_end_to_end_test
}  // namespace qarn
