#pragma once
// The host side of the engine's tool calls: the adapter the engine calls from its worker threads,
// the per-turn context the dispatch writes, and the dispatch of one call by its name.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/engine/AIHostToolExecuting.h"
#include "ai/tools/AIClarificationRequest.h"
#include "ai/tools/AICommand.h"
#include "ai/transport/AIServiceMessage.h"

namespace qarn {

class AISession;
class Arranger;
class SettingsStore;

// What the tool calls of one turn leave behind for the turn driver.
struct TurnToolHandlerContext {
    std::vector<AICommand> appliedCommands;
    std::optional<Json> pendingPlanDoc;
    std::optional<AIClarificationRequest> pendingClarification;
    // A call held for the user's decision; it has not run.
    struct HeldCall {
        std::string id;
        AICommand call;
    };
    std::optional<HeldCall> pendingHighRisk;
};

// Forwards every engine tool call to a replaceable handler. The engine calls from its own
// threads and is blocked until the call is done; that is safe because the main thread never
// waits for the engine.
class AIHostAdapter final : public AIHostToolExecuting {
public:
    using Handler = std::function<std::string(const std::string& name, const Json& arguments,
                                              const std::optional<std::string>& callID)>;

    AIHostAdapter(SettingsStore& settingsStore, Arranger& arranger)
        : settingsStore(settingsStore), arranger(arranger) {}

    SettingsStore& settingsStore;
    Arranger& arranger;
    // Runs on the main thread.
    Handler toolHandler;
    // Runs on the engine's thread, before the main-thread handler; an answer ends the call. For
    // the network and file tools, which must not hold up the main thread.
    std::function<std::optional<std::string>(const std::string& name, const Json& arguments)> offMainHandler;
    // Tools that answer later on the main thread (the mix analysis): started on the main thread,
    // answered through `done` there; the engine's thread waits for the answer. False: not one of
    // them, the call goes on to `toolHandler`.
    std::function<bool(const std::string& name, const Json& arguments, std::function<void(std::string)> done)>
        deferredHandler;

    // Throws AIEngineExecutionError::unknownHostAction when no handler is installed; errors of
    // the handler pass through unchanged.
    std::string performTool(const std::string& name, const Json& arguments,
                            const std::optional<std::string>& callID) override;
};

// The dispatch of one engine tool call on the main thread. Never throws: refusals and failures
// are result texts for the model.
std::string handleEngineToolCall(AISession& session, const std::string& name, const Json& args,
                                 const std::optional<std::string>& callID, bool isAuto, TurnToolHandlerContext& ctx);

// The getInfo answer for the call's "info" argument; nothing when no key answers.
std::optional<std::string> buildGetInfoResults(AISession& session, const Json& args);

// The message without the tool calls whose arguments are neither empty nor a JSON object.
AIService::Message dropMalformedToolCalls(const AIService::Message& message);

}  // namespace qarn
