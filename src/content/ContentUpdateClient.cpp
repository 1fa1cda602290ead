/*
 * Keeps a local mirror of official content in step with a server: queued writes are sent first,
 * then changes are pulled page by page, then the installed templates are matched to the mirror.
 * The client's published values and flags belong to the main thread, where working_ lets one job
 * run at a time. A Job carries shared pointers to the store, outbox and HTTP client to a worker,
 * does the network and file work there and posts results back. endWork is the last step a job
 * posts, and it starts whatever was asked for meanwhile. Failed checks lead to a limited series of
 * retries.
 */
#include "content/ContentUpdateClient.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "content/RemoteTemplateInstaller.h"
#include "foundation/AIDebug.h"
#include "foundation/L10n.h"
#include "foundation/Logger.h"
#include "model/catalogue/OfficialContentError.h"
#include "model/catalogue/OfficialContentRules.h"
#include "model/settings/AppVersion.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/URLParts.h"
#include "platform/WorkerPool.h"

namespace qarn {

namespace {

using Stored = OfficialContentOutbox::Stored;
using Operation = OfficialOutboxEntry::Operation;

// Sort rank for the replay: puts of track presets go first (0), other puts next (1), and deletions
// of either kind last (2).
int replayGroup(const OfficialOutboxEntry& entry) {
    if (entry.operation == Operation::del) return 2;
    return entry.kind == OfficialContentKind::trackPreset ? 0 : 1;
}

// The user text of any failure.
std::string userText(const std::exception& error) {
    if (const auto* content = dynamic_cast<const OfficialContentError*>(&error)) return content->errorDescription();
    return error.what();
}

// Log suffix for content errors, where the revision the write was based on matters; other
// exceptions add nothing.
std::string baseRevisionPart(const std::exception& error, int64_t baseRevision) {
    if (dynamic_cast<const OfficialContentError*>(&error)) return " baseRev=" + std::to_string(baseRevision);
    return {};
}

// Only the receipt of the item written may reach the mirror.
void requireReceiptFor(const OfficialContentWriteReceipt& receipt, const std::string& id) {
    // The throw comes before the receipt is applied and the entry removed. contentInvalid counts
    // as a permanent refusal, so the replay tries to park such an entry instead of sending it
    // again.
    if (receipt.id != id) throw OfficialContentError::contentInvalid("写回执不可解码：id 不符（" + receipt.id + "）");
}

}  // namespace

// Counts published after a check or a replay, read on the worker that did the file work.
struct ContentUpdateClient::Published {
    int64_t itemCount = 0;
    std::optional<int64_t> cursor;
    int64_t pendingWrites = 0;
    int64_t parkedWrites = 0;
    std::optional<std::string> publisher;

    static Published read(OfficialContentStore& store, OfficialContentOutbox& outbox) {
        Published out;
        out.itemCount = static_cast<int64_t>(store.itemCount());
        out.cursor = store.cursor();
        out.pendingWrites = static_cast<int64_t>(outbox.count());
        out.parkedWrites = static_cast<int64_t>(outbox.parked().size());
        auto name = store.meta().publisher;
        // An empty name is treated as none, and apply() then keeps the publisher already shown.
        if (name && !name->empty()) out.publisher = name;
        return out;
    }
};

// What a worker needs of the client; the client itself stays on the main thread.
struct ContentUpdateClient::Job {
    // Weak, so a running job does not keep the client alive; the store, outbox and HTTP client
    // below are shared and last until the job is done.
    std::weak_ptr<ContentUpdateClient> owner;
    Root base;
    std::shared_ptr<const OfficialContentClientProtocol> client;
    std::shared_ptr<OfficialContentStore> store;
    std::shared_ptr<OfficialContentOutbox> outbox;
    std::optional<std::string> token;
    // The client's own set, handed to one job after another, so a duplicate is logged once and not
    // at each check. Jobs do not overlap, so it needs no lock.
    std::shared_ptr<std::set<std::string>> reportedDuplicates;

