#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/UUID.h"
#include "support/LogCapture.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Patience.h"
#include "ui/chat/ChatSettingsCommandCore.h"
#include "ui/chat/ChatSettingsFixture.h"

namespace qarn {
namespace {

using Core = ChatSettingsCommandCore;
using testing::LoopbackHTTPServer;

struct ProbeCall {
    std::string model, endpoint, apiKey;
    bool operator==(const ProbeCall&) const = default;
};

class ChatSettingsCommandsTest : public testing::ChatSettingsFixture {
protected:
    ChatSettingsCommandsTest() {
        Core::setProbeForTesting([this](const std::string& m, const std::string& e, const std::string& k) {
            probes_.push_back({m, e, k});
        });
    }
    ~ChatSettingsCommandsTest() override { Core::setProbeForTesting(nullptr); }

    void setSupply(AISupplyMode mode) {
        store().update([&](AppSettings& s) { s.aiSupplyMode = mode; });
    }
    std::vector<std::string> providerIDs() const {
        std::vector<std::string> ids;
        for (const auto& p : store_->settings().cloudProviders) ids.push_back(p.id());
        return ids;
    }
    const AICloudProvider& provider(size_t index) const { return store_->settings().cloudProviders.at(index); }

    // Each payload must be refused with its text and leave settings, file, keys and skills alone.
    void expectRefusals(const std::vector<std::pair<std::string, std::string>>& cases,
                        const std::function<Core::Result(const Json&)>& handler) {
        for (const auto& [payload, text] : cases) {
            const auto before = state();
            const auto probes = probes_.size();
            EXPECT_EQ(handler(json::parse(payload)), text) << payload;
            EXPECT_TRUE(state() == before) << payload;
            EXPECT_EQ(probes_.size(), probes) << payload;
        }
    }

