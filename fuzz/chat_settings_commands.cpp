// The chat page's settings, appearance, behaviour, skill and account commands over any payload,
// against a settings store, a file credential store and a skill store in a scratch folder. The
// first byte picks the command, the rest is the payload's JSON text. A handler answers with an
// error text (never an empty one) or none, and nothing escapes it; a refused command leaves the
// settings file, the credential file and the skill file as they were and sends no request; an
// accepted account command reports exactly once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "account/QarnAccountClient.h"
#include "account/QarnAccountSession.h"
#include "ai/tools/skills/AISkillStore.h"
#include "foundation/FileCredentialStore.h"
#include "model/settings/SettingsStore.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/MainLoop.h"
#include "ui/chat/ChatSettingsCommandCore.h"

namespace fs = std::filesystem;

namespace {

using Core = qarn::ChatSettingsCommandCore;

// Counts what would go out and answers every request with a refusal, without a network.
class CountingAccountTransport final : public qarn::QarnAccountTransport {
public:
    qarn::QarnAccountHTTPResponse send(const qarn::QarnAccountHTTPRequest& request) override {
        if (request.url.find("api/auth/logout") == std::string::npos) ++sent;
        return {503, {}, R"({"error":{"message":"unavailable"}})"};
    }
    std::atomic<int> sent{0};
};

std::string fileText(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return "<none>";
    return qarn::readFile(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const std::uint8_t selector = input.byte();
    qarn::Json payload;
    try {
        payload = qarn::json::parse(input.rest(), 64);
    } catch (const qarn::JsonError&) {
        return 0;
    }

    const fs::path root = qarn::fuzz::scratch() / "chat-settings";
    qarn::fuzz::empty(qarn::fuzz::scratch());
    qarn::fuzz::writeFile(root / "skills/builtin.json",
                          R"({"version":1,"skills":[{"id":"builtin.a","name":"A","trigger":"a","instructions":"a"}]})");
    qarn::AISkillStoreFactory::setMaker([root](auto, auto) {
        return std::make_shared<qarn::AISkillStore>(root / "skills/user.json", root / "skills/builtin.json");
    });
    qarn::AccountSessionFactory::setMaker([](std::shared_ptr<qarn::CredentialStore> credentials) {
        return std::make_shared<qarn::QarnAccountSession>(credentials);
    });
    // No capability probe leaves the process.
    Core::setProbeForTesting([](const std::string&, const std::string&, const std::string&) {});

    auto credentials = std::make_shared<qarn::FileCredentialStore>(root / "secrets");
    auto store = std::make_unique<qarn::SettingsStore>(root / "settings.json", credentials);
    // Two providers (one active) and a user skill, so that updates have something to change. The
    // providers' address refuses connections at once.
    store->upsertCloudProvider(qarn::AICloudProvider("a", "A", "http://127.0.0.1:9/v1", "sk-aaaaaa", "m1", {"m1"}));
    store->upsertCloudProvider(qarn::AICloudProvider("b", "B", "", "", "", {}));
    store->activateCloudProvider("a");
    auto* skills = dynamic_cast<qarn::AISkillStore*>(store->skillStore().get());
    QARN_FUZZ_REQUIRE(skills != nullptr);
    skills->create("S", "s", "do s");

    auto transport = std::make_shared<CountingAccountTransport>();
    auto client = std::make_shared<qarn::QarnAccountClient>("http://account.invalid/", transport);
    int reports = 0;
    const auto onLogin = [&](bool, const std::optional<std::string>&) { ++reports; };
    const auto onCode = [&](const Core::AccountSendCodeOutcome&) { ++reports; };
    const auto onConnectivity = [&](const std::string&, bool, int, int64_t, const std::optional<std::string>&) {
        ++reports;
    };

    const std::vector<std::function<Core::Result()>> handlers = {
        [&] { return Core::providerAdd(payload, *store); },
        [&] { return Core::providerUpdate(payload, *store); },
        [&] { return Core::providerRemove(payload, *store); },
        [&] { return Core::providerActivate(payload, *store, nullptr, nullptr); },
        [&] { return Core::providerReorder(payload, *store); },
        [&] { return Core::modelOverride(payload, *store); },
        [&] { return Core::switchModel(payload, *store, nullptr); },
        [&] { return Core::setReasoning(payload, *store, nullptr); },
        [&] { return Core::aiSupplySet(payload, *store, nullptr); },
        [&] { return Core::localEngineUpdate(payload, *store, nullptr); },
        [&] { return Core::connectivityTest(payload, *store, onConnectivity); },
        [&] { return Core::appearanceUpdate(payload, *store, nullptr); },
        [&] { return Core::aiBehaviorUpdate(payload, *store, nullptr); },
        [&] { return Core::skillCreate(payload, *store); },
        [&] { return Core::skillUpdate(payload, *store); },
        [&] { return Core::skillDelete(payload, *store); },
        [&] { return Core::accountSendCode(payload, *store, client, onCode); },
        [&] { return Core::accountLogin(payload, *store, client, onLogin); },
    };
    const size_t which = selector % handlers.size();
    const bool reporting = which == 10 || which >= 16;

    const auto settingsBefore = fileText(root / "settings.json");
    const auto secretsBefore = fileText(root / "secrets/credentials.json");
    const auto skillsBefore = fileText(root / "skills/user.json");
    const auto inMemoryBefore = store->settings();
    Core::Result result;
    try {
        result = handlers[which]();
    } catch (...) {
        QARN_FUZZ_REQUIRE(!"a handler let an exception escape");
    }
    if (result) {
        QARN_FUZZ_REQUIRE(!result->empty());
        QARN_FUZZ_REQUIRE(store->settings() == inMemoryBefore);
        QARN_FUZZ_REQUIRE(fileText(root / "settings.json") == settingsBefore);
        QARN_FUZZ_REQUIRE(fileText(root / "secrets/credentials.json") == secretsBefore);
        QARN_FUZZ_REQUIRE(fileText(root / "skills/user.json") == skillsBefore);
        qarn::MainLoop::shared().runUntil([] { return false; }, 0);
        QARN_FUZZ_REQUIRE(reports == 0);
        QARN_FUZZ_REQUIRE(transport->sent == 0);
    } else if (reporting) {
        QARN_FUZZ_REQUIRE(qarn::MainLoop::shared().runUntil([&] { return reports >= 1; }, 30));
        qarn::MainLoop::shared().runUntil([] { return false; }, 0);
        QARN_FUZZ_REQUIRE(reports == 1);
    }
    // The key of an active provider never reaches the settings file.
    QARN_FUZZ_REQUIRE(fileText(root / "settings.json").find("sk-aaaaaa") == std::string::npos);

    store.reset();
    Core::setProbeForTesting(nullptr);
    qarn::AISkillStoreFactory::setMaker(nullptr);
    qarn::AccountSessionFactory::setMaker(nullptr);
    return 0;
}
