// Assistant tool calls built from arbitrary JSON (`AICommand`) and checked by
// `AICommandValidator`. The first byte picks the tool among the catalogue's names and the
// validator's own, the rest is the arguments object (or an edit record naming its own tool).
// A refusal has a message; a success carries the arguments unchanged, but for writeCC, whose
// controller becomes a number from 0 to 127. The accessors never fail on any value.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "ai/tools/AICommandValidator.h"
#include "ai/tools/AIToolCatalog.h"
#include "platform/Json.h"
#include "platform/Unicode.h"

namespace {

const std::vector<std::string>& toolNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all(qarn::AIToolCatalog::allToolNames().begin(),
                                     qarn::AIToolCatalog::allToolNames().end());
        all.push_back("writeNotes");  // checked by the validator, offered by no tool
        return all;
    }();
    return names;
}

void readEveryParameter(const qarn::AICommand& command) {
    for (auto it = command.params().begin(); it != command.params().end(); ++it) {
        const std::string& key = it.key();
        (void)command.string(key);
        (void)command.integer(key);
        (void)command.real(key);
        (void)command.boolean(key);
        (void)command.array(key);
        (void)command.stringArray(key);
        (void)command.dict(key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const std::uint8_t choice = input.byte();
    qarn::Json arguments;
    try {
        arguments = qarn::json::parse(input.rest());
    } catch (const qarn::JsonError&) {
        return 0;
    }
    std::optional<qarn::AICommand> command;
    if (choice == 255) {
        command = qarn::AICommand::fromJson(arguments);
        if (!command) return 0;
        QARN_FUZZ_REQUIRE(!command->params().contains("action"));
        QARN_FUZZ_REQUIRE(qarn::AICommand::fromJson(command->json()) == command);
    } else {
        command.emplace(toolNames()[choice % toolNames().size()], arguments);
    }
    readEveryParameter(*command);

    auto result = qarn::AICommandValidator::validate(*command);
    if (auto* error = std::get_if<qarn::AICommandError>(&result)) {
        QARN_FUZZ_REQUIRE(!error->message().empty());
        QARN_FUZZ_REQUIRE(qarn::unicode::isValidUTF8(error->message()));
        return 0;
    }
    const qarn::AICommand& accepted = std::get<qarn::AICommand>(result);
    QARN_FUZZ_REQUIRE(accepted.action() == command->action());
    if (command->action() != "writeCC") {
        QARN_FUZZ_REQUIRE(accepted.params() == command->params());
        return 0;
    }
    auto controller = accepted.params().find("controller");
    QARN_FUZZ_REQUIRE(controller != accepted.params().end() && controller->is_number_integer());
    QARN_FUZZ_REQUIRE(controller->get<std::int64_t>() >= 0 && controller->get<std::int64_t>() <= 127);
    qarn::Json rest = accepted.params();
    rest.erase("controller");
    qarn::Json given = command->params();
    given.erase("controller");
    QARN_FUZZ_REQUIRE(rest == given);
    return 0;
}
