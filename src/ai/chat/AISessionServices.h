#pragma once
// What a chat session needs of neighbours that live outside the chat: the account that signs
// relay requests and the mix-analysis tool. Each has a form that works without its neighbour.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/settings/AccountSession.h"
#include "model/settings/QarnAIRouteConfig.h"
#include "platform/Json.h"

namespace qarn {

struct Arrangement;
class SettingsStore;
struct MixAnalysisReport;
struct MixdownRequest;

// The account as the session sees it: the sign-in state, the token sent as the relay's key and
// the relay's route. The base is signed out, with no token and no route.
class AIAccountLink {
public:
    virtual ~AIAccountLink() = default;
    virtual AccountSession::State state() const { return AccountSession::State::loggedOut; }
    virtual std::optional<std::string> currentToken() const { return std::nullopt; }
    virtual std::optional<QarnAIRouteConfig> routeConfig() const { return std::nullopt; }
};

// The settings store's account session, read at each call, so a sign-in or a fetched route is
// seen by the next request. A store without a session counts as signed out.
class SettingsAccountLink final : public AIAccountLink {
public:
    explicit SettingsAccountLink(const SettingsStore& store) : store_(store) {}
    AccountSession::State state() const override;
    std::optional<std::string> currentToken() const override;
    std::optional<QarnAIRouteConfig> routeConfig() const override;

private:
    const SettingsStore& store_;
};

// The analyzeMix tool of one session. It keeps its last report between turns, which the goal's
// self-assessment reads and replaces too. The base has no analysis engine: every analysis fails
// with the tool's failure text.
class AIMixAnalysisTool {
public:
    // Builds the whole project's mixdown request; throws when it cannot.
    using RequestFactory = std::function<MixdownRequest()>;
    using Completion = std::function<void(std::string)>;

    static constexpr const char* failurePrefix = "混音分析失败：";
    static constexpr const char* unavailableReason = "本机未提供混音分析";

    virtual ~AIMixAnalysisTool() = default;
    // Answers with the tool's text for the model, on the main thread; never fails.
    virtual void analyze(const Json& arguments, const Arrangement& arrangement, RequestFactory makeRequest,
                         Completion done);
    virtual std::shared_ptr<const MixAnalysisReport> lastMixAnalysis() const { return nullptr; }
    virtual void recordAnalysis(std::shared_ptr<const MixAnalysisReport> report) { (void)report; }
};

}  // namespace qarn
