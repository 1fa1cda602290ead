#pragma once
// A store file that exists but could not be used is kept beside it before the store's first save
// replaces it, so what it held is not lost.
#include <filesystem>
#include <optional>
#include <string>

namespace qarn {

// Writes `bytes` (when they could be read) or a copy of `original` to its folder under
// `copyPrefix` plus the current UTC stamp, with a random suffix when that name is taken. The
// copy's path; throws FileError when it could not be made.
std::filesystem::path keepUndecodableCopy(const std::filesystem::path& original, const std::string& copyPrefix,
                                          const std::optional<std::string>& bytes);

// Before a save replaces `file`: when it exists and cannot be read, or its bytes `wouldFailToLoad`,
// keeps it aside under `copyPrefix`. The copy's path when it was made from bytes that would not
// load; throws FileError when the file cannot be read or copied, since writing over it would lose it.
std::optional<std::filesystem::path> keepUnloadableFileAside(const std::filesystem::path& file,
                                                             const std::string& copyPrefix,
                                                             bool (*wouldFailToLoad)(const std::string& bytes));

}  // namespace qarn
