/*
 * Holds the replaceable services of the catalogue: two look-ups, a log sink and a bundle folder,
 * all guarded by one mutex. The setters replace a slot under the lock; the readers copy the slot
 * under the lock and use the copy after letting go. With nothing set, look-ups give no text, log
 * lines go to standard error and resources come from the bundle beside the program.
 */
#include "model/catalogue/CatalogueEnvironment.h"

#include <cstdio>
#include <mutex>
#include <system_error>

namespace qarn::catalogue_environment {

namespace {

// This and the slots below are function-local statics, so they are built on first use and work
// even when called during another file's static initialisation.
std::mutex& stateMutex() {
    static std::mutex m;
    return m;
}
TextLookup& lookupSlot() {
    static TextLookup lookup;
    return lookup;
}
SoundNameLookup& soundLookupSlot() {
    static SoundNameLookup lookup;
    return lookup;
}
LogSink& sinkSlot() {
    static LogSink sink;
    return sink;
}
std::optional<std::filesystem::path>& bundleOverride() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

std::optional<std::filesystem::path> locateBundle() {
    std::error_code ec;
    // Asks the system for the program's real path, so the result does not depend on the working
    // directory.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    std::filesystem::path bundle = exe.parent_path() / "Qarn_QarnKit.bundle";
    if (!std::filesystem::is_directory(bundle, ec)) return std::nullopt;
    return bundle;
}

}  // namespace

std::optional<std::string> localizedText(const std::string& key) {
    TextLookup lookup;
    {
        std::lock_guard lock(stateMutex());
        // Copied so that the look-up runs without the lock. The mutex is not recursive, so a
        // look-up that called back into this module would otherwise deadlock. A look-up just
        // replaced may therefore still be running on another thread.
        lookup = lookupSlot();
    }
    if (!lookup) return std::nullopt;
    return lookup(key);
}

void setTextLookup(TextLookup lookup) {
    std::lock_guard lock(stateMutex());
    lookupSlot() = std::move(lookup);
}

std::optional<std::string> soundName(const std::string& soundID) {
    SoundNameLookup lookup;
    {
        std::lock_guard lock(stateMutex());
        lookup = soundLookupSlot();
    }
    if (!lookup) return std::nullopt;
    return lookup(soundID);
}

void setSoundNameLookup(SoundNameLookup lookup) {
    std::lock_guard lock(stateMutex());
    soundLookupSlot() = std::move(lookup);
}

void log(LogLevel level, std::string_view message) {
    LogSink sink;
    {
        std::lock_guard lock(stateMutex());
        sink = sinkSlot();
    }
    if (sink) {
        sink(level, std::string(message));
        return;
    }
    // A string_view need not end in a zero byte, so its length is passed along.
    std::fprintf(stderr, "%s [com.qarn.app:general] %.*s\n", level == LogLevel::warn ? "default" : "error",
                 static_cast<int>(message.size()), message.data());
}

void setLogSinkForTesting(LogSink sink) {
    std::lock_guard lock(stateMutex());
    sinkSlot() = std::move(sink);
}

std::optional<std::filesystem::path> resourceURL(std::string_view name, std::string_view extension) {
    std::optional<std::filesystem::path> folder;
    {
        std::lock_guard lock(stateMutex());
        folder = bundleOverride();
    }
    if (!folder) {
        // Searched for once and kept for the rest of the process, even when nothing was found. The
        // override is checked before it on each call, so it can be set or removed at any time.
        static const std::optional<std::filesystem::path> located = locateBundle();
        folder = located;
    }
    if (!folder) return std::nullopt;
    std::string fileName(name);
    // An empty extension adds no dot: "notes" stays "notes", while "notes" with "json" becomes
    // "notes.json".
    if (!extension.empty()) {
        fileName += '.';
        fileName += extension;
    }
    std::filesystem::path file = *folder / fileName;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

void setResourceBundleForTesting(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(stateMutex());
    bundleOverride() = std::move(folder);
}

}  // namespace qarn::catalogue_environment
