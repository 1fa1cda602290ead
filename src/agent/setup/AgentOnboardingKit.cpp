/*
 * Builds the onboarding folder on disk from one set of inputs. The write method checks the token
 * and paths first, has makeDirectory claim a new folder, then produces five texts and writes each
 * to a new file. The README and scripts come from templates whose placeholders are filled in, and
 * paths meant for a script are quoted for its language beforehand. Names and texts are paired by
 * index, so their order has to agree. A failure while the files are made removes the new folder
 * before the error goes on to the caller.
 */
#include "agent/setup/AgentOnboardingKit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "agent/setup/AgentSetupConfigEditor.h"
#include "agent/setup/AgentSetupPayload.h"
#include "agent/setup/AgentSetupWriter.h"
#include "foundation/KitResources.h"
#include "platform/Files.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

std::string_view toString(AgentOnboardingKitPlatform platform) {
    return platform == AgentOnboardingKitPlatform::darwin ? "darwin" : "windows";
}

// The match is exact and case-sensitive: "darwin" gives a platform, "Darwin" and an empty text
// give nullopt. It accepts the two spellings that toString writes, so a value survives the round
// trip.
std::optional<AgentOnboardingKitPlatform> agentOnboardingKitPlatformFromString(std::string_view text) {
    if (text == "darwin") return AgentOnboardingKitPlatform::darwin;
    if (text == "windows") return AgentOnboardingKitPlatform::windows;
    return std::nullopt;
}

AgentOnboardingKitError AgentOnboardingKitError::directoryUnavailable(std::string message) {
    return {Case::directoryUnavailable, std::move(message)};
}
AgentOnboardingKitError AgentOnboardingKitError::emptyToken() { return {Case::emptyToken, "Token is empty."}; }
AgentOnboardingKitError AgentOnboardingKitError::malformedToken() {
    return {Case::malformedToken, "Token contains line breaks or control characters."};
}
// The path goes into the message in its JSON string form, where a line break is written as an
// escape, so the message stays on one line.
AgentOnboardingKitError AgentOnboardingKitError::malformedPath(std::string path) {
    return {Case::malformedPath,
            "Path contains line breaks or control characters: " + AgentSetupConfigEditor::jsonString(path)};
}

std::string AgentOnboardingKitError::describe() const {
    switch (kind_) {
        // This is the one case whose text varies in this form; the malformedPath message, with its
        // path, is reachable through what() instead.
        case Case::directoryUnavailable: return "directoryUnavailable(\"" + std::string(what()) + "\")";
        case Case::emptyToken: return "emptyToken";
        case Case::malformedToken: return "malformedToken";
        case Case::malformedPath: return "malformedPath";
    }
    return what();
}

// The order is a contract: write pairs these names with its contents by index, and the result's
// readmeURL and tokenFileURL read positions 0 and 2.
std::vector<std::string> AgentOnboardingKit::fileNames(AgentOnboardingKitPlatform platform) {
    if (platform == AgentOnboardingKitPlatform::windows)
        return {"README-给AI读.md", "qarn.mcp.json", tokenFileName, "install.ps1", "verify.ps1"};
    return {"README-给AI读.md", "qarn.mcp.json", tokenFileName, "install.sh", "verify.sh"};
}

std::string AgentOnboardingKit::configJSON(const std::string& binaryPath, const std::string& socketPath,
                                           const std::string& tokenFilePath) {
    using E = AgentSetupConfigEditor;
    // The text is assembled by hand to keep the line layout fixed. jsonString supplies the quotes
    // around each path as well as the escapes, so none are added here. The token itself does not
    // appear, just the path of its file.
    std::string t = "{\n";
    t += "  \"mcpServers\": {\n";
    t += "    \"qarn\": {\n";
    t += "      \"type\": \"stdio\",\n";
    t += "      \"command\": " + E::jsonString(binaryPath) + ",\n";
    t += "      \"args\": [\n";
    t += "        \"--socket\", " + E::jsonString(socketPath) + ",\n";
    t += "        \"--token-file\", " + E::jsonString(tokenFilePath) + "\n";
    t += "      ]\n";
    t += "    }\n";
    t += "  }\n";
    t += "}";
    return t;
}

