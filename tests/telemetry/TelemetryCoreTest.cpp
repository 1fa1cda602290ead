/*
 * Runs the telemetry core against an HTTP server on loopback, with a temporary directory as its
 * store and a clock the test moves by hand. A test writes any earlier state to disk, installs a
 * configuration, then begins a session, records or flushes. The core works in the background, so
 * tests wait for it to be idle before they look at the received batches and the files left behind.
 * Those two, requests and files, are the main evidence for what was sent, kept or deleted.
 */
#include "telemetry/TelemetryCore.h"

#include <atomic>
#include <fstream>
#include <future>

#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/UUID.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using qarn::testing::kPatience;
using qarn::testing::LoopbackHTTPServer;
using qarn::testing::TempDir;

// In UTC this instant is still 16:00 on 31 December 2024, so a day computed in UTC would not match
// the 2025-01-01 expected below.
constexpr double day0 = 1735660800;  // 2025-01-01 00:00 in Beijing

// A telemetry service on loopback: records every batch it accepts or refuses.
struct Service {
    LoopbackHTTPServer server;
    // The status is the answer to every upload on this route; 500 makes a service that keeps
    // refusing.
    explicit Service(int status = 200) {
        server.route("/api/telemetry/events", LoopbackHTTPServer::Response::text(status, "{}"));
    }
    // Decodes the requests received so far, oldest first. One that does not decode fails the test
    // and is left out, so the indexes of later batches shift. Each call starts again from the
    // first request.
    std::vector<TelemetryBatch> batches() const {
        std::vector<TelemetryBatch> out;
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            auto batch = TelemetryBatch::fromJSON(request.body);
            EXPECT_TRUE(batch) << request.body;
            if (batch) out.push_back(std::move(*batch));
        }
        return out;
    }
};

// Members are destroyed in reverse order, so the fixture lets go of the core while the directory
// still exists.
struct Fixture {
    TempDir root;
    // Atomic and shared because the core may read the time from its own thread while a test moves
    // it.
    std::shared_ptr<std::atomic<double>> clock = std::make_shared<std::atomic<double>>(day0);
    std::shared_ptr<TelemetryCore> core = TelemetryCore::create();

    // The hour between timer flushes keeps the timer out of tests that do not shorten it. The
    // retry delay of 10 seconds is measured on the fixture's clock, so no test has to sleep
    // through a pause.
    TelemetryConfiguration configuration(const Service& service, bool enabled = true) const {
        TelemetryConfiguration c;
        c.root = root.path();
        c.baseURL = service.server.url("/api");
        c.version = "1.0";
        c.enabled = enabled;
        c.transport = std::make_shared<TelemetryHTTPTransport>();
        // The lambda takes its own copy of the pointer; naming the member would capture the
        // fixture instead and tie the callback to its lifetime.
        auto time = clock;
        c.now = [time] { return Date::fromUnix(time->load()); };
        c.isLoggedIn = [] { return true; };
        c.retryBaseDelay = 10;
        c.flushInterval = 3600;
        return c;
    }
    std::filesystem::path file(const char* name) const { return root.path() / "Telemetry" / name; }
    void write(const char* name, const std::string& text) const {
        std::filesystem::create_directories(root.path() / "Telemetry");
        std::ofstream(file(name), std::ios::binary) << text;
    }
    // A timeout marks the test as failed, but the assertion returns only from this helper, so the
    // calling test runs on.
    void idle() const { ASSERT_TRUE(core->waitForIdle(kPatience)); }
};

std::vector<std::string> names(const TelemetryBatch& batch) {
    std::vector<std::string> out;
    for (const auto& event : batch.events) out.emplace_back(wireName(event.event));
    return out;
}

// Throws when the event has no format or the format is not a string.
std::string formatOf(const TelemetryEvent& event) { return std::get<std::string>(event.props.at("format")); }

