/*
 * Records telemetry events in a queue on disk, uploads them in batches and keeps a session record
 * from which the next start tells a crash from a clean end. Callers change flags under lock_, file
 * work is posted to ioQueue_, and network requests run on the shared worker pool, so a slow server
 * holds up neither callers nor the file queue. install comes first, because sessions, events and
 * uploads do nothing without a configuration. Since the user can switch telemetry off at any
 * moment, queued work checks enabled_ again before it adds to the files.
 */
#include "telemetry/TelemetryCore.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <set>

#include "foundation/AIDebug.h"
#include "platform/CrashSignalNote.h"
#include "platform/HTTPClient.h"
#include "platform/MainLoop.h"
#include "platform/WorkerPool.h"

namespace qarn {

namespace {

constexpr double requestTimeoutSeconds = 60;

}  // namespace

// A refused address and a thrown error both give no status, which uploadLoop treats like any
// status outside 200 to 299.
std::optional<int64_t> TelemetryHTTPTransport::send(const std::string& url, const std::string& body) {
    if (!TelemetryEndpoints::isWebAddress(url)) return std::nullopt;
    HTTPRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.connectTimeout = requestTimeoutSeconds;
    request.idleTimeout = requestTimeoutSeconds;
    request.maxRedirects = 0;
    request.maxBodyBytes = 64 * 1024;  // the answer is ignored; only its status counts
    try {
        const auto result = HTTPClient::perform(
            request, [](const HTTPResponseHead&) { return true; }, [](std::string_view) { return true; });
        return result.head.status;
    } catch (...) {
        return std::nullopt;
    }
}

// The core has to be owned by a shared_ptr: weak_from_this on an object without such an owner
// gives an empty pointer, and posted work, uploads and timer ticks would then silently do nothing.
std::shared_ptr<TelemetryCore> TelemetryCore::create() { return std::shared_ptr<TelemetryCore>(new TelemetryCore()); }

namespace {
std::atomic<TelemetryCore*> madeShared{nullptr};
}  // namespace

TelemetryCore& TelemetryCore::shared() {
    static const std::shared_ptr<TelemetryCore> instance = [] {
        auto core = create();
        // Published only once the object is fully built. The release store pairs with the acquire
        // load in sharedIfMade, so a thread that sees the pointer also sees the finished object.
        madeShared.store(core.get(), std::memory_order_release);
        return core;
    }();
    return *instance;
}

// Null until shared() has run, which lets a caller reach the shared core without bringing it into
// being.
TelemetryCore* TelemetryCore::sharedIfMade() { return madeShared.load(std::memory_order_acquire); }

TelemetryCore::TelemetryCore() : ioQueue_("com.qarn.telemetry.io") {}

TelemetryCore::~TelemetryCore() {
    TelemetryCore* self = this;
    // Clears the pointer only if it names this object, so destroying a separate core from create()
    // leaves the shared one reachable. The exchange overwrites its first argument on failure,
    // hence the local copy of this.
    madeShared.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    cancelTimer();
}

// For use on ioQueue_ only: ioStore_ has no lock and relies on that queue. The reference holds
// until a call with another root replaces the store.
TelemetryStore& TelemetryCore::storeFor(const std::filesystem::path& root) {
    if (!ioStore_ || ioStore_->folder() != root / "Telemetry") ioStore_ = std::make_unique<TelemetryStore>(root);
    return *ioStore_;
}

void TelemetryCore::postIO(std::function<void(TelemetryCore&)> work) {
    // The weak pointer keeps queued work from prolonging the core's life; work that comes up after
    // the core is gone is skipped.
    std::weak_ptr<TelemetryCore> weak = weak_from_this();
    ioQueue_.post([weak, work = std::move(work)] {
        if (auto core = weak.lock()) work(*core);
    });
}

void TelemetryCore::cancelTimer() {
    std::optional<TimerHandle> timer;
    {
        std::lock_guard guard(lock_);
        // Taken out under the lock but cancelled after it is released, because a tick calls flush,
        // which needs the same lock. A second call finds no timer and does nothing.
        timer.swap(timer_);
    }
    if (timer) timer->cancel();
}

// Starts from a clean state and may be called again with another configuration. Internal mode
// overrides enabled, so nothing is recorded or sent in it. No session is started here; that is
// left to beginSession.
void TelemetryCore::install(TelemetryConfiguration configuration) {
    cancelTimer();
    {
        std::lock_guard guard(lock_);
        configuration_ = configuration;
        internalMode_ = configuration.internalMode;
        enabled_ = configuration.enabled && !internalMode_;
        sessionActive_ = false;
        isUploading_ = false;
        ++loopGeneration_;  // a running loop is let go; it finishes on its own
        consecutiveFailures_ = 0;
        nextAttemptAt_.reset();
        sentEventCount_ = 0;
        failedUploadCount_ = 0;
    }
    // The uploading flag was just cleared, so threads in waitForIdle have to look at it again.
    idle_.notify_all();
    // The folder's last component only: never a full path with the user's name in it.
    AIDebug::log(std::string("[Telemetry] internal telemetry: ") + (configuration.internalMode ? "on" : "off") +
                 " enabled=" + (configuration.enabled ? "true" : "false") +
                 " root=" + configuration.root.filename().string());
    // With telemetry enabled outside internal mode neither branch below runs, so events left over
    // from an earlier run stay queued for upload.
    const auto root = configuration.root;
    // Without the user's consent the folder keeps nothing, a moved application-support folder's
    // included: internal mode keeps the identifier and the crash files only for a user who agreed.
    if (configuration.enabled && configuration.internalMode) {
        postIO([root](TelemetryCore& core) {
            core.storeFor(root).removeActivityData();
            core.sessionOnDisk_ = false;
        });
    } else if (!configuration.enabled) {
        postIO([root](TelemetryCore& core) {
            core.storeFor(root).removeAllData();
            core.sessionOnDisk_ = false;
        });
    }
}

bool TelemetryCore::isEnabled() const {
    std::lock_guard guard(lock_);
    return enabled_;
}

bool TelemetryCore::isInternalMode() const {
    std::lock_guard guard(lock_);
    return internalMode_;
}

void TelemetryCore::setEnabled(bool enabled) {
    std::filesystem::path root;
    {
        std::lock_guard guard(lock_);
        // Internal mode is fixed by install and cannot be switched here. A repeated value returns
        // early, so the data is not removed twice and no second session is begun.
        if (!configuration_ || internalMode_ || enabled == enabled_) return;
        enabled_ = enabled;
        root = configuration_->root;
        // Clearing the failure count and the pause lets uploads start at once when telemetry is
        // switched on again. An upload already under way is not interrupted; its loop notices
        // enabled_ by itself.
        if (!enabled) {
            sessionActive_ = false;
            consecutiveFailures_ = 0;
            nextAttemptAt_.reset();
        }
    }
    if (!enabled) {
        cancelTimer();
        postIO([root](TelemetryCore& core) {
            core.storeFor(root).removeAllData();
            core.sessionOnDisk_ = false;
        });
        return;
    }
    // The crash note was deleted with the folder; its handler writes to a new one from now on.
    postIO([](TelemetryCore&) { CrashSignalNote::reopenIfMissing(); });
    beginSession();
}

std::optional<std::string> TelemetryCore::installHashForDiagnostics() const {
    std::filesystem::path root;
    {
        std::lock_guard guard(lock_);
        if (!configuration_) return std::nullopt;
        root = configuration_->root;
    }
    // Uses a store of its own because this runs on the caller's thread, where ioStore_ must not be
    // touched. Only the SHA-256 of the identifier is handed out.
    const auto identifier = TelemetryStore(root).storedInstallID();
    if (!identifier) return std::nullopt;
    return TelemetryRules::sha256Hex(*identifier);
}

TelemetryEvent TelemetryCore::makeEvent(const TelemetryConfiguration& configuration, TelemetryEventName name,
                                        const TelemetryProps& props) const {
    // The day is fixed when the event is made, not when it is written or sent, so an event
    // uploaded after midnight keeps the day it belongs to.
    return TelemetryEvent{name, configuration.version, configuration.platform,
                          TelemetryRules::dayString(configuration.now()), TelemetryRules::sanitize(props)};
}

void TelemetryCore::beginSession() {
    TelemetryConfiguration configuration;
    {
        std::lock_guard guard(lock_);
        // A second call during a running session stops here, so one session gives one launch
        // event.
        if (!configuration_ || !enabled_ || sessionActive_) return;
        sessionActive_ = true;
        configuration = *configuration_;
    }
    // The callback runs without the lock, so it may itself ask the core something. Without a
    // callback the user counts as not logged in.
    const bool loggedIn = configuration.isLoggedIn ? configuration.isLoggedIn() : false;
    const auto launch = makeEvent(configuration, TelemetryEventName::launch, {{"loggedIn", loggedIn}});
    const auto activeDay = makeEvent(configuration, TelemetryEventName::activeDay, {{"loggedIn", loggedIn}});
    // The crash event carries the day of this start, not the day of the crash.
    const auto crashDay = TelemetryRules::dayString(configuration.now());
    postIO([configuration, launch, activeDay, crashDay](TelemetryCore& core) {
        {
            std::lock_guard guard(core.lock_);
            // Telemetry may have been switched off between posting and running; writing now would
            // bring files back after their removal.
            if (!core.enabled_) return;
        }
        auto& store = core.storeFor(configuration.root);
        // The previous record has to be read before writeSession below replaces it. No record at
        // all, as on a first run, is not a crash. An unclean one always adds a crash event, with
        // empty properties if there is no provider or it returns nothing.
        if (const auto previous = store.readSession(); previous && !previous->clean) {
            std::optional<TelemetryProps> facts;
            if (configuration.crashFactsProvider) {
                const auto lastAction = previous->lastAction ? CrashDiagnosticsV11::lastAction(*previous->lastAction)
                                                             : std::nullopt;
                facts = configuration.crashFactsProvider(lastAction);
            }
            store.append(TelemetryEvent{TelemetryEventName::crash, configuration.version, configuration.platform,
                                        crashDay, TelemetryRules::sanitize(facts.value_or(TelemetryProps{}))},
                         configuration.queueLimit);
        }
        store.writeSession(core.runningSession());
        core.sessionOnDisk_ = true;
        store.append(launch, configuration.queueLimit);
        // Two starts on the same day give two launch events but one activeDay event.
        if (store.readLastActiveDay() != activeDay.day) {
            store.append(activeDay, configuration.queueLimit);
            store.writeLastActiveDay(activeDay.day);
        }
    });
    startTimerIfNeeded(configuration);
    // Comes after the file work was posted, so that the first batch can already hold the launch
    // event.
    flush(FlushReason::launch);
}

void TelemetryCore::record(TelemetryEventName name, const TelemetryProps& props) {
    TelemetryConfiguration configuration;
    {
        std::lock_guard guard(lock_);
        if (!configuration_ || !enabled_) return;  // recorded while off: dropped, not kept
        configuration = *configuration_;
    }
    // Made on the caller's thread, so day and properties are those of the moment of the call,
    // however long the queue takes.
    auto event = makeEvent(configuration, name, props);
    postIO([configuration, event = std::move(event)](TelemetryCore& core) {
        {
            std::lock_guard guard(core.lock_);
            if (!core.enabled_) return;
        }
        core.storeFor(configuration.root).append(event, configuration.queueLimit);
    });
}

void TelemetryCore::endSession() {
    std::filesystem::path root;
    {
        std::lock_guard guard(lock_);
        if (!configuration_ || !sessionActive_) return;
        sessionActive_ = false;
        root = configuration_->root;
    }
    postIO([root](TelemetryCore& core) {
        // Marks the session as clean, so the next start reports no crash. Clearing sessionOnDisk_
        // with it keeps a later action note from overwriting that mark.
        core.storeFor(root).writeSession({true, std::nullopt});
        core.sessionOnDisk_ = false;
    });
    flush(FlushReason::exit);
}

// Takes lock_ itself, so callers let go of it first.
TelemetryStore::SessionRecord TelemetryCore::runningSession() const {
    std::lock_guard guard(lock_);
    TelemetryStore::SessionRecord record;
    if (lastAction_) record.lastAction = std::string(CrashDiagnosticsV11::rawValue(*lastAction_));
    return record;
}

void TelemetryCore::noteLastAction(CrashDiagnosticsV11::LastAction action) {
    std::filesystem::path root;
    {
        std::lock_guard guard(lock_);
        // Repeats of the same action end here and cost no write. A new action is remembered even
        // without a session, and beginSession then puts it into its first record.
        if (lastAction_ == action) return;
        lastAction_ = action;
        if (!configuration_ || !enabled_ || !sessionActive_) return;
        root = configuration_->root;
    }
    // The latest value is written, once the session start has written its own record and only while
    // the session still runs: an end or a switch-off queued meanwhile wins.
    postIO([root](TelemetryCore& core) {
        {
            std::lock_guard guard(core.lock_);
            if (!core.enabled_ || !core.sessionActive_) return;
        }
        if (core.sessionOnDisk_) core.storeFor(root).writeSession(core.runningSession());
    });
}

void TelemetryCore::flush(FlushReason) {
    TelemetryConfiguration configuration;
    uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (!enabled_ || !configuration_) return;
        const bool pausing = nextAttemptAt_ && configuration_->now() < *nextAttemptAt_;
        // One loop runs at a time. Once the failures reach the maximum, flushes start nothing more
        // until install or a switch-off resets the count; below it, they wait for the pause to
        // pass.
        if (isUploading_ || consecutiveFailures_ >= configuration_->maxConsecutiveFailures || pausing) return;
        isUploading_ = true;
        generation = loopGeneration_;
        configuration = *configuration_;
    }
    std::weak_ptr<TelemetryCore> weak = weak_from_this();
    const bool submitted = WorkerPool::shared().submit([weak, configuration, generation] {
        if (auto core = weak.lock()) core->uploadLoop(configuration, generation);
    });
    // If the pool takes no work, the flag has to be cleared here, or each later flush would
    // believe an upload is still running.
    if (!submitted) finishLoop(generation);
}

