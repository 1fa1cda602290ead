/*
 * Sorts a turn failure into the sign-in case or the case for everything else, and supplies the
 * texts for both. classify and isResolved rest on the same isAuth test, so a failure that signing
 * in can resolve is also one that gets the sign-in banner.
 */
#include "ui/chat/TopBarAIErrorBanner.h"

#include <nlohmann/json.hpp>

#include "foundation/L10n.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

constexpr std::string_view crossMark = "\u274C";

bool isAuth(const AISession::TurnFailureNotice& notice) {
    // The code is dereferenced only after the check that there is one.
    return notice.code && providerFailureCodeFromString(*notice.code) == AIProviderFailureCode::auth;
}

}  // namespace

TopBarAIErrorBannerKind TopBarAIErrorBannerKind::classify(const AISession::TurnFailureNotice& notice,
                                                          bool isQarnSupply) {
    if (isAuth(notice) && isQarnSupply) return {Login{}};
    return {Other{firstLine(notice.panelText)}};
}

std::string TopBarAIErrorBannerKind::firstLine(std::string_view panelText) {
    std::string_view line = panelText;
    for (size_t start = 0; start <= panelText.size();) {
        // On the last line find gives npos, which min turns into the text's size. For "\n\nHi" the
        // start moves over 0 and 1 to 2, the end is 4, and the line is "Hi".
        const size_t end = std::min(panelText.find('\n', start), panelText.size());
        if (end > start) {
            line = panelText.substr(start, end - start);
            break;
        }
        start = end + 1;
    }
    std::string result(line);
    // Only a line with the mark is trimmed. A line holding nothing but the mark becomes empty and
    // falls through to the generic text.
    if (line.starts_with(crossMark)) result = unicode::trimmedBlanks(line.substr(crossMark.size()));
    if (result.empty()) return L10n::shared().t("error.aiBannerGeneric");
    return result;
}

std::string TopBarAIErrorBannerKind::message() const {
    if (const auto* other = std::get_if<Other>(&value)) return other->summary;
    return L10n::shared().t("error.aiBannerLogin");
}

std::string TopBarAIErrorBannerKind::actionTitle() const {
    return L10n::shared().t(std::holds_alternative<Login>(value) ? "error.aiBannerActionLogin"
                                                                 : "error.aiBannerActionChat");
}

bool TopBarAIErrorBannerRelief::isResolved(const AISession::TurnFailureNotice& notice, const Context& context) {
    // Being signed in is not enough while another supply is in use.
    return isAuth(notice) && context.isQarnSupply && context.accountState == AccountSession::State::loggedIn;
}

}  // namespace qarn
