#pragma once
// Where the SFZ instrument tree lives: one rule shared by everything that reads or fills it.
// The machine-wide root is only ever read; whatever writes into the tree uses the user root.
#include <filesystem>
#include <map>
#include <string>

namespace qarn {

namespace SoundLibraryPaths {

inline constexpr const char* directoryName = "SFZ";

// The application-support root plus "SFZ".
std::filesystem::path userRoot();
// The machine-wide tree: /usr/local/share/qarn/SFZ when it holds a library, else
// /usr/share/qarn/SFZ.
std::filesystem::path sharedRoot();

// The variables the rule reads, taken from this process.
std::map<std::string, std::string> processEnvironment();

// QARN_APP_SUPPORT_HOME (trimmed, not empty) plus "SFZ", untested; else the user root when it
// holds a library; else the shared root when it does; else the user root.
std::filesystem::path resolveRoot(const std::map<std::string, std::string>& environment,
                                  const std::filesystem::path& userRoot, const std::filesystem::path& sharedRoot);
// resolveRoot with this process's environment and the two standard roots.
std::filesystem::path resolveRoot();

// A folder with at least one entry whose name does not begin with ".".
bool isLibraryPresent(const std::filesystem::path& folder);

}  // namespace SoundLibraryPaths

}  // namespace qarn
