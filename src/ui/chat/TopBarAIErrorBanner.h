#pragma once
// The top bar's banner for a failed assistant turn: which kind a failure notice gives, its message
// and action title from the language packs, and when a shown banner counts as resolved. Also the
// names of the notifications with which the arranger announces an assistant turn's start and end.
#include <string>
#include <string_view>
#include <variant>

#include "ai/chat/AISession.h"
#include "arranger/Arranger.h"
#include "model/settings/AccountSession.h"

namespace qarn {

namespace NotificationNames {
// Posted by the arranger, with itself as object and no user information, on the main thread:
// started when its assistant-turn depth rises from 0, finished whenever a finish leaves it at 0.
inline constexpr const char* aiTurnStarted = Arranger::aiTurnStarted;
inline constexpr const char* aiTurnFinished = Arranger::aiTurnFinished;
}  // namespace NotificationNames

struct TopBarAIErrorBannerKind {
    // Any failure the user cannot fix by signing in: the summary is the message.
    struct Other {
        std::string summary;
        bool operator==(const Other&) const = default;
    };
    // The official relay refused the account's credentials.
    struct Login {
        bool operator==(const Login&) const = default;
    };

    std::variant<Other, Login> value;

    // `login` only for a refused credential under the official relay, where signing in mends it; a
    // key of the user's own provider refused is `other`, since no sign-in would clear that banner.
    // Every other code (quota and rate limits too) and no code give `other` with the first line
    // of the panel text.
    static TopBarAIErrorBannerKind classify(const AISession::TurnFailureNotice& notice, bool isQarnSupply);
    // The first non-empty line (the whole text when there is none); a leading "❌" is dropped and
    // the blanks around the rest trimmed; an empty result gives the generic banner text.
    static std::string firstLine(std::string_view panelText);

    // Read from the current language at each call.
    std::string message() const;
    std::string actionTitle() const;

    bool operator==(const TopBarAIErrorBannerKind&) const = default;
};

struct TopBarAIErrorBannerRelief {
    TopBarAIErrorBannerRelief() = delete;

    struct Context {
        AccountSession::State accountState = AccountSession::State::loggedOut;
        bool isQarnSupply = false;
        bool operator==(const Context&) const = default;
    };

    // A refused credential is resolved once the user is signed in under the official relay;
    // nothing else resolves by itself.
    static bool isResolved(const AISession::TurnFailureNotice& notice, const Context& context);
};

}  // namespace qarn
