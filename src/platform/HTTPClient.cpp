/*
 * Runs one HTTP request to its end on the calling thread, driving a libcurl easy handle through a
 * multi handle made for that call. HTTPClient::perform checks the request, sets the options, then
 * loops until libcurl is done or a reason to stop appears. The callbacks share one Transfer on
 * perform's stack, where they gather the head and note why they broke off. They can tell libcurl
 * only that they failed, so perform reads those notes before libcurl's result code. A handler's
 * exception is stored there too and rethrown after the loop, because it must not unwind through C
 * code.
 */
#include "platform/HTTPClient.h"

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>

#include "platform/CurlLibrary.h"
#include "platform/NetworkError.h"
#include "platform/URLParts.h"

namespace qarn {

namespace {

// libcurl hands over a header line with its line ending, so CR and LF go from the end only. The
// bare "\r\n" that closes a head becomes empty, which headerCallback relies on.
std::string trimmedHeaderText(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return std::string(text);
}

NetworkErrorCode codeOf(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return NetworkErrorCode::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST: return NetworkErrorCode::cannotFindHost;
        case CURLE_COULDNT_RESOLVE_PROXY: return NetworkErrorCode::dnsLookupFailed;
        case CURLE_COULDNT_CONNECT: return NetworkErrorCode::cannotConnectToHost;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING: return NetworkErrorCode::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED: return NetworkErrorCode::secureConnectionFailed;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return NetworkErrorCode::badURL;
        case CURLE_TOO_MANY_REDIRECTS: return NetworkErrorCode::tooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return NetworkErrorCode::badServerResponse;
        case CURLE_ABORTED_BY_CALLBACK: return NetworkErrorCode::cancelled;
        default: return NetworkErrorCode::unknown;
    }
}

// Lives on perform's stack for one transfer and borrows the request and handlers from perform's
// arguments. The callbacks run inside multi_perform on that same thread, so no lock is needed.
struct Transfer {
    using Clock = std::chrono::steady_clock;

    const HTTPRequest* request = nullptr;
    const HTTPClient::HeadHandler* onHead = nullptr;
    const HTTPClient::BodyHandler* onBody = nullptr;
    HTTPTransferResult result;
    bool headDelivered = false;
    bool headerBlockDone = false;
    std::size_t bodyBytes = 0;
    // Starts at construction, so the idle time-out also covers name lookup, connecting and the
    // wait for the first header line. Each header line and body piece moves it forward.
    Clock::time_point lastData = Clock::now();
    std::exception_ptr callbackError;
    bool cancelled = false;
    bool idleExpired = false;
    bool bodyTooLarge = false;
    bool addressRefused = false;
    CURLM* multi = nullptr;

    // Why the transfer must stop now, checked from the progress callback and the wait loop.
    bool shouldAbort() {
        // Both flags stay set once raised and tell perform the cause, which libcurl's "aborted by
        // callback" would not.
        if (request->token.isCancelled()) cancelled = true;
        if (request->idleTimeout &&
            std::chrono::duration<double>(Clock::now() - lastData).count() > *request->idleTimeout)
            idleExpired = true;
        return cancelled || idleExpired;
    }

