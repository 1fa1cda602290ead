#pragma once
// A scripted account service without a network: each request is recorded and answered by the
// handler of its path. Handlers run on the worker threads that send the requests; a Gate holds an
// answer back until the test opens it.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/QarnAccountClient.h"
#include "account/QarnAccountTransport.h"

namespace qarn::testing {

class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class ScriptedAccountTransport final : public QarnAccountTransport {
public:
    static constexpr const char* baseURL = "http://127.0.0.1:9";  // never contacted
    using Handler = std::function<QarnAccountHTTPResponse(const QarnAccountHTTPRequest&)>;

    static QarnAccountHTTPResponse answer(int status, std::string body = {}) { return {status, {}, std::move(body)}; }

    // `path` without the leading slash and query, e.g. "api/auth/me".
    void on(const std::string& path, Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_[path] = std::move(handler);
    }
    void on(const std::string& path, int status, std::string body = {}) {
        on(path, [=](const QarnAccountHTTPRequest&) { return answer(status, body); });
    }

    QarnAccountHTTPResponse send(const QarnAccountHTTPRequest& request) override {
        Handler handler;
        const std::string path = pathOf(request.url);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            auto it = handlers_.find(path);
            if (it != handlers_.end()) handler = it->second;
        }
        return handler ? handler(request) : answer(404, "{}");
    }

    std::vector<QarnAccountHTTPRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int count(const std::string& path) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& request : requests_) n += pathOf(request.url) == path;
        return n;
    }

    static std::string pathOf(const std::string& url) {
        std::string rest = url.substr(std::string(baseURL).size() + 1);
        return rest.substr(0, rest.find('?'));
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::vector<QarnAccountHTTPRequest> requests_;
};

inline std::shared_ptr<QarnAccountClient> clientOver(std::shared_ptr<ScriptedAccountTransport> transport) {
    return std::make_shared<QarnAccountClient>(ScriptedAccountTransport::baseURL, std::move(transport));
}

}  // namespace qarn::testing
