#pragma once
// The title bar's account entry without drawing: its look from the account session, what a click
// opens, the popover's actions, and the onboarding card shown until it has been seen once. Texts
// are looked up when a presentation is built. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/QarnAccountClient.h"
#include "account/QarnAccountCommands.h"
#include "account/QarnAccountSession.h"

namespace qarn {

class SettingsStore;

struct QarnAccountEntryPresentation {
    enum class Kind { signIn, avatar, expired };

    Kind kind = Kind::signIn;
    std::optional<std::string> initial;  // avatar only
    std::optional<std::string> label;    // signIn and expired only
    std::string help;

    bool operator==(const QarnAccountEntryPresentation&) const = default;
};

struct QarnAccountEntry {
    QarnAccountEntry() = delete;
    using State = AccountSession::State;

    enum class TapAction { presentLogin, showAccountPopover };
    enum class PopoverAction { accountSettings, signOut };

    static constexpr const char* settingsSection = "qarnAccount";

    static const std::vector<PopoverAction>& allPopoverActions();
    static std::string_view toString(PopoverAction action);
    // Exact, case-sensitive.
    static std::optional<PopoverAction> popoverActionFromString(std::string_view text);
    static std::string_view titleKey(PopoverAction action);

    static QarnAccountEntryPresentation presentation(const QarnAccountSession& session);
    static QarnAccountEntryPresentation presentation(State state, const std::optional<std::string>& maskedIdentifier,
                                                     bool isWeChatUser);
    // The first character of the trimmed identifier in upper case; else the WeChat initial for a
    // WeChat user; else none.
    static std::optional<std::string> initial(const std::optional<std::string>& maskedIdentifier, bool isWeChatUser);
    static std::string identifierText(const std::optional<std::string>& maskedIdentifier, bool isWeChatUser);
    static TapAction tapAction(State state);

    // accountSettings: `openSettings(settingsSection)` then `completion`, both before returning.
    // signOut: runs the sign-out command (the session is signed out before the service is told)
    // and calls `completion` when it reports; returns at once.
    static void perform(PopoverAction action, SettingsStore& store, std::shared_ptr<QarnAccountClient> client,
                        const std::function<void(const std::string& section)>& openSettings,
                        std::function<void()> completion = {},
                        QarnAccountCommands commands = QarnAccountCommands::installed());
};

struct QarnAccountOnboarding {
    QarnAccountOnboarding() = delete;
    using State = AccountSession::State;

    static bool shouldShowCard(State state, bool seen);
    static bool shouldShowCard(const SettingsStore& store);
    // True when this call set the flag (and saved the settings at once).
    static bool markSeen(SettingsStore& store);
    // The first sign-in by any route sets the flag for good.
    static void noteSessionTransition(State to, SettingsStore& store);
};

}  // namespace qarn
