/*
 * Gives setup tests a configured host whose storage lies in a temporary folder that goes away with
 * the test. SetUp only configures the host; a test that needs answers calls serve(), and TearDown
 * stops the host either way. Blocking client work goes through offMain, which keeps the main loop
 * turning meanwhile.
 */
#pragma once
// An agent host serving its socket in a temporary folder, the real qarn-mcp beside the test, and
// a temporary home for client configurations.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "agent/server/AgentAPIAuthStore.h"
#include "agent/server/AgentAPIHost.h"
#include "arranger/Arranger.h"
#include "model/settings/SettingsStore.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn::testing {

// Lends the host one arranger and answers the project calls with empty results, so no project is
// opened or saved on disk.
class SetupTestLifecycle : public AgentProjectLifecycleHost {
public:
    std::shared_ptr<Arranger> current = std::make_shared<Arranger>();
    std::shared_ptr<Arranger> arranger() const override { return current; }
    std::shared_ptr<AgentPlaybackEngine> player() const override { return nullptr; }
    AgentProjectSnapshot openProject(const std::filesystem::path&) override { return {}; }
    AgentProjectSnapshot saveProject(const std::filesystem::path&) override { return {}; }
    AgentProjectSnapshot newProject() override { return {}; }
    AgentProjectPackageSummary exportPackage(const std::filesystem::path&, bool) override { return {}; }
    AgentProjectSnapshot restoreBackup(const std::filesystem::path&) override { return {}; }
};

class SetupHostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(home());
        host->configure(
            lifecycle->current, nullptr, settings,
            [this] { return std::optional<std::filesystem::path>(dir / "Song"); }, lifecycle);
    }
    void TearDown() override { host->stop(); }

    void serve() {
        host->applySettings();
        ASSERT_TRUE(host->isListening.get());
    }
    std::filesystem::path home() const { return dir / "home"; }
    std::string socketPath() const { return host->socketPath(); }
    static std::string mcpBinary() {
        // Starts from the running executable's own folder, so the working directory does not
        // matter.
        return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qarn-mcp").string();
    }
    // Runs `work` on another thread while this thread's main loop serves the socket.
    template <class T> T offMain(std::function<T()> work) {
        // The optional spares T a default constructor and stays empty when the work throws.
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        std::thread worker([&] {
            try {
                value.emplace(work());
            } catch (...) {
                error = std::current_exception();
            }
            // The worker does not set the flag itself but posts that to the main loop, which also
            // polls it.
            MainLoop::post([&done] { done = true; });
        });
        MainLoop::shared().runUntil([&] { return done; }, kPatience * 3);
        // The join comes before value and error are read, so the worker has finished with both.
        worker.join();
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }

    // Members are destroyed in reverse order, so the folder, declared first, outlasts the
    // fixture's hold on the host, which is built last from the folder and the credentials.
    TempDir dir;
    std::shared_ptr<InMemoryCredentialStore> credentials = std::make_shared<InMemoryCredentialStore>();
    std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>(SettingsStore::factorySettings());
    std::shared_ptr<SetupTestLifecycle> lifecycle = std::make_shared<SetupTestLifecycle>();
    std::shared_ptr<AgentAPIHost> host = AgentAPIHost::create(dir / "support", credentials);
};

}  // namespace qarn::testing
