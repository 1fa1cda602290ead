/*
 * Builds JSON-schema fragments as AgentJSONValue trees, from single typed properties up to whole
 * argument schemas for notes, effects and chords. The small builders fix the members of one kind
 * of schema, and the larger ones nest their results. Objects made here are closed to undeclared
 * keys, except the effect `params` object, which takes free keys with number values. Nothing is
 * shared between calls: each call returns a new tree, so a caller may move or embed it freely.
 */
#include "agent/protocol/AgentAPISchema.h"

#include <optional>

#include "agent/protocol/AgentAPIProtocolInfo.h"

namespace qarn::AgentAPISchema {

namespace schema_detail {

// A bound is written only when given, since a schema without "minimum" or "maximum" is unlimited
// on that side. With ("integer", text, 1) the result has type, description and minimum 1, but no
// maximum.
AgentJSONValue typedProperty(const char* type, const std::string& description,
                             std::optional<double> minimum = std::nullopt,
                             std::optional<double> maximum = std::nullopt) {
    AgentJSONValue::Object members{{"type", AgentJSONValue::string(type)},
                                   {"description", AgentJSONValue::string(description)}};
    if (minimum) members.emplace("minimum", AgentJSONValue::number(*minimum));
    if (maximum) members.emplace("maximum", AgentJSONValue::number(*maximum));
    return AgentJSONValue::object(std::move(members));
}

}  // namespace schema_detail

// Makes a closed object: "additionalProperties" is false, so a key outside `properties` does not
// validate. The names in `required` are not compared with `properties`, so the caller must keep
// the two lists in step.
AgentJSONValue objectSchema(const Properties& properties, const std::vector<std::string>& required) {
    AgentJSONValue::Object props;
    // Later entries win, so a key listed twice ends up with the schema given last.
    for (const auto& [key, schema] : properties) props.insert_or_assign(key, schema);
    AgentJSONValue::Object members{{"type", AgentJSONValue::string("object")},
                                   {"properties", AgentJSONValue::object(std::move(props))},
                                   {"additionalProperties", AgentJSONValue::bool_(false)}};
    // An empty list is left out rather than written as [], because older drafts of JSON Schema
    // demand at least one name there.
    if (!required.empty()) members.emplace("required", AgentJSONValue::strings(required));
    return AgentJSONValue::object(std::move(members));
}

AgentJSONValue stringEnum(const std::vector<std::string>& values, const std::string& description) {
    return AgentJSONValue::object({{"type", AgentJSONValue::string("string")},
                                   {"enum", AgentJSONValue::strings(values)},
                                   {"description", AgentJSONValue::string(description)}});
}

// Values go in through int64 and not number, so they stay integers to match the declared "integer"
// type.
AgentJSONValue integerEnum(const std::vector<int64_t>& values, const std::string& description) {
    AgentJSONValue::Array items;
    for (int64_t value : values) items.push_back(AgentJSONValue::int64(value));
    return AgentJSONValue::object({{"type", AgentJSONValue::string("integer")},
                                   {"enum", AgentJSONValue::array(std::move(items))},
                                   {"description", AgentJSONValue::string(description)}});
}

AgentJSONValue numberEnum(const std::vector<double>& values, const std::string& description) {
    AgentJSONValue::Array items;
    for (double value : values) items.push_back(AgentJSONValue::number(value));
    return AgentJSONValue::object({{"type", AgentJSONValue::string("number")},
                                   {"enum", AgentJSONValue::array(std::move(items))},
                                   {"description", AgentJSONValue::string(description)}});
}

AgentJSONValue string(const std::string& description) { return schema_detail::typedProperty("string", description); }

AgentJSONValue stringArraySchema(const std::string& description) {
    return AgentJSONValue::object({{"type", AgentJSONValue::string("array")},
                                   {"items", AgentJSONValue::object({{"type", AgentJSONValue::string("string")}})},
                                   {"description", AgentJSONValue::string(description)}});
}

// Equal minItems and maxItems make this exactly a pair. The items are plain numbers, so fractional
// bars such as [1.5, 3] validate; that the first bar comes before the second cannot be told by
// this schema.
AgentJSONValue barRangeSchema(const std::string& description) {
    return AgentJSONValue::object({{"type", AgentJSONValue::string("array")},
                                   {"items", AgentJSONValue::object({{"type", AgentJSONValue::string("number")}})},
                                   {"minItems", AgentJSONValue::number(2)},
                                   {"maxItems", AgentJSONValue::number(2)},
                                   {"description", AgentJSONValue::string(description)}});
}

// The type is a list of alternatives, so [60, 72], 60 and "C4" all validate. The length of the
// array and the meaning of the text are left to whoever reads the value.
AgentJSONValue rangeOrScalarSchema(const std::string& description) {
    return AgentJSONValue::object({{"type", AgentJSONValue::strings({"array", "number", "string"})},
                                   {"description", AgentJSONValue::string(description)}});
}

// 0 to 127 is the full MIDI note range, both ends included.
AgentJSONValue noteNumberSchema(const std::string& description) {
    return schema_detail::typedProperty("integer", description, 0, 127);
}

// Written out by hand because objectSchema takes no description for the object itself. No key is
// required, so an empty filter validates here.
AgentJSONValue noteFilterSchema() {
    return AgentJSONValue::object(
        {{"type", AgentJSONValue::string("object")},
         {"description", AgentJSONValue::string("Note locator; ranges overlap-match like the editor.")},
         {"additionalProperties", AgentJSONValue::bool_(false)},
         {"properties", AgentJSONValue::object({
                            {"bar", rangeOrScalarSchema("Bar range as [from, to) or one bar.")},
                            {"tick", rangeOrScalarSchema("Absolute tick range [from, to).")},
                            {"note", rangeOrScalarSchema("Pitch range (numbers or names like C4).")},
                            {"vel", rangeOrScalarSchema("Velocity range 0\u2026127.")},
                        })}});
}

// `tick` has no minimum because it is an offset and a negative one moves a note earlier, while
// `duration` starts at 1 so that a note keeps some length. Nothing is required, so a caller can
// send just the fields to change.
AgentJSONValue noteChangesSchema() {
    using schema_detail::typedProperty;
    return AgentJSONValue::object(
        {{"type", AgentJSONValue::string("object")},
         {"description", AgentJSONValue::string("Fields to rewrite; `tick` is a relative offset.")},
         {"additionalProperties", AgentJSONValue::bool_(false)},
         {"properties", AgentJSONValue::object({
                            {"tick", typedProperty("integer", "Relative tick offset (+ = later).")},
                            {"duration", typedProperty("integer", "New duration in ticks.", 1)},
                            {"note", typedProperty("integer", "New MIDI pitch 0\u2026127.", 0, 127)},
                            {"velocity", typedProperty("integer", "New velocity 0\u2026127.", 0, 127)},
                            {"lyrics", typedProperty("string", "New lyric (empty string clears).")},
                        })}});
}

// Needs only `tick` and `note`; the defaults for the other fields are told in their descriptions.
// `dur` is not declared as a property: the tool table lists it among the unlisted keys of
// add_notes. The limit of 20000 stands in the text alone, with no maxItems behind it.
AgentJSONValue noteArraySchema() {
    using schema_detail::typedProperty;
    const AgentJSONValue note = objectSchema(
        {{"tick", typedProperty("integer", "Absolute start tick (480 PPQ).", 0)},
         {"duration", typedProperty("integer", "Length in ticks (default 480; `dur` is accepted too).", 1)},
         {"note", typedProperty("integer", "MIDI pitch 0\u2026127 (60 = C4).", 0, 127)},
         {"velocity", typedProperty("integer", "Velocity 0\u2026127 (default 80).", 0, 127)},
         {"lyrics", typedProperty("string", "Optional lyric for vocal tracks.")}},
        {"tick", "note"});
    return AgentJSONValue::object({{"type", AgentJSONValue::string("array")},
                                   {"items", note},
                                   {"description", AgentJSONValue::string("Notes to append (max 20000 per call).")}});
}

// The allowed types come from builtinEffectTypeNames, so a new name there shows up in the enum by
// itself. `params` gives a schema instead of false for additionalProperties, because its keys
// differ by effect; the tool table's nodeOf reads that as an open object and leaves those keys to
// their own reader.
AgentJSONValue effectChainArraySchema() {
    using schema_detail::typedProperty;
    const std::vector<std::string> typeNames(std::begin(AgentAPIProtocolInfo::builtinEffectTypeNames),
                                             std::end(AgentAPIProtocolInfo::builtinEffectTypeNames));
    const AgentJSONValue slot = objectSchema(
        {{"type", stringEnum(typeNames, "Builtin effect type (case-insensitive).")},
         {"enabled", typedProperty("boolean", "Bypass switch (default true).")},
         {"mix", typedProperty("number", "Dry/wet 0\u20261 (default: Reverb 0.3, others 1.0).", 0, 1)},
         {"params", AgentJSONValue::object(
                        {{"type", AgentJSONValue::string("object")},
                         {"additionalProperties", AgentJSONValue::object({{"type", AgentJSONValue::string("number")}})},
                         {"description",
                          AgentJSONValue::string(
                              "Parameter key \u2192 value; keys per effect type (unknown keys are rejected).")}})}},
        {"type"});
    return AgentJSONValue::object(
        {{"type", AgentJSONValue::string("array")},
         {"maxItems", AgentJSONValue::number(16)},
         {"items", slot},
         {"description", AgentJSONValue::string("Full insert chain (order matters; replaces the existing chain).")}});
}

// `length_bars` stays optional because a slot may run to the next one: slots at bars 0 and 4 give
// the first a default length of 4.
AgentJSONValue chordSlotsArraySchema() {
    using schema_detail::typedProperty;
    const AgentJSONValue slot = objectSchema(
        {{"bar", typedProperty("number", "0-based bar where the chord starts.")},
         {"length_bars", typedProperty("number", "Length in bars (default: gap to the next slot).")},
         {"chord", typedProperty("string", "Chord name, e.g. \"Am7\", \"F#maj7\", \"C/G\".")}},
        {"bar", "chord"});
    return AgentJSONValue::object(
        {{"type", AgentJSONValue::string("array")},
         {"items", slot},
         {"description",
          AgentJSONValue::string("Chord track content (replaces the whole chord track; empty array clears it).")}});
}

}  // namespace qarn::AgentAPISchema
