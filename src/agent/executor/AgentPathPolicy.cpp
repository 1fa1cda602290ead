/*
 * Turns path text into a standard absolute path and checks what lies there before a file is read
 * or written or a folder is used. The three validators start from standardAbsolute and look at the
 * disk only with its result; a refusal is thrown as an AgentPathError whose kind gives the reason.
 * Their findings hold only for the moment of the check. That is why readInput tests type and size
 * again on the descriptor it has opened, instead of relying on an earlier validateInput.
 */
#include "agent/executor/AgentPathPolicy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/Files.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_path_detail {

// Has no default case, so a compiler can warn when a new kind is left out. The names serve as the
// error's message and in describe().
const char* kindName(AgentPathError::Kind kind) {
    switch (kind) {
        case AgentPathError::Kind::unsupportedExtension: return "unsupportedExtension";
        case AgentPathError::Kind::tooLarge: return "tooLarge";
        case AgentPathError::Kind::notAbsolute: return "notAbsolute";
        case AgentPathError::Kind::empty: return "empty";
        case AgentPathError::Kind::notFound: return "notFound";
        case AgentPathError::Kind::notRegularFile: return "notRegularFile";
        case AgentPathError::Kind::symbolicLink: return "symbolicLink";
        case AgentPathError::Kind::parentMissing: return "parentMissing";
        case AgentPathError::Kind::notWritable: return "notWritable";
        case AgentPathError::Kind::pathTooLong: return "pathTooLong";
        case AgentPathError::Kind::controlCharacter: return "controlCharacter";
    }
    return "unknown";
}

// C0 controls, DEL, and the C1 controls U+0080...U+009F (encoded C2 80...C2 9F).
bool hasControlCharacter(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and
        // pass for a control below 0x20.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // Bytes 80 to 9F count only after C2, since they also occur inside ordinary letters:
        // U+00C0 is encoded C3 80 and must pass. C2 A0, the no-break space, passes too.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Leaves bytes outside A to Z alone, so the result does not depend on the locale and UTF-8 text
// stays intact.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The extension of the last component: the text after its last dot, when the dot is neither the
// first nor the last character.
std::string extensionOf(std::string_view path) {
    // The folder part is cut off first, so a dot in a folder name is not taken for an extension:
    // "/x.d/readme" has none. "a.tar.gz" gives "gz", while ".profile" and "a." give nothing.
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot + 1));
}

// Expects the output of standardAbsolute, which has no trailing slash. "/a/b" gives "/a", and "/a"
// gives "/".
std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return path.substr(0, slash);
}

// An answer for this moment only; the later write can still fail.
bool isWritableFolder(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

// Follows all links and needs the path to exist; a failure comes back as no value.
std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

}  // namespace agent_path_detail

// The base class is initialised before the members, so the name is taken from the parameter and
// not from kind_.
AgentPathError::AgentPathError(Kind kind, std::string extension, int64_t limit)
    : Error(agent_path_detail::kindName(kind)), kind_(kind), extension_(std::move(extension)), limit_(limit) {}

// Only two kinds carry a detail, for example unsupportedExtension("exe"); the others are described
// by name alone.
std::string AgentPathError::describe() const {
    if (kind_ == Kind::unsupportedExtension) return "unsupportedExtension(\"" + extension_ + "\")";
    if (kind_ == Kind::tooLarge) return "tooLarge(limit: " + std::to_string(limit_) + ")";
    return agent_path_detail::kindName(kind_);
}