    // Runs `change` on the main thread while the client lives.
    void post(std::function<void(ContentUpdateClient&)> change) const {
        // Copies the weak owner instead of capturing this, since the closure may run after the Job
        // is gone.
        MainLoop::post([owner = owner, change = std::move(change)] {
            if (auto client = owner.lock()) change(*client);
        });
    }

    // The replay's last error text, when a write failed.
    std::optional<std::string> replay() const {
        auto entries = replayOrder(outbox->pending());
        const auto total = static_cast<int64_t>(entries.size());
        post([total](ContentUpdateClient& c) { c.pendingWrites.set(total); });
        // Without a token nothing is sent and the entries stay queued. That is not a failure, so a
        // check goes on to pull changes.
        if (entries.empty() || !token || token->empty()) return std::nullopt;
        std::optional<std::string> failure;
        for (const auto& stored : entries) {
            const auto& entry = stored.entry;
            const bool deletion = entry.operation == Operation::del;
            // A put without a payload cannot be sent. It stays in the outbox and does not hold up
            // the writes behind it.
            if (!deletion && !entry.payloadJSON) continue;
            try {
                if (deletion) {
                    auto receipt = client->deleteItem(entry.id, entry.baseRevision, *token);
                    requireReceiptFor(receipt, entry.id);
                    // The mirror takes the receipt before the entry leaves the outbox, so an
                    // exception here leaves the write on record instead of losing it.
                    store->applyWriteReceipt(receipt, true);
                    if (entry.kind == OfficialContentKind::templateProject) {
                        if (auto name = OfficialContentRules::templateEntryID(entry.id)) {
                            RemoteTemplateInstaller::removeInstalled(*name, base);
                        }
                    }
                } else {
                    auto receipt = client->putItem(entry.id, entry.kind, *entry.payloadJSON, entry.baseRevision,
                                                   *token);
                    requireReceiptFor(receipt, entry.id);
                    store->applyWriteReceipt(receipt, false);
                }
                outbox->remove(stored);
                post([](ContentUpdateClient& c) {
                    // A running display only: three writes that succeed show 3, 2, 1, 0. The job
                    // publishes the outbox's real count at its end, which also corrects for parked
                    // and skipped entries.
                    c.pendingWrites.set(std::max<int64_t>(0, c.pendingWrites.get() - 1));
                });
            } catch (const std::exception& error) {
                std::string text = userText(error);
                if (text.empty()) text = "写队列重放失败";
                AIDebug::log("[Content] outbox 重放失败 id=" + entry.id + " op=" + (deletion ? "delete" : "put") +
                             baseRevisionPart(error, entry.baseRevision) + "：" + text);
                failure = text;
                // A refusal that sending again cannot change is parked and the loop goes on. Any
                // other error, or a park that fails, ends the replay and leaves this entry and the
                // later ones for next time. With writes A, B and C, a revision conflict on B still
                // lets C go out once B is parked; a connection failure on B makes C wait.
                if (isPermanentRefusal(error) && outbox->park(stored)) {
                    const std::string parked = entry.id + "：" + text;
                    post([parked](ContentUpdateClient& c) { c.lastParkedError.set(parked); });
                    continue;
                }
                break;
            }
        }
        return failure;
    }

    // One template's download and installation.
    void installTemplate(const OfficialContentItem& item, const std::string& entryID) const {
        // Address, hash and size must all be there before anything is requested, because the size
        // sets the download limit and the hash is needed for the check after it.
        if (!item.url || !URLParts::parse(*item.url) || !item.sha256 || !item.sizeBytes || *item.sizeBytes < 0) {
            throw RemoteTemplateInstaller::InstallError::invalid("模板条目缺下载地址/校验信息：" + entryID);
        }
        // Stops as soon as the body passes the announced size; one byte more is enough to tell.
        auto bytes = client->downloadBytes(*item.url, static_cast<std::size_t>(*item.sizeBytes) + 1);
        // Must come before install: a body that fails this check throws while the installed
        // template is still untouched.
        RemoteTemplateInstaller::checkDownloaded(bytes, entryID, *item.sizeBytes, *item.sha256);
        post([](ContentUpdateClient& c) { c.phase.set(Phase::installing()); });
        RemoteTemplateInstaller::install(bytes, entryID, item.revision, base);
    }

