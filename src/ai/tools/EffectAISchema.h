#pragma once
// The effect parameter table of the system prompt: every built-in effect's parameters with their
// ranges and defaults, and a short summary of the installed effect plug-ins. Generated from the
// parameter definitions on every call, so the model's vocabulary matches what the effect tools
// accept.
#include <string>

namespace qarn {
struct EffectParamDef;
}

namespace qarn::EffectAISchema {

// The whole table; the plug-in section follows after a blank line when there is one.
std::string build();
// The plug-in section (it starts with an empty line), or "" when no effect plug-in is known.
std::string buildExternalSection();
// "  key label unit 默认=default | tags（description）".
std::string parameterLine(const EffectParamDef& def);
// A value with no fraction as an integer ("20", "-18"), any other with two decimals ("0.70").
std::string numberText(double value);

}  // namespace qarn::EffectAISchema
