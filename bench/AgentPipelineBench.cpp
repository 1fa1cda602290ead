/*
 * Times one agent request line through the full request pipeline, beside a plain nlohmann parse
 * and dump of the same bytes. The fixture joins a pipeline to an auth store, an audit log in a
 * temporary folder and an executor that answers at once, then authenticates one session. The timed
 * loop sends the same line over that session again and again, so the setup must finish first. Both
 * loops sum the answer sizes and hand the sum to DoNotOptimize, which keeps the results in use.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/server/AgentAPIAuditLog.h"
#include "agent/server/AgentAPIAuthStore.h"
#include "agent/server/AgentRequestPipeline.h"
#include "model/settings/SettingsStore.h"
#include "platform/InMemoryCredentialStore.h"

namespace qarn {
namespace {

// A write with a small params object, as an agent sends it.
const std::string kRequestLine =
    "{\"jsonrpc\":\"2.0\",\"id\":42,\"method\":\"set_tempo\",\"params\":{\"bpm\":128.5,\"at_bar\":4,"
    "\"track\":\"0F8E2C4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B\"}}";

// Answers every method at once with a small result.
class BenchTrivialExecutor : public AgentCommandExecuting {
public:
    // The completion runs before execute returns, so the executor adds no queue or thread change
    // to the measured time.
    void execute(AgentAPIMethod, const std::optional<AgentJSONValue>&, const AgentClient&,
                 const AgentRequestCancellation&, Completion completion) override {
        completion(Outcome{
            AgentJSONValue::object({{"ok", AgentJSONValue::bool_(true)}, {"bpm", AgentJSONValue::number(128.5)}}),
            std::string("tempo@4.000")});
    }
};

struct PipelineFixture {
    std::filesystem::path folder;
    std::unique_ptr<SettingsStore> settings;
    std::shared_ptr<AgentRequestPipeline> pipeline = AgentRequestPipeline::create();
    std::shared_ptr<AgentConnectionSession> session = std::make_shared<AgentConnectionSession>();

    PipelineFixture() {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/q-XXXXXX";
        folder = ::mkdtemp(pattern);
        settings = std::make_unique<SettingsStore>(AppSettings::defaults());
        auto auth = std::make_shared<AgentAPIAuthStore>(*settings, std::make_shared<InMemoryCredentialStore>());
        const auto issued = auth->createClient("Bench", {AgentAPIScope::read, AgentAPIScope::edit}, false);
        pipeline->auth = auth;
        pipeline->audit = std::make_shared<AgentAPIAuditLog>(folder / "agent-audit.json", 200);
        auto executor = std::make_shared<BenchTrivialExecutor>();
        // The lambda owns a share of the executor, which keeps it alive after the constructor's
        // local pointer is gone; every call hands out the same one.
        pipeline->executor = [executor] { return executor; };
        // The timed request carries no token, so it depends on the session having been
        // authenticated here.
        pipeline->handleRequestLine(
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"authenticate\",\"params\":{\"token\":\"" + issued.token +
                "\"}}",
            session, [](std::optional<std::string>) {});
    }
    ~PipelineFixture() {
        // Lets go of the pipeline, and so of its share of the audit log, before the log's folder
        // is deleted.
        pipeline.reset();
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
};

// Decode, authenticate the session's client, check scope, pass the gate, execute, audit, encode.
void BM_AgentRequestPipeline(benchmark::State& state) {
    PipelineFixture fixture;
    std::size_t bytes = 0;
    for (auto _ : state) {
        fixture.pipeline->handleRequestLine(kRequestLine, fixture.session, [&](std::optional<std::string> answer) {
            if (answer) bytes += answer->size();
        });
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_AgentRequestPipeline);

// The peer: a plain nlohmann parse and compact dump of the same line.
void BM_NlohmannParseDump(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const nlohmann::json value = nlohmann::json::parse(kRequestLine);
        bytes += value.dump().size();
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_NlohmannParseDump);

}  // namespace
}  // namespace qarn
