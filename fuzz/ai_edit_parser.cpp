// Model replies read for tool calls written as text (`AIEditParser::parseCommands`) and stripped
// for display (`stripInstructionTags`). Only edit records come out, every one writable as JSON;
// the display texts never grow and the parsed one holds no code fence mark.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "ai/tools/AIEditParser.h"
#include "platform/Json.h"
#include "platform/Unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const std::string_view reply = qarn::fuzz::text(data, size);

    const auto parsed = qarn::AIEditParser::parseCommands(reply);
    QARN_FUZZ_REQUIRE(parsed.displayContent.size() <= reply.size());
    QARN_FUZZ_REQUIRE(parsed.displayContent.find("```") == std::string::npos);
    if (parsed.edits) {
        QARN_FUZZ_REQUIRE(!parsed.edits->empty());
        for (const qarn::Json& edit : *parsed.edits) {
            QARN_FUZZ_REQUIRE(edit.is_object());
            // Typed values are finite: the record goes back to the model and into the history as JSON.
            try {
                (void)qarn::json::write(edit);
            } catch (const qarn::JsonError&) {
                // Text the model wrote may hold ill-formed UTF-8, which JSON cannot carry; numbers never fail.
                QARN_FUZZ_REQUIRE(!qarn::unicode::isValidUTF8(reply));
            }
        }
    }

    const std::string display = qarn::AIEditParser::stripInstructionTags(reply);
    QARN_FUZZ_REQUIRE(display.size() <= reply.size());
    QARN_FUZZ_REQUIRE(qarn::AIEditParser::estimateTokens(reply) <= reply.size());
    return 0;
}