TEST(TelemetryCoreTest, StartAfterUncleanEndSendsCrashLaunchAndActiveDay) {
    Service service;
    Fixture f;
    // The record must be on disk before the session begins, because the unclean end is read from
    // it.
    f.write("session.json", R"({"clean": false})");
    auto configuration = f.configuration(service);
    configuration.crashFactsProvider = [](std::optional<CrashDiagnosticsV11::LastAction>) {
        return TelemetryProps{{"signal", std::string("SIGSEGV")}, {"path", std::string("/home/x")}};
    };
    f.core->install(configuration);
    f.core->beginSession();
    f.idle();
    const auto batches = service.batches();
    // One batch means the three start events were queued together before the upload.
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(names(batches[0]), (std::vector<std::string>{"crash", "launch", "active_day"}));
    // The provider's path did not get through: props are reduced to the allowed keys before they
    // are sent.
    EXPECT_EQ(batches[0].events[0].props, (TelemetryProps{{"signal", std::string("SIGSEGV")}}));
    EXPECT_EQ(batches[0].events[1].props, (TelemetryProps{{"loggedIn", true}}));
    EXPECT_EQ(batches[0].events[1].day, "2025-01-01");
    EXPECT_EQ(batches[0].events[1].platform, "linux");
    EXPECT_TRUE(UUID::fromString(batches[0].installID));
    EXPECT_FALSE(std::filesystem::exists(f.file("queue.jsonl")));
    EXPECT_EQ(f.core->installHashForDiagnostics(), TelemetryRules::sha256Hex(batches[0].installID));

    // A clean end, then a second start the same day: a launch alone.
    f.core->endSession();
    f.idle();
    f.core->install(configuration);
    f.core->beginSession();
    f.idle();
    ASSERT_EQ(service.batches().size(), 2u);
    EXPECT_EQ(names(service.batches()[1]), (std::vector<std::string>{"launch"}));
    EXPECT_EQ(service.batches()[1].installID, batches[0].installID);
}

