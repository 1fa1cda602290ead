#pragma once
// What a user does to a client's configuration file between a connection and its disconnection
// (makes it unwritable, adds a line the reader refuses, nests it too deep), and the state a file is
// compared by: its bytes, mode, hard links and whether it is a symbolic link.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "support/FileText.h"

namespace qarn::testing {

struct SetupFileState {
    bool exists = false;  // the file (a link's target), not the link
    bool isLink = false;
    std::string linkTarget;
    std::string bytes;
    unsigned mode = 0;
    unsigned links = 0;
    bool operator==(const SetupFileState&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SetupFileState& state) {
    return out << "{exists " << state.exists << ", link " << state.isLink << " " << state.linkTarget << ", mode "
               << std::oct << state.mode << std::dec << ", links " << state.links << ", bytes \""
               << state.bytes.substr(0, 300) << (state.bytes.size() > 300 ? "…" : "") << "\"}";
}

inline SetupFileState setupFileState(const std::filesystem::path& path) {
    SetupFileState state;
    std::error_code error;
    state.isLink = std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
    if (state.isLink) state.linkTarget = std::filesystem::read_symlink(path, error).string();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return state;
    state.exists = true;
    state.bytes = readText(path);
    state.mode = info.st_mode & 07777;
    state.links = static_cast<unsigned>(info.st_nlink);
    return state;
}

// A folder nobody can create files in: mode 0555 for a user that is not root (a test of it runs
// again as nobody under root: rerunAsOrdinaryUser), the immutable flag for root (where the file
// system has it). Undone when it goes.
class UnwritableFolder {
public:
    enum class Way { mode555, immutable };
    UnwritableFolder(std::filesystem::path folder, Way way) : folder_(std::move(folder)), way_(way) {
        if (way_ == Way::mode555) {
            applied_ = ::geteuid() != 0 && ::chmod(folder_.c_str(), 0555) == 0;
        } else {
            applied_ = ::geteuid() == 0 && setImmutable(true);
        }
    }
    ~UnwritableFolder() { mend(); }
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    // Why it could not be made unwritable here; empty when it is.
    std::string skipReason() const {
        if (applied_) return {};
        return way_ == Way::mode555 ? "root writes into a folder of mode 0555"
                                    : "needs root and a file system with the immutable flag";
    }
    void mend() {
        if (!applied_) return;
        applied_ = false;
        if (way_ == Way::mode555) ::chmod(folder_.c_str(), 0755);
        else setImmutable(false);
    }

private:
    bool setImmutable(bool on) {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    std::filesystem::path folder_;
    Way way_;
    bool applied_ = false;
};

// A JSON array nested `levels` deep.
inline std::string nestedJSONArray(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The JSON text with a member "deep" holding an array nested `levels` deep put first in its root.
inline std::string withDeepMember(const std::string& json, int levels) {
    const std::size_t brace = json.find('{');
    return json.substr(0, brace + 1) + "\"deep\": " + nestedJSONArray(levels) + ", " + json.substr(brace + 1);
}

// What the user does to a connected file; each is mended by writing the file's bytes back (or
// making the folder writable again).
enum class SetupFileDamage { unwritable555, unwritableImmutable, strayLine, tooDeep };

inline const char* setupFileDamageName(SetupFileDamage damage) {
    switch (damage) {
        case SetupFileDamage::unwritable555: return "folder mode 555";
        case SetupFileDamage::unwritableImmutable: return "folder immutable";
        case SetupFileDamage::strayLine: return "a stray line";
        case SetupFileDamage::tooDeep: return "nesting over 512 levels";
    }
    return "";
}

// Damages `file` (its folder for the unwritable kinds; `folder` defaults to the file's); nothing
// when the damage cannot be done here (the skip reason is set).
class SetupFileDamageGuard {
public:
    SetupFileDamageGuard(SetupFileDamage damage, const std::filesystem::path& file,
                         std::optional<std::filesystem::path> folder = std::nullopt)
        : file_(file), bytes_(readText(file)) {
        switch (damage) {
            case SetupFileDamage::unwritable555:
            case SetupFileDamage::unwritableImmutable:
                folder_.emplace(folder.value_or(file.parent_path()), damage == SetupFileDamage::unwritable555
                                                                         ? UnwritableFolder::Way::mode555
                                                                         : UnwritableFolder::Way::immutable);
                skipReason_ = folder_->skipReason();
                break;
            case SetupFileDamage::strayLine: writeText(file, bytes_ + "oops\n"); break;
            case SetupFileDamage::tooDeep: writeText(file, withDeepMember(bytes_, 600)); break;
        }
    }
    const std::string& skipReason() const { return skipReason_; }
    void mend() {
        if (folder_) folder_->mend();
        else writeText(file_, bytes_);
    }

private:
    std::filesystem::path file_;
    std::string bytes_;
    std::optional<UnwritableFolder> folder_;
    std::string skipReason_;
};

}  // namespace qarn::testing
