#pragma once
// The qarn-host program run by a test, and the plain socket client's request helpers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../agent/server/AgentSocketTestClient.h"
#include "agent/protocol/AgentJSONValue.h"
#include "platform/ChildProcess.h"
#include "platform/Files.h"
#include "support/Patience.h"
#include "support/Reading.h"

extern char** environ;

namespace qarn::testing {

namespace fs = std::filesystem;
using V = AgentJSONValue;

// The qarn-host program beside this test, run with its home, data, log and runtime folders in the
// test's folder and no session bus (so no keyring is touched). Its output is read through pipes.
class HostProcess {
public:
    // `withInput`: standard input is a pipe the test writes (else it reads as empty).
    // `environmentChanges` are applied last; an absent value removes the variable.
    HostProcess(const fs::path& folder, std::vector<std::string> extraArguments = {}, bool withInput = false,
                const std::map<std::string, std::optional<std::string>>& environmentChanges = {}) {
        ProcessOptions options;
        options.environment = environment(folder, environmentChanges);
        if (withInput) options.input = ProcessOptions::Input::pipe;
        options.arguments = {program().string()};
        options.arguments.insert(options.arguments.end(), extraArguments.begin(), extraArguments.end());
        // A test that crashes or is killed takes its host with it, instead of leaving it playing.
        options.endWithParent = true;
        // The whole log is kept: tests look for lines in it.
        options.outputLimit = std::size_t(256) << 20;
        options.onOutput = [lines = lines_](std::string_view chunk) {
            {
                std::lock_guard lock(lines->mu);
                lines->pending.append(chunk);
            }
            lines->arrived.notify_all();
        };
        options.onError = [lines = lines_](std::string_view chunk) {
            {
                std::lock_guard lock(lines->mu);
                lines->logPending.append(chunk);
            }
            lines->arrived.notify_all();
        };
        process_ = ChildProcess::launch(std::move(options));
        process_->onEnd([lines = lines_](const ProcessResult&) {
            {
                std::lock_guard lock(lines->mu);
                lines->ended = true;
            }
            lines->arrived.notify_all();
        });
    }

    // The environment ("NAME=value") of a host run in `folder`.
    static std::vector<std::string> environment(
        const fs::path& folder, const std::map<std::string, std::optional<std::string>>& environmentChanges = {}) {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; entry && *entry; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string::npos) variables.emplace(text.substr(0, equals), text.substr(equals + 1));
        }
        variables["QARN_APP_SUPPORT_HOME"] = folder.string();
        variables["HOME"] = (folder / "home").string();
        variables["XDG_DATA_HOME"] = (folder / "data").string();
        variables["XDG_STATE_HOME"] = (folder / "state").string();
        variables["XDG_CACHE_HOME"] = (folder / "cache").string();
        variables["XDG_RUNTIME_DIR"] = (folder / "run").string();
        variables["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (folder / "no-bus").string();
        variables.erase("DISPLAY");
        for (const auto& [name, value] : environmentChanges) {
            if (value) variables[name] = *value;
            else variables.erase(name);
        }
        std::vector<std::string> entries;
        for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
        return entries;
    }

    pid_t pid() const { return process_->pid(); }

