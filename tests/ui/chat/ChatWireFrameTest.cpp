/*
 * Checks the frames sent to the chat page: first their JSON bodies, then the script text that
 * hands them over. A frame holds one payload, jsonObject() turns it into JSON and deliverJS()
 * writes that as the argument of a guarded function call; either can give nothing when encoding
 * fails. An optional enricher may replace event objects on the way. The last two tests give the
 * same frames to Python, which must write the same bytes, and to Node, which runs the scripts.
 */
#include "ui/chat/ChatWireFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "foundation/L10n.h"
#include "support/NodePeer.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"
#include "ui/chat/ChatWebWire.h"

namespace qarn {
namespace {

// Ends with the opening parenthesis, so a script is this prefix, the JSON and one closing
// parenthesis. The Python test cuts the JSON out by that rule, and the Node script repeats the
// same text.
constexpr std::string_view prefix = "window.__td993Deliver && window.__td993Deliver(";

// Everything but the number and the text is fixed, so two calls with the same arguments give equal
// events and can serve as both input and expectation. The slash in the trace id brings the
// escaping into the event frames.
SessionEvent delta(int64_t seq, std::string content) {
    SessionEvent e;
    e.seq = seq;
    e.traceId = "trace/1";
    e.sessionId = "S";
    e.turnId = "T";
    e.kind = SessionEventKind::assistantDelta;
    e.payload = sessionevents::AssistantDelta{std::move(content), std::nullopt};
    e.timestamp = Date::fromUnix(1700000000);
    return e;
}

ChatWireFrame frame(ChatWireFrame::Payload payload) { return ChatWireFrame{std::move(payload)}; }

// Binary mode keeps the bytes as they are, which matters where output is compared exactly. A file
// that cannot be opened gives an empty text.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so a program started afterwards
    // finds the whole text on disk.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ChatWebWireTest, CommandSetIsExact) {
    EXPECT_EQ(ChatWebWire::protocolVersion, 1);
    // Adding or removing a command has to be matched here, since the names below are only a
    // sample.
    EXPECT_EQ(ChatWebWire::productCommands().size(), 35u);
    for (const char* known : {"send", "steerEnqueue", "steerPromote", "steerReorder", "steerEdit", "steerDelete",
                              "provider.reorder", "skill.forcedInvoke", "brief.update", "account.openLogin"})
        EXPECT_TRUE(ChatWebWire::isKnown(known)) << known;
    // Names must match exactly: no other case, no surrounding spaces, and no bare group name such
    // as "provider" for "provider.reorder".
    for (const char* unknown : {"Send", " send", "send ", "", "provider", "steer", "account.login"})
        EXPECT_FALSE(ChatWebWire::isKnown(unknown)) << unknown;
}

TEST(ChatWireFrameTest, FrameBodies) {
    ChatWebConfigSnapshot config;
    config.model = "m";
    config.reasoningMode = "off";
    config.reasoningEffort = "high";
    Json configJson = config.toJson();
    // The members of a config lie beside "type" at the top level, while an interaction or a resync
    // is nested under "payload".
    configJson["type"] = "config";

    ChatWebClarifyInteraction question;
    question.requestId = "R";
    question.question = "Which?";
    question.select = "single";
    question.options = {"a", "b"};
    question.allowCustom = false;

    struct Case {
        const char* name;
        ChatWireFrame frame;
        Json expected;
    };
    // What has no value is treated in two ways. An empty palette and an absent or empty stream
    // text are left out, whereas a missing tool name and a missing interaction are written as
    // null. A resync has its events and cards arrays even when both are empty.
    const std::vector<Case> cases = {
        {"theme without palette",
         frame(ChatWireFrame::Theme{"dark", {}, 14}),
         {{"type", "theme"}, {"appearance", "dark"}, {"uiFontSizePx", 14}}},
        {"theme with palette",
         frame(ChatWireFrame::Theme{"light", {{"accent", "#fff"}}, 13}),
         {{"type", "theme"}, {"appearance", "light"}, {"uiFontSizePx", 13}, {"palette", {{"accent", "#fff"}}}}},
        {"config", frame(ChatWireFrame::Config{config}), configJson},
        {"empty stream", frame(ChatWireFrame::Stream{std::string(), std::nullopt}), {{"type", "stream"}}},
        {"reasoning only",
         frame(ChatWireFrame::Stream{std::nullopt, std::string("hm")}),
         {{"type", "stream"}, {"reasoning", "hm"}}},
        {"both streams",
         frame(ChatWireFrame::Stream{std::string("a"), std::string("b")}),
         {{"type", "stream"}, {"content", "a"}, {"reasoning", "b"}}},
        {"events",
         frame(ChatWireFrame::Events{{delta(1, "x"), delta(2, "y")}}),
         {{"type", "events"}, {"events", {toJson(delta(1, "x")), toJson(delta(2, "y"))}}}},
        {"empty resync",
         frame(ChatWireFrame::Resync{3, "tr", "se", {}}),
         {{"type", "resync"},
          {"payload",
           {{"schemaVersion", 3},
            {"traceId", "tr"},
            {"sessionId", "se"},
            {"events", Json::array()},
            {"cards", Json::array()}}}}},
        {"resync",
         frame(ChatWireFrame::Resync{1, "tr", "se", {delta(5, "z")}}),
         {{"type", "resync"},
          {"payload",
           {{"schemaVersion", 1},
            {"traceId", "tr"},
            {"sessionId", "se"},
            {"events", {toJson(delta(5, "z"))}},
            {"cards", Json::array()}}}}},
        {"no interaction", frame(ChatWireFrame::Interaction{}), {{"type", "interaction"}, {"payload", nullptr}}},
        {"interaction",
         frame(ChatWireFrame::Interaction{ChatWebInteractionSnapshot{question}}),
         {{"type", "interaction"}, {"payload", question.toJson()}}},
        {"progress without tool",
         frame(ChatWireFrame::Progress{"thinking", 2, 1500, 0, std::nullopt}),
         {{"type", "progress"},
          {"phase", "thinking"},
          {"step", 2},
          {"elapsedMs", 1500},
          {"stalledMs", 0},
          {"toolName", nullptr}}},
        {"progress with tool",
         frame(ChatWireFrame::Progress{"tool", 1, 10, 5, std::string("addNotes")}),
         {{"type", "progress"},
          {"phase", "tool"},
          {"step", 1},
          {"elapsedMs", 10},
          {"stalledMs", 5},
          {"toolName", "addNotes"}}},
        {"long task", frame(ChatWireFrame::LongTask{true}), {{"type", "longTask"}, {"paused", true}}},
        {"hello", frame(ChatWireFrame::Hello{}), {{"type", "hello"}, {"protocolVersion", 1}, {"mode", "native"}}},
    };
    for (const auto& c : cases) {
        auto object = c.frame.jsonObject();
        ASSERT_TRUE(object) << c.name;
        EXPECT_EQ(*object, c.expected) << c.name;
        // The name the frame reports for itself must agree with the "type" it writes.
        EXPECT_EQ((*object)["type"], std::string(c.frame.typeName())) << c.name;
    }
}

TEST(ChatWireFrameTest, DeliveryScriptIsExactAndStable) {
    // The members come out as mode, protocolVersion, type: sorted by name, so that equal frames
    // give identical text.
    const auto hello = frame(ChatWireFrame::Hello{}).deliverJS();
    ASSERT_TRUE(hello);
    EXPECT_EQ(
        *hello,
        R"(window.__td993Deliver && window.__td993Deliver({"mode":"native","protocolVersion":1,"type":"hello"}))");
    EXPECT_EQ(frame(ChatWireFrame::Hello{}).deliverJS(), hello);

    // Slash escaped, non-ASCII raw, keys sorted at every depth whatever the insertion order.
    auto palette = frame(ChatWireFrame::Theme{"dark", {{"z", "a/b"}, {"a", "中文"}}, 12});
    EXPECT_EQ(palette.deliverJS(),
              std::string(prefix) +
                  R"({"appearance":"dark","palette":{"a":"中文","z":"a\/b"},"type":"theme","uiFontSizePx":12}))");
    // What the enricher returns takes the event's place: only alpha and zeta are left of the whole
    // event below, and the other members are gone.
    const auto enrich = [](Json object, const SessionEvent&) {
        Json out = Json::object();
        out["zeta"] = 1;
        out["alpha"] = std::move(object["seq"]);
        return out;
    };
    EXPECT_EQ(frame(ChatWireFrame::Events{{delta(7, "q")}}).deliverJS(enrich),
              std::string(prefix) + R"({"events":[{"alpha":7,"zeta":1}],"type":"events"}))");
}

TEST(ChatWireFrameTest, EncodingFailuresFollowTheFrameKind) {
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // An event that cannot be encoded is skipped; the others keep their order.
    auto badTime = delta(2, "bad");
    // A time that is not a number has no written form, so this event cannot be encoded.
    badTime.timestamp = Date(nan);
    // These two bytes are not valid UTF-8, a second and different reason for an event to fail.
    auto badText = delta(3, std::string("\xff\xfe"));
    auto events = frame(ChatWireFrame::Events{{delta(1, "a"), badTime, badText, delta(4, "b")}}).jsonObject();
    ASSERT_TRUE(events);
    ASSERT_EQ((*events)["events"].size(), 2u);
    // Numbers 1 and 4 remain, so one bad event costs neither its neighbours nor the frame.
    EXPECT_EQ((*events)["events"][0]["seq"], 1);
    EXPECT_EQ((*events)["events"][1]["seq"], 4);
    auto resync = frame(ChatWireFrame::Resync{1, "t", "s", {badTime}}).jsonObject();
    ASSERT_TRUE(resync);
    // Even when its only event is dropped, the resync itself is still sent, with an empty list.
    EXPECT_EQ((*resync)["payload"]["events"], Json::array());

    // A config snapshot holding a non-finite number is not sent at all.
    ChatWebConfigSnapshot config;
    // The bad number sits in the nested brief, yet it holds back the whole config, because there
    // is no separate entry that could be skipped.
    config.brief = ChatWebBriefSnapshot{"v", "", "", "", "", "", "", "", nan};
    EXPECT_EQ(frame(ChatWireFrame::Config{config}).jsonObject(), std::nullopt);
    EXPECT_EQ(frame(ChatWireFrame::Config{config}).deliverJS(), std::nullopt);

    // An interaction that cannot be encoded goes out as null.
    ChatWebPlanInteraction plan;
    // The first byte of a two-byte character without its second, so the title is invalid UTF-8.
    plan.title = std::string("\xc3");
    auto interaction = frame(ChatWireFrame::Interaction{ChatWebInteractionSnapshot{plan}}).jsonObject();
    ASSERT_TRUE(interaction);
    // The frame still goes out, and its payload looks the same as when no interaction is pending.
    EXPECT_TRUE((*interaction)["payload"].is_null());

    // An enricher that puts in what the writer refuses leaves the frame without a script.
    const auto poison = [nan](Json object, const SessionEvent&) {
        object["score"] = nan;
        return object;
    };
    // The object can hold the bad number, so this call succeeds; only writing it as text fails,
    // which is why the next call gives nothing.
    EXPECT_TRUE(frame(ChatWireFrame::Events{{delta(1, "a")}}).jsonObject(poison));
    EXPECT_EQ(frame(ChatWireFrame::Events{{delta(1, "a")}}).deliverJS(poison), std::nullopt);
}

// The current time is passed in, so the differences are exact and no clock is read.
TEST(ChatWireFrameTest, ProgressTimes) {
    using Phase = AISession::AITurnProgress::Phase;
    const Date now(1000.0);
    struct Case {
        Phase phase;
        // Seconds before "now"; a negative value lies in the future.
        double startedAgo, dataAgo;
        const char* phaseText;
        int64_t elapsedMs, stalledMs;
    };
    // Milliseconds are cut toward zero: 2.0009 s gives 2000, and -1.5009 s gives -1500, where
    // rounding down would give -1501. The stalled time, unlike the elapsed one, is held at zero:
    // data 3 s in the future gives 0.
    const Case cases[] = {
        {Phase::thinking, 2.0009, 0.5, "thinking", 2000, 500},
        {Phase::streaming, -1.5009, -3.0, "streaming", -1500, 0},  // a start in the future is not clamped
        {Phase::tool, 0.0, 0.0, "tool", 0, 0},
    };
    for (const auto& c : cases) {
        AISession::AITurnProgress p;
        p.phase = c.phase;
        p.step = 4;
        p.turnStartedAt = Date(1000.0 - c.startedAgo);
        p.lastDataAt = Date(1000.0 - c.dataAgo);
        // The name is set only in the tool phase, so the comparison covers both a present and an
        // absent one.
        p.toolName = c.phase == Phase::tool ? std::optional<std::string>("mix") : std::nullopt;
        const auto f = ChatWireFrame::progress(p, now);
        EXPECT_EQ(f.payload,
                  ChatWireFrame::Payload(ChatWireFrame::Progress{c.phaseText, 4, c.elapsedMs, c.stalledMs, p.toolName}))
            << c.phaseText;
    }
}

TEST(ChatWireFrameTest, SlashCatalogueAndRecords) {
    const auto catalogue = ChatWireFrame::slashCommandCatalog();
    ASSERT_EQ(catalogue.size(), 4u);
    const char* names[] = {"compact", "goal", "clear", "snapshot"};
    // The hints are fixed texts, while the descriptions go through the translation table under a
    // key built from the command's name.
    const char* hints[] = {"/compact", "/goal <目标描述>", "/clear", "/snapshot [名称]"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(catalogue[i].name, names[i]);
        EXPECT_EQ(catalogue[i].inputHint, std::optional<std::string>(hints[i]));
        EXPECT_EQ(catalogue[i].source, std::optional<std::string>("builtin"));
        const std::string key = std::string("chat.slash.") + names[i] + ".description";
        EXPECT_EQ(catalogue[i].description, L10n::shared().t(key));
        // Guards against a description that is nothing but its own key.
        EXPECT_NE(catalogue[i].description, key);
    }
    // Absent hint and source are left out here, not written as null like the tool name in a
    // progress frame.
    EXPECT_EQ(ChatWebSlashCommand({"x", "d", std::nullopt, std::nullopt}).toJson(),
              (Json{{"name", "x"}, {"description", "d"}}));

    EXPECT_EQ(chatWebAppearanceFromString("dark"), ChatWebAppearance::dark);
    EXPECT_EQ(chatWebAppearanceFromString("light"), ChatWebAppearance::light);
    // The match is case-sensitive, and an unknown name gives no value instead of a default.
    EXPECT_EQ(chatWebAppearanceFromString("Dark"), std::nullopt);
    EXPECT_EQ(toString(ChatWebAppearance::light), "light");

    const ChatWebFileRef file{"/tmp/a.mid", "a.mid", "audio/midi", 42};
    EXPECT_EQ(file.fileReference(), (AIService::AIFileReference{"/tmp/a.mid", "a.mid", "audio/midi", 42}));
    // Differs in the last member alone, which shows that equality takes it in.
    EXPECT_NE(file, (ChatWebFileRef{"/tmp/a.mid", "a.mid", "audio/midi", 43}));
    EXPECT_NE((ChatWebImageUpload{"data:image/png;base64,AA", "image/png", "a"}),
              (ChatWebImageUpload{"data:image/png;base64,AA", "image/png", "b"}));
}

// The frames the peers check: plain ones, "/" and non-ASCII text, control characters, the
// enricher, and a model-controlled "__proto__" key.
std::vector<ChatWireFrame> peerFrames() {
    // Keep each of these frames encodable: the Node test dereferences the scripts without checking
    // them first.
    ChatWebPlanInteraction plan;
    plan.requestId = "A0B1C2D3-0000-4000-8000-000000000001";
    plan.title = "Plan a/b";
    // The space after \x01 also ends the escape: a hex escape takes in all hex digits that follow,
    // and the "e" of "end" is one.
    plan.summary = "tab\there \"quoted\" back\\slash \x01 end";
    plan.steps = {{"step 1", "", "drums"}};
    return {frame(ChatWireFrame::Hello{}),
            frame(ChatWireFrame::Theme{"dark", {{"bg", "#000"}, {"fg", "#fff"}}, 14}),
            frame(ChatWireFrame::Stream{std::string("see https://a.b/c"), std::string("思考中…")}),
            frame(ChatWireFrame::Events{{delta(1, "x/y"), delta(2, "second")}}),
            frame(ChatWireFrame::Resync{1, "tr", "se", {}}),
            frame(ChatWireFrame::Interaction{ChatWebInteractionSnapshot{plan}}),
            frame(ChatWireFrame::Interaction{}),
            frame(ChatWireFrame::Progress{"streaming", 3, 1234, 0, std::nullopt}),
            frame(ChatWireFrame::LongTask{false})};
}

TEST(ChatWireFramePeerTest, PythonWritesTheSameBytes) {
    testing::TempDir dir;
    Json texts = Json::array();
    for (const auto& f : peerFrames()) {
        const auto script = f.deliverJS();
        ASSERT_TRUE(script);
        // Cuts off the call's prefix and its closing parenthesis, leaving the bare JSON text.
        texts.push_back(script->substr(prefix.size(), script->size() - prefix.size() - 1));
    }
    writeFile(dir / "frames.json", json::write(texts));
    // Python parses each text and writes it again with sorted keys, no spaces and non-ASCII
    // characters left raw. It does not escape slashes, so they are replaced afterwards; that is
    // correct on the finished text because a slash in JSON can only occur inside a string. A
    // different order, spacing or escape on our side then shows up as a difference.
    writeFile(dir / "check.py",
              "import json, sys\n"
              "ours = json.load(open(sys.argv[1], encoding='utf-8'))\n"
              "out = []\n"
              "for text in ours:\n"
              "    theirs = json.dumps(json.loads(text), sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
              "    out.append(theirs.replace('/', '\\\\/'))\n"
              "open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(out, ensure_ascii=False))\n");
    const auto python = testing::pythonWith("json", "python3");
    ASSERT_EQ(testing::runProgram({python.string(), (dir / "check.py").string(), (dir / "frames.json").string(),
                                   (dir / "theirs.json").string()}),
              0);
    const Json theirs = json::parse(readFile(dir / "theirs.json"));
    // Must hold before the loop, which uses one index for both arrays.
    ASSERT_EQ(theirs.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(theirs[i], texts[i]) << i;
}

TEST(ChatWireFramePeerTest, NodeDeliversEveryScript) {
    const auto node = testing::findNode();
    // Node is optional: without it the test is reported as skipped and not as failed.
    if (!node) GTEST_SKIP() << "node is not installed (scripts/install-deps installs nodejs)";
    testing::TempDir dir;

    Json cases = Json::array();
    // For these frames the object the page receives must equal what JSON.parse makes of the same
    // text.
    for (const auto& f : peerFrames()) cases.push_back({{"script", *f.deliverJS()}, {"equal", true}});
    // A key the model controls, carried by an enricher that adds the parsed tool arguments.
    const auto withArguments = [](Json object, const SessionEvent&) {
        object["args"] = json::parse(R"({"__proto__":{"polluted":true},"gain":2})");
        return object;
    };
    const auto protoScript = frame(ChatWireFrame::Events{{delta(1, "x")}}).deliverJS(withArguments);
    ASSERT_TRUE(protoScript);
    // Makes sure the key really stands in the script, or the check below would prove nothing about
    // it.
    ASSERT_NE(protoScript->find(R"("__proto__":{"polluted":true})"), std::string::npos);
    // Here the two readings must differ. In a JavaScript object literal "__proto__" sets the
    // prototype, whereas JSON.parse makes it an ordinary member. The check pins down the effect:
    // args has no such member of its own, "polluted" is reached through its prototype, gain is
    // still 2, and a fresh object is unaffected.
    cases.push_back({{"script", *protoScript},
                     {"equal", false},
                     {"check",
                      "(function(a){return !Object.prototype.hasOwnProperty.call(a,'__proto__') && "
                      "Object.getPrototypeOf(a).polluted === true && a.polluted === true && a.gain === 2 && "
                      "({}).polluted === undefined;})(got.events[0].args)"}});
    writeFile(dir / "cases.json", json::write(cases));
    // Each script runs twice in a context of its own: first with no receiver, where the guard must
    // yield undefined without an error, then with one that records its argument. The JSON is
    // parsed inside that same context because the strict comparison also looks at prototypes,
    // which differ between contexts. The script must also end in the parenthesis, with no
    // semicolon or newline after it.
    writeFile(dir / "deliver.js", R"JS(
const vm = require('vm'), util = require('util'), fs = require('fs');
const prefix = 'window.__td993Deliver && window.__td993Deliver(';
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = cases.map((c) => {
  const r = {};
  const ctx = vm.createContext({ window: {} });
  try {
    r.noop = vm.runInContext(c.script, ctx) === undefined;
  } catch (e) {
    r.noop = false;
    r.error = String(e);
  }
  vm.runInContext('var calls = []; window.__td993Deliver = function (x) { calls.push(x); };', ctx);
  vm.runInContext(c.script, ctx);
  r.calls = vm.runInContext('calls.length', ctx);
  r.prefixed = c.script.startsWith(prefix) && c.script.endsWith(')') && !/[;\n]$/.test(c.script);
  ctx.inner = c.script.slice(prefix.length, -1);
  const got = vm.runInContext('calls[0]', ctx);
  r.equal = util.isDeepStrictEqual(got, vm.runInContext('JSON.parse(inner)', ctx));
  if (c.check) r.check = vm.runInContext('var got = calls[0]; ' + c.check, ctx);
  return r;
});
process.stdout.write(JSON.stringify(results));
)JS");
    ASSERT_EQ(testing::runToEnd({node->string(), (dir / "deliver.js").string(), (dir / "cases.json").string()},
                                dir / "results.json"),
              0);
    const Json results = json::parse(readFile(dir / "results.json"));
    // One result per case, in the same order, so that the index below pairs them up.
    ASSERT_EQ(results.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i]["script"].get<std::string>());
        EXPECT_EQ(results[i]["noop"], true);
        EXPECT_FALSE(results[i].contains("error"));
        // The receiver is called exactly once; the first run had none to call and must not add to
        // the count.
        EXPECT_EQ(results[i]["calls"], 1);
        EXPECT_EQ(results[i]["prefixed"], true);
        EXPECT_EQ(results[i]["equal"], cases[i]["equal"]);
        // Only the case with the "__proto__" key brings a check of its own.
        if (cases[i].contains("check")) {
            EXPECT_EQ(results[i]["check"], true);
        }
    }
}

}  // namespace
}  // namespace qarn
