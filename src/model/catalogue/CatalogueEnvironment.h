#pragma once
// What the catalogue uses of the foundation services: the localisation look-up, the logger and
// the core library's resource bundle, and the sound-library store's names of sounds. Until those services are wired in, these small stand-ins
// serve: texts come from an injectable look-up (none by default), log lines go to standard
// error or a test sink, and the bundle is "Qarn_QarnKit.bundle" beside the running program.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qarn::catalogue_environment {

// The language-pack text of `key`, or nothing when no pack has it.
std::optional<std::string> localizedText(const std::string& key);
using TextLookup = std::function<std::optional<std::string>(const std::string& key)>;
// Replaces the look-up (nullptr: no texts).
void setTextLookup(TextLookup lookup);

// The name of the sound-library store's sound with this identifier, or nothing when the store has
// none (no store is wired in by default).
std::optional<std::string> soundName(const std::string& soundID);
using SoundNameLookup = std::function<std::optional<std::string>(const std::string& soundID)>;
void setSoundNameLookup(SoundNameLookup lookup);

enum class LogLevel { warn, error };
void log(LogLevel level, std::string_view message);
using LogSink = std::function<void(LogLevel, const std::string&)>;
// While a sink is set, log lines go to it instead of standard error.
void setLogSinkForTesting(LogSink sink);

// The file "<name>.<extension>" inside the core library's resource bundle, when it exists.
std::optional<std::filesystem::path> resourceURL(std::string_view name, std::string_view extension);
// Use `folder` as the bundle (nothing: locate it beside the program again).
void setResourceBundleForTesting(std::optional<std::filesystem::path> folder);

}  // namespace qarn::catalogue_environment
