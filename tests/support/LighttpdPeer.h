#pragma once
// lighttpd as a real static-file server for the download tests and benchmark: started on a free
// loopback port with a generated configuration, it serves one folder with byte ranges, entity
// tags and 304 answers, and logs each request's status, path, "Range" and "If-None-Match".
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarn {
class ChildProcess;
}

namespace qarn::testing {

class LighttpdPeer {
public:
    struct LogEntry {
        int status = 0;
        std::string path;
        std::optional<std::string> range;
        std::optional<std::string> ifNoneMatch;
    };

    // The installed program, or none (scripts/install-deps installs it).
    static std::optional<std::filesystem::path> program();
    // Why a test cannot use it, for GTEST_SKIP; empty when it is installed.
    static std::string missingReason();

    // Serves `documentRoot`; the configuration and logs go into `workFolder`. Throws
    // std::runtime_error when the server does not start.
    LighttpdPeer(const std::filesystem::path& documentRoot, const std::filesystem::path& workFolder);
    ~LighttpdPeer();
    LighttpdPeer(const LighttpdPeer&) = delete;
    LighttpdPeer& operator=(const LighttpdPeer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const;
    // The requests answered so far, in order; waits (bounded) until at least `atLeast` are logged,
    // since the server writes its lines some time after its answers went out.
    std::vector<LogEntry> log(std::size_t atLeast = 0) const;

private:
    std::filesystem::path accessLog_;
    std::shared_ptr<ChildProcess> process_;
    int port_ = 0;
};

}  // namespace qarn::testing
