/*
 * Runs a real lighttpd as a child process and reads back what clients asked of it. The constructor
 * picks a port, writes a configuration, launches the server and returns only once a loopback
 * connection succeeds, so url() is usable from then on. log() parses the tab-separated access log
 * that the configuration defines, so the format string and the parser must change together. The
 * child in process_ is signalled both to flush that log and to stop the server.
 */
#include "support/LighttpdPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/ChildProcess.h"
#include "support/Patience.h"

namespace qarn::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port nobody listens on right now; the server may still lose it to another process, so the
// start is tried again with a fresh one.
int freePort() {
    // Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back.
    // The socket is closed again because the server has to bind the same port itself. A result of
    // 0 means no port was found.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in address = loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The access log quotes nothing (fields are tab-separated) but escapes '"' and '\' inside values.
std::optional<std::string> logField(const std::string& text) {
    // An absent header is logged as a lone "-". Otherwise an escaping backslash is dropped and the
    // character after it kept, so \"a1\" in the log becomes "a1" with its quotes.
    if (text == "-") return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

}  // namespace

std::optional<fs::path> LighttpdPeer::program() {
    for (const char* candidate : {"/usr/sbin/lighttpd", "/usr/local/sbin/lighttpd", "/usr/bin/lighttpd"})
        if (::access(candidate, X_OK) == 0) return fs::path(candidate);
    return std::nullopt;
}

std::string LighttpdPeer::missingReason() {
    return program() ? std::string() : std::string("lighttpd is not installed (scripts/install-deps installs it)");
}

LighttpdPeer::LighttpdPeer(const fs::path& documentRoot, const fs::path& workFolder)
    : accessLog_(workFolder / "lighttpd-access.log") {
    const auto binary = program();
    if (!binary) throw std::runtime_error(missingReason());
    fs::create_directories(workFolder);
    std::string failure;
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = freePort();
        // The stream below is a temporary, so the file is flushed and closed before lighttpd is
        // launched to read it. Each attempt rewrites it with the new port.
        const fs::path config = workFolder / "lighttpd.conf";
        // Files need a content type for lighttpd to send ETag and Last-Modified; the stat cache
        // is off so a file replaced during a test is seen at once.
        std::ofstream(config) << "server.document-root = \"" << documentRoot.string() << "\"\n"
                              << "server.bind = \"127.0.0.1\"\n"
                              << "server.port = " << port_ << "\n"
                              << "server.errorlog = \"" << (workFolder / "lighttpd-error.log").string() << "\"\n"
                              << "server.modules += (\"mod_accesslog\", \"mod_staticfile\")\n"
                              << "server.stat-cache-engine = \"disable\"\n"
                              << "static-file.etags = \"enable\"\n"
                              << "mimetype.assign = (\".json\" => \"application/json\", \"\" => "
                                 "\"application/octet-stream\")\n"
                              << "accesslog.filename = \"" << accessLog_.string() << "\"\n"
                              << "accesslog.format = \"%>s\\t%U\\t%{Range}i\\t%{If-None-Match}i\"\n";
        ProcessOptions options;
        // -D keeps lighttpd in the foreground, so the launched process is the server itself and
        // later signals reach it.
        options.arguments = {binary->string(), "-D", "-f", config.string()};
        options.output = ProcessOptions::Output::discard;
        options.mergeErrorIntoOutput = false;
        options.error = ProcessOptions::Output::capture;
        options.endWithParent = true;
        auto child = ChildProcess::launch(std::move(options));
        const auto deadline = Clock::now() + std::chrono::duration<double>(kPatience);
        while (!child->hasEnded() && !accepts(port_) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // An open port alone is not enough: another process may have taken it, so the child must
        // also still be running.
        if (!child->hasEnded() && accepts(port_)) {
            process_ = std::move(child);
        } else {
            // Killing first keeps wait() from blocking on a server that runs but never accepted.
            // Each attempt overwrites the error text, so the exception carries the last one.
            child->kill();
            failure = child->wait().errorOutput.text;
        }
    }
    if (!process_) throw std::runtime_error("lighttpd did not start: " + failure);
}

LighttpdPeer::~LighttpdPeer() {
    if (!process_) return;
    process_->terminate();
    if (!process_->waitFor(kPatience)) process_->kill();
}

std::string LighttpdPeer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<LighttpdPeer::LogEntry> LighttpdPeer::log(std::size_t atLeast) const {
    const auto deadline = Clock::now() + std::chrono::duration<double>(kPatience);
    for (;;) {
        // Each pass rereads the whole file into a new list, so no request is counted twice.
        std::vector<LogEntry> entries;
        std::ifstream in(accessLog_);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::stringstream split(line);
            for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
            if (fields.size() != 4) continue;
            // The fields 206, /a.json, bytes=0-9 and - become status 206, that path, the range
            // "bytes=0-9" and no ifNoneMatch.
            entries.push_back({std::atoi(fields[0].c_str()), fields[1], logField(fields[2]), logField(fields[3])});
        }
        // On timeout fewer than `atLeast` entries come back rather than an error, so callers must
        // check the size. With 0 the first pass returns at once, without forcing a flush.
        if (entries.size() >= atLeast || Clock::now() >= deadline) return entries;
        // The server buffers its log for a few seconds; cycling the log files flushes it.
        ::kill(process_->pid(), SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace qarn::testing
