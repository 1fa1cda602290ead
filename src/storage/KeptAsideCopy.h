#pragma once
// A stored file whose content could not be used is replaced whole by its owner's next save,
// taking everything it held with it; it is copied aside first.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

// Copies `file` to "<name><mark><UTC stamp>" beside it (a few random characters added when that
// name is taken), from `bytes` when its content was read, else from the file itself. The copy's
// path, or nothing when there is no file to keep. Throws FileError; the file must not be
// replaced then.
std::optional<std::filesystem::path> keepCopyAside(const std::filesystem::path& file, std::string_view mark,
                                                   const std::optional<std::string>& bytes);

}  // namespace qarn
