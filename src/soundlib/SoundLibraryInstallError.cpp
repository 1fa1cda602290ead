/*
 * Turns a failure kind plus one string and two numbers into an error with two renderings: a
 * Chinese sentence built once at construction and handed to the base class, and a case-style form
 * that describe() assembles on demand. The factories at namespace level are thin wrappers that
 * decide which payload slot a kind uses, and both renderings rely on that choice. The free
 * functions at the end extend the text form to other exceptions, including one carried between
 * threads as an exception_ptr.
 */
#include "soundlib/SoundLibraryInstallError.h"

#include "soundlib/SoundLibraryManifest.h"

namespace qarn {

namespace {
// The kind decides what `first` and `second` mean: a status for http, required and available bytes
// for insufficientDiskSpace, unused otherwise. A kind that gains a payload needs matching changes
// here, in its factory and in describe().
std::string messageFor(SoundLibraryInstallError::Kind kind, const std::string& text, int64_t first, int64_t second) {
    using Kind = SoundLibraryInstallError::Kind;
    switch (kind) {
        case Kind::http: return "音色库服务器返回 HTTP " + std::to_string(first);
        case Kind::requiresNewerApp: return "音色库需要更新版本的应用（" + text + "）";
        case Kind::checksumMismatch: return "音色库文件校验失败：" + text;
        case Kind::insufficientDiskSpace:
            return "磁盘空间不足：需要 " + std::to_string(first) + " 字节，可用 " + std::to_string(second) + " 字节";
        case Kind::serverUnreachable: return "无法连接音色库服务器：" + text;
        case Kind::io: return "音色库读写失败：" + text;
        case Kind::notConfigured: return "未配置音色库清单地址";
        case Kind::noSourceAvailable: return "没有可用的音色库安装来源";
        case Kind::cancelled: return "已取消";
    }
    return text;
}
}  // namespace

// The base class is initialised before the members, so messageFor reads `text` before it is moved
// into text_.
SoundLibraryInstallError::SoundLibraryInstallError(Kind kind, std::string text, int64_t first, int64_t second)
    : Error(messageFor(kind, text, first, second)), kind_(kind), text_(std::move(text)), first_(first),
      second_(second) {}

// The status travels in the first number: http(404) stores 404 there, and status() casts it back
// to int.
SoundLibraryInstallError SoundLibraryInstallError::http(int status) { return {Kind::http, {}, status}; }
SoundLibraryInstallError SoundLibraryInstallError::requiresNewerApp(std::string version) {
    return {Kind::requiresNewerApp, std::move(version)};
}
SoundLibraryInstallError SoundLibraryInstallError::checksumMismatch(std::string what) {
    return {Kind::checksumMismatch, std::move(what)};
}
SoundLibraryInstallError SoundLibraryInstallError::insufficientDiskSpace(int64_t requiredBytes, int64_t available) {
    return {Kind::insufficientDiskSpace, {}, requiredBytes, available};
}
SoundLibraryInstallError SoundLibraryInstallError::serverUnreachable(std::string text) {
    return {Kind::serverUnreachable, std::move(text)};
}
SoundLibraryInstallError SoundLibraryInstallError::io(std::string text) { return {Kind::io, std::move(text)}; }
SoundLibraryInstallError SoundLibraryInstallError::notConfigured() { return {Kind::notConfigured, {}}; }
SoundLibraryInstallError SoundLibraryInstallError::noSourceAvailable() { return {Kind::noSourceAvailable, {}}; }
SoundLibraryInstallError SoundLibraryInstallError::cancelled() { return {Kind::cancelled, {}}; }

std::string SoundLibraryInstallError::describe() const {
    switch (kind_) {
        case Kind::http: return "http(" + std::to_string(first_) + ")";
        case Kind::requiresNewerApp: return "requiresNewerApp(" + quotedLiteral(text_) + ")";
        case Kind::checksumMismatch: return "checksumMismatch(" + quotedLiteral(text_) + ")";
        case Kind::insufficientDiskSpace:
            return "insufficientDiskSpace(requiredBytes: " + std::to_string(first_) +
                   ", available: " + std::to_string(second_) + ")";
        case Kind::serverUnreachable: return "serverUnreachable(" + quotedLiteral(text_) + ")";
        case Kind::io: return "io(" + quotedLiteral(text_) + ")";
        case Kind::notConfigured: return "notConfigured";
        case Kind::noSourceAvailable: return "noSourceAvailable";
        case Kind::cancelled: return "cancelled";
    }
    return "cancelled";
}

std::string soundLibraryErrorText(const std::exception& error) { return describeError(error); }

// The pointer must hold an exception, since rethrowing a null one is undefined. Anything not
// derived from std::exception gets a fixed text.
std::string soundLibraryErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return soundLibraryErrorText(e);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace qarn
