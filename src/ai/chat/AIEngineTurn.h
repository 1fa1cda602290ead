#pragma once
// The set-up of one assistant turn on the conversation engine: the back-end and engine-session
// configurations, the callbacks that publish the stream to the session, the host adapter and its
// tool handler, the history copied in and the turn's working record.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/chat/AIHostAdapter.h"
#include "ai/chat/AISession.h"
#include "ai/chat/AIStreamPublishBuffer.h"
#include "ai/engine/AIContextCompactionPolicy.h"
#include "ai/engine/AIEngineSession.h"
#include "ai/tools/WebFetchService.h"
#include "ai/transport/AIEngineStreamBackend.h"
#include "platform/Task.h"

namespace qarn {

enum class EngineTurnOutcome { finished, paused };

struct EngineTurnRequest {
    std::vector<AIService::Message> msgs;
    bool isAuto = true;
    std::string msgID;
    std::string message;
    bool useTools = true;
    std::optional<std::set<std::string>> toolWhitelist;
    AIEngineModelCapability capability = AIEngineModelCapability::defaultCapability();
    std::optional<AISession::AITurnState> resumedTurnState;
    std::optional<std::string> continuationReminder;
    std::function<void()> onFinished;
    // The launch's generation: work the turn posts to the main loop is dropped once a newer turn
    // was launched. Absent: never dropped.
    std::optional<int64_t> generation;
    // The turn's own stop: a tool call that reaches the main thread after it changes nothing.
    std::optional<CancellationToken> cancelToken;
};

// Everything one turn runs with; released when the turn ends.
struct EngineTurnSetup {
    std::shared_ptr<AIEngineSession> engine;
    std::shared_ptr<AIHostAdapter> adapter;
    std::shared_ptr<TurnToolHandlerContext> toolContext;
    std::shared_ptr<AIStreamPublishBuffer> contentBuffer;
    std::shared_ptr<AIStreamPublishBuffer> reasoningBuffer;
    // Set once a request of the turn ran past the reply's size limit.
    std::shared_ptr<std::atomic<bool>> overLimit = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<LockedBox<std::optional<std::string>>> effortOverride;
    AISession::RoundGuardState guards;
    std::function<std::optional<std::string>()> downgradeEffort;
    AISession::AITurnState turnState;
    std::optional<std::string> turnId;
    std::vector<AIEngineMessage> historySnapshot;
    size_t messageCount = 0;
    bool confirmedTurn = false;
    bool fromTopBar = false;
    AISupplyMode supplyMode = AISupplyMode::qarn;
    bool officialRelay = false;
    // Sent without a key (a local endpoint takes none): a refusal by the service means the key is missing.
    bool keyless = false;
};

namespace AIEngineTurn {

// The line that follows what a broken stream had shown before its request is sent again.
inline constexpr const char* resendMarkerKey = "chat.stream.resent";

// The answer to a tool call that reaches the main thread after its turn was stopped.
inline constexpr const char* stoppedTurnAnswer = "错误：回合已停止，未执行";

inline constexpr const char* longTaskReminder =
    "（这是长任务：连续执行，不要中途总结或请示；每完成一个阶段直接进入下一阶段；只有全部完成才收尾；如确需用户决策，用"
    " askClarification。）";

// The first `count` characters (grapheme clusters) of `text`, for debug lines.
std::string leadingCharacters(const std::string& text, size_t count);

AIRetryPolicy retryPolicy();
AICompactionConfig compactionConfig(int64_t windowTokens);
AIEngineSessionConfig sessionConfig(const std::set<std::string, std::less<>>& whitelist, bool useTools);
// The relay-only fields are set only for a destination on the official relay.
AIEngineStreamBackend::Config backendConfig(AISession& session, const AISupplyAssembly::Destination& destination,
                                            const AIEngineModelCapability& capability,
                                            std::shared_ptr<LockedBox<std::optional<std::string>>> effortOverride,
                                            std::optional<int64_t> generation = std::nullopt);
// The official relay's lower effort tier: "max", "xhigh" and "ultra" give "high", "high" gives
// "medium", anything else none.
std::optional<std::string> downgradedTier(const std::string& effort);

// Builds the turn on the main thread; opens the undo unit unless a resumed state is given.
// `clock` drives the publish buffers (absent: the monotonic clock).
EngineTurnSetup setUp(AISession& session, const EngineTurnRequest& request, std::function<double()> clock = nullptr);

// The whole turn: the route-configuration wait, the set-up, then the engine runs on a worker until
// the turn ends, pauses, fails or is cancelled. Never throws. `token` is the turn's own; it aborts
// the engine and its transfer.
Task<EngineTurnOutcome> run(std::shared_ptr<AISession> session, EngineTurnRequest request, CancellationToken token,
                            std::function<double()> clock = nullptr);

// The tool handler of the turn, on the main thread: the session's own tools, then the dispatch,
// then the pause check.
std::string handleTool(const std::weak_ptr<AISession>& session, bool isAuto, TurnToolHandlerContext& ctx,
                       const std::string& name, const Json& args, const std::optional<std::string>& callID);
// analyzeMix through the session's mix-analysis tool; answers through `done` on the main thread.
bool startAnalyzeMix(const std::weak_ptr<AISession>& session, const std::shared_ptr<TurnToolHandlerContext>& ctx,
                     const Json& args, std::function<void(std::string)> done);
// The web and file tools, off the main thread; nothing for every other tool.
std::optional<std::string> handleOffMainTool(const std::string& name, const Json& args,
                                             const WebFetchSession& webSession);

}  // namespace AIEngineTurn

}  // namespace qarn
