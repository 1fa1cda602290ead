/*
 * Checks how the account entry turns session state and profile into what the user sees, what its
 * popover actions do, and when the onboarding card appears. The presentation tests compare
 * returned values, while the sign-out tests run the main loop, because that action goes on as a
 * task after perform has returned. Its request is answered by a scripted transport that a gate can
 * hold back. The onboarding tests work on a settings file in a temporary directory, so that a save
 * shows up as a file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/AccountFakes.h"
#include "account/QarnAccountEntry.h"
#include "foundation/FileCredentialStore.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Kind = QarnAccountEntryPresentation::Kind;
using State = AccountSession::State;
using Presentation = QarnAccountEntryPresentation;
using testing::Gate;
using testing::ScriptedAccountTransport;

// Looks the text up at call time, so expected values have to be built inside a test body, after
// SetUp has chosen the language.
std::string entryText(const char* key) { return L10n::shared().t(key); }

class QarnAccountEntryTest : public ::testing::Test {
protected:
    // The language is set after the L10n reset so that the reset cannot undo it. Resetting the
    // commands keeps a logout installed by one test from running in the next.
    void SetUp() override {
        MainLoop::resetForTesting();
        L10n::resetForTesting();
        L10n::shared().setPreferredLanguage("en");
        QarnAccountCommands::resetForTesting();
    }
    void TearDown() override { L10n::resetForTesting(); }
};

TEST_F(QarnAccountEntryTest, ThreeLooksFollowTheSession) {
    struct Case {
        State state;
        std::optional<std::string> masked;
        bool wechat;
        Presentation expected;
    };
    // The rows for loggedOut and tokenInvalid carry a masked identifier to show that it does not
    // reach the result. When signed in, the initial is the first character after leading white
    // space, in upper case: " é***@x.com" gives "É", while the help text keeps its space. A blank
    // " \n" yields no initial, so the WeChat one stands in, yet the help stays " \n". An empty
    // string counts as no identifier, and the help falls back to the signed-in text.
    const std::vector<Case> cases = {
        {State::loggedOut,
         "138****5678",
         false,
         {Kind::signIn, std::nullopt, entryText("account.signIn"), entryText("account.signInHelp")}},
        {State::loggedIn, "138****5678", false, {Kind::avatar, "1", std::nullopt, "138****5678"}},
        {State::loggedIn, "a***@x.com", true, {Kind::avatar, "A", std::nullopt, "a***@x.com"}},
        {State::loggedIn,
         std::nullopt,
         true,
         {Kind::avatar, entryText("account.wechatInitial"), std::nullopt, entryText("account.wechatUser")}},
        {State::loggedIn,
         std::nullopt,
         false,
         {Kind::avatar, std::nullopt, std::nullopt, entryText("account.signedIn")}},
        {State::loggedIn, " \n", true, {Kind::avatar, entryText("account.wechatInitial"), std::nullopt, " \n"}},
        {State::loggedIn, "", false, {Kind::avatar, std::nullopt, std::nullopt, entryText("account.signedIn")}},
        {State::loggedIn, " é***@x.com", false, {Kind::avatar, "É", std::nullopt, " é***@x.com"}},
        {State::tokenInvalid,
         "138****5678",
         false,
         {Kind::expired, std::nullopt, entryText("account.expired"), entryText("account.expiredHelp")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QarnAccountEntry::presentation(c.state, c.masked, c.wechat), c.expected) << c.masked.value_or("none");

    EXPECT_EQ(QarnAccountEntry::tapAction(State::loggedIn), QarnAccountEntry::TapAction::showAccountPopover);
    // An invalid token leads to the login just as being signed out does; the account popover needs
    // a working session.
    EXPECT_EQ(QarnAccountEntry::tapAction(State::tokenInvalid), QarnAccountEntry::TapAction::presentLogin);
    EXPECT_EQ(QarnAccountEntry::tapAction(State::loggedOut), QarnAccountEntry::TapAction::presentLogin);
    // The table above uses the same lookup on both sides, so it would still pass if the lookup
    // merely handed back the key. This line rules that out for the sign-in text.
    EXPECT_NE(entryText("account.signIn"), "account.signIn") << "the language pack has the entry's texts";
}

TEST_F(QarnAccountEntryTest, PresentationReadsTheSessionsProfile) {
    SettingsStore store{AppSettings()};
    auto session = qarnAccountSession(store);
    session->activate("tok");
    QarnAccountProfile profile;
    profile.email = "zoe@x.com";
    profile.wechat = true;
    session->cacheProfile(profile);
    const auto shown = QarnAccountEntry::presentation(*session);
    EXPECT_EQ(shown.kind, Kind::avatar);
    EXPECT_EQ(shown.initial, "Z");
    EXPECT_EQ(shown.help, "z***@x.com");
    session->signOut();
}

TEST_F(QarnAccountEntryTest, PopoverActionsByExactRawValue) {
    using Action = QarnAccountEntry::PopoverAction;
    EXPECT_EQ(QarnAccountEntry::allPopoverActions(), (std::vector<Action>{Action::accountSettings, Action::signOut}));
    EXPECT_EQ(QarnAccountEntry::popoverActionFromString("signOut"), Action::signOut);
    // Matching is case-sensitive and an unknown string gives nullopt, not a default action.
    EXPECT_EQ(QarnAccountEntry::popoverActionFromString("signout"), std::nullopt);
    EXPECT_EQ(QarnAccountEntry::popoverActionFromString("AccountSettings"), std::nullopt);
    EXPECT_EQ(QarnAccountEntry::titleKey(Action::signOut), "account.signOut");
    EXPECT_EQ(QarnAccountEntry::titleKey(Action::accountSettings), "account.settings");
}

TEST_F(QarnAccountEntryTest, AccountSettingsOpensTheSectionBeforeReturning) {
    SettingsStore store{AppSettings()};
    std::vector<std::string> calls;
    // This action gets by with a null client. The main loop is not run here, so both callbacks
    // must have come before perform returned, with the section opened first.
    QarnAccountEntry::perform(
        QarnAccountEntry::PopoverAction::accountSettings, store, nullptr,
        [&](const std::string& section) { calls.push_back("open " + section); }, [&] { calls.push_back("done"); });
    EXPECT_EQ(calls, (std::vector<std::string>{"open qarnAccount", "done"}));
}

TEST_F(QarnAccountEntryTest, SignOutEndsLocallyBeforeTheServiceAnswers) {
    auto service = std::make_shared<ScriptedAccountTransport>();
    Gate answer;
    std::atomic<bool> answered{false};
    // The handler blocks on the gate while the test keeps running the main loop, so local sign-out
    // can be observed with the request still open. The 503 it finally gives must not matter, since
    // the session has ended by then.
    service->on("api/auth/logout", [&](const QarnAccountHTTPRequest&) {
        answer.wait();
        answered = true;
        return ScriptedAccountTransport::answer(503, "down");
    });
    SettingsStore store{AppSettings()};
    auto session = qarnAccountSession(store);
    session->activate("tok-out");
    bool completed = false;
    QarnAccountEntry::perform(
        QarnAccountEntry::PopoverAction::signOut, store, testing::clientOver(service),
        [](const std::string&) { FAIL() << "not for sign-out"; }, [&] { completed = true; });
    EXPECT_EQ(session->state(), State::loggedIn) << "perform returns at once";
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return completed; }, testing::kPatience));
    EXPECT_EQ(session->state(), State::loggedOut) << "signed out while the service has not answered";
    // The stored token has to be gone as well, not just the state changed.
    EXPECT_EQ(store.credentialStore()->secret(CredentialKey::qarnAccountToken()), std::nullopt);
    ASSERT_TRUE(
        MainLoop::shared().runUntil([&] { return service->count("api/auth/logout") == 1; }, testing::kPatience));
    // The request still bears the old token although the store no longer has it, so the token must
    // be taken before the local sign-out clears it.
    EXPECT_EQ(service->requests().back().headers.at("Authorization"), "Bearer tok-out");
    answer.open();

    // Signed out already: nothing is sent, the session stays signed out and the completion comes.
    completed = false;
    // The empty function in place of the section callback is fine because sign-out does not call
    // it. The count below stays at 1, the request from the first round.
    QarnAccountEntry::perform(QarnAccountEntry::PopoverAction::signOut, store, testing::clientOver(service), {},
                              [&] { completed = true; });
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return completed; }, testing::kPatience));
    EXPECT_EQ(service->count("api/auth/logout"), 1);
    // The handler refers to the gate and the flag on this stack frame, so the test waits until it
    // has got past them before they are destroyed.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return answered.load(); }, testing::kPatience));
}

TEST_F(QarnAccountEntryTest, SignOutGoesThroughTheInstalledCommand) {
    std::vector<Json> payloads;
    QarnAccountCommands installed;
    // Stands in for the real logout and reports failure at once. The completion must come all the
    // same, because perform takes the result merely as a sign that the command has ended.
    installed.logout = [&](const Json& payload, SettingsStore&, QarnAccountCommands::Client,
                           QarnAccountCommands::LoginResult onResult) {
        payloads.push_back(payload);
        onResult(false, "ignored");
    };
    QarnAccountCommands::install(installed);
    SettingsStore store{AppSettings()};
    bool completed = false;
    QarnAccountEntry::perform(QarnAccountEntry::PopoverAction::signOut, store, nullptr, {}, [&] { completed = true; });
    EXPECT_TRUE(payloads.empty()) << "runs as a task, after perform returned";
    MainLoop::shared().drain();
    EXPECT_TRUE(completed) << "the result is not looked at";
    // Sign-out has no parameters, so the command gets one empty JSON object and not null.
    EXPECT_EQ(payloads, std::vector<Json>{Json::object()});
    // The installed command refers to the local payloads vector, so it must be removed before that
    // vector goes away.
    QarnAccountCommands::resetForTesting();
}

TEST_F(QarnAccountEntryTest, OnboardingCardUntilSeenOrSignedIn) {
    EXPECT_TRUE(QarnAccountOnboarding::shouldShowCard(State::loggedOut, false));
    EXPECT_TRUE(QarnAccountOnboarding::shouldShowCard(State::tokenInvalid, false));
    EXPECT_FALSE(QarnAccountOnboarding::shouldShowCard(State::loggedIn, false));
    EXPECT_FALSE(QarnAccountOnboarding::shouldShowCard(State::loggedOut, true));

    testing::TempDir root;
    const auto file = root / "settings.json";
    // A store backed by a file is needed here, because the checks below tell a save from no save
    // by whether the file exists.
    SettingsStore store(file, std::make_shared<FileCredentialStore>(root.path()));
    EXPECT_TRUE(QarnAccountOnboarding::shouldShowCard(store));
    EXPECT_TRUE(QarnAccountOnboarding::markSeen(store));
    ASSERT_TRUE(std::filesystem::exists(file)) << "saved at once";
    EXPECT_TRUE(Json::parse(readFile(file)).at("aiAccountOnboardingSeen").get<bool>());
    // Removing the file makes a second write visible. The second markSeen finds the flag set,
    // returns false and writes nothing, so the file stays away while the flag in memory still
    // hides the card.
    std::filesystem::remove(file);
    EXPECT_FALSE(QarnAccountOnboarding::markSeen(store));
    EXPECT_FALSE(std::filesystem::exists(file)) << "saved once";
    EXPECT_FALSE(QarnAccountOnboarding::shouldShowCard(store));
}

TEST_F(QarnAccountEntryTest, TheFirstSignInSetsTheFlagForGood) {
    testing::TempDir root;
    const auto file = root / "settings.json";
    SettingsStore store(file, std::make_shared<FileCredentialStore>(root.path()));
    // Neither of these states counts as a sign-in, so the flag stays unset and no file is written.
    for (State state : {State::loggedOut, State::tokenInvalid}) {
        QarnAccountOnboarding::noteSessionTransition(state, store);
        EXPECT_FALSE(store.settings().aiAccountOnboardingSeen);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    QarnAccountOnboarding::noteSessionTransition(State::loggedIn, store);
    EXPECT_TRUE(store.settings().aiAccountOnboardingSeen);
    EXPECT_TRUE(std::filesystem::exists(file));
    // The flag moves one way: a later sign-out leaves it set, so a user who has signed in once
    // does not get the card again.
    QarnAccountOnboarding::noteSessionTransition(State::loggedOut, store);
    EXPECT_FALSE(QarnAccountOnboarding::shouldShowCard(store)) << "also after signing out";
}

}  // namespace
}  // namespace qarn