    bool deliverHead() {
        if (headDelivered) return true;
        // Set before the handler runs, so a handler that throws or refuses is not called a second
        // time. Later calls return true even after a refusal; result.stoppedByCaller carries that.
        headDelivered = true;
        if (!onHead || !*onHead) return true;
        try {
            if (!(*onHead)(result.head)) {
                result.stoppedByCaller = true;
                return false;
            }
        } catch (...) {
            callbackError = std::current_exception();
            return false;
        }
        return true;
    }
};

// Called once for each header line, the status line and the closing blank line included. The data
// has no terminating NUL, and returning anything but the full length makes libcurl fail the
// transfer.
size_t headerCallback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->lastData = Transfer::Clock::now();
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new head (after an interim 1xx answer or a redirect) replaces the old one.
        t->result.head = {};
        t->headerBlockDone = false;
        const auto space = line.find(' ');
        // For "HTTP/1.1 404 Not Found" the digits after the first space build 4, 40, 404. Without
        // a space the status stays 0, and the head then waits for the first body byte or the end
        // of the transfer.
        if (space != std::string_view::npos) {
            int status = 0;
            for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                status = status * 10 + (line[i] - '0');
            t->result.head.status = status;
        }
        return length;
    }
    const std::string trimmed = trimmedHeaderText(line);
    if (trimmed.empty()) {
        t->headerBlockDone = true;
        // A final head goes out now, so a caller sees it even when the body keeps silent.
        const int status = t->result.head.status;
        // A 3xx head is held back while redirects are on, since the next head may replace it. If
        // none follows, as with a 304, writeCallback or the end of perform delivers it.
        const bool followed = t->request->maxRedirects > 0 && status >= 300 && status < 400;
        if (status >= 200 && !followed && !t->deliverHead()) return 0;
        return length;
    }
    // Split at the first colon only, so "Host: a:80" gives "Host" and "a:80". Lines without a
    // colon are dropped, and repeated names stay separate entries.
    const auto colon = trimmed.find(':');
    if (colon != std::string::npos)
        t->result.head.headers.emplace_back(trimmed.substr(0, colon),
                                            trimmedHeaderText(std::string_view(trimmed).substr(colon + 1)));
    return length;
}

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    t->lastData = Transfer::Clock::now();
    // Keeps the head ahead of the body for heads that headerCallback held back.
    if (!t->deliverHead()) return 0;
    t->bodyBytes += length;
    // The piece that crosses the cap is withheld whole: with a cap of 1000 and two pieces of 600,
    // the handler gets the first 600 bytes and the second piece ends the transfer.
    if (t->request->maxBodyBytes && t->bodyBytes > *t->request->maxBodyBytes) {
        t->bodyTooLarge = true;
        return 0;
    }
    if (!t->onBody || !*t->onBody) return length;
    try {
        // The view points into libcurl's buffer and holds only during the call; a handler must
        // copy what it keeps.
        if (!(*t->onBody)(std::string_view(data, length))) {
            t->result.stoppedByCaller = true;
            return 0;
        }
    } catch (...) {
        t->callbackError = std::current_exception();
        return 0;
    }
    return length;
}

int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->shouldAbort() ? 1 : 0;
}

// libcurl calls this after name resolution, whenever it wants a socket for a new connection, so
// the target of a followed redirect is checked as well.
curl_socket_t openSocketCallback(void* user, curlsocktype, struct curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->allowAddress) {
        bool allowed = false;
        try {
            allowed = t->request->allowAddress(&address->addr, address->addrlen);
        } catch (...) {
            // `allowed` is still false here, so a throwing check also refuses the address. perform
            // looks at callbackError first and rethrows it.
            t->callbackError = std::current_exception();
        }
        if (!allowed) {
            // Read only when the transfer fails, so refusing one address does no harm if another
            // one works.
            t->addressRefused = true;
            return CURL_SOCKET_BAD;
        }
    }
    // SOCK_CLOEXEC keeps the socket out of programs the process starts. A failed call returns -1,
    // which is CURL_SOCKET_BAD here.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct EasyDeleter {
    void operator()(CURL* easy) const { libcurl::api().easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { libcurl::api().multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { libcurl::api().slist_free_all(list); }
};

long milliseconds(double seconds) {
    // Written as a negation so that NaN also gives 0. For the connect time-out libcurl takes 0 as
    // its built-in default, not as "no limit".
    if (!(seconds > 0)) return 0;
    // Capped at a year before the cast, since converting a huge or infinite double to long is
    // undefined. Below that it rounds: 2.5 gives 2500.
    if (seconds > 86400.0 * 365) return 86400L * 365 * 1000;
    return static_cast<long>(seconds * 1000.0 + 0.5);
}

}  // namespace

