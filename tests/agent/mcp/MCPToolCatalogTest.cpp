/*
 * Pins the MCP tool catalogue: which tools exist and in what order, their schemas, hints and
 * descriptions, and how they match the agent API's methods. Tests look a tool up by name and walk
 * its JSON schema by a path of keys, so most checks are one comparison. Some go through the whole
 * catalogue for rules each tool must keep, others fix the values of single tools. The last tests
 * search texts for settings screens and foreign key names, first in the catalogue and usage texts,
 * then in language packs, the agent kit and the sources. Only that last scan needs the source
 * folder, and it is skipped without it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "agent/client/AgentCLI.h"
#include "agent/mcp/MCPProtocol.h"
#include "agent/mcp/MCPStdioRunner.h"
#include "agent/mcp/MCPToolCatalog.h"
#include "agent/protocol/AgentAPIMethod.h"
#include "foundation/L10n.h"
#include "platform/Environment.h"
#include "support/ForeignPlatformPhrases.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using V = AgentJSONValue;

// Follows the keys downwards and returns a copy, so the result outlives a temporary passed in. A
// missing key gives a null value, which cannot be told from a member that is null. Tests that a
// member is absent therefore use operator[] and check its pointer.
V member(const V& value, std::initializer_list<const char*> path) {
    const V* current = &value;
    for (const char* key : path) {
        current = (*current)[key];
        if (!current) return V::null();
    }
    return *current;
}

// Throws for an unknown name, so a misspelled tool fails its test with the name instead of
// dereferencing a null pointer. The reference points into the catalogue itself; copy the
// definition before changing it.
const MCPToolDefinition& toolNamed(const char* name) {
    const MCPToolDefinition* found = MCPToolCatalog::tool(name);
    if (!found) throw std::runtime_error(std::string("no tool ") + name);
    return *found;
}

TEST(MCPToolCatalogTest, HoldsOneToolPerAgentMethodButThreeInCatalogueOrder) {
    // clang-format off
    const std::vector<std::string> expected = {
        "import_midi", "import_audio", "create_track", "set_instrument", "convert_track_sound", "render_vocal",
        "add_notes", "set_effect_chain", "apply_track_preset", "delete_track", "delete_tracks", "clear_project",
        "clear_notes", "delete_notes", "update_notes", "set_track_mixer", "set_track_output", "add_bus", "remove_bus",
        "set_send", "remove_send", "set_chords", "add_section", "update_section", "remove_section", "clear_sections",
        "set_tempo", "set_time_signature", "set_key", "transport", "undo", "redo", "clear_history", "export_mix",
        "export_midi", "export_audio_clip", "list_notes", "query_state", "list_effect_types", "list_sounds",
        "get_transport", "list_track_versions", "create_track_version", "switch_track_version",
        "rename_track_version", "delete_track_version", "save_snapshot", "list_snapshots", "restore_snapshot",
        "delete_snapshot", "write_cc", "write_automation", "delete_automation", "rename_track", "set_block_mute",
        "set_loop", "set_metronome", "list_markers", "add_marker", "rename_marker", "delete_marker", "add_layer",
        "remove_layer", "detach_layer", "set_layer_filter", "save_aggregate_preset", "delete_aggregate_track",
        "link_tracks", "unlink_tracks", "save_project_as", "export_stems", "export_package", "new_project",
        "open_project", "open_package", "restore_backup"};
    // clang-format on
    EXPECT_EQ(MCPToolCatalog::toolNames(), expected);

    // Starts from the API's own list, so a new method fails here until it has a tool or joins the
    // three exceptions. The sets ignore order and repeats, which the vector comparison above
    // covers.
    std::set<std::string> methods;
    for (AgentAPIMethod method : allAgentAPIMethods()) methods.insert(std::string(toString(method)));
    for (const char* missing : {"ping", "get_version", "get_capabilities"}) methods.erase(missing);
    EXPECT_EQ(methods, std::set<std::string>(expected.begin(), expected.end()));
}

TEST(MCPToolCatalogTest, LookUpIsExact) {
    // A different capital letter, a trailing blank or an empty name finds nothing, and neither do
    // the three methods without a tool.
    for (const char* name : {"ping", "get_version", "get_capabilities", "Query_state", "query_state ", ""})
        EXPECT_EQ(MCPToolCatalog::tool(name), nullptr) << name;
    // Compares addresses: the look-up returns the catalogue's own element, not a copy. query_state
    // is the 38th name in the expected list, hence index 37, which moves if a tool is inserted
    // before it.
    EXPECT_EQ(MCPToolCatalog::tool("query_state"), &MCPToolCatalog::tools()[37]);
}

TEST(MCPToolCatalogTest, EveryDefinitionKeepsTheCatalogueInvariants) {
    int readOnly = 0;
    int destructive = 0;
    for (const MCPToolDefinition& tool : MCPToolCatalog::tools()) {
        SCOPED_TRACE(tool.name);
        const auto method = agentAPIMethodFromString(tool.name);
        // Stops the test at a tool whose name is no API method, because the next line dereferences
        // the result.
        ASSERT_TRUE(method);
        // A description is the method's summary, a space and then some text of its own. Rewording
        // a summary therefore changes the tool's description as well.
        const std::string prefix = std::string(summary(*method)) + " ";
        EXPECT_EQ(tool.description.rfind(prefix, 0), 0u);
        EXPECT_GT(tool.description.size(), prefix.size());
        EXPECT_EQ(member(tool.inputSchema, {"type"}), V::string("object"));
        EXPECT_EQ(member(tool.inputSchema, {"additionalProperties"}), V::bool_(false));
        EXPECT_TRUE(member(tool.inputSchema, {"properties"}).objectValue());
        // A tool without required arguments must leave the member out; an empty list would fail.
        // Otherwise the list matches requiredArguments in order, and each name in it has to be a
        // declared property.
        const V* required = tool.inputSchema["required"];
        if (tool.requiredArguments.empty()) {
            EXPECT_EQ(required, nullptr);
        } else {
            ASSERT_NE(required, nullptr);
            EXPECT_EQ(*required, V::strings(tool.requiredArguments));
            for (const std::string& name : tool.requiredArguments)
                EXPECT_TRUE(member(tool.inputSchema, {"properties", name.c_str()}).objectValue()) << name;
        }
        // A tool may be read-only, destructive or neither, but not both. Of the 76 tools 8 are
        // read-only and 21 destructive, which leaves 47 that write without being marked
        // destructive.
        EXPECT_FALSE(tool.isReadOnly && tool.isDestructive);
        readOnly += tool.isReadOnly;
        destructive += tool.isDestructive;
        // Every property says what it is for, and no schema carries a default.
        for (const auto& [name, schema] : *member(tool.inputSchema, {"properties"}).objectValue()) {
            EXPECT_TRUE(member(schema, {"description"}).stringValue()) << name;
            EXPECT_FALSE(schema["default"]) << name;
        }
    }
    EXPECT_EQ(readOnly, 8);
    EXPECT_EQ(destructive, 21);
}

TEST(MCPToolCatalogTest, ToolsListEntriesHaveExactlyFourMembersWithTheHints) {
    // Kept in a variable because `entries` refers into it.
    const V payload = MCPToolCatalog::toolsListPayload();
    ASSERT_EQ(payload.objectValue()->size(), 1u);
    const V::Array& entries = *payload["tools"]->arrayValue();
    ASSERT_EQ(entries.size(), 76u);
    EXPECT_EQ(member(entries.front(), {"name"}), V::string("import_midi"));
    EXPECT_EQ(member(entries.back(), {"name"}), V::string("restore_backup"));
    // Entry i belongs to tool i, so the list sent to clients keeps the order of the catalogue. The
    // size check above keeps the index in range.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MCPToolDefinition& tool = MCPToolCatalog::tools()[i];
        EXPECT_EQ(entries[i], MCPToolCatalog::payload(tool));
        EXPECT_EQ(entries[i].objectValue()->size(), 4u);
        EXPECT_EQ(member(entries[i], {"inputSchema"}), tool.inputSchema);
        // Both hints are written out even when false. The expected destructive hint needs a tool
        // that is not read-only as well as the flag.
        EXPECT_EQ(member(entries[i], {"annotations"}),
                  V::object({{"readOnlyHint", V::bool_(tool.isReadOnly)},
                             {"destructiveHint", V::bool_(!tool.isReadOnly && tool.isDestructive)}}));
    }
    // clang-format off
    const auto hints = [](const char* name) { return member(MCPToolCatalog::payload(toolNamed(name)), {"annotations"}); };
    EXPECT_EQ(hints("delete_track"), V::object({{"readOnlyHint", V::bool_(false)}, {"destructiveHint", V::bool_(true)}}));
    // clang-format on
    EXPECT_EQ(hints("export_mix"), V::object({{"readOnlyHint", V::bool_(false)}, {"destructiveHint", V::bool_(true)}}));
    EXPECT_EQ(hints("query_state"),
              V::object({{"readOnlyHint", V::bool_(true)}, {"destructiveHint", V::bool_(false)}}));
    // The flags do not follow from a tool's name: delete_marker is not marked destructive while
    // delete_snapshot is, and new_project is marked although nothing in its name says so. A new
    // tool needs its flags chosen by hand.
    EXPECT_FALSE(toolNamed("transport").isReadOnly);
    EXPECT_FALSE(toolNamed("set_metronome").isReadOnly);
    EXPECT_FALSE(toolNamed("delete_marker").isDestructive);
    EXPECT_TRUE(toolNamed("delete_snapshot").isDestructive);
    EXPECT_TRUE(toolNamed("new_project").isDestructive);
}

TEST(MCPToolCatalogTest, ToolsWithoutArgumentsHaveEmptyPropertiesAndNoRequired) {
    // The properties member stays present as an empty object, and additionalProperties is false,
    // so the schema accepts an empty argument object and nothing more.
    for (const char* name : {"query_state", "clear_project", "undo", "redo", "clear_history", "clear_sections",
                             "get_transport", "list_snapshots", "list_markers", "new_project"}) {
        const MCPToolDefinition& tool = toolNamed(name);
        EXPECT_EQ(tool.inputSchema, V::object({{"type", V::string("object")},
                                               {"properties", V::object(V::Object{})},
                                               {"additionalProperties", V::bool_(false)}}))
            << name;
        EXPECT_TRUE(tool.requiredArguments.empty());
    }
    // These tools differ from the ones above: they have properties, but each of them is optional.
    for (const char* name : {"set_loop", "add_marker", "save_snapshot"}) {
        EXPECT_FALSE(member(toolNamed(name).inputSchema, {"properties"}).objectValue()->empty()) << name;
        EXPECT_TRUE(toolNamed(name).requiredArguments.empty()) << name;
    }
}

TEST(MCPToolCatalogTest, RequiredArgumentsFollowTheListedOrder) {
    struct Case {
        const char* tool;
        std::vector<std::string> required;
    };
    // Vectors are compared, so the order counts as well as the names. update_notes needs `track`
    // and `set` but not its `filter`, which is optional.
    const Case cases[] = {
        {"add_section", {"name", "start_bar", "length_bars"}},
        {"write_cc", {"track", "controller", "range", "pattern"}},
        {"write_automation", {"track", "lane", "range", "shape"}},
        {"update_notes", {"track", "set"}},
        {"set_block_mute", {"track", "muted"}},
        {"rename_track_version", {"track", "version", "name"}},
        {"open_package", {"path"}},
        {"export_stems", {"directory"}},
    };
    for (const auto& c : cases) EXPECT_EQ(toolNamed(c.tool).requiredArguments, c.required) << c.tool;
}

TEST(MCPToolCatalogTest, QuotedDescriptionsAreExact) {
    // Whole texts are compared here, so a changed comma fails. The beginning of each comes from
    // the method's summary, and an edit there has to be repeated in this test.
    EXPECT_EQ(toolNamed("import_midi").description,
              "Parse a MIDI file into tracks (per channel by default). Splits tracks per MIDI channel by default and "
              "maps GM programs (drums via channel 10). Whole import is one undo step.");
    EXPECT_EQ(toolNamed("add_notes").description,
              "Append notes to a MIDI track (absolute ticks). Ticks are absolute (480 PPQ). Blocks are "
              "created/merged automatically. One undo step.");
    // The figures in this text are repeated in the schema: its 13 type names match the size of the
    // type enum, and the 16 slots match maxItems. The schema test below checks those, so change
    // both together.
    EXPECT_EQ(toolNamed("set_effect_chain").description,
              "Replace a track's insert effect chain (one undo step). Builtin types only "
              "(Gain/EQ/Compressor/Limiter/OptoCompressor/Reverb/Delay/Distortion/Chorus/Flanger/Phaser/Tremolo/"
              "StereoWiden), max 16 slots. Unknown parameter keys are rejected; values are clamped to range. "
              "Aggregate parent tracks have no insert chain \u2014 set its layers instead. One undo step (skipped when "
              "the chain is unchanged).");
    EXPECT_EQ(
        toolNamed("delete_track").description,
        "Delete one track (aggregate parents cascade to their layers). Deleting an aggregate parent removes its "
        "layers too (the response lists every deleted id). Requires the client's destructive switch "
        "(\"allowsDestructive\" in its entry under \"agentAccess\" in qarn-host's settings.json). One undo step.");
    EXPECT_EQ(toolNamed("undo").description,
              "Undo the top of the project undo stack. \u26a0\ufe0f The stack top may be a *user* action, not yours "
              "\u2014 the response reports what was undone (`action`) and the remaining depth. Not gated by the "
              "destructive switch (TD-1401: recovery action).");
    EXPECT_EQ(toolNamed("query_state").description,
              "Project, tracks, transport and loop summary. Returns project info, arrangement (tempo/signature maps, "
              "loop), MIDI tracks, audio tracks and state_generation.");
    // The range is half open: [4, 8) covers bars 4 to 7 and leaves bar 8 alone.
    EXPECT_EQ(toolNamed("write_cc").description,
              "Write continuous-controller data declaratively from a value, a curve or a waveform over bar ranges. "
              "`pattern` is an object \u2014 never a list of events: {\"kind\":\"value\",\"value\":0\u2026127} holds "
              "a value, {\"kind\":\"curve\",\"shape\":\"linear|exponential|ease|step\",\"points\":[{\"bar\":0,"
              "\"value\":0},\u2026]} draws a fade, {\"kind\":\"waveform\",\"shape\":\"sine|triangle|square|sawtooth\","
              "\"period_bars\":2,\"depth\":1} wobbles, and \"off\" clears the controller. `range` = [start_bar, "
              "end_bar). One undo step (multi-bar waveforms are merged into one write).");
    EXPECT_EQ(toolNamed("write_automation").description,
              "Draw an automation lane from a declarative shape (linear/exponential/step/sine). `lane` = "
              "volume/pan/effectParam/effectMix (effectParam also needs module_index + param_key). `shape` = "
              "constant|linear|ease|exponential|step|sine; `points` = [{\"bar\":0,\"value\":-60},\u2026] (<= 20 "
              "anchors \u2014 express the shape, do not enumerate); `value` for constant; `rate` = period in bars "
              "for sine. Points inside the range are replaced, outside untouched. One undo step.");
}

TEST(MCPToolCatalogTest, SharedSubSchemasHaveTheirExactShape) {
    const V notes = member(toolNamed("add_notes").inputSchema, {"properties", "notes"});
    EXPECT_EQ(member(notes, {"items", "required"}), V::strings({"tick", "note"}));
    EXPECT_EQ(member(notes, {"items", "additionalProperties"}), V::bool_(false));
    // The schema sets no upper bound on the number of notes, unlike the effects below with their
    // 16.
    EXPECT_FALSE(notes["maxItems"]);
    // The whole object is compared, so an added or missing member fails, not just a wrong bound.
    EXPECT_EQ(member(notes, {"items", "properties", "note"}),
              V::object({{"type", V::string("integer")},
                         {"minimum", V::number(0)},
                         {"maximum", V::number(127)},
                         {"description", V::string("MIDI pitch 0\u2026127 (60 = C4).")}}));

    const V effects = member(toolNamed("set_effect_chain").inputSchema, {"properties", "effects"});
    EXPECT_EQ(member(effects, {"maxItems"}), V::number(16));
    EXPECT_EQ(member(effects, {"items", "required"}), V::strings({"type"}));
    const V typeNames = member(effects, {"items", "properties", "type", "enum"});
    ASSERT_EQ(typeNames.arrayValue()->size(), 13u);
    EXPECT_EQ(typeNames.arrayValue()->front(), V::string("Gain"));
    EXPECT_EQ(typeNames.arrayValue()->back(), V::string("StereoWiden"));
    EXPECT_EQ(member(effects, {"items", "properties", "params", "additionalProperties"}),
              V::object({{"type", V::string("number")}}));

    // Deleting and updating select notes with the same filter schema, so a change for one tool has
    // to reach the other. A bar may be given as an array, a number or a string, and no field of
    // the filter is required.
    const V filter = member(toolNamed("delete_notes").inputSchema, {"properties", "filter"});
    EXPECT_EQ(filter, member(toolNamed("update_notes").inputSchema, {"properties", "filter"}));
    EXPECT_EQ(member(filter, {"properties", "bar", "type"}), V::strings({"array", "number", "string"}));
    EXPECT_FALSE(filter["required"]);

    const V range = member(toolNamed("export_mix").inputSchema, {"properties", "range"});
    // The description is taken from the schema under test, so its wording is not fixed here. The
    // rest is exact: an array of two numbers, no fewer and no more.
    EXPECT_EQ(range, V::object({{"type", V::string("array")},
                                {"items", V::object({{"type", V::string("number")}})},
                                {"minItems", V::number(2)},
                                {"maxItems", V::number(2)},
                                {"description", member(range, {"description"})}}));

    const V slots = member(toolNamed("set_chords").inputSchema, {"properties", "slots"});
    EXPECT_EQ(member(slots, {"items", "required"}), V::strings({"bar", "chord"}));
    EXPECT_EQ(member(slots, {"items", "properties", "chord", "description"}),
              V::string("Chord name, e.g. \"Am7\", \"F#maj7\", \"C/G\"."));
}

TEST(MCPToolCatalogTest, PerToolConstraints) {
    // An unknown tool throws, but a misspelled property gives a null value, and a check that some
    // member is absent could then pass for the wrong reason.
    const auto prop = [](const char* tool, const char* name) {
        return member(toolNamed(tool).inputSchema, {"properties", name});
    };
    EXPECT_EQ(member(prop("set_time_signature", "unit"), {"enum"}),
              V::array({V::number(1), V::number(2), V::number(4), V::number(8), V::number(16), V::number(32)}));
    EXPECT_EQ(member(prop("set_time_signature", "beats"), {"minimum"}), V::number(1));
    EXPECT_EQ(member(prop("set_time_signature", "beats"), {"maximum"}), V::number(32));
    // The argument has the same name in three export tools but not the same rule: export_mix takes
    // one of two rates, export_audio_clip an integer from 22050 to 192000, and export_stems a
    // number without a fixed list. One shared schema would break at least two of them.
    EXPECT_EQ(member(prop("export_mix", "sample_rate"), {"type"}), V::string("number"));
    EXPECT_EQ(member(prop("export_mix", "sample_rate"), {"enum"}), V::array({V::number(44100), V::number(48000)}));
    EXPECT_EQ(member(prop("export_audio_clip", "sample_rate"), {"type"}), V::string("integer"));
    EXPECT_EQ(member(prop("export_audio_clip", "sample_rate"), {"minimum"}), V::number(22050));
    EXPECT_EQ(member(prop("export_audio_clip", "sample_rate"), {"maximum"}), V::number(192000));
    EXPECT_EQ(member(prop("export_stems", "sample_rate"), {"type"}), V::string("number"));
    EXPECT_FALSE(prop("export_stems", "sample_rate")["enum"]);
    EXPECT_EQ(member(prop("list_notes", "limit"), {"maximum"}), V::number(5000));
    EXPECT_EQ(member(prop("list_sounds", "limit"), {"maximum"}), V::number(2000));
    // The figure 500 has to appear in the tool's description and in that of its limit, so changing
    // one alone fails. It can only be told in words, as the schemas carry no default; the maximum
    // of 5000 is a separate bound.
    EXPECT_NE(toolNamed("list_notes").description.find("500"), std::string::npos);
    EXPECT_NE(member(prop("list_notes", "limit"), {"description"}).stringValue()->find("500"), std::string::npos);
    EXPECT_EQ(member(prop("write_cc", "controller"), {"type"}), V::strings({"integer", "string"}));
    // One of the two members is the description each property must have, so the schema itself says
    // little about the pattern. Its forms are explained in the tool's description.
    EXPECT_EQ(prop("write_cc", "pattern").objectValue()->size(), 2u);
    EXPECT_EQ(member(prop("write_automation", "lane"), {"enum"}),
              V::strings({"volume", "pan", "effectParam", "effectMix"}));
    EXPECT_EQ(member(prop("write_automation", "points"), {"items", "properties", "value", "description"}),
              V::string("Lane value (volume=dB, pan=-100\u2026100)."));
    // The description asks for at most 20 anchors, but the schema does not enforce it: a client
    // that validates against the schema alone will let a longer list through.
    EXPECT_FALSE(prop("write_automation", "points")["maxItems"]);

    // Unlike a tool's top-level schema, this nested one does not forbid further members, and it
    // requires none.
    const V gate = prop("set_layer_filter", "filter");
    EXPECT_FALSE(gate["required"]);
    EXPECT_FALSE(gate["additionalProperties"]);
    // Returns a copy of the list, because the value that member() gives ends with this statement.
    const auto values = [&](const char* name) { return *member(gate, {"properties", name, "enum"}).arrayValue(); };
    // Each allowed number is listed instead of giving a minimum and a maximum. Keys 0 to 127 make
    // 128 entries, velocities start at 1 and make 127, and transposing from -48 to 48 makes 48 + 1
    // + 48 = 97.
    EXPECT_EQ(values("key_low").size(), 128u);
    EXPECT_EQ(values("key_low").front(), V::number(0));
    EXPECT_EQ(values("vel_low").size(), 127u);
    EXPECT_EQ(values("vel_low").front(), V::number(1));
    EXPECT_EQ(values("transpose").size(), 97u);
    EXPECT_EQ(values("transpose").front(), V::number(-48));
    EXPECT_EQ(values("transpose").back(), V::number(48));
}

TEST(MCPToolCatalogTest, DefinitionsCompareEveryField) {
    MCPToolDefinition a = toolNamed("delete_track");
    MCPToolDefinition b = a;
    EXPECT_EQ(a, b);
    // The change goes to a copy, so the catalogue stays as it is for other tests. Nothing else
    // differs, so the inequality must come from this flag.
    b.isDestructive = false;
    EXPECT_NE(a, b);
}

// What the tools, the methods and the programs tell an agent or a user names what this build has
// (qarn-host and its settings.json), never a settings screen it lacks.
TEST(MCPToolCatalogTest, NoTextNamesASettingsScreen) {
    // Pairs of a name for the failure message and the text to search.
    std::vector<std::pair<std::string, std::string>> texts = {
        {"instructions", MCPServerInfo::defaultInstructions()},
        {"qarn-mcp usage", MCPStdioRunner::usageText()},
        {"qarn-cli usage", AgentCLI::usageText()},
    };
    for (const MCPToolDefinition& tool : MCPToolCatalog::tools())
        texts.emplace_back(tool.name, MCPToolCatalog::payload(tool).encodedString(false));
    for (const AgentAPIMethod method : allAgentAPIMethods())
        texts.emplace_back(std::string(toString(method)), std::string(summary(method)));
    std::size_t namingSettings = 0;
    for (const auto& [name, text] : texts) {
        // The search is case-sensitive, so "settings.json" passes while a capitalised "Settings"
        // does not.
        for (const char* screen : {"Settings", "Agent Access"})
            EXPECT_EQ(text.find(screen), std::string::npos) << name << ": " << text;
        EXPECT_EQ(testing::foreignPlatformPhrase(text), std::nullopt) << name << ": " << text;
        // Counted so that the test cannot pass just because the texts have stopped saying where a
        // switch is set. The description of delete_track is one that counts.
        if (text.find("settings.json") != std::string::npos) ++namingSettings;
    }
    // The destructive tools, the singing engine and the socket's switch say where they are set.
    EXPECT_GE(namingSettings, 8u);
}

// The phrases are found by their kind, not from a list of the ones seen so far.
TEST(MCPToolCatalogTest, ForeignPlatformPhrasesAreFoundByKind) {
    // The rows marked false are near misses that keep the search from growing too broad:
    // "Command-line" beside "Command-S", an ASCII arrow beside a real one, the lower-case file
    // name, and 设置 used as a verb in 已设置速度.
    const struct {
        const char* text;
        bool found;
    } cases[] = {
        {"可在 设置→插件 启用", true},
        {"在 设置 > 音频 里选设备", true},
        {"Open Settings → Plug-ins and enable it", true},
        {"Preferences > Audio", true},
        {"菜单 → 设置", true},
        {"VST3 全局禁用中（设置页开关）", true},
        {"到偏好设置里打开", true},
        {"在设置中打开开关", true},
        {"Turn it on in the Settings window", true},
        {"Enable it in Settings.", true},
        {"（内容不动，⌘Z 可回）", true},
        {"按 ⌥ 拖动", true},
        {"⌃C stops it", true},
        {"Press Cmd+Z to undo", true},
        {"Command-S saves", true},
        {"set \"enabled\": true in settings.json", false},
        {"QARN_DISABLE_VST3 switches VST3 off", false},
        {"qarn-host --ai-local-model PATH", false},
        {"Account Settings…", false},
        {"Command-line client", false},
        {"Global options:", false},
        {"a -> b", false},
        {"已设置速度", false},
        {"<settings>", false},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::foreignPlatformPhrase(c.text).has_value(), c.found) << c.text;

    // Three literals come out of this line. The quotes inside both kinds of comment and the
    // character 'x' are passed over, the raw literal loses its q delimiters and the u8 prefix is
    // dropped. An escape stays as written in the source, so the first result still holds its
    // backslash.
    const auto literals = testing::sourceStringLiterals(
        "// \"设置页\" in a comment\n/* \"⌘\" */ f(\"a\\\"b\", 'x', R\"q(raw \"设置\")q\", u8\"c\");");
    EXPECT_EQ(literals, (std::vector<std::string>{"a\\\"b", "raw \"设置\"", "c"}));
}

