#pragma once
// The one operation through which the engine has a tool call carried out by its host.
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Json.h"

namespace qarn {

class AIHostToolExecuting {
public:
    virtual ~AIHostToolExecuting() = default;
    // `arguments` is a JSON object. Read-lane calls of one round may be in flight at once; an
    // executor that cannot run calls side by side serialises them itself. May throw; the error's
    // text becomes that call's result.
    virtual std::string performTool(const std::string& name, const Json& arguments,
                                    const std::optional<std::string>& callID) = 0;
};

// An executor has no handler for the tool.
class AIEngineExecutionError : public Error {
public:
    enum class Case { unknownHostAction };
    static AIEngineExecutionError unknownHostAction(std::string toolName) {
        return AIEngineExecutionError(std::move(toolName));
    }
    Case errorCase() const { return Case::unknownHostAction; }
    const std::string& toolName() const { return toolName_; }
    std::string describe() const override { return "unknownHostAction(\"" + toolName_ + "\")"; }
    bool operator==(const AIEngineExecutionError& other) const { return toolName_ == other.toolName_; }

private:
    explicit AIEngineExecutionError(std::string toolName)
        : Error("未知宿主动作：" + toolName), toolName_(std::move(toolName)) {}
    std::string toolName_;
};

}  // namespace qarn
