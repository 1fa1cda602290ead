/*
 * Marks a finished WAV file with a random UUID and later recognises or clears that mark, tells
 * whether a folder is the one seen before, and takes the placement lock on a folder without
 * waiting. A mark lives in an extended attribute or, failing that, in a RIFF chunk at the file's
 * end; readers ask the attribute first and look at the chunk only when it cannot be read. Folder
 * identities come from statx, and whatever the kernel did not report stays zero or empty, which
 * the comparisons take as unknown.
 */
#include "agent/executor/AgentPlacementMark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/UUID.h"

namespace qarn::agent_export_detail {

namespace fs = std::filesystem;

namespace {

constexpr const char* markAttribute = "user.qarn.placement";
constexpr std::string_view markChunkID = "qarn";
// The chunk's identifier, its size field, and the mark (a UUID's text: an even size, so no pad).
constexpr std::size_t markChunkHead = 8;
// The header promises callers 44 added bytes: 8 of chunk head and 36 of UUID text. A change to
// either part has to change that constant too.
static_assert(markChunkHead + UUID::textLength == placementMarkChunkBytes);

// Shifts rather than a memory copy keep the file's byte order the same on every machine: 36
// becomes the bytes 24 00 00 00 in hex.
void putLE32(char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
}

std::uint32_t getLE32(const char* at) {
    std::uint32_t value = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set all
    // the higher bits.
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return value;
}

std::string markChunk(const std::string& mark) {
    std::string chunk(markChunkID);
    chunk.resize(markChunkHead);
    putLE32(chunk.data() + 4, static_cast<std::uint32_t>(mark.size()));
    return chunk + mark;
}

// The mount's number that no later mount is given (Linux 6.8); older kernels give only one they
// hand out again.
#ifdef STATX_MNT_ID_UNIQUE
constexpr unsigned mountIDUnique = STATX_MNT_ID_UNIQUE;
#else
// Stands in where the build's headers lack the name. A kernel that does not know the bit leaves it
// out of stx_mask, which folderIdentity checks before it uses the number.
constexpr unsigned mountIDUnique = 0x4000u;
#endif

// This boot's identity: unique mount numbers start again at each boot.
const std::string& bootIdentity() {
    static const std::string boot = [] {
        std::string text;
        try {
            text = readFile("/proc/sys/kernel/random/boot_id", 64);
        } catch (const std::exception&) {
            // The empty text is remembered for the life of the process, and folderIdentity then
            // records no mount.
            return std::string();
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }();
    return boot;
}

[[noreturn]] void throwMarkError(int code) { throw std::system_error(code, std::generic_category(), "mark export"); }

// Appends the mark's chunk to the RIFF file `fd` and counts it in the RIFF size.
void appendMarkChunk(int fd, const std::string& mark) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) throwMarkError(errno);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    std::array<char, 12> head{};
    if (size < head.size() || ::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
        throwMarkError(EINVAL);
    const std::string chunk = markChunk(mark);
    // All checks come before the first write, so a file refused here is unchanged. The RIFF size
    // must match the file exactly: a file of 1044 bytes must say 1036, and with the 44-byte chunk
    // it will say 1080. The sum has to fit the field's 32 bits.
    if (std::string_view(head.data(), 4) != "RIFF" || std::string_view(head.data() + 8, 4) != "WAVE" ||
        getLE32(head.data() + 4) != size - 8 || size - 8 + chunk.size() > 0xFFFFFFFFu)
        throwMarkError(EINVAL);
    std::array<char, 4> riffSize{};
    putLE32(riffSize.data(), static_cast<std::uint32_t>(size - 8 + chunk.size()));
    // The chunk goes first: if it cannot be written, the RIFF size still covers just the original
    // data.
    if (!writeAllAt(fd, chunk.data(), chunk.size(), size) || !writeAllAt(fd, riffSize.data(), riffSize.size(), 4))
        throwMarkError(errno);
}

}  // namespace

std::uint64_t modifiedNanoseconds(const struct stat& info) {
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
}

std::string markPlacedFile(int fd, bool withoutAttributes) {
    const std::string mark = UUID::random().string();
    // Whatever keeps the disk from taking the attribute (none at all, none for this file, no room
    // left for attributes), the chunk stands in; what keeps it from taking the chunk fails.
    if (withoutAttributes || ::fsetxattr(fd, markAttribute, mark.data(), mark.size(), 0) != 0)
        appendMarkChunk(fd, mark);
    // Syncs the attribute or the chunk, whichever was used, before the caller learns the mark.
    if (fsyncRetrying(fd) != 0) throwMarkError(errno);
    return mark;
}

bool placementMarkTakesAChunk(const fs::path& folder) {
    // A disk that keeps attributes answers that the folder has none of this name.
    return ::getxattr(folder.c_str(), markAttribute, nullptr, 0) < 0 && errno != ENODATA;
}

bool carriesPlacementMark(int fd, const std::string& mark) {
    if (mark.empty()) return false;
    std::array<char, 64> attribute{};
    const ssize_t n = ::fgetxattr(fd, markAttribute, attribute.data(), attribute.size());
    // An attribute that can be read settles it, even when it holds another mark; the end of the
    // file is then not looked at.
    if (n >= 0) return std::string_view(attribute.data(), static_cast<std::size_t>(n)) == mark;
    const std::string chunk = markChunk(mark);
    struct stat info {};
    // The file must have room for the 12-byte RIFF head and the chunk, 56 bytes for a UUID mark,
    // so the read below cannot start before the file does.
    if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) < 12 + chunk.size()) return false;
    std::string tail(chunk.size(), '\0');
    return ::pread(fd, tail.data(), tail.size(), info.st_size - static_cast<off_t>(tail.size())) ==
               static_cast<ssize_t>(tail.size()) &&
           tail == chunk;
}

