#pragma once
// A stored file that could not be read back would be replaced whole by its owner's next save,
// taking everything it held with it; it is copied aside first.
#include <filesystem>
#include <optional>
#include <string>

namespace qarn::CorruptFileCopy {

// Copies `file` to "<name>.corrupt-<UTC stamp>" beside it (`bytes` when its content was read).
// Nothing when there is no file to keep or the copy was made, else the error's text; the caller
// must not replace the file then.
std::optional<std::string> keepAside(const std::filesystem::path& file, const std::optional<std::string>& bytes);

}  // namespace qarn::CorruptFileCopy
