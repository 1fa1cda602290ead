#pragma once
// Checks the arguments of one assistant tool call before it is applied and, when they are
// unusable, words the one message that goes back to the model so it can correct the call. Pure
// static operations, callable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/tools/AICommand.h"
#include "edit/BarSpan.h"
#include "foundation/AICommandError.h"

namespace qarn {

struct AICommandValidator {
    using AICommandError = qarn::AICommandError;

    // Success carries the command to apply: the one given, except for writeCC, whose "controller"
    // becomes the resolved controller number.
    using Result = std::variant<AICommand, AICommandError>;

    // Only the first failing check is reported. A tool name no rule family knows succeeds as given.
    static Result validate(const AICommand& command);
    static Result validate(std::string action, Json params);

    using BarSpan = qarn::BarSpan;
    static std::optional<BarSpan> parseBars(std::string_view text) { return parseBarSpan(text); }

private:
    using Failure = std::optional<std::string>;
    static Failure validateEffect(std::string_view action, const Json& params);
    static Failure validateTrack(std::string_view action, const Json& params);
    static Failure validateNotes(std::string_view action, const Json& params);
    static Failure invalidNoteField(const Json& notes);
    // On success the parameters with "controller" normalised.
    static std::variant<Json, std::string> validateCC(const Json& params);
    static Failure validateGenerateAudio(const Json& params);
    static Failure validateMusicSetting(std::string_view action, const Json& params);
    static Failure validateSection(std::string_view action, const Json& params);
    static Failure validateMisc(std::string_view action, const Json& params);
    static Failure validatePresets(std::string_view action, const Json& params);
    static Failure validateBatchTool(std::string_view action, const Json& params);
};

}  // namespace qarn