    // Makes the installed templates match the store in three passes: pick one item for each entry
    // name, remove installed entries that no item claims, then install where the revision differs
    // in either direction. One template's download or installation error is collected in
    // templateErrors and the rest still get their turn.
    SyncOutcome reconcile() const {
        SyncOutcome outcome;
        // Entry name to the item that owns it: the first by identifier order.
        std::vector<std::pair<std::string, OfficialContentItem>> wanted;
        std::set<std::string> names;
        for (auto& item : store->list(OfficialContentKind::templateProject)) {
            if (!OfficialContentRules::isValidItemID(item.id)) continue;
            auto name = OfficialContentRules::templateEntryID(item.id);
            if (!name || !OfficialContentRules::isPlainDirectoryName(*name)) continue;
            // The first item to claim a name keeps it. Two items installed under one name would
            // replace each other's files.
            if (!names.insert(*name).second) {
                if (reportedDuplicates->insert(item.id).second) {
                    Logger::warn("[Content] 官方模板 " + item.id + " 与先列出的条目同装于 " + *name + "，已跳过");
                }
                continue;
            }
            wanted.emplace_back(*name, std::move(item));
        }
        // A store without a cursor has no known position in the server's changes, so a name
        // missing from it is no proof of removal and nothing is uninstalled.
        if (store->cursor()) {
            for (const auto& installed : RemoteTemplateInstaller::installedEntryIDs(base)) {
                if (names.contains(installed)) continue;
                RemoteTemplateInstaller::removeInstalled(installed, base);
                outcome.changed = true;
            }
        }
        for (const auto& [name, item] : wanted) {
            if (RemoteTemplateInstaller::installedRevision(name, base) == item.revision) continue;
            post([name = name](ContentUpdateClient& c) { c.phase.set(Phase::downloading(name)); });
            try {
                installTemplate(item, name);
                outcome.changed = true;
                continue;
            } catch (const std::exception& first) {
                // The address may be out of date, so the item is fetched again and tried once
                // more. If that brings nothing usable, the first error is reported; if the second
                // attempt fails too, its error is reported instead.
                const std::string firstText = userText(first);
                std::optional<OfficialContentItem> fresh;
                try {
                    fresh = client->fetchItem(item.id);
                } catch (const std::exception&) {}
                // A re-fetched item is used only for the item asked for, and only with a new address.
                if (!fresh || fresh->id != item.id || !fresh->url || fresh->url == item.url) {
                    outcome.templateErrors.push_back(firstText);
                    continue;
                }
                try {
                    // Stored before the second attempt so that store and installation agree
                    // afterwards. If the fresh item is revision 5 and the store still held 4, the
                    // next reconcile would find 5 installed against 4 and download again.
                    store->upsertLocal(*fresh);
                } catch (const std::exception& error) {
                    outcome.templateErrors.push_back(userText(error));
                    continue;
                }
                post([name = name](ContentUpdateClient& c) { c.phase.set(Phase::downloading(name)); });
                try {
                    installTemplate(*fresh, name);
                    outcome.changed = true;
                } catch (const std::exception& second) {
                    outcome.templateErrors.push_back(userText(second));
                }
            }
        }
        return outcome;
    }

