/*
 * Turns a scan file that cannot be read or decoded into a plain result, so that a store can start
 * empty and overwrite the file only once the old content has been copied aside.
 */
#include "plugins/PluginScanFiles.h"

#include <system_error>

#include "foundation/Logger.h"
#include "foundation/PresetFileFolder.h"
#include "platform/Files.h"
#include "platform/Json.h"

namespace qarn::PluginScanFiles {

namespace fs = std::filesystem;

std::optional<std::string> read(const fs::path& file) {
    try {
        return readFile(file, maxFileBytes);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

void logUnusable(const fs::path& file, std::string_view reason) {
    Logger::warn("[Plugins] 无法使用 " + file.string() + "，按空内容启动：" + std::string(reason),
                 "QarnKit/PluginScanService", __LINE__);
}

bool keepAsideUnusable(const fs::path& file, const std::function<void(std::string_view)>& decode) {
    if (!existsNoFollow(file)) return true;
    const std::optional<std::string> bytes = read(file);
    if (bytes) {
        try {
            decode(*bytes);
            return true;
        } catch (const JsonError&) {
            // Kept aside below.
        }
    }
    // Here `bytes` is empty when the file could not be read, and holds the refused content when
    // decode threw.
    return PresetFileFolder::keepAside(file, bytes, "QarnKit/PluginScanService");
}

}  // namespace qarn::PluginScanFiles
