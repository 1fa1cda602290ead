// The fake chat server against an independent reader: the official OpenAI Node client (pinned,
// installed by scripts/install-openai-client) reads the same scripted streams as our transport and
// must find the same text, reasoning, finish reason, usage and assembled tool calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ai/transport/AIChatTransport.h"
#include "ai/transport/CacheUsageLedger.h"
#include "foundation/AppPaths.h"
#include "support/FakeChatServer.h"
#include "support/FileText.h"
#include "support/NodePeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using namespace AIService;
using qarn::testing::FakeChatServer;
using qarn::testing::TempDir;

fs::path openAIClientFolder() {
    if (const char* dir = std::getenv("QARN_OPENAI_CLIENT_DIR"); dir && *dir) return dir;
    return "/var/tmp/qarn-openai-6.30.1";
}

// What our transport made of a stream, in the peer script's shape.
Json ourReading(const std::string& endpoint, const fs::path& home) {
    ChatRequest r;
    r.endpoint = endpoint;
    r.apiKey = "sk-ours";
    r.model = "fake-model";
    r.messages = {Message{"user", "hi", {}, {}, {}, {}, {}, {}}};
    r.ledger = CacheUsageLedger::make(home / "ledger.jsonl");
    Json out{{"content", ""}, {"reasoning", ""}, {"finish", nullptr}, {"usage", nullptr}, {"calls", Json::array()}};
    std::string content, reasoning;
    r.onUsage = [&](int64_t p, int64_t c) { out["usage"] = Json{{"prompt", p}, {"completion", c}, {"hit", nullptr}}; };
    r.onCacheUsage = [&](int64_t hit, int64_t) { out["usage"]["hit"] = hit; };
    streamRequest(r,
                  [&](const StreamChunk& chunk) {
                      if (const auto* c = std::get_if<ContentChunk>(&chunk)) content += c->text;
                      if (const auto* c = std::get_if<ReasoningChunk>(&chunk)) reasoning += c->text;
                      if (const auto* c = std::get_if<ToolCallChunk>(&chunk))
                          out["calls"].push_back(
                              Json{{"id", c->call.id}, {"name", c->call.name}, {"arguments", c->call.arguments}});
                      if (const auto* c = std::get_if<DoneChunk>(&chunk))
                          out["finish"] = c->finishReason ? Json(*c->finishReason) : Json(nullptr);
                  },
                  nullptr, {});
    out["content"] = content;
    out["reasoning"] = reasoning;
    return out;
}

TEST(OpenAIClientPeerTest, TheOfficialClientReadsTheFakeStreamsAsWeDo) {
    const auto node = testing::findNode();
    if (!node) GTEST_SKIP() << "node is not installed: the peer test needs Node.js (scripts/install-deps)";
    const fs::path client = openAIClientFolder();
    if (!fs::exists(client / "node_modules/openai/package.json"))
        GTEST_SKIP() << "the OpenAI client is not installed in " << client << " (run scripts/install-openai-client)";
    const char* data = std::getenv("QARN_TEST_DATA");
    if (!data) GTEST_SKIP() << "QARN_TEST_DATA is not set (run through ctest): the peer script is not found";
    const fs::path script = fs::path(data).parent_path() / "ai/transport/peer/openai-stream.cjs";
    ASSERT_TRUE(fs::exists(script)) << script;
    TempDir home(true);
    AppPaths::resetForTesting();

    using F = FakeChatServer;
    struct Case {
        const char* name;
        std::string body;
        F::StreamOptions options;
    };
    F::StreamOptions crlfSplit;
    crlfSplit.crlf = true;
    crlfSplit.writeBytes = 5;
    F::StreamOptions closeDelimited;
    closeDelimited.framing = F::Response::Framing::close;
    const std::vector<Case> cases = {
        {"text",
         ": keep-alive\n" + F::data(F::opening()) + F::data(F::reasoningDelta("先想一想，")) +
             F::data(F::reasoningDelta("再答。")) + F::data(F::contentDelta("你好，")) +
             F::data(F::contentDelta("world 🎹")) + F::data(F::finish("stop")) +
             F::data(F::usage(120, 9, 100, std::nullopt, F::CacheForm::details)) + F::done(),
         crlfSplit},
        {"tools",
         F::data(F::opening()) + F::data(F::contentDelta("Adding.")) +
             F::data(F::toolCallDelta(1, "call_b", "addNote", "")) +
             F::data(F::toolCallDelta(0, "call_a", "addTrack", "")) +
             F::data(F::toolCallDelta(0, std::nullopt, std::nullopt, "{\"name\":")) +
             F::data(F::toolCallDelta(1, std::nullopt, std::nullopt, "{\"pitch\":60}")) +
             F::data(F::toolCallDelta(0, std::nullopt, std::nullopt, "\"Piano\"}")) + F::data(F::finish("tool_calls")) +
             F::data(F::usage(1000, 5, 800)) + F::done(),
         {}},
        {"length",
         "event: message\n" + F::data(F::opening()) + F::data(F::contentDelta("cut")) + F::data(F::finish("length")) +
             F::done(),
         closeDelimited},
    };
    for (const Case& c : cases) {
        FakeChatServer fake;
        fake.enqueue(F::stream(c.body, c.options));
        fake.enqueue(F::stream(c.body, c.options));
        const Json ours = ourReading(fake.endpoint(), home.path());
        const fs::path output = home / (std::string(c.name) + ".json");
        const int status = testing::runToEnd(
            {node->string(), script.string(), client.string(), fake.server().url("/v1")}, output);
        const std::string text = testing::readText(output);
        ASSERT_EQ(status, 0) << c.name << ": " << text;
        const Json theirs = Json::parse(text);
        EXPECT_EQ(ours, theirs) << c.name << "\nours:   " << ours.dump() << "\ntheirs: " << theirs.dump();
        const auto sent = fake.requests();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].path, "/v1/chat/completions");
    }
    AppPaths::resetForTesting();
}

}  // namespace
}  // namespace qarn
