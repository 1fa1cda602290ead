#pragma once
// The readExternalFile tool: a file on the user's machine named by its absolute path comes back
// to the model as text, as a note that it is binary, or as an error, always as one string.
// Reading blocks: it runs on the turn's worker, never on the main loop.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qarn {

class ExternalFileService {
public:
    ExternalFileService() = delete;

    static constexpr int64_t defaultMaxBytes = 262144;
    static constexpr int64_t hardMaxBytes = 1048576;
    static constexpr int64_t minimumMaxBytes = 1024;

    struct Text {
        std::string content;
        bool truncated = false;
        int64_t totalBytes = 0;
        bool operator==(const Text&) const = default;
    };
    struct Binary {
        std::string mime;
        int64_t totalBytes = 0;
        bool operator==(const Binary&) const = default;
    };
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    using ReadOutcome = std::variant<Text, Binary, Failed>;

    // What the model may never read, whatever it is told by a page or a file: the folders of
    // this application (settings, agent tokens, the socket), the hidden entries directly in the
    // home folder (keys, other programs' settings and tokens) and the kernel's and devices'
    // file systems. Paths are compared after symbolic links are resolved.
    struct Guard {
        std::vector<std::filesystem::path> refusedRoots;
        std::optional<std::filesystem::path> home;

        // The application-support root (and the user's own one when an override moves it), the
        // user's home, /proc, /sys, /dev and /run.
        static Guard current();
    };

    // The tool's result text for the "path" argument and the optional "maxBytes".
    static std::string readExternalFile(const std::string& path, std::optional<int64_t> maxBytes);
    static ReadOutcome read(const std::string& path, std::optional<int64_t> maxBytes, const Guard& guard);
    static std::string render(const ReadOutcome& outcome, std::optional<int64_t> maxBytes);

    // Absent: 262144; otherwise the request within 1024...1048576.
    static int64_t effectiveLimit(std::optional<int64_t> maxBytes);
    // By the extension without its dot, in any case.
    static std::string mime(std::string_view extension);
    // Strict UTF-8, allowing up to three trailing bytes of a character cut at the end to go.
    static std::optional<std::string> decodeUTF8TolerantTruncation(std::string_view bytes);
};

}  // namespace qarn