// The running session keeps the user's last kind of action, so the start after a crash reports the
// crashed session's, not its own "launch"; a record without one (an older file) reads as before.
TEST(TelemetryCoreTest, TheCrashedSessionsLastActionReachesTheCrashFacts) {
    using CrashDiagnosticsV11::LastAction;
    // The last three rows replace the session's own record. A missing key, an unknown word and a
    // number in place of a text all have to read as no action, while the crash itself is still
    // reported.
    const struct {
        const char* what;
        std::optional<LastAction> marked;
        const char* record;  // written over the session's own when set
        std::optional<LastAction> reported;
    } cases[] = {
        {"marked record", LastAction::record, nullptr, LastAction::record},
        {"marked play", LastAction::play, nullptr, LastAction::play},
        {"nothing marked", std::nullopt, nullptr, std::nullopt},
        {"older file", std::nullopt, R"({"clean": false})", std::nullopt},
        {"unknown value", std::nullopt, R"({"clean": false, "last_action": "juggle"})", std::nullopt},
        {"not a text", std::nullopt, R"({"clean": false, "last_action": 3})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Service service;
        Fixture f;
        // A second core on the same directory plays the run that crashed; the fixture's core is
        // the start after it.
        auto crashed = TelemetryCore::create();
        crashed->install(f.configuration(service));
        crashed->beginSession();
        if (c.marked) crashed->noteLastAction(*c.marked);
        // The session's own write has to be finished first, or it could land on top of the record
        // written next.
        ASSERT_TRUE(crashed->waitForIdle(kPatience));
        if (c.record) f.write("session.json", c.record);
        crashed.reset();  // no endSession: the process died

        // Comparing the whole list also shows that the provider was asked exactly once, even when
        // there was no action to pass.
        std::vector<std::optional<LastAction>> asked;
        auto configuration = f.configuration(service);
        configuration.crashFactsProvider = [&asked](std::optional<LastAction> lastAction) {
            asked.push_back(lastAction);
            return TelemetryProps{};
        };
        f.core->install(configuration);
        f.core->beginSession();
        f.idle();
        EXPECT_EQ(asked, (std::vector<std::optional<LastAction>>{c.reported}));
        f.core->endSession();
        f.idle();
        // A clean end leaves no action behind that a later crash could be blamed on.
        EXPECT_EQ(readFile(f.file("session.json")).find("last_action"), std::string::npos);
    }
}

TEST(TelemetryCoreTest, NothingIsQueuedOrSentWithoutConsent) {
    Service service;
    Fixture f;
    f.write("session.json", R"({"clean": false})");
    f.core->install(f.configuration(service, false));
    f.core->beginSession();
    f.core->record(TelemetryEventName::exportProject, {{"format", std::string("wav")}});
    f.core->flush(FlushReason::manual);
    f.idle();
    EXPECT_FALSE(f.core->isEnabled());
    EXPECT_TRUE(service.server.requests().empty());
    // The whole directory is gone, including the session record that was there before the core was
    // installed.
    EXPECT_FALSE(std::filesystem::exists(f.root.path() / "Telemetry"));

    // Internal mode outranks both the configured consent and a later setEnabled(true): nothing is
    // sent and the old queue is deleted. The identifier stays, so the hash for diagnostics is
    // still available. The files are written again here because the first half removed their
    // directory.
    auto internal = f.configuration(service, true);
    internal.internalMode = true;
    f.write("install.json", R"({"install_id":"6F1C2B1E-9D7A-4C33-8E0B-2A4D5C6E7F80"})");
    f.write("queue.jsonl", "");
    f.core->install(internal);
    f.core->setEnabled(true);
    f.core->beginSession();
    f.idle();
    EXPECT_FALSE(f.core->isEnabled());
    EXPECT_TRUE(service.server.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(f.file("queue.jsonl")));
    EXPECT_TRUE(f.core->installHashForDiagnostics());
}

// Internal mode (a moved application-support folder among them) follows the consent as the
// default folder does: without it nothing stays, the identifier and the crash note included; with
// it only the activity goes.
TEST(TelemetryCoreTest, InternalModeWithoutConsentKeepsNothing) {
    // Without consent all three files go; with it the queue goes, while the note and the
    // identifier stay.
    for (const bool consent : {false, true}) {
        SCOPED_TRACE(consent);
        Service service;
        Fixture f;
        f.write("install.json", R"({"install_id":"6F1C2B1E-9D7A-4C33-8E0B-2A4D5C6E7F80"})");
        f.write("crash-signal.note", "SIGABRT build=1\n");
        f.write("queue.jsonl", "");
        auto configuration = f.configuration(service, consent);
        configuration.internalMode = true;
        f.core->install(configuration);
        f.idle();
        EXPECT_FALSE(f.core->isEnabled());
        EXPECT_FALSE(std::filesystem::exists(f.file("queue.jsonl")));
        EXPECT_EQ(std::filesystem::exists(f.file("crash-signal.note")), consent);
        EXPECT_EQ(std::filesystem::exists(f.file("install.json")), consent);
        EXPECT_EQ(f.core->installHashForDiagnostics().has_value(), consent);
    }
}

TEST(TelemetryCoreTest, QueueGoesOutInBatchesOfAtMostFifty) {
    Service service;
    Fixture f;
    // An older queue file: lines without sequence numbers.
    std::string lines;
    for (int i = 0; i < 120; ++i)
        lines +=
            TelemetryEvent{
                TelemetryEventName::exportProject, "1.0", "linux", "2025-01-01", {{"format", "e" + std::to_string(i)}}}
                .toJSON() +
            "\n";
    f.write("queue.jsonl", lines + "damaged line\n");
    auto configuration = f.configuration(service);
    // The cap of 50 holds even when the configuration asks for 500. One flush empties the queue in
    // several requests: 120 events become 50, 50 and 20, in file order, and the damaged line is
    // skipped without stopping the rest.
    configuration.maxBatch = 500;
    f.core->install(configuration);
    f.core->flush(FlushReason::manual);
    f.idle();
    const auto batches = service.batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].events.size(), 50u);
    EXPECT_EQ(batches[1].events.size(), 50u);
    EXPECT_EQ(batches[2].events.size(), 20u);
    EXPECT_EQ(formatOf(batches[0].events[0]), "e0");
    EXPECT_EQ(formatOf(batches[2].events[19]), "e119");
    EXPECT_EQ(f.core->stats(), (TelemetryCore::Stats{120, 0, false}));
    EXPECT_FALSE(std::filesystem::exists(f.file("queue.jsonl")));
}