void TelemetryCore::finishLoop(uint64_t generation) {
    {
        std::lock_guard guard(lock_);
        // Suppose install raised the generation from 4 to 5: a loop begun under 4 ends here
        // without touching isUploading_, which may by now belong to a loop of generation 5.
        if (generation != loopGeneration_) return;
        isUploading_ = false;
    }
    idle_.notify_all();
}

// Sends batch after batch until the queue is empty, telemetry is off or a send fails. Reading and
// removing events happen on ioQueue_, but the request itself runs on this worker thread, so
// recording goes on meanwhile.
void TelemetryCore::uploadLoop(const TelemetryConfiguration& configuration, uint64_t generation) {
    struct Batch {
        std::string body;
        // The queue can change while a batch is being sent, so the sent events are removed by
        // their sequence numbers and not by their position or count.
        std::set<uint64_t> sequences;
    };
    const auto isOn = [this] {
        std::lock_guard guard(lock_);
        return enabled_;
    };
    while (isOn()) {
        auto batch = ioQueue_.invoke([&]() -> std::optional<Batch> {
            if (!isOn()) return std::nullopt;
            auto& store = storeFor(configuration.root);
            const auto installID = store.ensureInstallID();
            if (!installID) return std::nullopt;
            auto queue = store.readQueue();
            if (queue.empty()) return std::nullopt;
            // At least one event per batch: a size of 0 would send empty batches without ever
            // shortening the queue. If the size is 50, a queue of 120 goes out as 50, 50 and 20.
            const auto size = static_cast<std::size_t>(
                std::clamp<int64_t>(configuration.maxBatch, 1, TelemetryRules::maxBatchSize));
            TelemetryBatch payload{*installID, {}};
            Batch result;
            for (std::size_t i = 0; i < queue.size() && i < size; ++i) {
                payload.events.push_back(queue[i].event);
                result.sequences.insert(queue[i].sequence);
            }
            result.body = payload.toJSON();
            return result;
        });
        if (!batch) break;
        const auto status = configuration.transport
                                ? configuration.transport->send(configuration.eventsURL(), batch->body)
                                : std::nullopt;
        // The events stay in the queue and go out with a later flush. A configuration without a
        // transport ends up here too.
        if (!status || *status < 200 || *status > 299) {
            markFailure(configuration);
            break;
        }
        ioQueue_.invoke([&] {
            auto& store = storeFor(configuration.root);
            if (isOn()) {
                store.removeSequences(batch->sequences);
            } else {
                store.removeAllData();  // switched off while the batch was on its way
            }
        });
        // This lock lasts to the end of the loop body and is released before isOn takes it again.
        std::lock_guard guard(lock_);
        consecutiveFailures_ = 0;
        nextAttemptAt_.reset();
        sentEventCount_ += static_cast<int64_t>(batch->sequences.size());
    }
    finishLoop(generation);
}

