/*
 * Reads a file named by absolute path and turns the outcome into one string for the model. read
 * checks the path's text, resolves it, tests the result against the attachment folder and the
 * Guard, and only then opens it. The bytes, up to a clamped limit, become Text when they decode as
 * UTF-8 without NUL, and Binary otherwise; any refusal or error becomes Failed. render words the
 * three outcomes, and readExternalFile joins both steps under the current guard.
 */
#include "ai/tools/ExternalFileService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "foundation/AppPaths.h"
#include "platform/Files.h"
#include "platform/Unicode.h"
#include "platform/UserFolders.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// Searched for in the path as given, before it is resolved; holdsAttachmentFolder repeats the test
// on the resolved path.
constexpr std::string_view attachmentsMark = ".appdata/attachments";
constexpr std::string_view attachmentsMarkBackslash = ".appdata\\attachments";

// Needs an existing path: realpath fails when any component is missing or cannot be searched, and
// the result is then nothing.
std::optional<std::string> realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath allocates with malloc
    return out;
}

// A guard folder as the file system names it: links resolved when it exists.
std::string canonicalRoot(const fs::path& root) {
    if (auto resolved = realPath(root.string())) return *resolved;
    // A root that does not exist cannot be resolved, so it is tidied as text. The trailing slash
    // has to go because below expects a slash right after the root.
    std::string text = root.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The rest of `path` below `root` ("" for the root itself), or nothing when it lies elsewhere.
std::optional<std::string_view> below(std::string_view path, std::string_view root) {
    // The root "/" already ends in the separator, so the boundary test further down would not work
    // for it.
    if (root == "/") return path.substr(1);
    if (!path.starts_with(root)) return std::nullopt;
    const std::string_view rest = path.substr(root.size());
    if (rest.empty()) return rest;
    // The match must end at a component boundary: "/data/older" starts with "/data/old", but the
    // rest is "er", so it lies elsewhere.
    if (rest.front() != '/') return std::nullopt;
    return rest.substr(1);
}

// Compares whole components, starting after the leading slash. "/x/.appdata/attachments/a.png"
// matches at its third component, while "/x/my.appdata/attachments" does not match here.
bool holdsAttachmentFolder(std::string_view canonical) {
    std::string_view previous;
    size_t start = 1;
    while (start <= canonical.size()) {
        size_t end = canonical.find('/', start);
        if (end == std::string_view::npos) end = canonical.size();
        const std::string_view component = canonical.substr(start, end - start);
        if (previous == ".appdata" && component == "attachments") return true;
        previous = component;
        start = end + 1;
    }
    return false;
}

// Takes a path already resolved by realPath. The roots are resolved too, since a root reached
// through a link would otherwise not match as a prefix.
bool refusedByGuard(std::string_view canonical, const ExternalFileService::Guard& guard) {
    for (const fs::path& root : guard.refusedRoots) {
        if (below(canonical, canonicalRoot(root))) return true;
    }
    if (guard.home) {
        // Looks at the first component below the home folder: ".config/x" is refused, "music/.x"
        // is not refused by this rule. The home folder itself gives an empty rest and passes.
        if (auto rest = below(canonical, canonicalRoot(*guard.home)); rest && rest->starts_with('.')) return true;
    }
    return false;
}

std::string systemMessage(int code) { return std::error_code(code, std::generic_category()).message(); }

// The last component is cut out first, so a dot in a folder name does not count: "/a.b/c" has no
// extension, "/a/c.tar.gz" has "gz".
std::string extensionOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

ExternalFileService::Failed failed(std::string reason) { return ExternalFileService::Failed{std::move(reason)}; }

}  // namespace

ExternalFileService::Guard ExternalFileService::Guard::current() {
    Guard guard;
    guard.refusedRoots.push_back(AppPaths::appSupportRoot());
    // The two support roots can be the same folder, which is then listed once.
    if (AppPaths::userAppSupportRoot() != AppPaths::appSupportRoot())
        guard.refusedRoots.push_back(AppPaths::userAppSupportRoot());
    for (const char* system : {"/proc", "/sys", "/dev", "/run"}) guard.refusedRoots.emplace_back(system);
    guard.home = userfolders::home();
    return guard;
}

// A missing limit means the default; zero and negative ones are raised to the minimum. read and
// render both go through here, so the limit reported is the one applied.
int64_t ExternalFileService::effectiveLimit(std::optional<int64_t> maxBytes) {
    if (!maxBytes) return defaultMaxBytes;
    if (*maxBytes < minimumMaxBytes) return minimumMaxBytes;
    if (*maxBytes > hardMaxBytes) return hardMaxBytes;
    return *maxBytes;
}