TEST(TelemetryCoreTest, QueueLimitKeepsTheNewestAndAtLeastOne) {
    Service service;
    Fixture f;
    auto configuration = f.configuration(service);
    // A limit of 0 works like 1: b replaces a, then c replaces b, which leaves the single line
    // checked below.
    configuration.queueLimit = 0;
    configuration.maxConsecutiveFailures = 0;  // no upload ever starts
    f.core->install(configuration);
    for (const char* format : {"a", "b", "c"})
        f.core->record(TelemetryEventName::exportProject, {{"format", std::string(format)}});
    f.idle();
    const auto text = readFile(f.file("queue.jsonl"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find("\"c\""), std::string::npos);
    EXPECT_TRUE(service.server.requests().empty());
}

TEST(TelemetryCoreTest, FailuresPauseThenDoubleThenStop) {
    Service service(500);
    Fixture f;
    auto configuration = f.configuration(service);
    f.core->install(configuration);
    f.core->record(TelemetryEventName::exportProject, {{"format", std::string("wav")}});
    // Returns the number of requests since the start of the test, not those of this attempt, so an
    // unchanged number means the flush sent nothing.
    const auto attemptAt = [&](double offset) {
        f.clock->store(day0 + offset);
        f.core->flush(FlushReason::manual);
        f.idle();
        return service.server.requests().size();
    };
    // Failing at 0 pauses until 10, and failing at 10 pauses for 20 more seconds, until 30. After
    // the third failure even a long wait does not help; only a new install clears the count.
    EXPECT_EQ(attemptAt(0), 1u);
    EXPECT_EQ(attemptAt(9.9), 1u);  // paused d = 10
    EXPECT_EQ(attemptAt(10), 2u);
    EXPECT_EQ(attemptAt(29.9), 2u);  // paused 2d
    EXPECT_EQ(attemptAt(30), 3u);    // the third failure stops uploading
    EXPECT_EQ(attemptAt(10000), 3u);
    EXPECT_EQ(f.core->stats().failedUploadCount, 3);
    EXPECT_TRUE(std::filesystem::exists(f.file("queue.jsonl")));  // the batch stays queued
    f.core->install(configuration);                               // the next start tries again
    EXPECT_EQ(attemptAt(10001), 4u);
}

TEST(TelemetryCoreTest, EventsQueuedDuringASendAreNotRemovedWithTheBatch) {
    Fixture f;
    std::promise<void> arrived;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    // Declared after the promises and the counter, which its handler uses by reference, so the
    // server is destroyed before them.
    LoopbackHTTPServer server;
    server.setFallback([&](const LoopbackHTTPServer::Request&) {
        // Only the first request is held back. A second set_value on the same promise would throw.
        if (calls++ == 0) {
            arrived.set_value();
            released.wait();
        }
        return LoopbackHTTPServer::Response::text(200, "{}");
    });
    // Needed only to fill in the configuration; the address is replaced by that of the blocking
    // server.
    Service unused;
    auto configuration = f.configuration(unused);
    configuration.baseURL = server.url("/api");
    configuration.queueLimit = 3;
    configuration.maxBatch = 3;
    f.core->install(configuration);
    for (const char* format : {"a", "b", "c"})
        f.core->record(TelemetryEventName::exportProject, {{"format", std::string(format)}});
    f.core->flush(FlushReason::manual);
    // Events d and e must come after the batch a, b, c has reached the server, or they could not
    // displace events in flight. With a limit of 3 the queue becomes b, c, d and then c, d, e.
    // Once the batch is accepted only c may be removed; dropping the first three entries would
    // lose d and e unsent.
    ASSERT_EQ(arrived.get_future().wait_for(std::chrono::duration<double>(kPatience)), std::future_status::ready);
    // The full queue pushes out "a" and "b" of the batch in flight.
    for (const char* format : {"d", "e"})
        f.core->record(TelemetryEventName::exportProject, {{"format", std::string(format)}});
    // The core cannot become idle while the server holds its answer, so the release has to come
    // before the wait.
    release.set_value();
    f.idle();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto second = TelemetryBatch::fromJSON(requests[1].body);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->events.size(), 2u);
    EXPECT_EQ(formatOf(second->events[0]), "d");
    EXPECT_EQ(formatOf(second->events[1]), "e");
    EXPECT_FALSE(std::filesystem::exists(f.file("queue.jsonl")));
}

