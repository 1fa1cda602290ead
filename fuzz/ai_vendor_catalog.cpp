// The vendor catalogue read from any bytes (the shipped file is ours, but the same reader takes
// whatever sits there), and the official relay's error body read from the same bytes: neither
// throws; accepted vendors and models have ids, kept endpoints have addresses; what is read
// writes back and reads the same; look-ups answer models of the catalogue; an envelope has a code.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "ai/engine/QarnRelayErrorEnvelope.h"
#include "ai/transport/AIVendorCatalog.h"
#include "platform/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const auto bytes = qarn::fuzz::text(data, size);

    const auto catalog = qarn::AIVendorCatalog::decode(bytes);
    QARN_FUZZ_REQUIRE(catalog == qarn::AIVendorCatalog::decode(bytes));
    for (const auto& vendor : catalog.vendors) {
        QARN_FUZZ_REQUIRE(!vendor.id.empty());
        for (const auto& endpoint : vendor.endpoints) QARN_FUZZ_REQUIRE(!endpoint.url.empty());
        for (const auto& model : vendor.models) {
            QARN_FUZZ_REQUIRE(!model.id.empty());
            const auto resolved = catalog.resolve(model.id, std::nullopt);
            QARN_FUZZ_REQUIRE(resolved &&
                              qarn::unicode::lowercased(resolved->model->id) == qarn::unicode::lowercased(model.id));
            for (const auto& endpoint : vendor.endpoints) {
                const auto atHost = catalog.resolve(model.id, endpoint.url);
                QARN_FUZZ_REQUIRE(atHost.has_value());
            }
            if (model.id == qarn::unicode::trimmed(model.id)) {
                const auto match = catalog.matchModel(model.id);
                QARN_FUZZ_REQUIRE(match && match->quality == qarn::AIModelMatch::Quality::exact);
            }
        }
    }
    QARN_FUZZ_REQUIRE(qarn::AIVendorCatalog::decode(qarn::toJson(catalog).dump()) == catalog);
    const auto wire = catalog.wirePayload();
    QARN_FUZZ_REQUIRE(wire["vendors"].size() == catalog.vendors.size());
    (void)catalog.matchModel(bytes.substr(0, 64));

    const auto envelope = qarn::QarnRelayErrorEnvelope::fromBodyText(bytes);
    QARN_FUZZ_REQUIRE(envelope == qarn::QarnRelayErrorEnvelope::fromBodyText(bytes));
    if (envelope) QARN_FUZZ_REQUIRE(!envelope->code.empty());
    return 0;
}
