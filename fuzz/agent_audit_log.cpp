// The agent audit log as it loads "agent-audit.json" from arbitrary bytes: a file it cannot read
// leaves it empty; what it keeps fits its capacity, newest first, and once written reads back the
// same and writes the same bytes again.
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "agent/server/AgentAPIAuditLog.h"
#include "platform/Files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    constexpr int capacity = 8;
    const auto file = qarn::fuzz::scratch() / qarn::AgentAPIAuditLog::fileName;
    qarn::writeFileAtomically(file, qarn::fuzz::text(data, size));
    const qarn::AgentAPIAuditLog log(file, capacity, [] { return 0.0; });
    const auto& entries = log.entries();
    QARN_FUZZ_REQUIRE(entries.size() <= size_t(capacity));
    for (size_t i = 1; i < entries.size(); ++i) QARN_FUZZ_REQUIRE(!(entries[i - 1].at < entries[i].at));

    // The first write settles what the reader normalises; from there on it is stable.
    const std::string written = qarn::AgentAPIAuditLog::encode(
        std::vector<qarn::AgentAuditEntry>(entries.begin(), entries.end()));
    qarn::writeFileAtomically(file, written);
    const qarn::AgentAPIAuditLog again(file, capacity, [] { return 0.0; });
    QARN_FUZZ_REQUIRE(again.entries().size() == entries.size());
    const std::string rewritten = qarn::AgentAPIAuditLog::encode(
        std::vector<qarn::AgentAuditEntry>(again.entries().begin(), again.entries().end()));
    QARN_FUZZ_REQUIRE(rewritten == written);
    qarn::writeFileAtomically(file, rewritten);
    QARN_FUZZ_REQUIRE(qarn::AgentAPIAuditLog(file, capacity, [] { return 0.0; }).entries() == again.entries());
    return 0;
}