TEST(TelemetryCoreTest, SwitchingOffDeletesTheStoreAndOnStartsAFreshSession) {
    Service service;
    Fixture f;
    auto configuration = f.configuration(service);
    configuration.maxConsecutiveFailures = 0;  // keep the events on disk to look at them
    f.core->install(configuration);
    f.core->beginSession();
    f.idle();
    ASSERT_TRUE(std::filesystem::exists(f.file("session.json")));
    f.core->setEnabled(false);
    // Recorded while switched off, so it must neither be queued nor bring the directory back.
    f.core->record(TelemetryEventName::exportProject, {});
    f.idle();
    EXPECT_FALSE(std::filesystem::exists(f.root.path() / "Telemetry"));
    f.core->setEnabled(true);
    f.idle();
    const auto text = readFile(f.file("queue.jsonl"));
    // The first session was not ended, but its record was deleted with the store, so switching on
    // again finds no crash. The active day is reported a second time that day because its trace is
    // gone too.
    EXPECT_EQ(text.find("\"crash\""), std::string::npos);
    EXPECT_NE(text.find("\"launch\""), std::string::npos);
    EXPECT_NE(text.find("\"active_day\""), std::string::npos);
}

TEST(TelemetryCoreTest, ExitFlushEndsTheSessionCleanlyAndCompletesOnTheMainLoop) {
    Service service;
    Fixture f;
    f.core->install(f.configuration(service));
    f.core->beginSession();
    f.core->record(TelemetryEventName::templateOpen, {{"templateIDHash", TelemetryRules::templateIDHash("pop")}});
    std::atomic<bool> done{false};
    f.core->endSessionAndFlushForExit(kPatience, [&] {
        EXPECT_TRUE(MainLoop::isMainThread());
        done = true;
    });
    // The callback is delivered through the main loop, so this thread has to run the loop; a plain
    // wait would block it.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return done.load(); }, kPatience));
    EXPECT_EQ(readFile(f.file("session.json")).find("false"), std::string::npos);
    // Summed over all batches, because the launch events may already be on their way when the
    // template event is recorded. The three are launch, active_day and template_open.
    std::size_t events = 0;
    for (const auto& batch : service.batches()) events += batch.events.size();
    EXPECT_EQ(events, 3u);
}

TEST(TelemetryCoreTest, RepeatingTimerSendsWhatWasRecordedLater) {
    Service service;
    Fixture f;
    auto configuration = f.configuration(service);
    // This interval passes in real time: the fixture's clock stands still throughout the test, yet
    // the timer fires.
    configuration.flushInterval = 0.05;
    f.core->install(configuration);
    f.core->beginSession();
    f.idle();
    // Timer flushes with an empty queue open no connection, so the upload from the start is the
    // only one.
    ASSERT_EQ(service.server.connectionsAccepted(), 1);
    // Recording starts no upload by itself; the timer's next flush carries the event.
    f.core->record(TelemetryEventName::presetApply, {{"source", std::string("factory")}});
    ASSERT_TRUE(service.server.waitFor([&] { return service.server.connectionsAccepted() >= 2; }, kPatience));
    // An accepted connection does not mean the request has been read, so the send is allowed to
    // finish first.
    f.idle();
    const auto batches = service.batches();
    ASSERT_GE(batches.size(), 2u);
    EXPECT_EQ(names(batches[1]), (std::vector<std::string>{"preset_apply"}));
}

}  // namespace
}  // namespace qarn