void TelemetryCore::markFailure(const TelemetryConfiguration& configuration) {
    std::lock_guard guard(lock_);
    const int64_t failures = ++consecutiveFailures_;
    ++failedUploadCount_;
    if (failures < configuration.maxConsecutiveFailures) {
        // The pause doubles with each failure in a row: with a base of 30 seconds it is 30, 60,
        // then 120. The failure that reaches the maximum sets no pause, since flush then stops on
        // the count alone. The exponent is capped at 60 to keep the delay finite.
        const double delay = configuration.retryBaseDelay *
                             std::ldexp(1.0, static_cast<int>(std::min<int64_t>(failures - 1, 60)));
        nextAttemptAt_ = configuration.now().addingTimeInterval(delay);
    }
}

void TelemetryCore::startTimerIfNeeded(const TelemetryConfiguration& configuration) {
    std::lock_guard guard(lock_);
    if (timer_) return;
    // Written as a negated comparison so that NaN is refused along with zero and negative
    // intervals.
    if (!(configuration.flushInterval > 0) || !std::isfinite(configuration.flushInterval)) return;
    // A strong pointer here would keep the core alive for as long as its own timer, and the
    // destructor that cancels the timer would not run.
    std::weak_ptr<TelemetryCore> weak = weak_from_this();
    timer_ = ioQueue_.loop().repeat(configuration.flushInterval, [weak] {
        if (auto core = weak.lock()) core->flush(FlushReason::periodic);
    });
}