    static fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "qarn-host"; }

    // Reads standard output until a line starting with `prefix` (its rest returned), the end, or
    // `kAnswerPatience` seconds.
    std::optional<std::string> awaitLine(const std::string& prefix) {
        std::vector<std::string> passed;
        return awaitLine(prefix, passed);
    }
    // The same, keeping the lines read before that one in `passed`.
    std::optional<std::string> awaitLine(const std::string& prefix, std::vector<std::string>& passed) {
        const std::optional<std::string> line = awaitIn(
            &Lines::pending, [&](const std::string& text) { return text.rfind(prefix, 0) == 0; }, passed);
        if (!line) return std::nullopt;
        return line->substr(prefix.size());
    }
    // Reads the log (standard error) until a line holding `fragment` (the whole line returned), the
    // end, or `kAnswerPatience` seconds.
    std::optional<std::string> awaitLogLine(const std::string& fragment) {
        std::vector<std::string> passed;
        return awaitIn(
            &Lines::logPending, [&](const std::string& text) { return text.find(fragment) != std::string::npos; },
            passed);
    }

    bool writeInput(const std::string& bytes) { return process_->writeInput(bytes); }
    void closeInput() { process_->closeInput(); }

    // Sends `signal` and returns at once.
    void signal(int signal) {
        if (!process_->hasEnded()) ::kill(process_->pid(), signal);
    }
    // Sends `signal` (none: only waits) and waits for the exit; the exit status, -1 for a death by signal.
    int finish(int signal = 0) {
        if (signal && !process_->hasEnded()) ::kill(process_->pid(), signal);
        const ProcessResult result = process_->wait();
        stderr_ = result.errorOutput.text;
        endingSignal_ = result.signal;
        return result.exitCode.value_or(-1);
    }
    // The signal that ended the program, after finish().
    std::optional<int> endingSignal() const { return endingSignal_; }
    const std::string& errorOutput() const { return stderr_; }

private:
    struct Lines {
        std::mutex mu;
        std::condition_variable arrived;
        std::string pending;
        std::string logPending;
        bool ended = false;
    };

    template <class Matches> std::optional<std::string> awaitIn(std::string Lines::*stream, const Matches& matches,
                                                                std::vector<std::string>& passed) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kAnswerPatience);
        std::unique_lock lock(lines_->mu);
        std::string& pending = (*lines_).*stream;
        for (;;) {
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (matches(line)) return line;
                passed.push_back(std::move(line));
            }
            if (lines_->ended) return std::nullopt;
            if (lines_->arrived.wait_until(lock, deadline) == std::cv_status::timeout &&
                pending.find('\n') == std::string::npos)
                return std::nullopt;
        }
    }
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
    std::shared_ptr<ChildProcess> process_;
    std::string stderr_;
    std::optional<int> endingSignal_;
};

inline std::string requestLine(int id, const std::string& method, const std::string& params = "") {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"" +
           (params.empty() ? "" : ",\"params\":" + params) + "}";
}

// The whole response to one request; an answer that is not JSON (or none in time) fails the test.
inline Reading answer(AgentSocketTestClient& client, int id, const std::string& method, const std::string& params = "",
                      CallSite where = {}) {
    const std::string line = client.request(requestLine(id, method, params));
    try {
        return Reading(V::decode(line), method + " " + params, where);
    } catch (const std::exception&) {
        ADD_FAILURE_AT(where.file, where.line) << method << " answered " << line;
        return Reading::absent(method, where);
    }
}

// One request's result, with a test failure when the answer is an error or does not come.
inline Reading resultOf(AgentSocketTestClient& client, int& id, const std::string& method,
                        const std::string& params = "", CallSite where = {}) {
    const Reading response = answer(client, ++id, method, params, where);
    if (!response.present()) return response;
    if (!response.has("result")) {
        ADD_FAILURE_AT(where.file, where.line) << method << " " << params << " answered " << response.encodedString();
        return Reading::absent(method, where);
    }
    return response["result"];
}

inline int64_t errorCode(const Reading& response) {
    return response.has("error") && response["error"].has("code") ? response["error"]["code"].intValue().value_or(0)
                                                                  : 0;
}

// The token the access card carries, in the fenced block after the token heading.
inline std::string tokenFromCard(const fs::path& card) {
    const std::string text = readFile(card);
    const auto start = text.find("\n```\nqrn_");
    if (start == std::string::npos) return {};
    return text.substr(start + 5, text.find('\n', start + 5) - (start + 5));
}

// The socket a started host serves and the token on its access card, once it printed both; none
// when it ended first (the caller ends it and reports its output).
struct HostAccess {
    std::string socket;
    std::string token;
};
inline std::optional<HostAccess> awaitAccess(HostProcess& host) {
    const auto socket = host.awaitLine("Agent socket: ");
    const auto card = socket ? host.awaitLine("Access card:  ") : std::nullopt;
    if (!card) return std::nullopt;
    return HostAccess{*socket, tokenFromCard(*card)};
}

}  // namespace qarn::testing
