// The event log of a chat as it stands in the "events" array of a chat-history file.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "ai/engine/AITurnEventLedger.h"
#include "ai/engine/SessionEvent.h"
#include "ai/engine/SessionEventReplay.h"
#include "platform/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qarn;
    fuzz::prepare();
    std::vector<SessionEvent> events;
    try {
        events = sessionEventsFromJson(json::parse(fuzz::text(data, size)));
    } catch (const JsonError&) {
        return 0;
    }
    // Timestamps keep whole seconds only, so the second write is the one that must repeat.
    std::string written;
    try {
        written = json::write(toJson(events));
    } catch (const JsonError&) {
        return 0;  // text that was read but is not valid UTF-8 cannot be written back
    }
    const std::vector<SessionEvent> again = sessionEventsFromJson(json::parse(written));
    QARN_FUZZ_REQUIRE(json::write(toJson(again)) == written);
    QARN_FUZZ_REQUIRE(again.size() == events.size());

    auto ledger = AITurnEventLedger::replayed(again);
    (void)ledger->checkConservation();
    if (auto open = ledger->openTurnAtTail()) {
        ledger->appendSynthesizedInterruption(*open);
        QARN_FUZZ_REQUIRE(!ledger->openTurnAtTail());
    }
    const auto projection = SessionEventReplay::project(again);
    QARN_FUZZ_REQUIRE(projection.assistantTexts.size() <= projection.messages.size());
    (void)SessionEventReplay::assistantAddressability(projection.messages, again);
    (void)SessionEventReplay::undoLedgerDivergence(projection.messages, projection);
    return 0;
}