// Works on text alone and never touches the disk, so ".." removes the component before it even if
// that one is a link. "/a/./b//../c" becomes "/a/c".
std::string AgentPathPolicy::standardAbsolute(std::string_view path) {
    using Kind = AgentPathError::Kind;
    const std::string text = unicode::trimmed(path);
    if (text.empty()) throw AgentPathError(Kind::empty);
    if (agent_path_detail::hasControlCharacter(text)) throw AgentPathError(Kind::controlCharacter);
    if (text.front() != '/') throw AgentPathError(Kind::notAbsolute);

    // These views point into `text`, which must stay unchanged until the result is joined.
    std::vector<std::string_view> parts;
    const std::string_view view(text);
    size_t start = 1;
    // With a trailing slash, start reaches the size exactly; the part is then empty and gets
    // skipped.
    while (start <= view.size()) {
        size_t end = view.find('/', start);
        if (end == std::string_view::npos) end = view.size();
        const std::string_view part = view.substr(start, end - start);
        if (part == "..") {
            // At the root there is nothing to remove, so "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    // The root folder itself is refused here: "/" and "/a/.." both leave no component.
    if (parts.empty()) throw AgentPathError(Kind::empty);
    std::string out;
    for (const auto part : parts) {
        out += '/';
        out += part;
    }
    // The limit applies to the standard form in bytes, not to the text as it was sent.
    if (out.size() > maxPathBytes) throw AgentPathError(Kind::pathTooLong);
    return out;
}

AgentValidatedPath AgentPathPolicy::validateOutput(std::string_view path, std::string_view expectedExtension,
                                                   const std::optional<std::filesystem::path>& directory) {
    using Kind = AgentPathError::Kind;
    namespace d = agent_path_detail;
    // A wrong extension is replaced, not refused, so callers must use the returned path. With
    // "mid" expected, "/a/song.txt" becomes "/a/song.mid", "/a/song" gains ".mid", and
    // "/a/song.MID" stays as it is.
    std::string standard = standardAbsolute(path);
    const std::string found = d::extensionOf(standard);
    if (d::lowerAscii(found) != d::lowerAscii(expectedExtension)) {
        if (!found.empty()) standard.resize(standard.size() - found.size() - 1);
        standard += '.';
        standard += expectedExtension;
    }
    // Checked again because the extension may have lengthened the path: 998 bytes plus ".mid" make
    // 1002.
    if (standard.size() > maxPathBytes) throw AgentPathError(Kind::pathTooLong);

    const std::string parent = d::parentOf(standard);
    struct stat parentInfo {};
    // stat follows links, so a parent that is a link to a folder is accepted; the comparison of
    // real paths below decides where it may lead.
    if (::stat(parent.c_str(), &parentInfo) != 0 || !S_ISDIR(parentInfo.st_mode))
        throw AgentPathError(Kind::parentMissing);
    if (!d::isWritableFolder(parent)) throw AgentPathError(Kind::notWritable);
    if (directory) {
        const auto realParent = d::resolved(parent);
        const auto realRoot = d::resolved(directory->string());
        if (!realParent || !realRoot) throw AgentPathError(Kind::notWritable);
        // A shared prefix is not enough; the next character must be a slash. With root
        // "/data/out", "/data/out/mix" is inside, but "/data/output" has a 'p' there and is
        // refused. The root "/" already ends in its slash, hence the separate case.
        const bool inside = *realParent == *realRoot || (realParent->size() > realRoot->size() &&
                                                         realParent->compare(0, realRoot->size(), *realRoot) == 0 &&
                                                         ((*realParent)[realRoot->size()] == '/' || *realRoot == "/"));
        if (!inside) throw AgentPathError(Kind::notWritable);
    }

    struct stat info {};
    // A failed lstat is taken to mean that no file is there yet: size 0 and existed false.
    if (::lstat(standard.c_str(), &info) != 0) return {standard, 0, false};
    if (S_ISLNK(info.st_mode)) throw AgentPathError(Kind::symbolicLink);
    // Anything but a regular file (a folder, a FIFO, a device) is refused: writing to a FIFO would
    // block the main thread, writing to a device would reach hardware.
    if (!S_ISREG(info.st_mode)) throw AgentPathError(Kind::notRegularFile);
    return {standard, static_cast<int64_t>(info.st_size), true};
}

AgentValidatedPath AgentPathPolicy::validateInput(std::string_view path, const std::set<std::string>& allowedExtensions,
                                                  int64_t maxBytes) {
    using Kind = AgentPathError::Kind;
    namespace d = agent_path_detail;
    const std::string standard = standardAbsolute(path);
    struct stat info {};
    if (::lstat(standard.c_str(), &info) != 0) throw AgentPathError(Kind::notFound);
    if (S_ISLNK(info.st_mode)) throw AgentPathError(Kind::symbolicLink);
    if (!S_ISREG(info.st_mode)) throw AgentPathError(Kind::notRegularFile);
    const std::string extension = d::lowerAscii(d::extensionOf(standard));
    // The set must hold lower-case extensions without a dot, because the file's own is lowered
    // before the lookup. A file without an extension is looked up as the empty string.
    if (!allowedExtensions.contains(extension)) throw AgentPathError(Kind::unsupportedExtension, extension);
    const auto size = static_cast<int64_t>(info.st_size);
    // A file of exactly maxBytes is accepted.
    if (size > maxBytes) throw AgentPathError(Kind::tooLarge, {}, maxBytes);
    return {standard, size, true};
}

std::filesystem::path AgentPathPolicy::validateDirectory(std::string_view path, bool createIfMissing, bool* created) {
    using Kind = AgentPathError::Kind;
    namespace d = agent_path_detail;
    // Cleared before anything can throw, so it is true only after a successful mkdir.
    if (created) *created = false;
    const std::string standard = standardAbsolute(path);
    if (standard.size() > maxPathBytes) throw AgentPathError(Kind::pathTooLong);
    struct stat info {};
    if (::lstat(standard.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) throw AgentPathError(Kind::symbolicLink);
        if (S_ISDIR(info.st_mode)) return standard;
        throw AgentPathError(Kind::notRegularFile);
    }
    // Only the last component can be created, so its parent must already exist.
    const std::string parent = d::parentOf(standard);
    struct stat parentInfo {};
    if (::stat(parent.c_str(), &parentInfo) != 0 || !S_ISDIR(parentInfo.st_mode))
        throw AgentPathError(Kind::parentMissing);
    if (!d::isWritableFolder(parent)) throw AgentPathError(Kind::notWritable);
    // Comes after the parent checks, so a missing parent is reported as parentMissing even when no
    // creation was asked for.
    if (!createIfMissing) throw AgentPathError(Kind::notFound);
    // Also fails if something took the name since the lstat above. The process's umask can narrow
    // the mode 0755.
    if (::mkdir(standard.c_str(), 0755) != 0) throw AgentPathError(Kind::notWritable);
    if (created) *created = true;
    return standard;
}

std::string AgentPathPolicy::readInput(const std::filesystem::path& path, int64_t maxBytes) {
    using Kind = AgentPathError::Kind;
    // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which the type check below
    // then refuses. O_NOFOLLOW makes a final link fail with ELOOP.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.fd < 0) {
        if (errno == ELOOP) throw AgentPathError(Kind::symbolicLink);
        if (errno == ENOENT) throw AgentPathError(Kind::notFound);
        throw FileError(path, "Could not open", errno);
    }
    struct stat info {};
    // Asks about the file actually opened, whatever the path may name by now.
    if (::fstat(file.fd, &info) != 0) throw FileError(path, "Could not read", errno);
    if (!S_ISREG(info.st_mode)) throw AgentPathError(Kind::notRegularFile);
    // A negative limit counts as 0; converted directly it would become a huge unsigned number and
    // admit any size.
    const uint64_t limit = maxBytes < 0 ? 0 : static_cast<uint64_t>(maxBytes);
    if (static_cast<uint64_t>(info.st_size) > limit) throw AgentPathError(Kind::tooLarge, {}, maxBytes);
    // Read on to the end, never more than one byte past the limit: a file that grew meanwhile
    // is refused rather than read without bound.
    std::string out;
    out.resize(static_cast<size_t>(info.st_size));
    size_t filled = 0;
    char probe[4096];
    for (;;) {
        // The expected bytes are in, so one more read tells the end of the file from growth. An
        // empty file comes straight here.
        if (filled == out.size()) {
            const ssize_t extra = ::read(file.fd, probe, sizeof probe);
            if (extra < 0) {
                if (errno == EINTR) continue;
                throw FileError(path, "Could not read", errno);
            }
            if (extra == 0) break;
            // With a limit of 10000 and 8192 bytes held, a probe of 4096 would make 12288 and is
            // refused.
            if (out.size() + static_cast<size_t>(extra) > limit) throw AgentPathError(Kind::tooLarge, {}, maxBytes);
            out.append(probe, static_cast<size_t>(extra));
            filled = out.size();
            continue;
        }
        // A read may deliver less than asked, so the loop goes on from `filled` until the buffer
        // is full.
        const ssize_t got = ::read(file.fd, out.data() + filled, out.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FileError(path, "Could not read", errno);
        }
        if (got == 0) {
            // Drops the zero bytes that resize put in the part never filled.
            out.resize(filled);  // shrank meanwhile
            break;
        }
        filled += static_cast<size_t>(got);
    }
    return out;
}

}  // namespace qarn
