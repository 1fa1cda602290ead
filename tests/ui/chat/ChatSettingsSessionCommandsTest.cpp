/*
 * Passes JSON commands to the settings core and follows their effects outward: into the live
 * session's current model, into the store and, for some, into settings.json read back from disk.
 * Within a test the commands share one store, so later steps build on earlier ones. The engine
 * test takes the error message as evidence that a start was requested, and so clears it before the
 * next step.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/chat/AISession.h"
#include "ai/transport/LocalAIEngineViewModel.h"
#include "arranger/Arranger.h"
#include "foundation/L10n.h"
#include "ui/chat/ChatSettingsCommandCore.h"
#include "ui/chat/ChatSettingsFixture.h"

namespace qarn {
namespace {

using Core = ChatSettingsCommandCore;

// The commands that also go through the active chat session and the local engine's model.
class ChatSettingsSessionCommandsTest : public testing::ChatSettingsFixture {
protected:
    ChatSettingsSessionCommandsTest() {
        // The probe is replaced by one that does nothing before any command runs, and stays so
        // until the destructor clears it.
        Core::setProbeForTesting([](const std::string&, const std::string&, const std::string&) {});
        session_ = AISession::make(arranger_, nullptr, store());
    }
    ~ChatSettingsSessionCommandsTest() override {
        // The session goes first, while the stub probe and the arranger are still in place.
        session_.reset();
        Core::setProbeForTesting(nullptr);
    }

    // Declared before session_, so it is built earlier and destroyed later than the session made
    // from it.
    Arranger arranger_;
    std::shared_ptr<AISession> session_;
};

TEST_F(ChatSettingsSessionCommandsTest, ModelAndReasoningGoThroughTheSession) {
    addProvider("a", "https://a.example/v1", "sk-aaaaaa", "model-a");
    store().update([](AppSettings& s) { s.aiSupplyMode = AISupplyMode::byok; });
    EXPECT_EQ(Core::providerActivate(json::parse(R"({"id":"a"})"), store(), session_.get(), nullptr), std::nullopt);
    EXPECT_EQ(session_->currentModel.get(), "model-a");
    EXPECT_EQ(Core::switchModel(json::parse(R"({"model":"model-b"})"), store(), session_.get()), std::nullopt);
    EXPECT_EQ(session_->currentModel.get(), "model-b");
    EXPECT_EQ(store().settings().aiModel, "model-b");
    EXPECT_EQ(Core::setReasoning(json::parse(R"({"effort":"medium","mode":"off"})"), store(), session_.get()),
              std::nullopt);
    EXPECT_EQ(store().settings().aiReasoningEffort, "medium");
    // Reading the file afresh shows that the command saved the value and did not just change it in
    // memory.
    EXPECT_EQ(SettingsStore::load(home_ / "settings.json").aiReasoningEffort, "medium");
    EXPECT_EQ(Core::aiBehaviorUpdate(json::parse(R"({"approvalPolicy":"fullAutonomy"})"), store(), session_.get()),
              std::nullopt);
    EXPECT_EQ(store().settings().aiApprovalPolicy, "fullAutonomy");
}

TEST_F(ChatSettingsSessionCommandsTest, LocalEngineActions) {
    const auto engine = LocalAIEngineViewModel::create();
    store().update([](AppSettings& s) { s.localAIEngine.enabled = true; });
    // Leaving the local supply turns the engine off.
    EXPECT_EQ(Core::aiSupplySet(json::parse(R"({"mode":"byok"})"), store(), engine.get()), std::nullopt);
    EXPECT_FALSE(store().settings().localAIEngine.enabled);
    // Going back to local does not turn the engine on again; that takes the separate update
    // further down.
    EXPECT_EQ(Core::aiSupplySet(json::parse(R"({"mode":"local"})"), store(), engine.get()), std::nullopt);
    EXPECT_FALSE(store().settings().localAIEngine.enabled);

    // Without a model file a start only tells the user so: the sign that it was asked for.
    const std::string missing = L10n::shared().t(LocalAIEngineViewModel::missingSettingsKey);
    // The engine is still disabled here, so a new context size asks for no start and leaves no
    // message.
    EXPECT_EQ(Core::localEngineUpdate(json::parse(R"({"contextSize":8192})"), store(), engine.get()), std::nullopt);
    EXPECT_EQ(engine->errorMessage.get(), std::nullopt);
    EXPECT_EQ(Core::localEngineUpdate(json::parse(R"({"enabled":true})"), store(), engine.get()), std::nullopt);
    EXPECT_EQ(engine->errorMessage.get(), missing);
    engine->errorMessage.set(std::nullopt);
    // The engine is enabled by now, so a change to its context asks for a start again.
    EXPECT_EQ(Core::localEngineUpdate(json::parse(R"({"contextAuto":false})"), store(), engine.get()), std::nullopt);
    EXPECT_EQ(engine->errorMessage.get(), missing);
    engine->errorMessage.set(std::nullopt);
    EXPECT_EQ(Core::localEngineUpdate(json::parse(R"({"enabled":false})"), store(), engine.get()), std::nullopt);
    EXPECT_EQ(engine->errorMessage.get(), std::nullopt);
    EXPECT_FALSE(SettingsStore::load(home_ / "settings.json").localAIEngine.enabled);
}

}  // namespace
}  // namespace qarn
