/*
 * Writes files in two steps: stage puts the bytes into a temporary file beside the final name, and
 * commit flushes such files and renames them into place. Both steps, and discard, walk down from
 * the descriptor opened on the root by way of openParent, so a Staged value holds only names and
 * no open folder. Stage is the step that creates missing folders, and it notes them for
 * removeCreatedFolders. A Staged value has to end in commit or discard, or its temporary file
 * stays on disk.
 */
#include "storage/ConfinedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "foundation/PathComponent.h"
#include "platform/Files.h"
#include "platform/UUID.h"

namespace qarn {

namespace fs = std::filesystem;

ConfinedFolder::ConfinedFolder(const fs::path& root, bool create) : root_(root) {
    if (create) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) throw FileError(root, "Could not create the folder", ec.value());
    }
    // O_DIRECTORY makes the open fail when the root is a plain file. Later walks start from this
    // descriptor, not from the path.
    fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw FileError(root, "Could not open the folder", errno);
}

ConfinedFolder::~ConfinedFolder() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {
std::filesystem::path confinedShownPath(const std::filesystem::path& root, const std::vector<std::string>& components) {
    std::filesystem::path shown = root;
    for (const std::string& c : components) shown /= c;
    return shown;
}
}  // namespace

// Returns a descriptor that the caller owns and must close. For {"a", "b", "c.wav"} it opens "a",
// then "b" from there, and returns "b"; for a single component the loop does not run and the
// result is a duplicate of the root's descriptor.
int ConfinedFolder::openParent(const std::vector<std::string>& components, bool create, const fs::path& shown) {
    if (components.empty()) throw FileError(shown, "Could not write", EINVAL, "no file name");
    for (const std::string& c : components)
        if (!pathcomponent::isPlain(c)) throw FileError(shown, "Could not write", EINVAL, "unsafe name \"" + c + "\"");

    // Walk down, creating folders; a link or a file on the way stops the write.
    FileDescriptor current;
    // A duplicate, because the loop closes the folder it leaves and fd_ has to stay open for later
    // calls.
    current.fd = ::dup(fd_);
    if (current.fd < 0) throw FileError(shown, "Could not write", errno);
    fs::path reached = root_;
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        const char* name = components[i].c_str();
        reached /= components[i];
        int next = ::openat(current.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // EEXIST means that something else created the name between the two calls; the second open
        // then decides whether it is a usable folder. Only folders made by this very mkdirat are
        // recorded, so removeCreatedFolders does not touch those of others.
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(current.fd, name, 0755) == 0) createdFolders_.push_back(reached);
            else if (errno != EEXIST) throw FileError(shown, "Could not create a folder for", errno);
            next = ::openat(current.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            // Saved at once, since building the message below may change errno.
            const int code = errno;
            if (code == ELOOP || code == ENOTDIR)
                throw FileError(shown, "Could not write", code, "\"" + components[i] + "\" is not a folder");
            throw FileError(shown, "Could not write", code);
        }
        ::close(current.fd);
        current.fd = next;
    }
    return current.release();
}

void ConfinedFolder::writeFile(const std::vector<std::string>& components, std::string_view bytes) {
    commit({stage(components, [bytes](const auto& sink) { sink(bytes); })});
}

ConfinedFolder::Staged ConfinedFolder::stage(
    const std::vector<std::string>& components,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
    const fs::path shown = confinedShownPath(root_, components);
    FileDescriptor folder(openParent(components, true, shown));

    const std::string& name = components.back();
    // The temporary file lies in the target's own folder so that the later rename stays within one
    // file system. O_EXCL turns a name that is already taken into an error instead of writing into
    // that file.
    std::string temp = temporaryFileStem(name) + UUID::random().string().substr(0, 8);
    FileDescriptor file;
    file.fd = ::openat(folder.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file.fd < 0) throw FileError(shown, "Could not create a temporary file for", errno);
    auto fail = [&](const char* operation, int code) {
        ::unlinkat(folder.fd, temp.c_str(), 0);
        throw FileError(shown, operation, code);
    };
    try {
        produce([&](std::string_view bytes) {
            // The exception from a failed write passes through `produce` to the catch below, which
            // unlinks the name again; the second unlink finds nothing and its result is ignored.
            if (!writeAll(file.fd, bytes)) fail("Could not write", errno);
        });
    } catch (...) {
        ::unlinkat(folder.fd, temp.c_str(), 0);
        throw;
    }
    // Some file systems report a failed write only on close, so the result counts. EINTR is let
    // pass because Linux has released the descriptor by then, and -1 keeps it from being closed
    // twice.
    const int closing = ::close(file.fd);
    file.fd = -1;
    if (closing != 0 && errno != EINTR) fail("Could not write", errno);
    return Staged{components, std::move(temp)};
}

void ConfinedFolder::commit(const std::vector<Staged>& staged) {
    // Every file is flushed before any name is replaced. Many files are flushed with one sync of
    // the file system: one flush per file costs a journal commit each, several times the whole
    // copy for a folder of small files.
    const bool many = staged.size() > 1;
    // Counts the renames that succeeded. If the third of five fails, `done` is 2: the first two
    // files stay replaced, and the temporary files of the other three are discarded.
    size_t done = 0;
    auto discardRest = [&] {
        for (size_t i = done; i < staged.size(); ++i) discard(staged[i]);
    };
    // Files that share a parent share one descriptor, kept open from the check of the folders
    // through the renames.
    std::map<std::vector<std::string>, int> folders;  // parent components -> open folder
    auto closeFolders = [&] {
        for (auto& entry : folders) ::close(entry.second);
        folders.clear();
    };
    try {
        for (const Staged& s : staged) {
            const fs::path shown = confinedShownPath(root_, s.components);
            std::vector<std::string> parent(s.components.begin(), s.components.end() - 1);
            auto found = folders.find(parent);
            if (found == folders.end()) found = folders.emplace(parent, openParent(s.components, false, shown)).first;
            if (many) continue;
            FileDescriptor file;
            file.fd = ::openat(found->second, s.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (file.fd < 0 || fsyncRetrying(file.fd) != 0) throw FileError(shown, "Could not flush", errno);
        }
        if (many && ::syncfs(fd_) != 0) throw FileError(root_, "Could not flush", errno);
        for (; done < staged.size(); ++done) {
            const Staged& s = staged[done];
            const int folder = folders.at(std::vector<std::string>(s.components.begin(), s.components.end() - 1));
            if (::renameat(folder, s.temp.c_str(), folder, s.components.back().c_str()) != 0)
                throw FileError(confinedShownPath(root_, s.components), "Could not replace", errno);
        }
        // A rename changes the folder, not the file, so the flush before it does not cover the new
        // names.
        if (many) ::syncfs(fd_);
        else
            for (auto& entry : folders) fsyncRetrying(entry.second);
    } catch (...) {
        closeFolders();
        discardRest();
        throw;
    }
    closeFolders();
}

void ConfinedFolder::discard(const Staged& staged) noexcept {
    try {
        const fs::path shown = confinedShownPath(root_, staged.components);
        FileDescriptor folder(openParent(staged.components, false, shown));
        ::unlinkat(folder.fd, staged.temp.c_str(), 0);
    } catch (...) {}
}

void ConfinedFolder::removeCreatedFolders() noexcept {
    // Parents were recorded before their children, so going backwards empties them in turn. rmdir
    // refuses a folder that still holds something, which therefore stays.
    for (auto it = createdFolders_.rbegin(); it != createdFolders_.rend(); ++it) ::rmdir(it->c_str());
    createdFolders_.clear();
}

}  // namespace qarn
