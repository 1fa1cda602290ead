#pragma once
// A settings store over a file in a temporary application-support folder, with a credential store
// the test can read whole, the real skill store over files of its own and the real account
// session; and a check that a refused command left all of them as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/QarnAccountSession.h"
#include "ai/tools/skills/AISkillStore.h"
#include "foundation/AppPaths.h"
#include "model/settings/SettingsStore.h"
#include "platform/CredentialStore.h"
#include "platform/MainLoop.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn::testing {

class MapCredentialStore final : public CredentialStore {
public:
    void saveSecret(const std::string& secret, const CredentialKey& key) override {
        std::lock_guard lock(mutex_);
        secrets_[key] = secret;
    }
    std::optional<std::string> secret(const CredentialKey& key) override {
        std::lock_guard lock(mutex_);
        const auto found = secrets_.find(key);
        if (found == secrets_.end()) return std::nullopt;
        return found->second;
    }
    void deleteSecret(const CredentialKey& key) override {
        std::lock_guard lock(mutex_);
        secrets_.erase(key);
    }
    std::map<CredentialKey, std::string> all() const {
        std::lock_guard lock(mutex_);
        return secrets_;
    }

private:
    mutable std::mutex mutex_;
    std::map<CredentialKey, std::string> secrets_;
};

class ChatSettingsFixture : public ::testing::Test {
protected:
    ChatSettingsFixture() : home_(true) {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        writeText(
            home_ / "skills/builtin.json",
            R"({"version":1,"skills":[{"id":"builtin.mix","name":"Mix","trigger":"mix","instructions":"Mix well.","enabled":true}]})");
        AISkillStoreFactory::setMaker([dir = home_.path() / "skills"](auto, auto) {
            return std::make_shared<AISkillStore>(dir / "user.json", dir / "builtin.json");
        });
        AccountSessionFactory::setMaker([](std::shared_ptr<CredentialStore> credentials) {
            return std::make_shared<QarnAccountSession>(credentials);
        });
        credentials_ = std::make_shared<MapCredentialStore>();
        store_ = std::make_unique<SettingsStore>(home_ / "settings.json", credentials_);
    }
    ~ChatSettingsFixture() override {
        store_.reset();
        AISkillStoreFactory::setMaker(nullptr);
        AccountSessionFactory::setMaker(nullptr);
        MainLoop::resetForTesting();
        AppPaths::resetForTesting();
    }

    struct State {
        AppSettings settings;
        std::string file;
        std::map<CredentialKey, std::string> secrets;
        std::string skills;
        bool operator==(const State&) const = default;
    };
    State state() const {
        return {store_->settings(), readText(home_ / "settings.json"), credentials_->all(),
                readText(home_ / "skills/user.json")};
    }

    SettingsStore& store() { return *store_; }
    AISkillStore& skills() { return *std::dynamic_pointer_cast<AISkillStore>(store_->skillStore()); }
    QarnAccountSession& account() { return *std::dynamic_pointer_cast<QarnAccountSession>(store_->accountSession()); }
    const std::map<CredentialKey, std::string> secrets() const { return credentials_->all(); }

    // Adds a provider through the store, as a saved one would be.
    void addProvider(const std::string& id, const std::string& endpoint = "https://a.example/v1",
                     const std::string& key = "sk-abcdef", const std::string& model = "m1") {
        store_->upsertCloudProvider(AICloudProvider(id, "P " + id, endpoint, key, model, {model}));
    }

    TempDir home_;
    std::shared_ptr<MapCredentialStore> credentials_;
    std::unique_ptr<SettingsStore> store_;
};

// Runs the main loop until `done` holds or the patience runs out.
inline bool drainUntil(const std::function<bool()>& done, double seconds = 10) {
    return MainLoop::shared().runUntil(done, seconds);
}

}  // namespace qarn::testing
