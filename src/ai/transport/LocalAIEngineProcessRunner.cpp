#include "ai/transport/LocalAIEngineProcessRunner.h"

#include <algorithm>
#include <vector>

#include "ai/transport/LocalAIUTF8.h"
#include "platform/Unicode.h"

namespace qarn {

namespace engine_runner_detail {

// The servers started and not yet reaped. Holding them here lets a stopped server finish its
// grace period and be reaped after its handle is gone; at exit the rest are killed.
class LiveServers {
public:
    static LiveServers& shared() {
        static LiveServers servers;
        return servers;
    }
    ~LiveServers() {
        std::vector<std::shared_ptr<ChildProcess>> left;
        {
            std::lock_guard lock(mu_);
            left.swap(children_);
        }
        left.clear();  // each one still running is killed and reaped
    }
    void add(std::shared_ptr<ChildProcess> child) {
        std::lock_guard lock(mu_);
        children_.push_back(std::move(child));
    }
    // Called from the child's own end callback: the reference released last is then dropped there.
    void remove(const ChildProcess* child) {
        std::shared_ptr<ChildProcess> released;
        std::lock_guard lock(mu_);
        const auto it = std::find_if(children_.begin(), children_.end(),
                                     [child](const std::shared_ptr<ChildProcess>& c) { return c.get() == child; });
        if (it == children_.end()) return;
        released = std::move(*it);
        children_.erase(it);
    }
    std::vector<std::shared_ptr<ChildProcess>> snapshot() const {
        std::lock_guard lock(mu_);
        return children_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<ChildProcess>> children_;
};

}  // namespace engine_runner_detail

std::shared_ptr<LocalAIEngineProcessHandle> LocalAIEngineProcessRunner::launch(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    std::function<void(const std::string&)> outputHandler) {
    ProcessOptions options;
    options.arguments.reserve(arguments.size() + 1);
    options.arguments.push_back(executable.string());
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.output = ProcessOptions::Output::capture;
    options.mergeErrorIntoOutput = true;
    // The output is only logged, line by line; little of it needs keeping.
    options.outputLimit = 4096;
    auto lines = std::make_shared<LocalAIEngineOutputLines>(std::move(outputHandler));
    options.onOutput = [lines](std::string_view chunk) { lines->feed(chunk); };
    options.terminationGrace = terminationGrace_;

    auto child = ChildProcess::launch(std::move(options));
    auto handle = std::make_shared<Handle>(child);
    engine_runner_detail::LiveServers::shared().add(child);
    std::weak_ptr<Handle> weakHandle = handle;
    const ChildProcess* raw = child.get();
    child->onEnd([weakHandle, raw, lines](const ProcessResult& result) {
        lines->finish();
        if (const auto strong = weakHandle.lock()) strong->ended(result);
        engine_runner_detail::LiveServers::shared().remove(raw);
    });
    return handle;
}

void LocalAIEngineProcessRunner::stopAll() {
    const auto children = engine_runner_detail::LiveServers::shared().snapshot();
    for (const auto& child : children) child->terminate();
    for (const auto& child : children) {
        // The supervising thread escalates to SIGKILL after the grace; this is only a safety net.
        if (!child->waitFor(defaultTerminationGrace + 2.0)) {
            child->kill();
            child->wait();
        }
        // Its end callback may still be on the way; it is reaped either way.
        engine_runner_detail::LiveServers::shared().remove(child.get());
    }
}

std::size_t LocalAIEngineProcessRunner::liveCount() {
    return engine_runner_detail::LiveServers::shared().snapshot().size();
}

std::function<void()> LocalAIEngineProcessRunner::Handle::terminationHandler() const {
    std::lock_guard lock(lock_);
    return terminationHandler_;
}

void LocalAIEngineProcessRunner::Handle::setTerminationHandler(std::function<void()> handler) {
    std::unique_lock lock(lock_);
    terminationHandler_ = handler;
    const bool alreadyEnded = result_.has_value();
    lock.unlock();
    if (alreadyEnded && handler) handler();
}

void LocalAIEngineProcessRunner::Handle::terminate() {
    if (isRunning()) child_->terminate();
}

std::optional<ProcessResult> LocalAIEngineProcessRunner::Handle::result() const {
    std::lock_guard lock(lock_);
    return result_;
}

void LocalAIEngineProcessRunner::Handle::ended(const ProcessResult& result) {
    std::unique_lock lock(lock_);
    result_ = result;
    const auto handler = terminationHandler_;
    lock.unlock();
    if (handler) handler();
}

void LocalAIEngineOutputLines::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        const size_t newline = chunk.find('\n');
        if (newline == std::string_view::npos) {
            pending_.append(chunk);
            break;
        }
        pending_.append(chunk.substr(0, newline));
        chunk.remove_prefix(newline + 1);
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        emit(pending_);
        pending_.clear();
    }
    if (pending_.size() <= maxLineBytes) return;
    // A line without end: pass on what is whole, keeping a character cut at the end for later.
    const size_t cut = pending_.size() - incompleteUTF8Tail(pending_);
    emit(std::string_view(pending_).substr(0, cut));
    pending_.erase(0, cut);
}

void LocalAIEngineOutputLines::finish() {
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    emit(pending_);
    pending_.clear();
}

void LocalAIEngineOutputLines::emit(std::string_view line) {
    if (line.empty() || !unicode::isValidUTF8(line) || !onLine_) return;
    onLine_(std::string(line));
}

}  // namespace qarn
