/*
 * Holds a short MCP conversation with a child process over its standard input and output and turns
 * the outcome into a result or a typed failure. The child's output callback fills SelfCheckLines
 * and its error callback fills SelfCheckErrors, while SelfCheckSession writes requests and blocks
 * for the next line. The order is fixed: initialize, the initialized notification, tools/list,
 * then a call of query_state, with each reply read before the next request goes out. Both buffers
 * are shared between the callbacks and the waiting caller, so each has its own mutex.
 */
#include "agent/setup/AgentSetupSelfCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "agent/protocol/AgentJSONValue.h"
#include "agent/setup/AgentSetupWriter.h"
#include "platform/ChildProcess.h"
#include "platform/Unicode.h"

namespace qarn {

// Private, so failures are made through the factories below. expected and actual stay 0 except in
// toolCountMismatch, which sets both, and processExited, which keeps the exit status in actual.
AgentSetupSelfCheckFailure::AgentSetupSelfCheckFailure(Case kind, std::string detail, std::string message,
                                                       std::int64_t expected, std::int64_t actual)
    : Error(std::move(message)), kind_(kind), detail_(std::move(detail)), expected_(expected), actual_(actual) {}

AgentSetupSelfCheckFailure AgentSetupSelfCheckFailure::binaryMissing(std::string path) {
    // Built in its own statement because the next one moves path away; the other factories that
    // take a string follow the same order.
    std::string message = "qarn-mcp not found at " + path;
    return {Case::binaryMissing, std::move(path), std::move(message)};
}
AgentSetupSelfCheckFailure AgentSetupSelfCheckFailure::launchFailed(std::string detail) {
    std::string message = "cannot launch qarn-mcp: " + detail;
    return {Case::launchFailed, std::move(detail), std::move(message)};
}
AgentSetupSelfCheckFailure AgentSetupSelfCheckFailure::timedOut(std::string stage) {
    std::string message = "qarn-mcp did not answer " + stage + " in time";
    return {Case::timedOut, std::move(stage), std::move(message)};
}
AgentSetupSelfCheckFailure AgentSetupSelfCheckFailure::handshakeFailed(std::string detail) {
    std::string message = "handshake failed: " + detail;
    return {Case::handshakeFailed, std::move(detail), std::move(message)};
}
AgentSetupSelfCheckFailure AgentSetupSelfCheckFailure::toolCountMismatch(std::int64_t expected, std::int64_t actual) {
    return {Case::toolCountMismatch,
            {},
            "tool count mismatch (expected " + std::to_string(expected) + ", got " + std::to_string(actual) + ")",
            expected,
            actual};
}
AgentSetupSelfCheckFailure AgentSetupSelfCheckFailure::processExited(std::int32_t status, std::string detail) {
    std::string message = "qarn-mcp exited with " + std::to_string(status) + " before answering: " + detail;
    return {Case::processExited, std::move(detail), std::move(message), 0, status};
}
AgentSetupSelfCheckFailure AgentSetupSelfCheckFailure::unauthorized(std::string detail) {
    std::string message = "token rejected: " + detail;
    return {Case::unauthorized, std::move(detail), std::move(message)};
}
AgentSetupSelfCheckFailure AgentSetupSelfCheckFailure::connectionFailed(std::string detail) {
    std::string message = "cannot reach Qarn: " + detail;
    return {Case::connectionFailed, std::move(detail), std::move(message)};
}
AgentSetupSelfCheckFailure AgentSetupSelfCheckFailure::callFailed(std::string detail) {
    std::string message = "tool call failed: " + detail;
    return {Case::callFailed, std::move(detail), std::move(message)};
}

std::string AgentSetupSelfCheckFailure::describe() const {
    // Indexed by the enum's numeric value, so the names must stand in the order in which Case
    // declares them, and a new case needs its name at the same position.
    static const char* const names[] = {"binaryMissing",   "launchFailed",      "timedOut",
                                        "handshakeFailed", "toolCountMismatch", "processExited",
                                        "unauthorized",    "connectionFailed",  "callFailed"};
    const std::string name = names[static_cast<int>(kind_)];
    if (kind_ == Case::toolCountMismatch)
        return name + "(expected: " + std::to_string(expected_) + ", actual: " + std::to_string(actual_) + ")";
    // The status comes from actual_: an exit with 3 and no error text reads processExited(3, "no
    // output").
    if (kind_ == Case::processExited) return name + "(" + std::to_string(actual_) + ", \"" + detail_ + "\")";
    return name + "(\"" + detail_ + "\")";
}

namespace {

using Failure = AgentSetupSelfCheckFailure;
using V = AgentJSONValue;

// qarn-mcp's standard output, handed out line by line.
struct SelfCheckLines {
    // Guards buffer, lines and closed, which the child's callbacks change while next waits on
    // them.
    std::mutex mu;
    std::condition_variable arrived;
    // Bytes received after the last line feed, an unfinished line that waits for its next block.
    std::string buffer;
    std::deque<std::string> lines;
    // Once set, next no longer blocks; lines already queued are still handed out first.
    bool closed = false;

