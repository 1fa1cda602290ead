// A stand-in for llama.cpp's `llama-server`, run by the local engine tests. It accepts exactly the
// command line the workstation sends (exit status 2 for anything else), binds 127.0.0.1 on the
// given port (exit status 1 when another program holds it, as the real server does), prints log
// lines (one of them not valid UTF-8, one character split between two writes), and answers:
//   GET  /v1/models            503 while "loading", then 200 with the alias as the one model
//   GET  /props                {"default_generation_settings":{"n_ctx":<--ctx-size>}}
//   POST /v1/chat/completions  a short stream of server-sent events naming the alias
// Its environment chooses how it misbehaves:
//   QARN_FAKE_LLAMA_LOADING=N        the first N probes of /v1/models answer 503
//   QARN_FAKE_LLAMA_NEVER_READY=1    /v1/models always answers 503
//   QARN_FAKE_LLAMA_READY_FILE=PATH  /v1/models answers 503 until PATH exists; when PATH holds
//                                    "exit", the server exits with status 3 at the next probe
//   QARN_FAKE_LLAMA_PROPS=error|missing  /props answers 500, or an object without the member
//   QARN_FAKE_LLAMA_EXIT_AFTER=T     exits with status 3 after T seconds
//   QARN_FAKE_LLAMA_IGNORE_SIGTERM=1 SIGTERM is ignored (only SIGKILL ends it)
//   QARN_FAKE_LLAMA_RECORD=PATH      writes {"arguments":[...],"pid":N} to PATH before binding
// It exits when the program that started it is gone.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/FakeChatServer.h"
#include "support/LoopbackHTTPServer.h"

namespace {

using qarn::testing::FakeChatServer;
using qarn::testing::LoopbackHTTPServer;

void say(const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool decimal(const std::string& text, long long& out) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = std::stoll(text);
    return true;
}

int usage(const std::string& why) {
    say("error: " + why + "\nusage: llama-server --model PATH --host 127.0.0.1 --port N --ctx-size N --alias NAME\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 10) return usage("expected 10 arguments, got " + std::to_string(args.size()));
    const char* flags[] = {"--model", "--host", "--port", "--ctx-size", "--alias"};
    for (int i = 0; i < 5; ++i)
        if (args[2 * i] != flags[i]) return usage("argument " + std::to_string(2 * i + 1) + " is not " + flags[i]);
    long long port = 0, context = 0;
    if (args[3] != "127.0.0.1") return usage("host must be 127.0.0.1");
    if (!decimal(args[5], port) || port < 1 || port > 65535) return usage("bad port " + args[5]);
    if (!decimal(args[7], context)) return usage("bad context size " + args[7]);
    const std::string model = args[1];
    const std::string alias = args[9];
    if (model.empty() || alias.empty()) return usage("empty model or alias");

    if (env("QARN_FAKE_LLAMA_IGNORE_SIGTERM") == "1") ::signal(SIGTERM, SIG_IGN);
    if (const std::string record = env("QARN_FAKE_LLAMA_RECORD"); !record.empty()) {
        const nlohmann::json written{{"arguments", args}, {"pid", static_cast<long long>(::getpid())}};
        {
            std::ofstream out(record + ".tmp");
            out << written.dump();
        }
        std::rename((record + ".tmp").c_str(), record.c_str());
    }

    say("build: 0 (fake) with a test compiler\n");
    say("llama_model_loader: loaded meta data from " + model + "\n");
    say("llama_model_loader: bad bytes \xff\xfe in this line\n");
    // "模型" split inside its second character.
    say("llama_context: 加载模\xe5");
    say("\x9e\x8b完成 n_ctx = " + std::to_string(context) + "\n");

    std::unique_ptr<LoopbackHTTPServer> server;
    try {
        server = std::make_unique<LoopbackHTTPServer>(static_cast<int>(port));
    } catch (const std::exception&) {
        say("main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " + std::to_string(port) + "\n");
        return 1;
    }

    long long loading = 0;
    decimal(env("QARN_FAKE_LLAMA_LOADING"), loading);
    const bool neverReady = env("QARN_FAKE_LLAMA_NEVER_READY") == "1";
    const std::string readyFile = env("QARN_FAKE_LLAMA_READY_FILE");
    const std::string props = env("QARN_FAKE_LLAMA_PROPS");
    auto probes = std::make_shared<std::atomic<long long>>(0);

    server->setFallback([=](const LoopbackHTTPServer::Request& request) -> LoopbackHTTPServer::Response {
        using Response = LoopbackHTTPServer::Response;
        if (request.method == "GET" && request.path == "/v1/models") {
            const long long seen = (*probes)++;
            bool gated = false;
            if (!readyFile.empty()) {
                std::ifstream gate(readyFile);
                std::string word;
                gated = !gate;
                if (gate && (gate >> word) && word == "exit") {
                    say("main: exiting on request\n");
                    std::_Exit(3);
                }
            }
            if (neverReady || gated || seen < loading)
                return Response::text(503,
                                      R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                                      "application/json");
            const nlohmann::json list{{"object", "list"},
                                      {"data", nlohmann::json::array({{{"id", alias}, {"object", "model"}}})}};
            return Response::text(200, list.dump(), "application/json");
        }
        if (request.method == "GET" && request.path == "/props") {
            if (props == "error") return Response::text(500, R"({"error":"props unavailable"})", "application/json");
            if (props == "missing") return Response::text(200, R"({"total_slots":1})", "application/json");
            const nlohmann::json body{{"default_generation_settings", {{"n_ctx", context}}}, {"total_slots", 1}};
            return Response::text(200, body.dump(), "application/json");
        }
        if (request.method == "POST" && request.path == "/v1/chat/completions") {
            return FakeChatServer::stream(
                FakeChatServer::data(FakeChatServer::opening()) +
                FakeChatServer::data(FakeChatServer::contentDelta("来自 " + alias + " 的回答")) +
                FakeChatServer::data(FakeChatServer::finish("stop")) +
                FakeChatServer::data(FakeChatServer::usage(12, 5)) + FakeChatServer::done());
        }
        return Response::text(404, R"({"error":"not found"})", "application/json");
    });
    say("main: server is listening on http://127.0.0.1:" + std::to_string(port) + " - starting the main loop\n");

    // The server threads answer; this thread only waits for the chosen end, or for the program
    // that started it to be gone (a host killed by a failing test), so as not to outlive it.
    std::mutex mu;
    std::condition_variable never;
    std::unique_lock lock(mu);
    const pid_t parent = ::getppid();
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (const std::string after = env("QARN_FAKE_LLAMA_EXIT_AFTER"); !after.empty())
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(std::strtod(after.c_str(), nullptr)));
    while (std::chrono::steady_clock::now() < deadline) {
        never.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
        if (::getppid() != parent) std::_Exit(0);
    }
    say("main: exiting on request\n");
    std::_Exit(3);
}
