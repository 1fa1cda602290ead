#pragma once
#include <filesystem>
#include <string>

#include "platform/Json.h"

namespace qarn {

// Whether the inbox folder is watched, and which folder. A key missing on reading takes its default.
struct AgentInboxSettings {
    bool enabled = false;
    std::string directory;  // as typed; empty or blank means the default folder; "~" allowed

    // Disabled, empty directory.
    static const AgentInboxSettings& defaults();

    // The user's music folder followed by "Qarn Inbox"; computed on each call, not created.
    static std::filesystem::path defaultDirectoryURL();
    // The folder to watch, absolute: trimmed, tilde expanded, relative paths taken from the
    // current folder, the default folder when nothing is left.
    std::filesystem::path resolvedDirectoryURL() const;
    // A leading "~" or "~user" replaced by that home folder; anything else as given.
    static std::string expandingTilde(const std::string& path);
    // The path text of resolvedDirectoryURL(), without a trailing separator.
    std::string displayDirectoryPath() const;

    Json toJson() const;
    static AgentInboxSettings fromJson(const Json& json, const std::string& path = {});
    static AgentInboxSettings read(const JsonReader& reader);

    friend bool operator==(const AgentInboxSettings&, const AgentInboxSettings&) = default;
};

}  // namespace qarn
