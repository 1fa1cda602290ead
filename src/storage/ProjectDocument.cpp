#include "storage/ProjectDocument.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/Logger.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// Renames without ever replacing an existing target.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the flag: a hard link fails on an existing target just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

fs::path ProjectDocument::arrangementFileURL(const fs::path& projectRoot) { return projectRoot / "arrangement.json"; }
fs::path ProjectDocument::processedDirectory(const fs::path& projectRoot) { return projectRoot / "assets" / "processed"; }
fs::path ProjectDocument::recordingsDirectory(const fs::path& projectRoot) { return projectRoot / "assets" / "recordings"; }
fs::path ProjectDocument::takesDirectory(const fs::path& projectRoot) { return projectRoot / "takes"; }

bool ProjectDocument::isLegacyAbsoluteFormat(std::string_view bytes) {
    if (!unicode::isValidUTF8(bytes)) return false;
    return bytes.find("\"filePath\"") != std::string_view::npos ||
           bytes.find("\"vocalRenderPath\"") != std::string_view::npos;
}

bool ProjectDocument::recoverTmpIfNeeded(const fs::path& projectRoot) {
    const fs::path document = arrangementFileURL(projectRoot);
    const fs::path recovery = projectRoot / "arrangement.json.tmp";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(document, ec))) return false;
    if (!fs::exists(fs::symlink_status(recovery, ec))) return false;
    if (const int code = renameNoReplace(recovery, document); code != 0) {
        Logger::error(std::string("[ProjectDocument] 崩溃恢复失败: ") + std::strerror(code));
        return false;
    }
    syncFolder(projectRoot);
    Logger::info("[ProjectDocument] 崩溃恢复：arrangement.json.tmp → arrangement.json");
    return true;
}

std::vector<std::string> ProjectDocument::standardizedComponents(const fs::path& url) {
    std::error_code ec;
    fs::path absolute = url.is_absolute() ? url : fs::absolute(url, ec);
    if (ec) absolute = url;
    std::vector<std::string> out;
    for (const fs::path& part : absolute.lexically_normal()) {
        std::string text = part.string();
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

bool ProjectDocument::isInside(const fs::path& url, const fs::path& directory) {
    const std::vector<std::string> inner = standardizedComponents(url);
    const std::vector<std::string> outer = standardizedComponents(directory);
    return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::optional<std::string> ProjectDocument::relativeAssetPath(const fs::path& url, const fs::path& projectRoot) {
    const std::vector<std::string> inner = standardizedComponents(url);
    const std::vector<std::string> outer = standardizedComponents(projectRoot);
    if (!(inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin()))) return std::nullopt;
    std::string out;
    for (size_t i = outer.size(); i < inner.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out += inner[i];
    }
    return out;
}

}  // namespace qarn
