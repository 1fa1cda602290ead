#pragma once
// Adds, checks and removes the one qarn-mcp server entry in an MCP client's configuration text
// (JSON or TOML) without touching any other byte of it. Pure functions over texts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace qarn {

class AgentSetupConfigError : public Error {
public:
    enum class Case { invalidJSON, containerNotObject, entryMismatchAfterWrite, rootNotObject, uneditable };

    static AgentSetupConfigError invalidJSON(std::string detail);
    static AgentSetupConfigError containerNotObject(std::string key);
    static AgentSetupConfigError entryMismatchAfterWrite(std::string path);
    static AgentSetupConfigError rootNotObject();
    // The file defines the entry in a form the editor does not rewrite, or a value cannot be
    // written safely in the file's format.
    static AgentSetupConfigError uneditable(std::string detail);

    Case kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    std::string describe() const override;
    bool operator==(const AgentSetupConfigError& other) const {
        return kind_ == other.kind_ && payload_ == other.payload_;
    }

private:
    AgentSetupConfigError(Case kind, std::string payload, std::string message);
    Case kind_;
    std::string payload_;
};

struct AgentSetupConfigEdit {
    std::string text;
    bool changed = false;
    // When an entry of that name held another command or other arguments and was rewritten: its
    // former value (JSON) or table body lines (TOML), so that the change can be undone.
    std::optional<std::string> replacedEntry;
    // JSON: how many containers of the path, counted from the innermost, the insertion made.
    std::size_t createdContainers = 0;
    // TOML: the line feeds put before the appended table.
    std::size_t separatorLineFeeds = 0;
};

// A UTF-8 byte order mark before the text is kept as it is and read past by every function.
struct AgentSetupConfigEditor {
    // An existing entry with the same command and arguments leaves the text unchanged; one with
    // other values is rewritten in place. Throws AgentSetupConfigError.
    static AgentSetupConfigEdit insertingEntry(std::string_view json, const std::vector<std::string>& containerPath,
                                               std::string_view entryKey, std::string_view command,
                                               const std::vector<std::string>& arguments);
    // `createdContainers`: how many containers of the path the insertion made (they go too once
    // empty); unknown, a container left as an insertion lays it out goes.
    static AgentSetupConfigEdit removingEntry(std::string_view json, const std::vector<std::string>& containerPath,
                                              std::string_view entryKey,
                                              std::optional<std::size_t> createdContainers = std::nullopt);
    // Puts `previousValue` back as the entry's value. Unchanged when the entry is gone.
    static AgentSetupConfigEdit restoringEntry(std::string_view json, const std::vector<std::string>& containerPath,
                                               std::string_view entryKey, std::string_view previousValue);

    // Throws AgentSetupConfigError::uneditable when the table is defined in a form this editor
    // does not rewrite, or a value holds a control character.
    static AgentSetupConfigEdit appendingTOMLEntry(std::string_view sectionHeader, std::string_view command,
                                                   const std::vector<std::string>& arguments, std::string_view toml);
    // `separatorLineFeeds`: the line feeds the append put before a table that still ends the text;
    // unknown, one blank line before the table goes and the text keeps its number of final line feeds.
    static AgentSetupConfigEdit removingTOMLEntry(std::string_view sectionHeader, std::string_view toml,
                                                  std::optional<std::size_t> separatorLineFeeds = std::nullopt);
    static AgentSetupConfigEdit restoringTOMLEntry(std::string_view sectionHeader, std::string_view previousBody,
                                                   std::string_view toml);

    // The text as a JSON string: backslash and double quote escaped, control characters as
    // \n, \t, \r, \b, \f or \u00XX.
    static std::string jsonString(std::string_view text);
    static bool hasControlCharacter(std::string_view text);
};

}  // namespace qarn
