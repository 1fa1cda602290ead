#pragma once
// Installs official template packages as project folders in <root>/DemoProjects/<entry>, with
// the installed revision in the stamp <root>/DemoProjects/.remote/<entry>. A folder without a
// stamp is not this installer's and is never removed by it. Stateless; installs of different
// entries may run at once on any threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "content/OfficialContentHTTPClient.h"
#include "model/catalogue/OfficialContentItem.h"
#include "platform/Error.h"

namespace qarn {

namespace RemoteTemplateInstaller {

using Root = std::optional<std::filesystem::path>;

class InstallError : public Error {
public:
    enum class Case { invalid, rejected, io };
    static InstallError invalid(std::string text);
    static InstallError rejected(std::vector<std::string> issues);
    static InstallError io(std::string text);

    Case kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::vector<std::string>& issues() const { return issues_; }
    // The text itself; for `rejected` "模板包校验未过：" and one "· " line per issue.
    std::string errorDescription() const { return what(); }
    std::string describe() const override;
    bool operator==(const InstallError& other) const;

private:
    InstallError(Case kind, std::string text, std::vector<std::string> issues);
    Case kind_;
    std::string text_;
    std::vector<std::string> issues_;
};

// Validates, unpacks into a staging folder and swaps the result into place, then stamps it.
// Returns the installed folder; an installation at this revision or a later one is kept as it is.
std::filesystem::path install(const std::string& zipData, const std::string& entryID, int64_t revision,
                              const Root& in = std::nullopt);
// From a mirrored item: nothing for an item that is no installable template or is installed at
// its revision. The body is capped at the item's size before it is held.
std::optional<std::filesystem::path> install(const OfficialContentItem& item,
                                             const OfficialContentHTTPClient::Fetch& fetch,
                                             const Root& in = std::nullopt);

std::vector<std::string> installedEntryIDs(const Root& in = std::nullopt);
std::optional<int64_t> installedRevision(const std::string& entryID, const Root& in = std::nullopt);
void removeInstalled(const std::string& entryID, const Root& in = std::nullopt);
// Moves the old target aside, the staging folder in, and drops the old one; restores it when the
// move fails. Throws the file system's error.
void replaceDirectory(const std::filesystem::path& staging, const std::filesystem::path& target);

// The size and digest checks shared by every download path. Throws InstallError::invalid.
void checkDownloaded(const std::string& bytes, const std::string& entryID, int64_t sizeBytes,
                     const std::string& sha256);
// The messages of the validator's errors for a package file, judged against the built-in and
// official sounds.
std::vector<std::string> refusals(const std::filesystem::path& package, const std::string& entryID);
// Parses a decimal integer with optional sign after trimming; nothing for anything else.
std::optional<int64_t> parseInteger(std::string_view text);

}  // namespace RemoteTemplateInstaller

}  // namespace qarn
