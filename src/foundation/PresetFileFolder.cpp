/*
 * Lists, reads and sets aside preset files and creates their folder, keeping no state between
 * calls. Failure takes a different form in each: an empty list, a thrown FileError, false, or an
 * error text.
 */
#include "foundation/PresetFileFolder.h"

#include <algorithm>
#include <system_error>

#include "foundation/Logger.h"
#include "foundation/UndecodableFileCopy.h"
#include "platform/Files.h"
#include "platform/Unicode.h"

namespace qarn::PresetFileFolder {

namespace fs = std::filesystem;

std::vector<fs::path> jsonFiles(const fs::path& folder, std::string_view excludedName) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return {};
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (!excludedName.empty() && name == excludedName) continue;
        if (unicode::lowercased(it->path().extension().string()) != ".json") continue;
        files.push_back(it->path());
    }
    // A failed `increment` turns the iterator into the end one, so the loop stops before its inner
    // check runs. Testing again here keeps a partial list from passing as complete.
    if (ec) return {};
    // Directory order is unspecified. Comparing bytes gives code-point order for UTF-8 names.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

std::string read(const fs::path& file) { return readFile(file, maxFileBytes); }

// On failure the log says the file is not overwritten this time, so a caller that gets false has
// to leave it in place. Only FileError is turned into false; other exceptions pass through.
bool keepAside(const fs::path& file, const std::optional<std::string>& bytes, std::string_view logSource) {
    fs::path copy;
    try {
        copy = keepUndecodableCopy(file, file.filename().string() + ".unusable-", bytes);
    } catch (const FileError& e) {
        Logger::warn("[Presets] 无法保留不可用的 " + file.filename().string() + " 副本，本次不覆盖它：" + e.describe(),
                     logSource, __LINE__);
        return false;
    }
    Logger::warn("[Presets] 不可用的 " + file.filename().string() + " 已另存为：" + copy.string(), logSource, __LINE__);
    return true;
}

std::optional<std::string> createFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // An existing folder leaves `ec` clear, so repeated calls succeed.
    if (ec) return ec.message();
    return std::nullopt;
}

}  // namespace qarn::PresetFileFolder
