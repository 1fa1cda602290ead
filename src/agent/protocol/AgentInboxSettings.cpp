/*
 * Works out which folder the agent inbox uses and stores the inbox settings as JSON. A typed path
 * is trimmed, its tilde expanded, made absolute and then cleaned; a blank one leads to the music
 * folder, taken from the user-dirs file or else "Music" under home. Folders are computed afresh on
 * each call from the environment, the user database and that file, so results can change while the
 * program runs.
 */
#include "agent/protocol/AgentInboxSettings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/Unicode.h"

namespace qarn {

namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to empty text counts as unset, so callers go on to their fallback.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// A null name asks for the user running the process, by real user id.
std::optional<std::string> homeOfUser(const char* user) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit, hence the fixed size.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = user ? getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found)
                  : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // An unknown user can come back as rc 0 with a null `found`, so both are tested. The folder
    // text lies in `buffer` and is copied before that goes away.
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
}

// HOME wins over the user database, so a changed HOME moves each path built on it; the root is the
// last resort.
std::string homeFolder() {
    if (auto home = environmentValue("HOME")) return *home;
    if (auto home = homeOfUser(nullptr)) return *home;
    return "/";
}

// XDG_MUSIC_DIR from the user-dirs file; nothing when it is missing, malformed or the home
// folder itself (which is how that file switches a folder off).
std::optional<std::string> xdgMusicFolder(const std::string& home) {
    std::string configHome = environmentValue("XDG_CONFIG_HOME").value_or(home + "/.config");
    std::ifstream file(configHome + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_MUSIC_DIR=";
    while (std::getline(file, line)) {
        size_t start = line.find_first_not_of(" \t");
        // The key must be the first text on the line, so a line commented out with "#" is passed
        // over.
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        // The first line with the key decides: a malformed value ends the search without trying
        // later lines.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
        value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            std::string rest = value.substr(5);
            // "$HOME/Music" leaves "/Music" and is accepted; "$HOMER/x" leaves "R/x", which names
            // another variable, and is refused.
            if (!rest.empty() && rest.front() != '/') return std::nullopt;
            while (!rest.empty() && rest.back() == '/') rest.pop_back();
            if (rest.empty()) return std::nullopt;
            return home + rest;
        }
        if (value.empty() || value.front() != '/') return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// "~" and "~/x" name the home folder, "~user/x" that user's; an unknown user stays as written.
std::string expandedTilde(const std::string& path) {
    if (path.empty() || path.front() != '~') return path;
    size_t slash = path.find('/');
    // For "~bob/x" the slash is at 4, so three characters from index 1 give "bob"; for "~/x" the
    // name is empty and means the current home.
    std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::optional<std::string> home = user.empty() ? std::optional<std::string>(homeFolder())
                                                   : homeOfUser(user.c_str());
    if (!home) return path;
    return *home + (slash == std::string::npos ? std::string() : path.substr(slash));
}

// Doubled separators collapsed, trailing separators dropped (the root stays "/").
std::string cleanedPath(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    // The current folder can be unreadable or deleted; the root then stands in and no exception is
    // thrown.
    if (error) current = "/";
    return current.string() + "/" + path;
}

}  // namespace

const AgentInboxSettings& AgentInboxSettings::defaults() {
    static const AgentInboxSettings value{false, ""};
    return value;
}

std::filesystem::path AgentInboxSettings::defaultDirectoryURL() {
    std::string home = homeFolder();
    std::string music = xdgMusicFolder(home).value_or(home + "/Music");
    // Cleaning matters when the music folder is "/": the joined "//Qarn Inbox" becomes "/Qarn
    // Inbox".
    return std::filesystem::path(cleanedPath(music + "/Qarn Inbox"));
}

std::filesystem::path AgentInboxSettings::resolvedDirectoryURL() const {
    std::string text = unicode::trimmed(directory);
    if (text.empty()) return defaultDirectoryURL();
    // The tilde must be expanded first: absolutePath would otherwise put the current folder in
    // front of "~/x", and the tilde would no longer lead.
    return std::filesystem::path(cleanedPath(absolutePath(expandedTilde(text))));
}

std::string AgentInboxSettings::expandingTilde(const std::string& path) { return expandedTilde(path); }

std::string AgentInboxSettings::displayDirectoryPath() const { return resolvedDirectoryURL().string(); }

// Stores the directory as typed, not resolved, so "~" keeps following the home folder.
Json AgentInboxSettings::toJson() const { return Json{{"enabled", enabled}, {"directory", directory}}; }

AgentInboxSettings AgentInboxSettings::fromJson(const Json& json, const std::string& path) {
    return read(JsonReader(json, path));
}

AgentInboxSettings AgentInboxSettings::read(const JsonReader& reader) {
    // A key left out of a hand edit takes its default rather than switching agent access off.
    const AgentInboxSettings& base = defaults();
    AgentInboxSettings settings;
    settings.enabled = reader.get<bool>("enabled", base.enabled);
    settings.directory = reader.get<std::string>("directory", base.directory);
    return settings;
}

}  // namespace qarn
