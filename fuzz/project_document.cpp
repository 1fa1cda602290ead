// The project document on arbitrary bytes, decoded and loaded from a folder: only the project's
// error types; a decoded document writes and decodes back to the same document and the same
// bytes; a folder load agrees with the decode; the quick decode agrees with the tree decode, and the
// save encoding with the tree writer.
#include <cstdint>
#include <fstream>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "platform/Date.h"
#include "platform/Json.h"
#include "storage/ProjectDocument.h"

namespace fs = std::filesystem;
using Snapshot = qarn::ProjectDocument::Snapshot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    // A document without a modification time gets the clock's: the same in every decode here.
    qarn::Date::setNowForTesting([] { return 800000000.0; });
    const std::string_view bytes = qarn::fuzz::text(data, size);
    std::optional<Snapshot> decoded;
    qarn::fuzz::restartIdentifiers();
    try {
        decoded = Snapshot::decode(bytes);
    } catch (const qarn::JsonError&) {}

    // The quick decode gives the tree decode's snapshot or leaves the text to it.
    qarn::fuzz::restartIdentifiers();
    if (std::optional<Snapshot> quick = Snapshot::decodeQuickly(bytes, bytes.size())) {
        qarn::fuzz::restartIdentifiers();
        QARN_FUZZ_REQUIRE(decoded && *quick == Snapshot::decodeThroughTree(bytes));
    }

    if (decoded) {
        const std::string written = qarn::json::write(decoded->toJson(), qarn::json::Style::pretty);
        QARN_FUZZ_REQUIRE(decoded->encode() == written);
        const Snapshot again = Snapshot::decode(written);
        QARN_FUZZ_REQUIRE(again == *decoded);
        QARN_FUZZ_REQUIRE(qarn::json::write(again.toJson(), qarn::json::Style::pretty) == written);
    }

    const fs::path project = qarn::fuzz::scratch() / "document";
    fs::create_directories(project);
    {
        std::ofstream out(qarn::ProjectDocument::arrangementFileURL(project), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        QARN_FUZZ_REQUIRE(out.good());
    }
    qarn::fuzz::restartIdentifiers();
    try {
        const Snapshot loaded = qarn::ProjectDocument::load(project);
        QARN_FUZZ_REQUIRE(decoded && loaded == *decoded);
    } catch (const qarn::ProjectDocument::LoadError&) {
    } catch (const qarn::JsonError&) {
        QARN_FUZZ_REQUIRE(!decoded);
    }
    qarn::fuzz::empty(project);
    return 0;
}