// The base class is built before the members, so the lambda still reads `detail` before it is
// moved into detail_.
HTTPRequestError::HTTPRequestError(Kind kind, std::string detail)
    : Error([&] {
          switch (kind) {
              case Kind::invalidURL: return "invalid URL: " + detail;
              case Kind::invalidHeader: return "header refused: " + detail;
              case Kind::bodyLimitExceeded: return "response body larger than " + detail;
          }
          return detail;
      }()),
      kind_(kind), detail_(std::move(detail)) {}

std::string HTTPRequestError::describe() const {
    switch (kind_) {
        case Kind::invalidURL: return "invalidURL(\"" + detail_ + "\")";
        case Kind::invalidHeader: return "invalidHeader(\"" + detail_ + "\")";
        case Kind::bodyLimitExceeded: return "bodyLimitExceeded(\"" + detail_ + "\")";
    }
    return what();
}

std::optional<std::string> HTTPResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // Only the first match is returned; for a header sent several times, walk `headers`.
        if (HTTPClient::sameHeaderName(key, name)) return value;
    }
    return std::nullopt;
}

bool HTTPClient::sameHeaderName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter because std::tolower is undefined for a negative char, which bytes from
        // 0x80 up can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool HTTPClient::isSafeHeaderText(std::string_view text) {
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HTTPTransferResult HTTPClient::perform(const HTTPRequest& request, const HeadHandler& onHead,
                                       const BodyHandler& onBody) {
    const auto parts = URLParts::parse(request.url);
    // The error names only the scheme, so the rest of the URL stays out of the message.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
        throw HTTPRequestError(HTTPRequestError::Kind::invalidURL, parts ? parts->scheme : std::string("unparsable"));
    for (const auto& [name, value] : request.headers) {
        // The name only: a refused value may hold a secret.
        if (name.empty() || !isSafeHeaderText(name) || name.find(':') != std::string::npos || !isSafeHeaderText(value))
            throw HTTPRequestError(HTTPRequestError::Kind::invalidHeader, isSafeHeaderText(name) ? name : "(name)");
    }
    if (!isSafeHeaderText(request.method) || request.method.empty())
        throw HTTPRequestError(HTTPRequestError::Kind::invalidHeader, "method");
    // Asked before libcurl is loaded, so a request already cancelled opens nothing.
    if (request.token.isCancelled()) throw NetworkError(NetworkErrorCode::cancelled);

    if (!libcurl::load()) throw NetworkError(NetworkErrorCode::unknown, "libcurl could not be opened");
    std::unique_ptr<CURL, EasyDeleter> easy(libcurl::api().easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(libcurl::api().multi_init());
    if (!easy || !multi) throw NetworkError(NetworkErrorCode::unknown, "libcurl could not start a transfer");

    Transfer t;
    t.request = &request;
    t.onHead = &onHead;
    t.onBody = &onBody;
    t.multi = multi.get();

    std::unique_ptr<curl_slist, ListDeleter> headers;
    const auto addHeader = [&](const std::string& line) {
        curl_slist* next = libcurl::api().slist_append(headers.get(), line.c_str());
        // The old list is still owned by `headers` here and is freed during unwinding. On success
        // it is released before the reset, because the append returns the same head for a
        // non-empty list and a plain reset would free it.
        if (!next) throw std::bad_alloc();
        (void)headers.release();
        headers.reset(next);
    };
    bool typeGiven = false;
    for (const auto& [name, value] : request.headers) {
        // libcurl reads "Name;" as a header with an empty value, while "Name:" would remove the
        // header instead.
        addHeader(value.empty() ? name + ";" : name + ": " + value);
        typeGiven = typeGiven || sameHeaderName(name, "Content-Type");
    }
    // Removes the "Expect: 100-continue" that libcurl may add to larger bodies, and with it the
    // wait for an interim answer.
    addHeader("Expect:");
    // libcurl labels every posted body as a form; a body's type is the caller's to give or omit.
    if (!typeGiven) addHeader("Content-Type:");

    CURL* e = easy.get();
    libcurl::api().easy_setopt(e, CURLOPT_URL, request.url.c_str());
    libcurl::api().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request.maxRedirects > 0) {
        libcurl::api().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        libcurl::api().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
        libcurl::api().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
        libcurl::api().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    // Stops libcurl from using signals for time-outs, which is needed when several threads run
    // transfers.
    libcurl::api().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // "*" turns proxies off for every host; otherwise only loopback goes direct. Either value
    // takes the place of the no_proxy variable.
    libcurl::api().easy_setopt(e, CURLOPT_NOPROXY, request.useEnvironmentProxy ? "localhost,127.0.0.1,::1" : "*");
    if (request.lowSpeedBytesPerSecond > 0 && request.lowSpeedSeconds > 0) {
        libcurl::api().easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, request.lowSpeedBytesPerSecond);
        libcurl::api().easy_setopt(e, CURLOPT_LOW_SPEED_TIME, request.lowSpeedSeconds);
    }
    libcurl::api().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl::api().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    libcurl::api().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.connectTimeout));
    // libcurl keeps this pointer without copying the list, so `headers` must live until the loop
    // is over. The same holds for the body below.
    libcurl::api().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    libcurl::api().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // CURLOPT_CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a
    // body that a HEAD answer does not have.
    if (request.method == "HEAD") libcurl::api().easy_setopt(e, CURLOPT_NOBODY, 1L);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        libcurl::api().easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
        // The explicit size lets a body contain NUL bytes and makes an empty POST or PUT announce
        // a length of 0.
        libcurl::api().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    libcurl::api().easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCallback);
    libcurl::api().easy_setopt(e, CURLOPT_HEADERDATA, &t);
    libcurl::api().easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCallback);
    libcurl::api().easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Progress reports are off by default, and progressCallback would not run without this.
    libcurl::api().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    libcurl::api().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progressCallback);
    libcurl::api().easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    libcurl::api().easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocketCallback);
    libcurl::api().easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);

    // A cancellation wakes the wait at once instead of at the next poll.
    CURLM* m = multi.get();
    auto wake = request.token.onCancel([m] { libcurl::api().multi_wakeup(m); });

    libcurl::api().multi_add_handle(m, e);
    CURLcode outcome = CURLE_OK;
    for (;;) {
        int running = 0;
        const CURLMcode mc = libcurl::api().multi_perform(m, &running);
        if (mc != CURLM_OK) {
            // Maps to NetworkErrorCode::unknown through codeOf.
            outcome = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        bool done = false;
        while (CURLMsg* msg = libcurl::api().multi_info_read(m, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                outcome = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        // Asked here as well because libcurl calls the progress callback only now and then while
        // nothing moves. With the 100 ms poll below, an idle time-out is noticed soon after it
        // passes.
        if (t.shouldAbort()) {
            outcome = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int ready = 0;
        libcurl::api().multi_poll(m, nullptr, 0, 100, &ready);
    }
    // The callback holds the bare multi pointer, so it must be gone before that handle is
    // destroyed.
    wake.remove();
    libcurl::api().multi_remove_handle(m, e);

    // The order decides what the caller sees. A handler that stopped or threw leaves only a write
    // error in `outcome`, so the noted causes come first.
    if (t.callbackError) std::rethrow_exception(t.callbackError);
    if (t.cancelled) throw NetworkError(NetworkErrorCode::cancelled);
    if (t.idleExpired) throw NetworkError(NetworkErrorCode::timedOut, "no data within the idle time-out");
    if (t.bodyTooLarge)
        throw HTTPRequestError(HTTPRequestError::Kind::bodyLimitExceeded,
                               std::to_string(*request.maxBodyBytes) + " bytes");
    if (t.result.stoppedByCaller) return std::move(t.result);
    if (outcome != CURLE_OK) {
        if (t.addressRefused) throw NetworkError(NetworkErrorCode::cannotConnectToHost, "address refused");
        throw NetworkError(codeOf(outcome), libcurl::api().easy_strerror(outcome));
    }
    // Delivers a head that no blank line or body byte sent out, such as a bodiless 3xx with
    // redirects on. A handler that refuses here only sets stoppedByCaller.
    if (!t.deliverHead()) {
        if (t.callbackError) std::rethrow_exception(t.callbackError);
    }
    return std::move(t.result);
}

}  // namespace qarn