    // Blocks may cut lines anywhere. The blocks {"a": and 1} plus a line feed plus { queue the one
    // line {"a":1} and leave { in buffer.
    void ingest(std::string_view block) {
        {
            std::lock_guard lock(mu);
            buffer.append(block);
            for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
                // Converted per whole line and not per block, so a character whose bytes were
                // split over two blocks is complete by now.
                std::string line = unicode::wellFormedUTF8(std::string_view(buffer).substr(0, end));
                buffer.erase(0, end + 1);
                while (!line.empty() && line.front() == '\r') line.erase(line.begin());
                while (!line.empty() && line.back() == '\r') line.pop_back();
                // Empty lines, and those of carriage returns alone, are dropped; otherwise answer
                // would try to decode one as a reply.
                if (!line.empty()) lines.push_back(std::move(line));
            }
        }
        // Notified after the lock is released, so the woken reader does not run straight into a
        // held mutex.
        arrived.notify_all();
    }
    // Reached from the child's end, from a failed launch and from the session's destructor; a
    // repeated call changes nothing for a reader.
    void finish() {
        {
            std::lock_guard lock(mu);
            closed = true;
        }
        arrived.notify_all();
    }
    // An empty result means either that the time ran out or that the output closed with nothing
    // queued. The caller tells the two apart by asking whether the child has ended.
    std::optional<std::string> next(double timeout) {
        std::unique_lock lock(mu);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        // The predicate is checked again after each wake-up, so a spurious one does not end the
        // wait, and the fixed deadline keeps several of them from stretching it.
        arrived.wait_until(lock, deadline, [&] { return !lines.empty() || closed; });
        if (lines.empty()) return std::nullopt;
        std::string line = std::move(lines.front());
        lines.pop_front();
        return line;
    }
};

// Collects the child's standard error, which becomes the detail of a processExited failure.
struct SelfCheckErrors {
    std::mutex mu;
    std::string data;
    std::string text() {
        std::lock_guard lock(mu);
        return unicode::wellFormedUTF8(data);
    }
};

// A message "bad" with code -32600 gives "bad (code -32600)"; when both are absent or of another
// type the text is "unknown (code ?)".
std::string errorSummary(const V& error) {
    const V* message = error["message"];
    const V* code = error["code"];
    const auto messageText = message ? message->stringValue() : std::nullopt;
    const auto codeValue = code ? code->intValue() : std::nullopt;
    return messageText.value_or("unknown") + " (code " + (codeValue ? std::to_string(*codeValue) : "?") + ")";
}

// stat follows symbolic links, so a link to a program passes. The regular-file test is needed
// because directories usually carry the execute bit too.
bool isExecutable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool isReadableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// A child ended by signal 9 yields 9, and one with neither code nor signal yields -1, so an ending
// by signal counts as a failure in finish.
std::int32_t endingStatus(const ProcessResult& result) {
    if (result.exitCode) return *result.exitCode;
    return result.signal.value_or(-1);
}

// Holds the child for one exchange. finish ends it in the good case; when a failure is thrown or
// run returns early, the destructor does it.
class SelfCheckSession {
public:
    SelfCheckSession(std::shared_ptr<ChildProcess> child, std::shared_ptr<SelfCheckLines> lines,
                     std::shared_ptr<SelfCheckErrors> errors, double timeout)
        : child_(std::move(child)), lines_(std::move(lines)), errors_(std::move(errors)), timeout_(timeout) {}