// Tries up to 100 names and returns the first folder it creates itself: "Kit", then "Kit-<stamp>",
// then "Kit-<stamp>-2" up to "Kit-<stamp>-99". A folder that already exists is never reused, which
// is what lets write delete the folder again on failure.
fs::path AgentOnboardingKit::makeDirectory(const fs::path& parent, Date now, const std::string& baseName) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) throw FileError(parent, "Could not create", error.value());
    const std::string stamp = agentSetupLocalTime(now, true);
    std::vector<std::string> candidates = {baseName, baseName + "-" + stamp};
    for (int n = 2; n <= 99; ++n) candidates.push_back(baseName + "-" + stamp + "-" + std::to_string(n));
    for (const auto& name : candidates) {
        const fs::path folder = parent / name;
        if (existsNoFollow(folder)) continue;
        // The check above can be out of date by now. mkdir decides in one step: it either creates
        // the folder or reports EEXIST, and then the next name is tried. Another errno would hit
        // the later names too, so it ends the search.
        if (::mkdir(folder.c_str(), 0755) == 0) return folder;
        if (errno == EEXIST) continue;
        throw FileError(folder, "Could not create", errno);
    }
    throw AgentOnboardingKitError::directoryUnavailable("Cannot create a kit directory under " + parent.string() + ".");
}

namespace {

std::string windowsSeparators(std::string text) {
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

// O_EXCL together with O_NOFOLLOW means the file has to be new and a link in its place is not
// followed. A failed write may leave a partial file behind; the caller removes the whole folder.
void writeKitFile(const fs::path& path, const std::string& content, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    bool ok = fd >= 0;
    // The mode given to open is reduced by the umask, so fchmod sets the exact bits, and it does
    // so before any content is written. With umask 077 a script would otherwise end up as 0700
    // instead of 0755.
    if (ok) ok = ::fchmod(fd, mode) == 0 && writeAll(fd, content) && fsyncRetrying(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) throw AgentOnboardingKitError::directoryUnavailable("Cannot write " + path.string() + ".");
}

}  // namespace

AgentOnboardingKitResult AgentOnboardingKit::write(const AgentOnboardingKitInputs& inputs) {
    // Trimming comes before both checks, so a token of blanks counts as empty, and a line feed
    // left at its end by copying is not taken for a malformed token. All the checks run before
    // anything is created on disk.
    const std::string token = trimmedSetupText(inputs.token);
    if (token.empty()) throw AgentOnboardingKitError::emptyToken();
    if (AgentSetupConfigEditor::hasControlCharacter(token)) throw AgentOnboardingKitError::malformedToken();
    const bool windows = inputs.platform == AgentOnboardingKitPlatform::windows;
    const std::string binary = windows ? windowsSeparators(inputs.mcpBinaryPath) : inputs.mcpBinaryPath;
    const std::string socket = windows ? windowsSeparators(inputs.socketPath) : inputs.socketPath;
    // The scripts carry these paths; a line break in one would end a line of code.
    for (const std::string* path : {&binary, &socket})
        if (AgentSetupConfigEditor::hasControlCharacter(*path)) throw AgentOnboardingKitError::malformedPath(*path);
    // The parent directory becomes part of the token file's path, which the configuration carries,
    // so it is held to the same rule as the two paths above.
    if (AgentSetupConfigEditor::hasControlCharacter(inputs.parentDirectory.string()))
        throw AgentOnboardingKitError::malformedPath(inputs.parentDirectory.string());

    const fs::path folder = makeDirectory(inputs.parentDirectory, inputs.generatedAt, baseDirectoryName);
    std::string tokenPath = (folder / tokenFileName).string();
    if (windows) tokenPath = windowsSeparators(tokenPath);

    AgentOnboardingKitResult result;
    result.directoryURL = folder;
    result.clientName = inputs.clientName;
    result.tokenPrefix = unicode::truncated(token, 8);
    result.configJSON = configJSON(binary, socket, tokenPath);
    try {
        using T = AgentOnboardingKitTemplates;
        // These follow the order of fileNames. Every text is produced before the first file is
        // written, so a missing template is noticed while the folder is still empty.
        const std::vector<std::string> contents = {
            T::readme(inputs.platform, inputs.generatedAt, inputs.clientName),
            result.configJSON + "\n",
            token + "\n",
            T::installScript(inputs.platform, inputs.generatedAt, binary, socket),
            T::verifyScript(inputs.platform, inputs.generatedAt, binary, socket),
        };
        const auto names = fileNames(inputs.platform);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const fs::path path = folder / names[i];
            const bool script = names[i].ends_with(".sh") || names[i].ends_with(".ps1");
            // The token file is readable by its owner alone (0600), scripts are executable (0755),
            // and the README and configuration are plain documents (0644).
            const unsigned mode = names[i] == tokenFileName ? tokenFilePermissions
                                  : script                  ? scriptPermissions
                                                            : documentPermissions;
            // Windows PowerShell reads a script without a byte order mark in the system code page,
            // which would garble non-ASCII paths, so .ps1 files start with the UTF-8 mark.
            const std::string content = names[i].ends_with(".ps1") ? "\xEF\xBB\xBF" + contents[i] : contents[i];
            writeKitFile(path, content, mode);
            result.fileURLs.push_back(path);
        }
    } catch (...) {
        // The error_code overload keeps a failed cleanup from throwing, so the bare throw passes
        // on the original error.
        std::error_code error;
        fs::remove_all(folder, error);
        throw;
    }
    return result;
}

