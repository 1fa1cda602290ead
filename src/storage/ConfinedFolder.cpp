#include "storage/ConfinedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Files.h"
#include "platform/UUID.h"
#include "storage/PathComponent.h"

namespace qarn {

namespace fs = std::filesystem;

ConfinedFolder::ConfinedFolder(const fs::path& root, bool create) : root_(root) {
    if (create) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) throw FileError(root, "Could not create the folder", ec.value());
    }
    fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw FileError(root, "Could not open the folder", errno);
}

ConfinedFolder::~ConfinedFolder() {
    if (fd_ >= 0) ::close(fd_);
}

void ConfinedFolder::writeFile(const std::vector<std::string>& components, std::string_view bytes) {
    fs::path shown = root_;
    for (const std::string& c : components) shown /= c;
    if (components.empty()) throw FileError(shown, "Could not write", EINVAL, "no file name");
    for (const std::string& c : components)
        if (!pathcomponent::isPlain(c)) throw FileError(shown, "Could not write", EINVAL, "unsafe name \"" + c + "\"");

    // Walk down, creating folders; a link or a file on the way stops the write.
    FileDescriptor current;
    current.fd = ::dup(fd_);
    if (current.fd < 0) throw FileError(shown, "Could not write", errno);
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        const char* name = components[i].c_str();
        int next = ::openat(current.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(current.fd, name, 0755) != 0 && errno != EEXIST)
                throw FileError(shown, "Could not create a folder for", errno);
            next = ::openat(current.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            const int code = errno;
            if (code == ELOOP || code == ENOTDIR)
                throw FileError(shown, "Could not write", code, "\"" + components[i] + "\" is not a folder");
            throw FileError(shown, "Could not write", code);
        }
        ::close(current.fd);
        current.fd = next;
    }

    const std::string& name = components.back();
    std::string temp = "." + name.substr(0, 200) + "." + UUID::random().string().substr(0, 8);
    FileDescriptor file;
    file.fd = ::openat(current.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file.fd < 0) throw FileError(shown, "Could not create a temporary file for", errno);
    auto fail = [&](const char* operation, int code) {
        ::unlinkat(current.fd, temp.c_str(), 0);
        throw FileError(shown, operation, code);
    };
    if (!writeAll(file.fd, bytes)) fail("Could not write", errno);
    if (fsyncRetrying(file.fd) != 0) fail("Could not flush", errno);
    const int closing = ::close(file.fd);
    file.fd = -1;
    if (closing != 0 && errno != EINTR) fail("Could not write", errno);
    if (::renameat(current.fd, temp.c_str(), current.fd, name.c_str()) != 0) fail("Could not replace", errno);
    fsyncRetrying(current.fd);
}

}  // namespace qarn