// Judged by the extension alone, and used just to describe a file that could not be shown as text.
std::string ExternalFileService::mime(std::string_view extension) {
    const std::string ext = unicode::lowercased(extension);
    for (const char* text : {"txt", "md", "csv", "json", "xml", "yaml", "yml", "html", "log", "swift", "py", "js", "ts",
                             "sh", "srt", "lrc"}) {
        if (ext == text) return "text/plain";
    }
    if (ext == "mid" || ext == "midi") return "audio/midi";
    if (ext == "wav") return "audio/wav";
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "aac" || ext == "m4a") return "audio/mp4";
    if (ext == "flac") return "audio/flac";
    if (ext == "pdf") return "application/pdf";
    if (ext == "zip") return "application/zip";
    return "application/octet-stream";
}

// A cut at the byte limit can split a character. UTF-8 characters have at most four bytes, so at
// most three trailing bytes can belong to a broken one: "é" cut after its first byte is repaired
// by dropping 1.
std::optional<std::string> ExternalFileService::decodeUTF8TolerantTruncation(std::string_view bytes) {
    if (bytes.empty()) return std::string();
    for (int dropped = 0; dropped < 4; ++dropped) {
        // Stops before everything is dropped; an empty rest would count as valid and turn
        // undecodable bytes into empty text.
        if (static_cast<size_t>(dropped) >= bytes.size()) return std::nullopt;
        const std::string_view kept = bytes.substr(0, bytes.size() - static_cast<size_t>(dropped));
        if (unicode::isValidUTF8(kept)) return std::string(kept);
    }
    return std::nullopt;
}

ExternalFileService::ReadOutcome ExternalFileService::read(const std::string& path, std::optional<int64_t> maxBytes,
                                                           const Guard& guard) {
    if (path.empty()) return failed("缺少 path");
    if (path.front() != '/') return failed("路径必须是绝对路径");
    if (path.find(attachmentsMark) != std::string::npos || path.find(attachmentsMarkBackslash) != std::string::npos)
        return failed("禁止读取附件缓存目录");

    // Links and ".." are resolved before anything is decided, so that neither can lead into a
    // refused place.
    const std::optional<std::string> canonical = realPath(path);
    if (!canonical) return failed("文件不存在：" + path);
    if (holdsAttachmentFolder(*canonical)) return failed("禁止读取附件缓存目录");
    if (refusedByGuard(*canonical, guard)) return failed("禁止读取该路径");

    struct stat info {};
    if (::stat(canonical->c_str(), &info) != 0) return failed("文件不存在：" + path);
    if (S_ISDIR(info.st_mode)) return failed("路径是目录不是文件");

    const int64_t limit = effectiveLimit(maxBytes);
    // Without O_NONBLOCK a FIFO would hold the open until a writer came.
    FileDescriptor file(::open(canonical->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (file.fd < 0) return failed("无法打开文件（权限不足？）");
    // Checked again on the open descriptor, because the name may have come to mean another file
    // since stat. If its last component has become a link, O_NOFOLLOW makes the open fail.
    if (::fstat(file.fd, &info) != 0) return failed(systemMessage(errno));
    if (S_ISDIR(info.st_mode)) return failed("路径是目录不是文件");
    // A FIFO, socket or device has no fixed content to read to an end, so regular files alone go
    // on.
    if (!S_ISREG(info.st_mode)) return failed("路径不是普通文件");
    const int64_t totalBytes = info.st_size > 0 ? static_cast<int64_t>(info.st_size) : 0;

    // The file may have grown since its size was taken: read until the limit is passed or it ends.
    std::string bytes(static_cast<size_t>(limit) + 1, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            // A signal interrupted the call before any data came, so it is simply repeated.
            if (errno == EINTR) continue;
            return failed("读取文件失败：" + systemMessage(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // The buffer holds one byte more than the limit. With a limit of 1000, getting 1001 bytes
    // means there is more, while exactly 1000 is the whole file.
    const bool truncated = got > static_cast<size_t>(limit);
    bytes.resize(truncated ? static_cast<size_t>(limit) : got);

    std::optional<std::string> text = decodeUTF8TolerantTruncation(bytes);
    // NUL is valid UTF-8, so it needs its own test; content holding one is treated as binary.
    if (text && text->find('\0') == std::string::npos) return Text{std::move(*text), truncated, totalBytes};
    // The extension is that of the path asked for, not of a link's target.
    return Binary{mime(extensionOf(path)), totalBytes};
}

// Pass the same maxBytes as to read, since the truncation note works out the limit again from it.
std::string ExternalFileService::render(const ReadOutcome& outcome, std::optional<int64_t> maxBytes) {
    if (const auto* text = std::get_if<Text>(&outcome)) {
        if (!text->truncated) return text->content;
        return text->content + "\n\n[注意：文件超限，已截断至 " + std::to_string(effectiveLimit(maxBytes)) + " 字节]";
    }
    if (const auto* binary = std::get_if<Binary>(&outcome))
        return "二进制文件（" + binary->mime + "，" + std::to_string(binary->totalBytes) + " bytes），不支持直接读取";
    return "错误：" + std::get<Failed>(outcome).reason;
}

std::string ExternalFileService::readExternalFile(const std::string& path, std::optional<int64_t> maxBytes) {
    return render(read(path, maxBytes, Guard::current()), maxBytes);
}

}  // namespace qarn
