/*
 * Runs the account session through its commands (restore, activate, refusal, sign-out and the
 * cache calls) and checks what each leaves in the state, token, profile, route configuration and
 * reason. The in-memory credential store is shared with the session, so a test can read back what
 * was persisted. The central rule is that the state is assigned last: whoever is told of a new
 * state already finds the other fields settled. Further cases cover a store that throws, calls
 * that name a former token, masking, editing rights and the wire texts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "account/QarnAccountSession.h"
#include "model/settings/SettingsStore.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/MainLoop.h"

namespace qarn {
namespace {

using State = AccountSession::State;
using Reason = AccountSession::TokenInvalidReason;

// A store whose every operation fails, as a locked keyring would.
class FailingStore final : public CredentialStore {
public:
    // Every override throws, so a session that carries on over this store must have caught the
    // error itself. No test checks the codes.
    void saveSecret(const std::string&, const CredentialKey&) override { throw QarnCredentialStoreError::keychain(-1); }
    std::optional<std::string> secret(const CredentialKey&) override { throw QarnCredentialStoreError::keychain(-2); }
    void deleteSecret(const CredentialKey&) override { throw QarnCredentialStoreError::keychain(-3); }
};

// Roles, capabilities and the other fields keep their defaults, so a test about rights has to set
// them on the result.
QarnAccountProfile profileWith(std::optional<std::string> phone, std::optional<std::string> email) {
    QarnAccountProfile profile;
    profile.phone = std::move(phone);
    profile.email = std::move(email);
    return profile;
}

// Must stay different from QarnAIRouteConfig::fallback(): a later test swaps one for the other to
// see whether a write took effect.
const QarnAIRouteConfig someRoute("deep-1", 8192, true, {"low"}, 1024);

// What an observer of `state` finds in the rest of the session when the state changes.
struct Sighting {
    State newState;
    // This and the fields below are copied inside the callback, so later commands cannot alter
    // what was seen.
    std::optional<std::string> token;
    bool hasProfile;
    bool hasRoute;
    std::optional<Reason> reason;
};

TEST(QarnAccountSession, CommandsMoveTheStateLastAndKeepTheInvariants) {
    auto store = std::make_shared<InMemoryCredentialStore>();
    store->saveSecret("stored", CredentialKey::qarnAccountToken());
    auto session = std::make_shared<QarnAccountSession>(store);
    EXPECT_EQ(session->state(), State::loggedOut) << "a new session reads nothing";
    EXPECT_EQ(session->currentToken(), std::nullopt);

    std::vector<Sighting> seen;
    // The observer reads the session back in the middle of a command. An old token or profile
    // found here would mean that the state moved too early.
    auto watch = session->subscribeState([&](const State& next) {
        seen.push_back({next, session->currentToken(), session->profile().has_value(),
                        session->aiRouteConfig().has_value(), session->tokenInvalidReason()});
    });
    // The first check works both ways: a token is held exactly when the state is loggedIn. A
    // refused session must also have dropped its profile and route and have a reason. A signed-out
    // session may still carry a reason, so nothing is demanded of it there.
    const auto checkInvariants = [&] {
        EXPECT_EQ(session->state() == State::loggedIn, session->currentToken().has_value());
        if (session->state() == State::tokenInvalid) {
            EXPECT_FALSE(session->profile());
            EXPECT_FALSE(session->aiRouteConfig());
            EXPECT_TRUE(session->tokenInvalidReason());
        }
    };

    session->restoreFromStore();
    checkInvariants();
    EXPECT_EQ(session->currentToken(), "stored");
    // Gives the refusal below something to clear; without these two calls the later checks for a
    // missing profile and route would pass by themselves.
    session->cacheProfile(profileWith("13812345678", std::nullopt));
    session->cacheAIConfig(someRoute);

    // With no token named, the refusal applies to whichever token is current. It also deletes the
    // stored copy, which is why the next restore finds nothing.
    session->handleUnauthorized(Reason::tokenRevoked);
    checkInvariants();
    EXPECT_EQ(store->secret(CredentialKey::qarnAccountToken()), std::nullopt);
    EXPECT_EQ(session->authExpiredHintKey(), "error.qarnAuthExpiredRevoked");

    session->restoreFromStore();  // nothing stored: signed out, the reason kept
    checkInvariants();
    EXPECT_EQ(session->state(), State::loggedOut);
    EXPECT_EQ(session->tokenInvalidReason(), Reason::tokenRevoked);

    // Activation both persists the token and clears the old reason, so the hint key falls back
    // from the revoked text to the general one.
    session->activate("fresh");
    checkInvariants();
    EXPECT_EQ(store->secret(CredentialKey::qarnAccountToken()), "fresh");
    EXPECT_EQ(session->tokenInvalidReason(), std::nullopt);
    EXPECT_EQ(session->authExpiredHintKey(), "error.qarnAuthExpired");
    session->cacheProfile(profileWith(std::nullopt, "ab@x.com"));
    session->cacheAIConfig(someRoute);

    session->signOut();
    checkInvariants();
    EXPECT_EQ(session->profile(), std::nullopt);
    EXPECT_EQ(session->aiRouteConfig(), std::nullopt);
    EXPECT_EQ(store->secret(CredentialKey::qarnAccountToken()), std::nullopt);

    // One entry for each command that moved the state: restore, refusal, empty restore,
    // activation, sign-out. The four cache calls in between add none. The check is an ASSERT
    // because the lines below index into the vector.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].newState, State::loggedIn);
    EXPECT_EQ(seen[0].token, "stored");
    EXPECT_EQ(seen[1].newState, State::tokenInvalid);
    EXPECT_EQ(seen[1].token, std::nullopt);
    EXPECT_FALSE(seen[1].hasProfile);
    EXPECT_FALSE(seen[1].hasRoute);
    EXPECT_EQ(seen[1].reason, Reason::tokenRevoked);
    EXPECT_EQ(seen[2].newState, State::loggedOut);
    EXPECT_EQ(seen[3].newState, State::loggedIn);
    EXPECT_EQ(seen[3].token, "fresh");
    // The reason is already gone when loggedIn is announced, so an observer cannot mistake a new
    // sign-in for an expired one.
    EXPECT_EQ(seen[3].reason, std::nullopt);
    EXPECT_EQ(seen[4].newState, State::loggedOut);
    EXPECT_FALSE(seen[4].hasProfile);
    EXPECT_FALSE(seen[4].hasRoute);
}

TEST(QarnAccountSession, AnEmptyStoredTokenRestoresSignedOut) {
    auto store = std::make_shared<InMemoryCredentialStore>();
    store->saveSecret("", CredentialKey::qarnAccountToken());
    QarnAccountSession session(store);
    session.restoreFromStore();
    EXPECT_EQ(session.state(), State::loggedOut);
    EXPECT_EQ(session.currentToken(), std::nullopt);
}

TEST(QarnAccountSession, CredentialStoreFailuresAreDropped) {
    auto session = std::make_shared<QarnAccountSession>(std::make_shared<FailingStore>());
    session->restoreFromStore();
    EXPECT_EQ(session->state(), State::loggedOut);
    // The save throws, yet the token is held in memory and the sign-in goes through; it just
    // cannot be restored later.
    session->activate("this-run-only");
    EXPECT_EQ(session->state(), State::loggedIn);
    EXPECT_EQ(session->currentToken(), "this-run-only");
    session->cacheAIConfig(someRoute);
    // The delete throws as well. The token and route must still be dropped, or a refused token
    // would stay in use whenever the store fails.
    session->handleUnauthorized(Reason::badToken);
    EXPECT_EQ(session->state(), State::tokenInvalid);
    EXPECT_EQ(session->currentToken(), std::nullopt);
    EXPECT_EQ(session->aiRouteConfig(), std::nullopt);
    session->activate("again");
    session->signOut();
    EXPECT_EQ(session->state(), State::loggedOut);

    // A later run over a store that kept nothing finds no token.
    auto memory = std::make_shared<InMemoryCredentialStore>();
    QarnAccountSession nextRun(memory);
    nextRun.restoreFromStore();
    EXPECT_EQ(nextRun.state(), State::loggedOut);
}

// The extra argument names the token that a request was sent with. An answer counts only if that
// token is still the current one, so a late reply from before a new sign-in cannot disturb it.
TEST(QarnAccountSession, ARefusalOfAFormerTokenChangesNothing) {
    QarnAccountSession session(std::make_shared<InMemoryCredentialStore>());
    session.activate("new");
    session.cacheAIConfig(someRoute);
    session.handleUnauthorized(Reason::tokenRevoked, std::string("old"));
    EXPECT_EQ(session.state(), State::loggedIn);
    EXPECT_EQ(session.currentToken(), "new");
    EXPECT_EQ(session.aiRouteConfig(), someRoute);

    // The cache calls report whether they stored anything: false for "old", which leaves the
    // fields as they were, and true for "new" further down.
    EXPECT_FALSE(session.cacheProfile(profileWith("13812345678", std::nullopt), "old"));
    EXPECT_EQ(session.profile(), std::nullopt);
    EXPECT_FALSE(session.cacheAIConfig(QarnAIRouteConfig::fallback(), "old"));
    EXPECT_EQ(session.aiRouteConfig(), someRoute);
    EXPECT_TRUE(session.cacheAIConfig(QarnAIRouteConfig::fallback(), "new"));
    EXPECT_EQ(session.aiRouteConfig(), QarnAIRouteConfig::fallback());

    // The same call with the current token does take effect, and the hint key follows the reason
    // given.
    session.handleUnauthorized(Reason::loginExpired, std::string("new"));
    EXPECT_EQ(session.state(), State::tokenInvalid);
    EXPECT_EQ(session.authExpiredHintKey(), "error.qarnLoginExpired");
    // Signed out already: a refusal of the old token does not turn it into an expired sign-in.
    session.signOut();
    session.handleUnauthorized(Reason::badToken, std::string("new"));
    EXPECT_EQ(session.state(), State::loggedOut);
}

// Observers count assignments, not differences, so code that reacts to them must cope with being
// told the same value again.
TEST(QarnAccountSession, ObserversAreToldOfEveryAssignment) {
    QarnAccountSession session(std::make_shared<InMemoryCredentialStore>());
    int changes = 0, states = 0, routes = 0;
    auto a = session.subscribeChanges([&] { ++changes; });
    auto b = session.subscribeState([&](const State&) { ++states; });
    auto c = session.subscribeAIRouteConfig([&](const std::optional<QarnAIRouteConfig>&) { ++routes; });
    session.signOut();  // equal values notify too
    EXPECT_EQ(states, 1);
    EXPECT_EQ(routes, 1);
    EXPECT_EQ(changes, 3);  // route configuration, reason, state
    // One more assignment, even of a default profile: 3 + 1 = 4.
    session.cacheProfile(QarnAccountProfile());
    EXPECT_EQ(changes, 4);
}

TEST(QarnAccountSession, MaskedIdentifier) {
    struct Case {
        // The order matters, since the brace lists below fill phone, email and expected result by
        // position.
        std::optional<std::string> phone, email, masked;
    };
    const std::vector<Case> cases = {
        {"13812345678", std::nullopt, "138****5678"},
        {"13812345678", "ab@x.com", "138****5678"},
        {"1381234567", std::nullopt, "1381234567"},
        {"1381234567", "ab@x.com", "a***@x.com"},
        {std::nullopt, "ab@x.com", "a***@x.com"},
        {std::nullopt, "abc@x.com", "a***@x.com"},
        {std::nullopt, "a@x.com", "a@x.com"},
        {std::nullopt, "@x.com", "@x.com"},
        {std::nullopt, "nobody", "nobody"},
        {"1381234567", "@x.com", "1381234567"},
        {std::nullopt, "张三丰@例子.中国", "张***@例子.中国"},
        {"１３８１２３４５６７８", std::nullopt, "１３８****５６７８"},  // counted in characters
        {std::nullopt, std::nullopt, std::nullopt},
    };
    QarnAccountSession session(std::make_shared<InMemoryCredentialStore>());
    EXPECT_EQ(session.maskedIdentifier(), std::nullopt) << "no profile";
    // One session serves all the cases, because each cached profile replaces the one before it as
    // a whole.
    for (const auto& c : cases) {
        session.cacheProfile(profileWith(c.phone, c.email));
        EXPECT_EQ(session.maskedIdentifier(), c.masked) << c.phone.value_or("-") << " " << c.email.value_or("-");
    }
}

TEST(QarnAccountSession, OfficialContentRightsAndTheWire) {
    QarnAccountSession session(std::make_shared<InMemoryCredentialStore>());
    EXPECT_EQ(session.officialRoleLabelKey(), std::nullopt);
    EXPECT_EQ(session.wire(), (QarnAccountWire{"loggedOut", std::nullopt, std::nullopt}));

    session.activate("t");
    // Signed in without a profile means read-only with a label, whereas signed out means no label
    // at all.
    EXPECT_FALSE(session.canEditOfficialContent());
    EXPECT_EQ(session.officialRoleLabelKey(), "officialContent.roleReadOnly");
    EXPECT_EQ(session.wire(), (QarnAccountWire{"loggedIn", std::nullopt, std::nullopt}));

    QarnAccountProfile editor = profileWith("13812345678", std::nullopt);
    // Neither entry grants the right: the role differs in case and the capability is present but
    // false.
    editor.roles = {"Official_Editor"};
    editor.capabilities = {{"official_content", false}};
    editor.wechat = true;
    session.cacheProfile(editor);
    EXPECT_FALSE(session.canEditOfficialContent()) << "roles match exactly";
    // One exact match is enough, even beside the mismatched role and with the capability still
    // false.
    editor.roles.push_back("official_editor");
    session.cacheProfile(editor);
    EXPECT_TRUE(session.canEditOfficialContent());
    EXPECT_EQ(session.officialRoleLabelKey(), "officialContent.roleEditor");
    EXPECT_EQ(session.wire(), (QarnAccountWire{"loggedIn", "138****5678", true}));
    // With the roles gone, the capability alone grants the right, so the two are alternatives.
    editor.roles.clear();
    editor.capabilities["official_content"] = true;
    session.cacheProfile(editor);
    EXPECT_TRUE(session.canEditOfficialContent());

    session.handleUnauthorized(Reason::noToken);
    EXPECT_FALSE(session.canEditOfficialContent());
    EXPECT_EQ(session.officialRoleLabelKey(), std::nullopt);
    EXPECT_EQ(session.wire().state, "tokenInvalid");
}

TEST(QarnAccountSession, ReasonsAndStatesByTheirWireTexts) {
    EXPECT_EQ(tokenInvalidReasonFromString("TOKEN_REVOKED"), Reason::tokenRevoked);
    EXPECT_EQ(tokenInvalidReasonFromString("unknown"), Reason::unknown);
    // The lookup is by exact wire text; an unlisted spelling yields nothing instead of
    // Reason::unknown.
    EXPECT_EQ(tokenInvalidReasonFromString("no_token"), std::nullopt);
    EXPECT_EQ(toString(Reason::loginExpired), "LOGIN_EXPIRED");
    // A refusal without a subcode still gets a reason, in line with the rule that tokenInvalid has
    // one.
    EXPECT_EQ(QarnAccountSession::reasonFor(std::nullopt), Reason::unknown);
    EXPECT_EQ(QarnAccountSession::reasonFor(AIAuthSubcode::badToken), Reason::badToken);
    EXPECT_EQ(QarnAccountSession::reasonFor(AIAuthSubcode::loginExpired), Reason::loginExpired);
    EXPECT_EQ(accountStateFromString("tokenInvalid"), State::tokenInvalid);
    EXPECT_EQ(toString(State::loggedIn), "loggedIn");
}

TEST(QarnAccountSession, TheSettingsStoreHoldsOneRealSessionOverItsCredentialStore) {
    MainLoop::resetForTesting();
    SettingsStore store{AppSettings()};
    // The cast tells the real session from the base class, which would report loggedOut just the
    // same.
    auto* session = dynamic_cast<QarnAccountSession*>(store.accountSession().get());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->state(), State::loggedOut);
    session->activate("kept");
    EXPECT_EQ(store.credentialStore()->secret(CredentialKey::qarnAccountToken()), "kept");
    // Asking the settings store again must give the same session, otherwise the token activated
    // above would be missing here.
    EXPECT_EQ(store.accountSession()->currentToken(), "kept");
    session->signOut();
}

TEST(AccountSession, TheBaseIsAlwaysSignedOut) {
    AccountSession base;
    EXPECT_EQ(base.state(), State::loggedOut);
    EXPECT_EQ(base.currentToken(), std::nullopt);
    std::optional<bool> held;
    // The base answers before the call returns, as no loop turn follows. Because `held` starts
    // empty, a callback that never ran would fail the check too.
    base.retryRouteConfigIfNeeded(false, 2, [&](bool h) { held = h; });
    EXPECT_EQ(held, false);
}

}  // namespace
}  // namespace qarn