    ~SelfCheckSession() {
        // Asks the child to stop, gives it two seconds and then kills it. Skipped once finish has
        // begun, since that does its own waiting and terminating.
        if (!letGo_ && !child_->hasEnded()) {
            child_->terminate();
            if (!child_->waitFor(2.0)) child_->kill();
        }
        child_->waitFor(2.0);
        lines_->finish();
    }

    // The message is encoded completely before the first byte is written, so an encoding failure
    // sends nothing.
    void send(const V& message) {
        std::string line;
        try {
            line = message.encodedString(false);
        } catch (const std::exception&) {
            throw Failure::launchFailed("cannot encode request");
        }
        child_->writeInput(line);
        // MCP over stdio separates messages by line feeds; without this one the child would go on
        // waiting for the rest of the message.
        child_->writeInput("\n");
    }

    // Takes the next line as the reply without comparing ids, so only one request may be open at a
    // time.
    V answer(const std::string& stage) {
        const auto line = lines_->next(timeout_);
        if (!line) {
            // No line while the child still runs is a timeout. If it has ended, its status and
            // error output say more than the missing answer does.
            if (!child_->hasEnded()) throw Failure::timedOut(stage);
            const ProcessResult result = child_->wait();
            std::string detail = trimmedSetupText(errors_->text());
            throw Failure::processExited(endingStatus(result), detail.empty() ? "no output" : detail);
        }
        V value;
        try {
            value = V::decode(*line);
        } catch (const std::exception&) {
            throw Failure::handshakeFailed("unparseable response");
        }
        // A JSON-RPC error at any stage ends here as handshakeFailed, also for tools/call. A tool
        // that ran and failed reports through result.isError instead, which run examines.
        if (const V* error = value["error"]) throw Failure::handshakeFailed(errorSummary(*error));
        return value;
    }

    // Closes qarn-mcp's input and waits for a clean exit.
    void finish() {
        // End of input is how an MCP stdio server learns that its client is done.
        child_->closeInput();
        // Set before the wait, because the destructor also runs after the throws below and must
        // not repeat the termination.
        letGo_ = true;
        const auto result = child_->waitFor(5.0);
        if (!result) {
            child_->terminate();
            // There is no exit status to report yet, so -1 stands in for it.
            throw Failure::processExited(-1, "qarn-mcp did not exit after stdin closed");
        }
        // Correct answers are not enough: a non-zero ending still fails the check.
        if (endingStatus(*result) != 0)
            throw Failure::processExited(endingStatus(*result), trimmedSetupText(errors_->text()));
    }

private:
    std::shared_ptr<ChildProcess> child_;
    std::shared_ptr<SelfCheckLines> lines_;
    std::shared_ptr<SelfCheckErrors> errors_;
    double timeout_;
    bool letGo_ = false;
};

// Name and version stay empty when serverInfo is null, lacks them or holds something other than
// strings; that is not a failure.
AgentSetupSelfCheckResult resultFrom(std::int64_t toolCount, const V* serverInfo) {
    AgentSetupSelfCheckResult result;
    result.toolCount = toolCount;
    if (serverInfo) {
        if (const V* name = (*serverInfo)["name"]) result.serverName = name->stringValue();
        if (const V* version = (*serverInfo)["version"]) result.serverVersion = version->stringValue();
    }
    return result;
}

}  // namespace