void unmarkPlacedFile(int fd, const std::string& mark) {
    std::array<char, 64> attribute{};
    const ssize_t n = ::fgetxattr(fd, markAttribute, attribute.data(), attribute.size());
    if (n >= 0) {
        // Another placement's mark is left in place.
        if (std::string_view(attribute.data(), static_cast<std::size_t>(n)) == mark) ::fremovexattr(fd, markAttribute);
        return;
    }
    if (!carriesPlacementMark(fd, mark)) return;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;
    // The check above proved that the chunk ends the file, so the subtraction cannot wrap: 1088
    // bytes go back to 1044, and the RIFF size to 1036.
    const auto size = static_cast<std::uint64_t>(info.st_size) - markChunk(mark).size();
    std::array<char, 4> riffSize{};
    putLE32(riffSize.data(), static_cast<std::uint32_t>(size - 8));
    // Where it cannot be cut off, the file keeps the mark: it still plays.
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) writeAllAt(fd, riffSize.data(), riffSize.size(), 4);
}

std::function<void(const fs::path&, FolderIdentity&)>& folderLook() {
    static std::function<void(const fs::path&, FolderIdentity&)> look;
    return look;
}

std::optional<FolderIdentity> folderIdentity(const fs::path& folder) {
    struct statx info {};
    // Symbolic links are followed, so a link to a folder gives the identity of the folder it leads
    // to.
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_TYPE | STATX_BTIME | mountIDUnique, &info) != 0 ||
        !S_ISDIR(info.stx_mode))
        return std::nullopt;
    FolderIdentity identity;
    // The major number fills the upper 32 bits, so 8:1 and 1:8 stay different.
    identity.device = (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
    identity.inode = info.stx_ino;
    if ((info.stx_mask & STATX_BTIME) != 0)
        identity.birth = static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1000000000u + info.stx_btime.tv_nsec;
    if ((info.stx_mask & mountIDUnique) != 0 && !bootIdentity().empty())
        identity.mount = bootIdentity() + "/" + std::to_string(info.stx_mnt_id);
    if (const auto& look = folderLook()) look(folder, identity);
    return identity;
}

void setFolderLookForTesting(std::function<void(const fs::path&, FolderIdentity&)> look) {
    folderLook() = std::move(look);
}

bool sameMount(const FolderIdentity& recorded, const FolderIdentity& found) {
    // Two empty mounts do not match: not knowing either one proves nothing.
    return !recorded.mount.empty() && recorded.mount == found.mount;
}

FolderMatch matchFolder(const FolderIdentity& recorded, const FolderIdentity& found, bool renumbering,
                        bool inOneMount) {
    // A drive plugged in again may get other device numbers; its folders keep their birth times.
    if (recorded.birth != 0 && found.birth != 0) {
        if (recorded.birth != found.birth) return FolderMatch::other;
        // With equal birth times the device is not compared. An inode that went from 10 to 12 is
        // still the same folder on a renumbering disk, and another one elsewhere.
        return renumbering || recorded.inode == found.inode ? FolderMatch::same : FolderMatch::other;
    }
    const bool numbered = recorded.device == found.device && recorded.inode == found.inode;
    if (!renumbering) return numbered ? FolderMatch::same : FolderMatch::other;
    return numbered && inOneMount ? FolderMatch::same : FolderMatch::unprovable;
}

bool tryLockFolder(int fd) {
    int r;
    do r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    // errno is read only after a failure. EWOULDBLOCK alone means that someone else holds the
    // lock.
    return r == 0 || errno != EWOULDBLOCK;
}

std::optional<FileDescriptor> tryPlacementFolderLock(const fs::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0) return FileDescriptor();
    if (!tryLockFolder(fd.fd)) return std::nullopt;
    return fd;
}

void holdKeptFilesOfWaitingRecords(const std::vector<fs::path>& kept) {
    static std::vector<FileDescriptor> held;
    std::vector<FileDescriptor> now;
    for (const fs::path& file : kept) {
        // O_NONBLOCK keeps a FIFO under that name from stalling the start, and O_NOFOLLOW refuses
        // a symbolic link. Files that cannot be opened or held are left out.
        FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.fd >= 0 && holdExportFile(fd.fd)) now.push_back(std::move(fd));
    }
    held = std::move(now);
}

}  // namespace qarn::agent_export_detail