// --- Templates ---------------------------------------------------------------------------------

std::string AgentOnboardingKitTemplates::dateText(Date date) { return agentSetupLocalTime(date, false); }

// A single quote cannot be escaped inside single quotes, so the literal is closed, an escaped
// quote added and the literal reopened: it's becomes 'it'\''s'.
std::string AgentOnboardingKitTemplates::shellQuoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The result includes the outer quotes, so a template must not add its own: it's becomes 'it''s'.
std::string AgentOnboardingKitTemplates::powerShellQuoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string AgentOnboardingKitTemplates::fill(std::string text,
                                              const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
        const std::string placeholder = "{{" + name + "}}";
        std::string out;
        // Each pass copies into a new string and continues behind the placeholder, so a value is
        // not searched again for its own name. With X set to 1, "a {{X}} b" is found at 2, the
        // search resumes at 7 and the result is "a 1 b".
        std::size_t start = 0;
        for (std::size_t at; (at = text.find(placeholder, start)) != std::string::npos;) {
            out.append(text, start, at - start);
            out += value;
            start = at + placeholder.size();
        }
        out.append(text, start);
        text = std::move(out);
    }
    return text;
}

namespace {

// A template that is not in the bundle is reported as directoryUnavailable, so callers of write
// see one kind of error for a kit that could not be made.
std::string kitTemplate(const std::string& name, const std::string& extension) {
    const auto url = KitResources::bundle().url(name, extension, "AgentKit");
    if (!url)
        throw AgentOnboardingKitError::directoryUnavailable("Missing kit template " + name + "." + extension + ".");
    return readFile(*url, std::uint64_t(1) << 20);
}

std::string scriptFromTemplate(const std::string& name, AgentOnboardingKitPlatform platform, Date generatedAt,
                               const std::string& binary, const std::string& socket) {
    using T = AgentOnboardingKitTemplates;
    const bool windows = platform == AgentOnboardingKitPlatform::windows;
    // The paths become quoted literals of the script's language, so nothing in them is run.
    return T::fill(kitTemplate(name, windows ? "ps1" : "sh"),
                   {{"GENERATED_AT", T::dateText(generatedAt)},
                    {"MCP_BINARY", windows ? T::powerShellQuoted(binary) : T::shellQuoted(binary)},
                    {"SOCKET_PATH", windows ? T::powerShellQuoted(socket) : T::shellQuoted(socket)}});
}

}  // namespace

std::string AgentOnboardingKitTemplates::readme(AgentOnboardingKitPlatform platform, Date generatedAt,
                                                const std::string& clientName) {
    const bool windows = platform == AgentOnboardingKitPlatform::windows;
    return fill(kitTemplate(windows ? "README-windows" : "README-posix", "md"),
                {{"GENERATED_AT", dateText(generatedAt)}, {"CLIENT_NAME", clientName}});
}

std::string AgentOnboardingKitTemplates::installScript(AgentOnboardingKitPlatform platform, Date generatedAt,
                                                       const std::string& mcpBinaryPath,
                                                       const std::string& socketPath) {
    return scriptFromTemplate("install", platform, generatedAt, mcpBinaryPath, socketPath);
}

std::string AgentOnboardingKitTemplates::verifyScript(AgentOnboardingKitPlatform platform, Date generatedAt,
                                                      const std::string& mcpBinaryPath, const std::string& socketPath) {
    return scriptFromTemplate("verify", platform, generatedAt, mcpBinaryPath, socketPath);
}

}  // namespace qarn
