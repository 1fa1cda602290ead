/*
 * Makes and removes the scratch folders of template sessions, and copies a folder's entries into
 * another one. A template session starts with make, which fills a randomly named folder through
 * copyContents, and ends with discard. Copying reports failure by throwing, while the removal
 * functions ignore file system errors.
 */
#include "model/document/ProjectSession.h"

#include <system_error>

#include "foundation/AppPaths.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so /a/bc is not within /a/b; a path counts as within itself.
bool isWithin(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

void copyEntry(const fs::path& from, const fs::path& to) {
    // Looks at the link itself rather than its target, so a link to a folder is not copied as a
    // folder.
    auto status = fs::symlink_status(from);
    if (fs::is_symlink(status)) fs::copy_symlink(from, to);
    else if (fs::is_directory(status))
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    else fs::copy_file(from, to);
}

}  // namespace

fs::path TemplateSessionScratch::sessionsRoot() { return AppPaths::appSupportRoot() / "TemplateSessions"; }

fs::path TemplateSessionScratch::make(const fs::path& templateFolder, const std::string& /*templateID*/) {
    fs::create_directories(sessionsRoot());
    fs::path folder = sessionsRoot() / UUID::random().string();
    ProjectRootMaterializer::copyContents(templateFolder, folder);
    return folder;
}

void TemplateSessionScratch::discard(const fs::path& folder) noexcept {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Removes each entry under the root without asking whether a session still uses it, so it must not
// run while a template session is open.
void TemplateSessionScratch::cleanupOrphans() noexcept {
    std::error_code ec;
    fs::directory_iterator it(sessionsRoot(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

void ProjectRootMaterializer::copyContents(const fs::path& source, const fs::path& destination) {
    fs::create_directories(destination);
    // canonical needs existing paths, hence the folder is created first; resolving links and dots
    // keeps the overlap test from being fooled by two spellings of one folder.
    fs::path from = fs::canonical(source), to = fs::canonical(destination);
    if (isWithin(to, from) || isWithin(from, to))
        throw fs::filesystem_error("refusing to copy a folder into itself", source, destination,
                                   std::make_error_code(std::errc::invalid_argument));
    for (const auto& entry : fs::directory_iterator(from)) {
        fs::path target = to / entry.path().filename();
        // Staging inside the destination lets the final rename stay within one directory.
        fs::path staging = to / (".copy-" + UUID::random().string());
        try {
            copyEntry(entry.path(), staging);
            // rename(2) replaces a file in one step but not a non-empty folder: a folder is moved
            // aside first and put back if the new one cannot take its place.
            bool oldIsFolder = fs::is_directory(fs::symlink_status(target));
            fs::path old = to / (".old-" + UUID::random().string());
            if (oldIsFolder) fs::rename(target, old);
            try {
                fs::rename(staging, target);
            } catch (...) {
                if (oldIsFolder) fs::rename(old, target);
                throw;
            }
            // The old folder goes only after the new entry has taken its name.
            if (oldIsFolder) fs::remove_all(old);
        } catch (...) {
            std::error_code ignored;
            // Cleanup errors are swallowed so that the original exception is the one that reaches
            // the caller.
            fs::remove_all(staging, ignored);
            throw;
        }
    }
}

}  // namespace qarn
