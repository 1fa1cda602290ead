// The MCP client configuration editor over arbitrary texts: the first byte picks JSON or TOML.
// A success always leaves a text that holds the entry, strict JSON where the input was (comments
// and trailing commas are read too); undoing it with what the edit reports (the entry taken out
// with the containers or line feeds added for it, or a rewritten entry put back) gives the input
// back byte for byte, and lines written after an appended TOML table stay when it goes; a removal
// gives back such a text; nothing but the editor's own error escapes.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "agent/setup/AgentSetupConfigEditor.h"

namespace {

const std::vector<std::string> fuzzArguments = {"--socket", "/s/agent.sock", "--token-file", "/h/.tok"};

bool parsesAsJSON(const std::string& text) { return nlohmann::json::accept(text); }

const std::string bom = "\xEF\xBB\xBF";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qarn::AgentSetupConfigEditor;
    using qarn::AgentSetupConfigError;
    qarn::fuzz::prepare();
    if (size == 0) return 0;
    const bool toml = data[0] & 1;
    const std::string text(qarn::fuzz::text(data + 1, size - 1));
    if (!toml) {
        const bool strict = parsesAsJSON(text);
        const std::vector<std::string> path = (data[0] & 2) ? std::vector<std::string>{"mcp", "servers"}
                                                            : std::vector<std::string>{"mcpServers"};
        try {
            const auto edit = AgentSetupConfigEditor::insertingEntry(text, path, "qarn", "/b/qarn-mcp", fuzzArguments);
            if (!edit.changed) {
                QARN_FUZZ_REQUIRE(edit.text == text);
            } else {
                QARN_FUZZ_REQUIRE(!strict || parsesAsJSON(edit.text));
                const auto again = AgentSetupConfigEditor::insertingEntry(edit.text, path, "qarn", "/b/qarn-mcp",
                                                                          fuzzArguments);
                QARN_FUZZ_REQUIRE(!again.changed);
                const auto removed = AgentSetupConfigEditor::removingEntry(edit.text, path, "qarn");
                QARN_FUZZ_REQUIRE(removed.changed && (!strict || parsesAsJSON(removed.text)));
                const auto undone =
                    edit.replacedEntry
                        ? AgentSetupConfigEditor::restoringEntry(edit.text, path, "qarn", *edit.replacedEntry)
                        : AgentSetupConfigEditor::removingEntry(edit.text, path, "qarn", edit.createdContainers);
                QARN_FUZZ_REQUIRE(undone.changed && undone.text == text);
            }
        } catch (const AgentSetupConfigError&) {}
        try {
            const auto removed = AgentSetupConfigEditor::removingEntry(text, path, "qarn");
            if (removed.changed) QARN_FUZZ_REQUIRE(!strict || parsesAsJSON(removed.text));
            else QARN_FUZZ_REQUIRE(removed.text == text);
        } catch (const AgentSetupConfigError&) {}
        return 0;
    }
    try {
        const auto edit = AgentSetupConfigEditor::appendingTOMLEntry("mcp_servers.qarn", "/b/qarn-mcp", fuzzArguments,
                                                                     text);
        if (edit.changed) {
            const auto again = AgentSetupConfigEditor::appendingTOMLEntry("mcp_servers.qarn", "/b/qarn-mcp",
                                                                          fuzzArguments, edit.text);
            QARN_FUZZ_REQUIRE(!again.changed);
            QARN_FUZZ_REQUIRE(AgentSetupConfigEditor::removingTOMLEntry("mcp_servers.qarn", edit.text).changed);
            const auto undone =
                edit.replacedEntry
                    ? AgentSetupConfigEditor::restoringTOMLEntry("mcp_servers.qarn", *edit.replacedEntry, edit.text)
                    : AgentSetupConfigEditor::removingTOMLEntry("mcp_servers.qarn", edit.text, edit.separatorLineFeeds);
            QARN_FUZZ_REQUIRE(undone.changed && undone.text == text);
            if (!edit.replacedEntry) {
                // Lines the user wrote after the appended table stay, on a line of their own.
                const std::string mine = "# mine\n";
                const std::string_view body = std::string_view(text).substr(text.starts_with(bom) ? bom.size() : 0);
                const std::string kept = text + (!body.empty() && body.back() != '\n' ? "\n" : "") + mine;
                const auto removed = AgentSetupConfigEditor::removingTOMLEntry("mcp_servers.qarn", edit.text + mine,
                                                                               edit.separatorLineFeeds);
                QARN_FUZZ_REQUIRE(removed.changed && removed.text == kept);
            }
        } else {
            QARN_FUZZ_REQUIRE(edit.text == text);
        }
    } catch (const AgentSetupConfigError&) {}
    (void)AgentSetupConfigEditor::removingTOMLEntry("mcp_servers.qarn", text);
    return 0;
}
