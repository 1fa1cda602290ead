#pragma once
// Walks the visible files of a folder tree the way packaging and clean-up see a project: names
// beginning with "." are skipped (hidden folders are not entered), links are neither followed nor
// reported, and an unreadable folder ends the walk quietly.
#include <filesystem>
#include <system_error>

namespace qarn::folderwalk {

template <class Visit> void forEachVisibleFile(const std::filesystem::path& folder, Visit&& visit) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::file_status status = it->symlink_status(ec);
        if (ec) continue;
        if (it->path().filename().string().starts_with(".")) {
            if (fs::is_directory(status)) it.disable_recursion_pending();
            continue;
        }
        if (fs::is_regular_file(status)) visit(it->path());
    }
}

}  // namespace qarn::folderwalk
