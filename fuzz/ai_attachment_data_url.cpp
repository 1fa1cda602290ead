// Image data URLs as the attachment store takes them: a URL that parses and decodes is saved under
// a new UUID name inside the attachment folder and reads back byte for byte; any other text saves
// nothing. Nothing is written outside the attachment folder.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "ai/chat/AIAttachmentStore.h"
#include "platform/Base64.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const fs::path scratch = qarn::fuzz::scratch();
    qarn::fuzz::empty(scratch);
    const std::string text(qarn::fuzz::text(data, size));
    const qarn::AIAttachmentStore store(scratch);

    const auto parsed = qarn::AIAttachmentStore::parseDataUrl(text);
    const bool decodable = parsed && qarn::Base64::decode(parsed->base64).has_value();
    const auto saved = store.saveImage(text, "fuzz");
    QARN_FUZZ_REQUIRE(saved.has_value() == decodable);
    if (saved) {
        QARN_FUZZ_REQUIRE(qarn::AIAttachmentStore::isAcceptableID(saved->id));
        QARN_FUZZ_REQUIRE(saved->mimeType == parsed->mimeType);
        QARN_FUZZ_REQUIRE(saved->dataBase64 == parsed->base64);
        const auto url = store.dataUrl(qarn::AIEventImageRef{saved->id, "fuzz", saved->mimeType});
        QARN_FUZZ_REQUIRE(url == "data:" + parsed->mimeType + ";base64," + parsed->base64);
    }
    // The identifier read from a stored history is the text itself: never a path.
    QARN_FUZZ_REQUIRE(!store.dataUrl(qarn::AIEventImageRef{text, "fuzz", "image/png"}) ||
                      qarn::AIAttachmentStore::isAcceptableID(text));
    for (const auto& entry : fs::recursive_directory_iterator(scratch)) {
        QARN_FUZZ_REQUIRE(entry.path().parent_path() == store.attachmentsDirectory() ||
                          entry.path() == store.attachmentsDirectory() ||
                          entry.path() == store.attachmentsDirectory().parent_path());
    }
    return 0;
}