AgentSetupSelfCheckResult AgentSetupSelfCheck::run(const std::string& binaryPath, const std::string& socketPath,
                                                   const std::string& tokenFilePath, std::int64_t expectedToolCount,
                                                   double timeout, std::optional<CancellationToken> cancellation) {
    // Both files are tested before a process starts, so a wrong path is reported by name and not
    // as a puzzling exit of the child.
    if (!isExecutable(binaryPath)) throw Failure::binaryMissing(binaryPath);
    if (!isReadableFile(tokenFilePath))
        throw Failure::handshakeFailed("token file is not readable at " + tokenFilePath);

    // The callbacks hold their own shared_ptr copies, so the buffers outlive this call if a
    // callback does.
    auto lines = std::make_shared<SelfCheckLines>();
    auto errors = std::make_shared<SelfCheckErrors>();
    ProcessOptions options;
    options.arguments = {binaryPath, "--socket", socketPath, "--token-file", tokenFilePath};
    options.input = ProcessOptions::Input::pipe;
    options.cancellation = std::move(cancellation);
    options.onOutput = [lines](std::string_view block) { lines->ingest(block); };
    options.onError = [errors](std::string_view block) {
        std::lock_guard lock(errors->mu);
        // The size is tested before the append, so the last accepted block may pass 1048576 bytes:
        // 1048570 plus a block of 100 gives 1048670, and later blocks are dropped.
        if (errors->data.size() < (std::size_t(1) << 20)) errors->data.append(block);
    };
    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::launch(std::move(options));
    } catch (const std::exception& error) {
        lines->finish();
        throw Failure::launchFailed(error.what());
    }
    // Wakes a waiting next as soon as the child dies, so an early crash is reported without
    // sitting out the timeout.
    child->onEnd([lines](const ProcessResult&) { lines->finish(); });
    // From here on, each way out of the function, thrown failures included, runs the session's
    // destructor.
    SelfCheckSession session(child, lines, errors, timeout);

    session.send(V::object({{"jsonrpc", V::string("2.0")},
                            {"id", V::int_(1)},
                            {"method", V::string("initialize")},
                            {"params", V::object({{"protocolVersion", V::string("2025-06-18")},
                                                  {"capabilities", V::object({})},
                                                  {"clientInfo", V::object({{"name", V::string("qarn-oneclick")},
                                                                            {"version", V::string("1.0")}})}})}}));
    const V initialized = session.answer("initialize");
    std::optional<V> serverInfo;
    if (const V* result = initialized["result"])
        if (const V* info = (*result)["serverInfo"]) serverInfo = *info;

    // A notification carries no id and gets no reply, so no answer call follows it; waiting for
    // one would take the reply to tools/list or time out.
    session.send(V::object({{"jsonrpc", V::string("2.0")}, {"method", V::string("notifications/initialized")}}));
    session.send(V::object({{"jsonrpc", V::string("2.0")}, {"id", V::int_(2)}, {"method", V::string("tools/list")}}));
    const V listed = session.answer("tools/list");
    // Stays 0 when the reply has no tools array, which then shows up as a count mismatch unless 0
    // was expected.
    std::int64_t toolCount = 0;
    if (const V* result = listed["result"])
        if (const V* tools = (*result)["tools"])
            if (const auto* array = tools->arrayValue()) toolCount = static_cast<std::int64_t>(array->size());

    session.send(
        V::object({{"jsonrpc", V::string("2.0")},
                   {"id", V::int_(3)},
                   {"method", V::string("tools/call")},
                   {"params", V::object({{"name", V::string("query_state")}, {"arguments", V::object({})}})}}));
    const V called = session.answer("tools/call query_state");
    if (const V* result = called["result"]) {
        const V* isError = (*result)["isError"];
        // boolValue gives an optional, so an isError that is missing or not a boolean counts as
        // success.
        if (isError && isError->boolValue() == true) {
            const V* structured = (*result)["structuredContent"];
            const V* error = structured ? (*structured)["error"] : nullptr;
            const V* reasonValue = error ? (*error)["reason"] : nullptr;
            const V* messageValue = error ? (*error)["message"] : nullptr;
            // Missing parts fall back step by step: without structuredContent the reason is
            // "error" and the message repeats it, which ends as callFailed with "error: error".
            const std::string reason = reasonValue ? reasonValue->stringValue().value_or("error") : "error";
            const std::string message = messageValue ? messageValue->stringValue().value_or(reason) : reason;
            // The reason is searched for fragments in this order, so connection_failed matches
            // "connection" below and the first match decides.
            if (reason.find("unauthorized") != std::string::npos) throw Failure::unauthorized(message);
            // An unreachable or wrong socket proves nothing; the workstation answering without a
            // project does.
            if (reason.find("connection") != std::string::npos) throw Failure::connectionFailed(message);
            // Returns the listed count as it is, without comparing it with expectedToolCount, and
            // leaves ending the child to the session's destructor.
            if (reason.find("app_state") != std::string::npos)
                return resultFrom(toolCount, serverInfo ? &*serverInfo : nullptr);
            throw Failure::callFailed(reason + ": " + message);
        }
    }

    // Runs before the counts are compared, so a bad exit is reported ahead of a mismatch.
    session.finish();
    if (toolCount != expectedToolCount) throw Failure::toolCountMismatch(expectedToolCount, toolCount);
    return resultFrom(expectedToolCount, serverInfo ? &*serverInfo : nullptr);
}

}  // namespace qarn