TelemetryCore::Stats TelemetryCore::stats() const {
    std::lock_guard guard(lock_);
    // Read under one lock so that the three values belong together. The counts start again at each
    // install.
    return {sentEventCount_, failedUploadCount_, isUploading_};
}

bool TelemetryCore::waitForIdle(double timeout) {
    // Negative, infinite and NaN timeouts become 0, and long ones are cut to a day. The single
    // deadline below covers both waits, so the second gets only what the first has left.
    const double seconds = std::isfinite(timeout) && timeout > 0 ? std::min(timeout, 86400.0) : 0.0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // On the queue's own thread this step is left out: the posted work could not run while its own
    // thread waits for it.
    if (!ioQueue_.isCurrent()) {
        // The file work queued so far runs first (the session end among it), unless time is short.
        auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        // Shared ownership, because the posted work may run after the wait has timed out and this
        // function has returned.
        auto flag = std::make_shared<bool>(false);
        ioQueue_.post([done, flag] {
            std::lock_guard guard(done->first);
            *flag = true;
            done->second.notify_all();
        });
        std::unique_lock wait(done->first);
        if (!done->second.wait_until(wait, deadline, [&] { return *flag; })) return false;
    }
    std::unique_lock guard(lock_);
    // True if no upload was running before the deadline, false if time ran out. It does not mean
    // that the event queue is empty: a failed upload ends the loop as well.
    return idle_.wait_until(guard, deadline, [this] { return !isUploading_; });
}

void TelemetryCore::endSessionAndFlushForExit(double timeout, std::function<void()> completion) {
    // Goes first so that the clean record and the last upload are already under way when
    // waitForIdle starts to wait for them.
    endSession();
    std::weak_ptr<TelemetryCore> weak = weak_from_this();
    // The caller may wait for the completion alone (the host's last loop run): it always comes.
    auto done = std::make_shared<std::function<void()>>(std::move(completion));
    // The completion is shared between the task and this function, so it is still at hand here if
    // the pool refuses the task.
    const bool submitted = WorkerPool::shared().submit([weak, timeout, done] {
        // The result is not looked at: after a timeout, or when the core is already gone, the
        // completion is posted to the main loop all the same.
        if (auto core = weak.lock()) core->waitForIdle(timeout);
        MainLoop::post(std::move(*done));
    });
    if (!submitted) MainLoop::post(std::move(*done));
}

}  // namespace qarn