    std::vector<ProbeCall> probes_;
};

TEST_F(ChatSettingsCommandsTest, ProviderAddRefusals) {
    const std::string pairing = "provider.add 需 endpoint(http)/model 成对（或均留空=自定义草稿）";
    expectRefusals({{R"({})", "provider.add 需非空 name"},
                    {R"({"name":""})", "provider.add 需非空 name"},
                    {R"({"name":5})", "provider.add 需非空 name"},
                    {R"({"name":"a","endpoint":"ftp://h.example/v1","model":"m"})", pairing},
                    {R"({"name":"a","endpoint":"HTTP://h.example/v1","model":"m"})", pairing},
                    {R"({"name":"a","endpoint":"https://h.example/v1"})", pairing},
                    {R"({"name":"a","endpoint":"https://h.example/v1","model":"  "})", pairing},
                    {R"({"name":"a","model":"m"})", pairing}},
                   [&](const Json& p) { return Core::providerAdd(p, store()); });
}

TEST_F(ChatSettingsCommandsTest, ProviderAddStoresNormalisedAndProbesTheTrimmedEndpoint) {
    setSupply(AISupplyMode::byok);
    EXPECT_EQ(Core::providerAdd(json::parse(R"({"name":"  Mine ","endpoint":" https://h.example/v1/ ",
        "model":" m1 ","apiKey":"sk-secret","models":["a","","b","a"]})"),
                                store()),
              std::nullopt);
    ASSERT_EQ(store().settings().cloudProviders.size(), 1u);
    const auto& p = provider(0);
    EXPECT_EQ(p.name, "  Mine ");
    EXPECT_EQ(p.endpoint, "https://h.example/v1/chat/completions");
    EXPECT_EQ(p.model, "m1");
    EXPECT_EQ(p.availableModels, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(p.id(), UUID::fromString(p.id())->string());
    EXPECT_EQ(secrets().at(CredentialKey::cloudProviderAPIKey(p.id())), "sk-secret");
    EXPECT_EQ(probes_, (std::vector<ProbeCall>{{"m1", "https://h.example/v1/", "sk-secret"}}));
    EXPECT_NE(testing::readText(home_ / "settings.json").find("Mine"), std::string::npos);
    EXPECT_EQ(testing::readText(home_ / "settings.json").find("sk-secret"), std::string::npos);
    // Not made active.
    EXPECT_EQ(store().settings().selectedCloudProviderID, std::nullopt);
}

TEST_F(ChatSettingsCommandsTest, ProviderAddDraftAndRelayModeStartNoProbe) {
    setSupply(AISupplyMode::byok);
    EXPECT_EQ(Core::providerAdd(json::parse(R"({"name":" "})"), store()), std::nullopt);
    EXPECT_EQ(provider(0).endpoint, "");
    EXPECT_EQ(provider(0).model, "");
    setSupply(AISupplyMode::qarn);
    EXPECT_EQ(Core::providerAdd(json::parse(R"({"name":"r","endpoint":"http://h.example","model":"m"})"), store()),
              std::nullopt);
    EXPECT_TRUE(probes_.empty());
    EXPECT_EQ(store().settings().cloudProviders.size(), 2u);
}

TEST_F(ChatSettingsCommandsTest, ProviderUpdateAppliesOnlyPassingValues) {
    addProvider("a");
    expectRefusals(
        {{R"({})", "provider.update 无此 provider id"}, {R"({"id":"x"})", "provider.update 无此 provider id"}},
        [&](const Json& p) { return Core::providerUpdate(p, store()); });
    EXPECT_EQ(
        Core::providerUpdate(
            json::parse(R"({"id":"a","name":"","endpoint":"ftp://x","apiKey":"","model":"","models":[]})"), store()),
        std::nullopt);
    EXPECT_EQ(provider(0).name, "P a");
    EXPECT_EQ(provider(0).endpoint, "https://a.example/v1/chat/completions");
    EXPECT_EQ(provider(0).availableModels, (std::vector<std::string>{"m1"}));
    EXPECT_EQ(Core::providerUpdate(json::parse(R"({"id":"a","models":["",""],"endpoint":" http://n.example/v2/ "})"),
                                   store()),
              std::nullopt);
    EXPECT_TRUE(provider(0).availableModels.empty());
    EXPECT_EQ(provider(0).endpoint, "http://n.example/v2/chat/completions");
}

TEST_F(ChatSettingsCommandsTest, ProviderUpdateOfTheActiveProviderRefreshesTheActiveCopies) {
    addProvider("a");
    addProvider("b", "https://b.example/v1", "sk-bbbbbb", "mb");
    ASSERT_TRUE(store().activateCloudProvider("a"));
    EXPECT_EQ(Core::providerUpdate(json::parse(R"({"id":"a","apiKey":"sk-rotated","model":"m2",
        "endpoint":"https://moved.example/v1"})"),
                                   store()),
              std::nullopt);
    EXPECT_EQ(store().settings().aiApiKey, "sk-rotated");
    EXPECT_EQ(store().settings().aiModel, "m2");
    EXPECT_EQ(store().settings().aiEndpoint, "https://moved.example/v1/chat/completions");
    EXPECT_EQ(secrets().at(CredentialKey::cloudProviderAPIKey("a")), "sk-rotated");
    // Another provider's change leaves the active copies alone.
    EXPECT_EQ(Core::providerUpdate(json::parse(R"({"id":"b","apiKey":"sk-other"})"), store()), std::nullopt);
    EXPECT_EQ(store().settings().aiApiKey, "sk-rotated");
}

TEST_F(ChatSettingsCommandsTest, ProviderRemove) {
    addProvider("a");
    addProvider("b");
    expectRefusals({{R"({})", "provider.remove 需 id"}, {R"({"id":3})", "provider.remove 需 id"}},
                   [&](const Json& p) { return Core::providerRemove(p, store()); });
    EXPECT_EQ(Core::providerRemove(json::parse(R"({"id":"x"})"), store()), std::nullopt);
    EXPECT_EQ(providerIDs(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Core::providerRemove(json::parse(R"({"id":"a"})"), store()), std::nullopt);
    EXPECT_EQ(providerIDs(), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(secrets().count(CredentialKey::cloudProviderAPIKey("a")));
}

TEST_F(ChatSettingsCommandsTest, ProviderActivateCopiesTheStoredRecordAndProbes) {
    setSupply(AISupplyMode::byok);
    addProvider("a", "https://a.example/v1", "sk-aaaaaa", "ma");
    expectRefusals(
        {{R"({})", "provider.activate 无此 provider id"}, {R"({"id":"A"})", "provider.activate 无此 provider id"}},
        [&](const Json& p) { return Core::providerActivate(p, store(), nullptr, nullptr); });
    EXPECT_EQ(Core::providerActivate(json::parse(R"({"id":"a"})"), store(), nullptr, nullptr), std::nullopt);
    EXPECT_EQ(store().settings().selectedCloudProviderID, "a");
    EXPECT_EQ(store().settings().aiEndpoint, "https://a.example/v1/chat/completions");
    EXPECT_EQ(store().settings().aiApiKey, "sk-aaaaaa");
    EXPECT_EQ(store().settings().aiModel, "ma");
    EXPECT_EQ(store().settings().aiSupplyMode, AISupplyMode::byok);
    EXPECT_EQ(probes_, (std::vector<ProbeCall>{{"ma", "https://a.example/v1/chat/completions", "sk-aaaaaa"}}));
}

TEST_F(ChatSettingsCommandsTest, ProviderReorder) {
    for (const char* id : {"a", "b", "c"}) addProvider(id);
    const std::string text = "provider.reorder 需非空 ids 字符串数组";
    expectRefusals({{R"({})", text},
                    {R"({"ids":[]})", text},
                    {R"({"ids":["a",""]})", text},
                    {R"({"ids":["a",1]})", text},
                    {R"({"ids":"a"})", text}},
                   [&](const Json& p) { return Core::providerReorder(p, store()); });
    EXPECT_EQ(Core::providerReorder(json::parse(R"({"ids":["b","b","x"]})"), store()), std::nullopt);
    EXPECT_EQ(providerIDs(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(SettingsStore::load(home_ / "settings.json").cloudProviders.at(0).id(), "b");
}

TEST_F(ChatSettingsCommandsTest, ModelOverrideReadsNumbersSafely) {
    expectRefusals({{R"({})", "model.override 需非空 model"}, {R"({"model":""})", "model.override 需非空 model"}},
                   [&](const Json& p) { return Core::modelOverride(p, store()); });
    struct Case {
        const char* payload;
        AIModelOverride expected;
    };
    const std::vector<Case> cases = {
        {R"({"model":"m"})", {}},
        {R"({"model":"m","clear":false,"contextWindow":1000,"maxOutputTokens":4096.9,"supportsImage":2})",
         {1000, 4096, true}},
        {R"({"model":"m","contextWindow":-7.9,"supportsImage":0})", {-7, std::nullopt, false}},
        // Numbers beyond the 64-bit integers are not given.
        {R"({"model":"m","contextWindow":1e300,"maxOutputTokens":18446744073709551615,"supportsImage":"yes"})", {}},
        {R"({"model":"m","contextWindow":-9.3e18,"maxOutputTokens":9223372036854775807})",
         {std::nullopt, INT64_MAX, std::nullopt}},
        {R"({"model":"m","contextWindow":"12","maxOutputTokens":true,"supportsImage":true})",
         {std::nullopt, std::nullopt, true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Core::modelOverride(json::parse(c.payload), store()), std::nullopt) << c.payload;
        EXPECT_TRUE(store().settings().aiModelOverrides.at("m") == c.expected) << c.payload;
    }
    EXPECT_EQ(Core::modelOverride(json::parse(R"({"model":"m","clear":true})"), store()), std::nullopt);
    EXPECT_FALSE(store().settings().aiModelOverrides.count("m"));
}

TEST_F(ChatSettingsCommandsTest, SwitchModel) {
    addProvider("a");
    setSupply(AISupplyMode::qarn);
    expectRefusals({{R"({})", "qarn 档模型由服务端选择，不能切换"}},
                   [&](const Json& p) { return Core::switchModel(p, store(), nullptr); });
    setSupply(AISupplyMode::byok);
    expectRefusals({{R"({})", "switchModel 需非空 model"},
                    {R"({"model":""})", "switchModel 需非空 model"},
                    {R"({"model":"x","providerId":""})", "switchModel providerId 需非空 string"},
                    {R"({"model":"x","providerId":"nope"})", "switchModel 无此 provider id"}},
                   [&](const Json& p) { return Core::switchModel(p, store(), nullptr); });
    EXPECT_EQ(Core::switchModel(json::parse(R"({"model":"free","providerId":7})"), store(), nullptr), std::nullopt);
    EXPECT_EQ(store().settings().aiModel, "free");
    EXPECT_EQ(store().settings().selectedCloudProviderID, std::nullopt);
    EXPECT_EQ(Core::switchModel(json::parse(R"({"model":"m9","providerId":"a"})"), store(), nullptr), std::nullopt);
    EXPECT_EQ(store().settings().selectedCloudProviderID, "a");
    EXPECT_EQ(store().settings().aiModel, "m9");
    EXPECT_EQ(provider(0).model, "m9");
    EXPECT_EQ(provider(0).availableModels, (std::vector<std::string>{"m1", "m9"}));
}

TEST_F(ChatSettingsCommandsTest, SetReasoningAndSupplyMode) {
    expectRefusals({{R"({})", "setReasoning 需非空 effort"},
                    {R"({"effort":""})", "setReasoning 需非空 effort"},
                    {R"({"effort":"low","mode":""})", "setReasoning mode 需非空 string"}},
                   [&](const Json& p) { return Core::setReasoning(p, store(), nullptr); });
    const auto mode = store().settings().aiReasoning;
    EXPECT_EQ(Core::setReasoning(json::parse(R"({"effort":"low","mode":3})"), store(), nullptr), std::nullopt);
    EXPECT_EQ(store().settings().aiReasoning, mode);
    EXPECT_EQ(store().settings().aiReasoningEffort, "low");
    EXPECT_EQ(Core::setReasoning(json::parse(R"({"effort":"high","mode":"off"})"), store(), nullptr), std::nullopt);
    EXPECT_EQ(store().settings().aiReasoning, "off");

    const std::string text = "aiSupply.set mode 只接受 qarn|byok|local";
    expectRefusals({{R"({})", text}, {R"({"mode":"QARN"})", text}, {R"({"mode":1})", text}},
                   [&](const Json& p) { return Core::aiSupplySet(p, store(), nullptr); });
    for (const auto& [raw, mode] : std::vector<std::pair<const char*, AISupplyMode>>{
             {"local", AISupplyMode::local}, {"byok", AISupplyMode::byok}, {"qarn", AISupplyMode::qarn}}) {
        EXPECT_EQ(Core::aiSupplySet(Json{{"mode", raw}}, store(), nullptr), std::nullopt);
        EXPECT_EQ(SettingsStore::load(home_ / "settings.json").aiSupplyMode, mode);
    }
    EXPECT_FALSE(store().settings().localAIEngine.enabled);
}

TEST_F(ChatSettingsCommandsTest, LocalEngineUpdate) {
    const std::string patch = "localEngine.update 需至少一个补丁字段";
    const std::string size = "localEngine.update contextSize 需正整数";
    expectRefusals({{R"({})", patch},
                    {R"([1,2])", patch},
                    {R"({"enabled":"yes","contextAuto":2,"modelPath":3})", patch},
                    {R"({"contextSize":0})", size},
                    {R"({"contextSize":0.9})", size},
                    {R"({"contextSize":-5,"enabled":true})", size},
                    {R"({"contextSize":1e300})", size},
                    {R"({"contextSize":18446744073709551615})", size}},
                   [&](const Json& p) { return Core::localEngineUpdate(p, store(), nullptr); });
    EXPECT_EQ(Core::localEngineUpdate(json::parse(R"({"contextAuto":0})"), store(), nullptr), std::nullopt);
    EXPECT_FALSE(store().settings().localAIEngine.contextAuto);
    EXPECT_EQ(
        Core::localEngineUpdate(json::parse(R"({"enabled":1,"modelPath":"","contextSize":4096.7})"), store(), nullptr),
        std::nullopt);
    const auto saved = SettingsStore::load(home_ / "settings.json").localAIEngine;
    EXPECT_TRUE(saved.enabled);
    EXPECT_EQ(saved.modelPath, "");
    EXPECT_EQ(saved.contextSize, 4096);
}

TEST(ChatSettingsEngineAction, Table) {
    using A = ChatSettingsCommandCore::EngineAction;
    EXPECT_EQ(Core::engineAction(true, false), A::start);
    EXPECT_EQ(Core::engineAction(true, true), A::start);
    EXPECT_EQ(Core::engineAction(false, true), A::stop);
    EXPECT_EQ(Core::engineAction(false, false), A::stop);
    EXPECT_EQ(Core::engineAction(std::nullopt, true), A::restart);
    EXPECT_EQ(Core::engineAction(std::nullopt, false), std::nullopt);
}

TEST(ChatSettingsModelsURL, FromChatCompletionsEndpoints) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://api.example.com/v1/chat/completions", "https://api.example.com/v1/models"},
        {"https://api.example.com/v1/chat/completions/", "https://api.example.com/v1/models"},
        {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/v1/models"},
        {"https://api.example.com", "https://api.example.com/models"},
        {"ftp://api.example.com/chat/completions", std::nullopt},
        {"file:///etc/chat/completions", std::nullopt},
        {"not a url/chat/completions", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [endpoint, expected] : cases) EXPECT_EQ(Core::modelsURL(endpoint), expected) << endpoint;
}

// --- The connectivity test against loopback servers

struct Connectivity {
    std::string id;
    bool ok = false;
    int status = -1;
    int64_t latency = -1;
    std::optional<std::string> error;
    bool onMainThread = false;
};

class ChatSettingsConnectivityTest : public ChatSettingsCommandsTest {
protected:
    std::optional<Connectivity> run(const std::string& providerID) {
        std::optional<Connectivity> result;
        const auto refused = Core::connectivityTest(
            Json{{"providerId", providerID}}, store(),
            [&](const std::string& id, bool ok, int status, int64_t latency, const std::optional<std::string>& error) {
                result = Connectivity{id, ok, status, latency, error, MainLoop::isMainThread()};
            });
        EXPECT_EQ(refused, std::nullopt);
        EXPECT_TRUE(testing::drainUntil([&] { return result.has_value(); }, testing::kPatience));
        return result;
    }
};

TEST_F(ChatSettingsConnectivityTest, AsksTheModelsListWithTheKey) {
    LoopbackHTTPServer server;
    server.route("/v1/models", LoopbackHTTPServer::Response::text(200, R"({"data":[]})", "application/json"));
    addProvider("a", server.url("/v1/"), "sk-connect-key");
    testing::LogCapture log;
    const auto result = run("a");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->id, "a");
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(result->status, 200);
    EXPECT_GE(result->latency, 0);
    EXPECT_EQ(result->error, std::nullopt);
    EXPECT_TRUE(result->onMainThread);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/models");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-connect-key");
    EXPECT_FALSE(log.contains("sk-connect-key"));
}

TEST_F(ChatSettingsConnectivityTest, RefusalsAndFailures) {
    LoopbackHTTPServer server;
    server.route("/v1/models", LoopbackHTTPServer::Response::text(401, R"({"error":"bad key"})"));
    addProvider("a", server.url("/v1/chat/completions"), "");
    auto result = run("a");
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->status, 401);
    EXPECT_EQ(result->error, std::nullopt);
    // No key: no header at all.
    EXPECT_EQ(server.requests().at(0).header("Authorization"), std::nullopt);

    // Nobody listens: a transport failure with its description and no status.
    const int port = server.port();
    server.stop();
    addProvider("gone", "http://127.0.0.1:" + std::to_string(port) + "/v1", "sk-x");
    result = run("gone");
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->status, 0);
    ASSERT_TRUE(result->error);
    EXPECT_FALSE(result->error->empty());

    expectRefusals({{R"({})", "connectivity.test 无此 provider id"},
                    {R"({"providerId":"nope"})", "connectivity.test 无此 provider id"}},
                   [&](const Json& p) { return Core::connectivityTest(p, store(), nullptr); });
}

TEST_F(ChatSettingsConnectivityTest, AnEndpointThatIsNoAddressAnswersAtOnce) {
    store().upsertCloudProvider(AICloudProvider("bad", "Bad", "mailto:someone", "sk-x", "m", {}));
    std::optional<Connectivity> result;
    EXPECT_EQ(Core::connectivityTest(Json{{"providerId", "bad"}}, store(),
                                     [&](const std::string& id, bool ok, int status, int64_t latency,
                                         const std::optional<std::string>& error) {
                                         result = Connectivity{id, ok, status, latency, error, true};
                                     }),
              std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->id, "bad");
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->latency, 0);
    EXPECT_EQ(result->error, "端点 URL 非法");
}

TEST_F(ChatSettingsConnectivityTest, ARedirectToAnotherHostDoesNotCarryTheKey) {
    LoopbackHTTPServer elsewhere;
    elsewhere.route("/models", LoopbackHTTPServer::Response::text(200, "{}"));
    LoopbackHTTPServer server;
    // The same machine under another name: another host to the HTTP client.
    LoopbackHTTPServer::Response moved = LoopbackHTTPServer::Response::text(302, "");
    moved.reason = "Found";
    moved.headers.emplace_back("Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/models");
    server.route("/v1/models", moved);
    addProvider("a", server.url("/v1"), "sk-must-stay-home");
    const auto result = run("a");
    ASSERT_TRUE(result);
    const auto first = server.requests();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header("Authorization"), "Bearer sk-must-stay-home");
    const auto followed = elsewhere.requests();
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_EQ(followed[0].header("Authorization"), std::nullopt);
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(result->status, 200);
}

}  // namespace
}  // namespace qarn
