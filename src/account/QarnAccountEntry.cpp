/*
 * Turns the account session's state into what the title bar shows and does, and decides when the
 * onboarding card appears. A presentation is computed from the state, the masked identifier and
 * the WeChat flag, with nothing cached here. Popover actions go through perform(), which answers
 * the settings action directly and posts sign-out to the main loop. The onboarding functions share
 * one saved settings flag, which is set here and not cleared.
 */
#include "account/QarnAccountEntry.h"

#include <nlohmann/json.hpp>

#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

std::string entryText(const char* key) { return L10n::shared().t(key); }

}  // namespace

const std::vector<QarnAccountEntry::PopoverAction>& QarnAccountEntry::allPopoverActions() {
    static const std::vector<PopoverAction> all = {PopoverAction::accountSettings, PopoverAction::signOut};
    return all;
}

std::string_view QarnAccountEntry::toString(PopoverAction action) {
    return action == PopoverAction::signOut ? "signOut" : "accountSettings";
}

std::optional<QarnAccountEntry::PopoverAction> QarnAccountEntry::popoverActionFromString(std::string_view text) {
    // Compares against toString(), so the names are spelled in one place; a new action must be
    // added to allPopoverActions() and toString() to be found here.
    for (PopoverAction action : allPopoverActions())
        if (toString(action) == text) return action;
    return std::nullopt;
}

std::string_view QarnAccountEntry::titleKey(PopoverAction action) {
    return action == PopoverAction::signOut ? "account.signOut" : "account.settings";
}

QarnAccountEntryPresentation QarnAccountEntry::presentation(const QarnAccountSession& session) {
    const auto& profile = session.profile();
    // A session without a profile counts as a non-WeChat user.
    return presentation(session.state(), session.maskedIdentifier(), profile && profile->wechat);
}

QarnAccountEntryPresentation QarnAccountEntry::presentation(State state,
                                                            const std::optional<std::string>& maskedIdentifier,
                                                            bool isWeChatUser) {
    using Kind = QarnAccountEntryPresentation::Kind;
    switch (state) {
        case State::loggedIn:
            return {Kind::avatar, initial(maskedIdentifier, isWeChatUser), std::nullopt,
                    identifierText(maskedIdentifier, isWeChatUser)};
        case State::tokenInvalid:
            return {Kind::expired, std::nullopt, entryText("account.expired"), entryText("account.expiredHelp")};
        case State::loggedOut: break;
    }
    // The signed-out state leaves the switch and lands here, as would a value outside the enum.
    return {Kind::signIn, std::nullopt, entryText("account.signIn"), entryText("account.signInHelp")};
}

std::optional<std::string> QarnAccountEntry::initial(const std::optional<std::string>& maskedIdentifier,
                                                     bool isWeChatUser) {
    if (maskedIdentifier) {
        const std::string trimmed = unicode::trimmed(*maskedIdentifier);
        const auto characters = unicode::characters(trimmed);
        // An identifier of blanks alone has no characters after trimming and falls through to the
        // WeChat initial. " bob" gives "B".
        if (!characters.empty()) return unicode::uppercased(characters.front());
    }
    if (isWeChatUser) return entryText("account.wechatInitial");
    return std::nullopt;
}

std::string QarnAccountEntry::identifierText(const std::optional<std::string>& maskedIdentifier, bool isWeChatUser) {
    // Unlike initial(), this does not trim: an identifier of blanks alone is returned as it
    // stands, and only an empty or absent one gets a generic text.
    if (maskedIdentifier && !maskedIdentifier->empty()) return *maskedIdentifier;
    return isWeChatUser ? entryText("account.wechatUser") : entryText("account.signedIn");
}

QarnAccountEntry::TapAction QarnAccountEntry::tapAction(State state) {
    // An expired session goes to the login dialog too, since the user has to sign in again.
    return state == State::loggedIn ? TapAction::showAccountPopover : TapAction::presentLogin;
}

void QarnAccountEntry::perform(PopoverAction action, SettingsStore& store, std::shared_ptr<QarnAccountClient> client,
                               const std::function<void(const std::string& section)>& openSettings,
                               std::function<void()> completion, QarnAccountCommands commands) {
    if (action == PopoverAction::accountSettings) {
        if (openSettings) openSettings(settingsSection);
        if (completion) completion();
        return;
    }
    // A command passed by the caller wins; the installed table is read only when that member is
    // empty.
    auto logout = commands.logout ? std::move(commands.logout) : QarnAccountCommands::installed().logout;
    // The posted task holds a plain pointer, so the store must outlive the main loop's next turn
    // and whatever the command does with it.
    SettingsStore* target = &store;
    MainLoop::post(
        [logout = std::move(logout), target, client = std::move(client), completion = std::move(completion)]() mutable {
            // The result is ignored: `completion` takes no arguments and runs whatever the command
            // reports.
            logout(Json::object(), *target, std::move(client), [completion](bool, std::optional<std::string>) {
                if (completion) completion();
            });
        });
}

bool QarnAccountOnboarding::shouldShowCard(State state, bool seen) { return !seen && state != State::loggedIn; }

bool QarnAccountOnboarding::shouldShowCard(const SettingsStore& store) {
    const auto& session = store.accountSession();
    // A store without a session counts as signed out, so the card can show before a session
    // exists.
    const State state = session ? session->state() : State::loggedOut;
    return shouldShowCard(state, store.settings().aiAccountOnboardingSeen);
}

bool QarnAccountOnboarding::markSeen(SettingsStore& store) {
    // Returning early avoids a needless save when the flag is already set, which matters because
    // noteSessionTransition() comes here on each sign-in it is told of.
    if (store.settings().aiAccountOnboardingSeen) return false;
    store.update([](AppSettings& settings) { settings.aiAccountOnboardingSeen = true; });
    store.save();
    return true;
}

void QarnAccountOnboarding::noteSessionTransition(State to, SettingsStore& store) {
    if (to == State::loggedIn) markSeen(store);
}

}  // namespace qarn