    // Brings the store up to the server's state, then reconciles the templates. An exception on
    // the way leaves markSynced uncalled, so the new etag is not recorded and the next check does
    // not take this manifest as handled.
    SyncOutcome sync(Date now) const {
        const auto meta = store->meta();
        const auto answer = client->fetchManifest(meta.etag);
        int64_t revision = 0;
        std::optional<std::string> publisherToRecord;
        if (answer.notModified) {
            const int64_t local = store->cursor().value_or(0);
            revision = meta.manifestCursor.value_or(0);
            // The manifest is unchanged and the store has caught up, so paging is skipped, but
            // templates are still reconciled because an earlier installation may have failed. With
            // a manifest cursor of 40, a local cursor of 40 returns here, while 35 goes on to
            // fetch from 35. An unknown manifest cursor counts as 0 and always pages.
            if (revision >= 1 && local >= revision) return reconcile();
            if (revision >= 1) post([revision](ContentUpdateClient& c) { c.officialRevision.set(revision); });
        } else {
            if (!answer.manifest) throw OfficialContentError::contentInvalid("manifest 为空");
            publisherToRecord = answer.manifest->publisher;
            revision = answer.manifest->cursor;
            post([revision](ContentUpdateClient& c) { c.officialRevision.set(revision); });
        }

        int64_t since = store->cursor().value_or(0);
        bool changed = false;
        std::vector<std::string> removed;
        for (int request = 0;; ++request) {
            const auto page = client->fetchChanges(since, changesPageLimit);
            const auto result = store->apply(page);
            removed.insert(removed.end(), result.removedTemplateEntryIDs.begin(), result.removedTemplateEntryIDs.end());
            changed = changed || result.didChange;
            if (!page.hasMore) break;
            // More pages are promised but the position has not moved, so the same request would
            // repeat. For example, asking since 10 and getting cursor 10 with hasMore set throws.
            // The page limit below ends the loop without an error and leaves the rest to a later
            // check.
            if (page.cursor <= since) throw OfficialContentError::contentInvalid("changes cursor 未前进");
            if (request == maxChangePages - 1) break;
            since = page.cursor;
        }
        // Files are removed after the last page. If a page fails before this point, a later
        // reconcile removes the installed entries that the store no longer lists.
        for (const auto& name : removed) RemoteTemplateInstaller::removeInstalled(name, base);
        if (!removed.empty()) changed = true;
        const bool hadRevision = revision > 0;
        // Without a usable manifest cursor, the store's own position after paging is recorded
        // instead. hadRevision remembers this, because only a number from the manifest is
        // published as the official revision.
        if (!hadRevision) revision = store->cursor().value_or(0);
        // The completed check is recorded separately by markChecked, once the templates have gone
        // through without errors too.
        store->markSynced(answer.etag, publisherToRecord, revision, now, false);
        const auto cursor = store->cursor();
        post([cursor, hadRevision, revision](ContentUpdateClient& c) {
            c.lastSyncCursor.set(cursor);
            if (hadRevision) c.officialRevision.set(revision);
        });
        auto outcome = reconcile();
        outcome.changed = outcome.changed || changed;
        return outcome;
    }
};

// Short text for the log: a download names its template, while a failure leaves out its message.
std::string ContentUpdateClient::Phase::label() const {
    switch (kind) {
        case Case::idle: return "idle";
        case Case::checking: return "checking";
        case Case::downloading: return "downloading(" + payload + ")";
        case Case::installing: return "installing";
        case Case::failed: return "failed";
    }
    return "";
}

// Clients must be owned by a shared_ptr, because jobs and timers reach them through
// weak_from_this, which is empty for any other object.
std::shared_ptr<ContentUpdateClient> ContentUpdateClient::create(
    Root base, std::shared_ptr<const OfficialContentClientProtocol> client, std::shared_ptr<OfficialContentStore> store,
    std::shared_ptr<OfficialContentOutbox> outbox) {
    return std::shared_ptr<ContentUpdateClient>(
        new ContentUpdateClient(std::move(base), std::move(client), std::move(store), std::move(outbox)));
}

std::shared_ptr<ContentUpdateClient> ContentUpdateClient::shared() {
    static const auto instance = create();
    return instance;
}

// A null client, store or outbox is replaced by a default one. The default store and outbox are
// built from base_, so base_ must be declared before them in the class.
ContentUpdateClient::ContentUpdateClient(Root base, std::shared_ptr<const OfficialContentClientProtocol> client,
                                         std::shared_ptr<OfficialContentStore> store,
                                         std::shared_ptr<OfficialContentOutbox> outbox)
    : base_(std::move(base)),
      client_(client ? std::move(client)
                     : std::make_shared<OfficialContentHTTPClient>(OfficialContentHTTPClient::resolvedBaseURL())),
      store_(store ? std::move(store) : std::make_shared<OfficialContentStore>(base_)),
      outbox_(outbox ? std::move(outbox) : std::make_shared<OfficialContentOutbox>(base_)) {
    // Until a real provider is set there is no token, and replays send nothing.
    tokenProvider = [] { return std::optional<std::string>(); };
    appVersion = [] { return AppVersion::shortVersion(); };
    const auto meta = store_->meta();
    lastCheck.set(meta.lastCheck);
    publisher.set(meta.publisher);
    refreshPublished();
}

ContentUpdateClient::~ContentUpdateClient() { retryTimer_.cancel(); }

// Reads on the calling thread, unlike a job, which reads on its worker and posts the values.
void ContentUpdateClient::refreshPublished() { apply(Published::read(*store_, *outbox_)); }

void ContentUpdateClient::apply(const Published& published) {
    itemCount.set(published.itemCount);
    lastSyncCursor.set(published.cursor);
    pendingWrites.set(published.pendingWrites);
    parkedWrites.set(published.parkedWrites);
    if (published.publisher) publisher.set(published.publisher);
}

// No recorded check counts as due. Failed checks rely on this: they clear lastCheck, so the next
// tick tries again.
bool ContentUpdateClient::isDue(Date now) const {
    const auto last = lastCheck.get();
    // A check recorded in the future (a clock set back) does not hold checks off.
    return !last || now < *last || now.timeIntervalSince(*last) >= autoCheckInterval;
}

void ContentUpdateClient::startAutoChecks() {
    // Cancelled first so that a second call does not leave two timers running. The first check
    // starts at once whether or not one is due; the ticks after it ask isDue.
    autoTimer_.cancel();
    checkForUpdates(false, Date::now());
    std::weak_ptr<ContentUpdateClient> weak = weak_from_this();
    autoTimer_ = MainLoop::shared().repeat(tickInterval, [weak] {
        if (auto self = weak.lock()) self->checkIfDue(Date::now());
    });
}

// Ends the ticks and any waiting retry, and restores the full number of retries. A job already on
// the worker is not interrupted.
void ContentUpdateClient::stopAutoChecks() {
    autoTimer_.cancel();
    autoTimer_ = {};
    cancelRetry();
    failureRetryCount_ = 0;
}

void ContentUpdateClient::checkIfDue(Date now, std::function<void()> done) {
    if (!isDue(now)) {
        if (done) done();
        return;
    }
    checkForUpdates(false, now, std::move(done));
}

void ContentUpdateClient::cancelRetry() {
    retryTimer_.cancel();
    retryTimer_ = {};
}

void ContentUpdateClient::checkForUpdates(bool manual, Date now, std::function<void()> done) {
    if (working_ || phase.get().isBusy()) {
        // A standalone replay is short: the check follows it. A running check is enough as it is.
        if (working_ && !phase.get().isBusy() && !deferredCheck_) deferredCheck_ = std::make_pair(manual, now);
        if (done) done();
        return;
    }
    phase.set(Phase::checking());
    lastError.set(std::nullopt);
    minAppVersionBlocked.set(false);
    if (manual) {
        // A check by hand starts a fresh series of retries. Automatic checks must keep the count,
        // since retries are automatic checks themselves and would otherwise never reach the limit.
        cancelRetry();
        failureRetryCount_ = 0;
    }
    startWork(true, manual, now, std::move(done));
}

void ContentUpdateClient::replayOutbox(std::function<void()> done) {
    if (working_) {
        // Requests made during a job collapse into one replay, started by endWork. This catches
        // writes queued after the running job read the outbox.
        replayRequested_ = true;
        if (done) done();
        return;
    }
    startWork(false, false, Date::now(), std::move(done));
}

// Must be called on the main thread with working_ false; both callers test this first. All the
// worker needs, the token included, is collected here before submit, so the worker does not touch
// the client's members.
void ContentUpdateClient::startWork(bool check, bool manual, Date now, std::function<void()> done) {
    (void)manual;
    working_ = true;
    if (done) waiting_.push_back(std::move(done));
    auto job = std::make_shared<Job>();
    job->owner = weak_from_this();
    job->base = base_;
    job->client = client_;
    job->store = store_;
    job->outbox = outbox_;
    job->token = tokenProvider ? tokenProvider() : std::nullopt;
    job->reportedDuplicates = reportedDuplicates_;
    WorkerPool::shared().submit([job, check, now] {
        // Local writes go out before changes are pulled, so that the pull can already include
        // them.
        const auto replayFailure = job->replay();
        if (!check) {
            const auto published = Published::read(*job->store, *job->outbox);
            job->post([replayFailure, published](ContentUpdateClient& c) {
                if (replayFailure) {
                    c.lastError.set(replayFailure);
                    c.phase.set(Phase::failed(*replayFailure));
                }
                c.apply(published);
                c.endWork();
            });
            return;
        }
        // During a check a failed write is reported, but the phase stays busy until the end.
        if (replayFailure) job->post([replayFailure](ContentUpdateClient& c) { c.lastError.set(replayFailure); });
        try {
            const auto outcome = job->sync(now);
            // A template error leaves the check unrecorded, and lastCheck is cleared below so that
            // the next tick is due.
            if (outcome.templateErrors.empty()) job->store->markChecked(now);
            const auto published = Published::read(*job->store, *job->outbox);
            job->post([outcome, published, now](ContentUpdateClient& c) {
                if (outcome.templateErrors.empty()) {
                    c.lastCheck.set(now);
                    c.cancelRetry();
                    c.failureRetryCount_ = 0;
                } else {
                    c.lastCheck.set(std::nullopt);
                }
                // The order counts: finishSync quotes itemCount, which apply sets, and endWork
                // must be last because it may start a new job that changes the phase again.
                c.apply(published);
                c.finishSync(outcome);
                if (!outcome.templateErrors.empty()) c.scheduleFailureRetry("模板对账未完成");
                c.endWork();
            });
        } catch (const std::exception& error) {
            const std::string text = userText(error);
            const auto published = Published::read(*job->store, *job->outbox);
            job->post([text, published](ContentUpdateClient& c) {
                c.apply(published);
                c.failCheck(text);
                c.endWork();
            });
        }
    });
}

// working_ is cleared first, or the follow-up calls below would only queue themselves again. The
// callbacks are moved out before that, so those belonging to a job started here are not run with
// the finished job's.
void ContentUpdateClient::endWork() {
    working_ = false;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    if (deferredCheck_) {
        auto [manual, now] = *deferredCheck_;
        deferredCheck_.reset();
        // A check begins with a replay, so it covers the requested one.
        replayRequested_ = false;
        checkForUpdates(manual, now);
    } else if (replayRequested_) {
        replayRequested_ = false;
        replayOutbox();
    }
    for (auto& done : waiting) done();
}

void ContentUpdateClient::finishSync(const SyncOutcome& outcome) {
    if (!outcome.templateErrors.empty()) {
        std::string text;
        for (size_t i = 0; i < outcome.templateErrors.size(); ++i) {
            if (i) text += "；";
            text += outcome.templateErrors[i];
        }
        lastError.set(text);
        phase.set(Phase::failed(text));
    } else {
        // lastError is left alone: it was cleared when the check began, so anything in it now
        // comes from this run's replay and should stay visible.
        phase.set(Phase::idle());
    }
    // The notice depends on changes, not on success: if one template was installed and another
    // failed, the phase is failed and the notice still goes out. Its count is the number of items
    // in the store, not of those just installed.
    if (!outcome.changed) return;
    const std::string notice = L10n::shared().t("officialContent.noticeInstalled",
                                                L10n::Values{{"count", std::to_string(itemCount.get())}});
    lastUpdateNotice.set(notice);
    if (onInstalledNotice) onInstalledNotice(notice);
    NotificationCenter::defaultCenter().post(installedNotification);
}

void ContentUpdateClient::failCheck(const std::string& text) {
    // Taken before the phase turns to failed, so the log shows the stage that was reached, such as
    // downloading(name).
    const std::string label = phase.get().label();
    lastError.set(text);
    phase.set(Phase::failed(text));
    lastCheck.set(std::nullopt);
    Logger::warn("[R6.6] 内容同步失败（phase=" + label + "）：" + text);
    scheduleFailureRetry(text);
}

// Schedules the next attempt of a series. With a limit of 3, three failures in a row each schedule
// a retry and the fourth only logs, leaving the next attempt to the periodic tick. An error-free
// check, a check by hand or stopAutoChecks resets the count.
void ContentUpdateClient::scheduleFailureRetry(const std::string& reason) {
    if (failureRetryCount_ >= maxFailureRetries) {
        Logger::warn("[R6.6] 内容同步重试已用尽（" + std::to_string(failureRetryCount_) + " 次），" +
                     "等小时 tick 再试：" + reason);
        return;
    }
    ++failureRetryCount_;
    cancelRetry();
    // Finite and within a year: anything else is a configuration slip.
    double delay = std::isfinite(failureRetryDelay) ? std::clamp(failureRetryDelay, 0.0, 31536000.0) : 0.0;
    Logger::warn("[R6.6] " + std::to_string(static_cast<int64_t>(delay)) + "s 后自动重试内容同步" + "（第 " +
                 std::to_string(failureRetryCount_) + "/" + std::to_string(maxFailureRetries) + " 次）");
    std::weak_ptr<ContentUpdateClient> weak = weak_from_this();
    retryTimer_ = MainLoop::shared().postAfter(delay, [weak] {
        if (auto self = weak.lock()) self->checkForUpdates(false, Date::now());
    });
}

// Orders writes by group across items while keeping each item's own writes in the order they were
// queued. Say item X has put 1, delete 2 and put 3, and a track preset P has put 4. Grouping gives
// P4, X1, X3, X2; refilling X's slots gives P4, X1, X2, X3, so X ends up present as its last write
// asks.
std::vector<Stored> ContentUpdateClient::replayOrder(std::vector<Stored> pending) {
    // Enqueue order of each item: sequence, then date, then file name.
    auto enqueuedBefore = [](const Stored& a, const Stored& b) {
        // An entry without a sequence counts as 0 and so goes ahead of those with positive
        // numbers; the date and file name then settle ties.
        const auto sa = a.entry.sequence.value_or(0);
        const auto sb = b.entry.sequence.value_or(0);
        if (sa != sb) return sa < sb;
        if (a.entry.createdAt != b.entry.createdAt) return a.entry.createdAt < b.entry.createdAt;
        return a.fileURL.filename().string() < b.fileURL.filename().string();
    };
    std::stable_sort(pending.begin(), pending.end(), enqueuedBefore);
    std::vector<Stored> grouped = pending;
    std::stable_sort(grouped.begin(), grouped.end(), [](const Stored& a, const Stored& b) {
        const int ga = replayGroup(a.entry);
        const int gb = replayGroup(b.entry);
        if (ga != gb) return ga < gb;
        // Entries with equal dates keep the enqueue order of the first sort, because this sort is
        // stable.
        return a.entry.createdAt < b.entry.createdAt;
    });
    // The grouping decides which slots an item's writes take; they fill them in enqueue order.
    std::map<std::string, std::vector<Stored>> byItem;
    for (const auto& stored : pending) byItem[stored.entry.id].push_back(stored);
    std::map<std::string, size_t> next;
    std::vector<Stored> out;
    out.reserve(grouped.size());
    // The index starts at 0 for each item and cannot run past its list, as grouped holds the same
    // entries as pending and an item has one slot per write.
    for (const auto& slot : grouped) out.push_back(byItem[slot.entry.id][next[slot.entry.id]++]);
    return out;
}

// True for errors that the same write would meet again if sent unchanged; a conflict, for
// instance, stays because the entry keeps its base revision. Other content errors and other
// exception types return false, so the write stays pending.
bool ContentUpdateClient::isPermanentRefusal(const std::exception& error) {
    const auto* content = dynamic_cast<const OfficialContentError*>(&error);
    if (!content) return false;
    using C = OfficialContentError::Case;
    switch (content->kind()) {
        case C::revisionConflict:
        case C::forbidden:
        case C::notFound:
        case C::contentInvalid:
        case C::payloadTooLarge:
        case C::invalidID:
        case C::kindUnsupported: return true;
        default: return false;
    }
}

}  // namespace qarn
