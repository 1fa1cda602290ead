/*
 * Pins down how a failed AI turn becomes a banner, when that banner counts as resolved, and which
 * notifications mark a turn. A notice goes through classify together with a relay flag, and the
 * resulting kind supplies the message and button title. Relief is checked separately against the
 * same notice code plus the account state. The last test drives an Arranger through nested turns
 * and records what reaches the default notification center.
 */
#include "ui/chat/TopBarAIErrorBanner.h"

#include <gtest/gtest.h>

#include <any>

#include "foundation/L10n.h"
#include "platform/NotificationCenter.h"

namespace qarn {
namespace {

using Kind = TopBarAIErrorBannerKind;
using Notice = AISession::TurnFailureNotice;

// The first and last fields stay fixed, so cases differ only by code and panel text.
Notice notice(std::optional<std::string> code, std::string panelText) {
    return Notice{7, std::move(code), std::move(panelText), false};
}

TEST(TopBarAIErrorBannerTest, Classification) {
    const std::string generic = L10n::shared().t("error.aiBannerGeneric");
    // If the lookup merely echoed its key, the generic cases below would compare key with key and
    // still pass, so the test stops here.
    ASSERT_NE(generic, "error.aiBannerGeneric");
    struct Case {
        const char* name;
        std::optional<std::string> code;
        std::string panelText;
        bool relay;
        Kind expected;
    };
    // Only "auth" on the relay expects Login; other rows expect text taken from the panel. For
    // example, "❌ 超时\n第二行" loses the cross, the blank and the second line, leaving "超时". Blanks
    // are trimmed only after a cross, so "  slow" keeps its spaces. Empty text or a lone cross
    // falls back to the generic message, but "\n\n" is kept as it stands.
    const Case cases[] = {
        {"refused sign-in on the relay", "auth", "❌ 401", true, {Kind::Login{}}},
        // A key of the user's own provider: signing in would not clear it.
        {"refused own key", "auth", "❌ 密钥无效\n详情", false, {Kind::Other{"密钥无效"}}},
        {"no code, cross and second line", std::nullopt, "❌ 超时\n第二行", true, {Kind::Other{"超时"}}},
        {"leading line feeds", "transport", "\n\nabc", false, {Kind::Other{"abc"}}},
        {"cross and blanks only", "unknown", "❌ ", true, {Kind::Other{generic}}},
        {"empty", std::nullopt, "", false, {Kind::Other{generic}}},
        {"line feeds only", std::nullopt, "\n\n", false, {Kind::Other{"\n\n"}}},
        {"spaces without a cross stay", "streamIdle", "  slow\nmore", false, {Kind::Other{"  slow"}}},
        {"cross then tab", "contextExceeded", "❌\t上下文太长\t", false, {Kind::Other{"上下文太长"}}},
        {"quota", "quota", "❌ 额度已用完\n请充值", true, {Kind::Other{"额度已用完"}}},
        {"rate limited", "rateLimited", "请求过多", true, {Kind::Other{"请求过多"}}},
        {"unknown code text", "weird", "x", true, {Kind::Other{"x"}}},
    };
    for (const auto& c : cases) {
        const auto kind = Kind::classify(notice(c.code, c.panelText), c.relay);
        EXPECT_EQ(kind, c.expected) << c.name;
    }
}

TEST(TopBarAIErrorBannerTest, MessagesAndActionsComeFromTheLanguagePacks) {
    const Kind login{Kind::Login{}};
    EXPECT_EQ(login.message(), L10n::shared().t("error.aiBannerLogin"));
    EXPECT_EQ(login.actionTitle(), L10n::shared().t("error.aiBannerActionLogin"));
    const Kind other{Kind::Other{"超时"}};
    EXPECT_EQ(other.message(), "超时");
    EXPECT_EQ(other.actionTitle(), L10n::shared().t("error.aiBannerActionChat"));
    // The equalities above would also hold if both sides returned the bare key, so each key must
    // yield different text.
    for (const char* key : {"error.aiBannerLogin", "error.aiBannerActionLogin", "error.aiBannerActionChat"})
        EXPECT_NE(L10n::shared().t(key), key);
}

TEST(TopBarAIErrorBannerTest, OnlyASignInOnTheRelayResolvesARefusedCredential) {
    using State = AccountSession::State;
    struct Case {
        std::optional<std::string> code;
        State state;
        bool relay;
        bool resolved;
    };
    // Resolution needs all three: code "auth", state loggedIn and the relay. The other rows each
    // break one of these conditions.
    const Case cases[] = {
        {"auth", State::loggedIn, true, true},        {"auth", State::loggedIn, false, false},
        {"auth", State::tokenInvalid, true, false},   {"auth", State::loggedOut, true, false},
        {"quota", State::loggedIn, true, false},      {"rateLimited", State::loggedIn, true, false},
        {std::nullopt, State::loggedIn, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TopBarAIErrorBannerRelief::isResolved(notice(c.code, "x"), {c.state, c.relay}), c.resolved)
            << c.code.value_or("none") << " " << toString(c.state) << " " << c.relay;
}

TEST(TopBarAIErrorBannerTest, NestedTurnsAnnounceOneStartAndOneFinish) {
    EXPECT_STREQ(NotificationNames::aiTurnStarted, "AITurnStarted");
    EXPECT_STREQ(NotificationNames::aiTurnFinished, "AITurnFinished");
    Arranger arranger;
    std::vector<std::pair<std::string, const Arranger*>> posted;
    const auto record = [&](const Notification& n) {
        const auto it = n.userInfo.find("object");
        // The cast must name the exact stored type, or any_cast throws. An absent sender becomes
        // null and fails the final comparison.
        posted.emplace_back(n.name, it == n.userInfo.end() ? nullptr : std::any_cast<Arranger*>(it->second));
    };
    auto started = NotificationCenter::defaultCenter().addObserver(NotificationNames::aiTurnStarted, record);
    auto finished = NotificationCenter::defaultCenter().addObserver(NotificationNames::aiTurnFinished, record);

    const int64_t outer = arranger.beginAITurn();
    const int64_t inner = arranger.beginAITurn();
    arranger.finishAITurn(inner, true);
    // The one entry is the outer start: the inner begin and finish add nothing. With no wait
    // before this check, delivery has to be synchronous.
    EXPECT_EQ(posted.size(), 1u);
    arranger.finishAITurn(outer, true);
    // Senders compare by address, so both posts must carry this very arranger.
    const std::vector<std::pair<std::string, const Arranger*>> expected = {{"AITurnStarted", &arranger},
                                                                           {"AITurnFinished", &arranger}};
    EXPECT_EQ(posted, expected);
}

}  // namespace
}  // namespace qarn