// The source folder holds src/, apps/ and resources/; ctest gives the tests' data folder inside it.
std::optional<std::filesystem::path> repositoryFolder() {
    const auto data = environment::get("QARN_TEST_DATA");
    if (!data) return std::nullopt;
    // Goes up two levels: /r/tests/data gives /r. With a trailing slash the first step would just
    // remove the slash and the result would be /r/tests; the check for src then returns nothing
    // instead of a wrong folder.
    const std::filesystem::path root = std::filesystem::path(*data).parent_path().parent_path();
    return std::filesystem::is_directory(root / "src") ? std::optional(root) : std::nullopt;
}

// No text of this build sends a user to a settings screen it lacks or names a key of another
// platform: the language packs, the agent kit and every string literal of the programs' sources.
// A literal that is only modifier glyphs is the shortcut display's glyph table, not a phrase.
TEST(MCPToolCatalogTest, NoLanguagePackKitOrSourceTextNamesAForeignScreenOrKey) {
    namespace fs = std::filesystem;
    const auto root = repositoryFolder();
    // Skipped, not failed, so the test program can still be started by hand without the variable.
    if (!root) GTEST_SKIP() << "QARN_TEST_DATA is not set (run through ctest): the source folder is not found";

    // An empty folder is given for user packs, so what the person running the test has installed
    // cannot change the result.
    testing::TempDir noUserPacks;
    const L10n l10n(noUserPacks.path());
    const auto [zh, en] = l10n.auditTables();
    ASSERT_FALSE(zh.empty());
    ASSERT_FALSE(en.empty());
    std::size_t packTexts = 0;
    for (const auto* pack : {&zh, &en})
        for (const auto& [key, value] : *pack) {
            // An entry may hold a single text or a set of forms. Both are gathered, so a phrase
            // hidden in one form is found too.
            std::vector<std::string> texts;
            if (const std::string* text = value.textValue()) texts.push_back(*text);
            if (const auto* forms = value.forms())
                for (const auto& [form, text] : *forms) texts.push_back(text);
            for (const std::string& text : texts) {
                ++packTexts;
                EXPECT_EQ(testing::foreignPlatformPhrase(text), std::nullopt) << key << ": " << text;
            }
        }
    // Guards against a scan that finds nothing to read: there must be at least as many texts as
    // the two tables have entries.
    EXPECT_GE(packTexts, zh.size() + en.size());

    std::size_t kitFiles = 0;
    // Looks at the files directly in this folder and not in folders below it. The iterator throws
    // if the folder does not exist, which fails the test, and the count afterwards catches a
    // folder that is nearly empty.
    for (const auto& entry : fs::directory_iterator(*root / "resources" / "AgentKit")) {
        if (!entry.is_regular_file()) continue;
        ++kitFiles;
        const std::string text = testing::fileText(entry.path());
        EXPECT_EQ(testing::foreignPlatformPhrase(text), std::nullopt) << entry.path();
    }
    EXPECT_GE(kitFiles, 6u);

    // The glyphs are alternatives and not a bracket set, because std::regex works on single bytes
    // here and each glyph takes three in UTF-8. A set would match stray bytes of other characters.
    // "⌘⇧" is passed over, while "⌘Z" is not matched and goes on to the phrase check.
    const std::regex glyphsOnly("^(⌘|⌥|⌃|⇧)+$");
    std::size_t literalCount = 0;
    // The tests folder is left out on purpose of this check: this very file contains the forbidden
    // phrases as test data and would fail it.
    for (const char* folder : {"src", "apps"}) {
        for (const auto& entry : fs::recursive_directory_iterator(*root / folder)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h" && extension != ".c")) continue;
            for (const std::string& literal : testing::sourceStringLiterals(testing::fileText(entry.path()))) {
                // Counted before the glyph check, so the total is the number of literals read,
                // including those then passed over.
                ++literalCount;
                if (std::regex_match(literal, glyphsOnly)) continue;
                EXPECT_EQ(testing::foreignPlatformPhrase(literal), std::nullopt)
                    << fs::relative(entry.path(), *root).string() << ": \"" << literal << "\"";
            }
        }
    }
    // The scan reads the sources it is meant to read.
    EXPECT_GT(literalCount, 10000u);
}

}  // namespace
}  // namespace qarn
