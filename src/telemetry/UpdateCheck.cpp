/*
 * Fetches a JSON manifest, compares its build number with the running one, and checks a file
 * against the published SHA-256. check calls the transport it was given, turns exceptions and any
 * status but 200 into Failed, and passes the body to decide, which needs no network. The digest
 * functions stand apart: sha256Hex produces the hex text, and isVerified compares it with the
 * digest that decide put into the AvailableUpdate.
 */
#include "telemetry/UpdateCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/HTTPClient.h"
#include "platform/SHA256.h"
#include "platform/Unicode.h"
#include "telemetry/TelemetryRules.h"

namespace qarn {

namespace {

using JSON = nlohmann::json;

constexpr double manifestTimeoutSeconds = 60;
// A manifest is a few hundred bytes; anything past this is not one.
constexpr std::size_t maxManifestBytes = 1 << 20;

// The decoder's own complaint about a value of the wrong type.
struct DecodeFailure {
    std::string description;
};

// A missing key and a null both mean nothing. A value of another type throws, and decide then
// fails the whole manifest, even for a field it could do without.
std::optional<std::string> optionalText(const JSON& object, const char* key) {
    if (!object.contains(key) || object[key].is_null()) return std::nullopt;
    if (!object[key].is_string()) throw DecodeFailure{std::string("\"") + key + "\" is not a string"};
    return object[key].get<std::string>();
}

}  // namespace

std::string UpdateCheckClient::endpointURL(const std::map<std::string, std::string>& environment) {
    const auto found = environment.find(endpointEnvKey);
    // Trimming comes before the address test, so an override with spaces around it still counts
    // and is returned without them.
    const std::string value = found == environment.end() ? std::string() : unicode::trimmed(found->second);
    if (!value.empty() && TelemetryEndpoints::isWebAddress(value)) return value;
    return productionEndpointURL;
}

UpdateCheckClient::Answer UpdateCheckClient::httpTransport(const std::string& url) {
    if (!TelemetryEndpoints::isWebAddress(url)) throw Error("unsupported address: only http and https are used");
    HTTPRequest request;
    request.url = url;
    request.connectTimeout = manifestTimeoutSeconds;
    request.idleTimeout = manifestTimeoutSeconds;
    request.maxRedirects = 5;  // the client follows only http and https
    request.maxBodyBytes = maxManifestBytes;
    Answer answer;
    const auto result = HTTPClient::perform(
        request, [](const HTTPResponseHead&) { return true; },
        [&answer](std::string_view bytes) {
            answer.body.append(bytes);
            return true;
        });
    // The status is only passed on: a 404 is an ordinary answer here, and check judges it.
    answer.status = result.head.status;
    return answer;
}

UpdateCheckClient::UpdateCheckClient(std::string endpointURL, Transport transport)
    : endpointURL_(std::move(endpointURL)), transport_(std::move(transport)) {}

UpdateCheckResult UpdateCheckClient::check(int64_t currentBuild) const {
    Answer answer;
    try {
        // An empty std::function would throw bad_function_call, whose text tells the user little;
        // this puts a plain message into the Failed result.
        if (!transport_) throw Error("no transport");
        answer = transport_(endpointURL_);
    } catch (const std::exception& error) {
        return {UpdateCheckResult::Failed{error.what()}};
    }
    if (answer.status != 200) return {UpdateCheckResult::Failed{"HTTP " + std::to_string(answer.status)}};
    return decide(answer.body, currentBuild);
}

UpdateCheckResult UpdateCheckClient::decide(std::string_view body, int64_t currentBuild) {
    const auto decodeFailed = [](const std::string& description) {
        return UpdateCheckResult{UpdateCheckResult::Failed{"响应解析失败（" + description + "）"}};
    };
    JSON object;
    try {
        // Parses with exceptions on, unlike a quiet parse, because the parser's message goes into
        // the result.
        object = JSON::parse(body.begin(), body.end());
    } catch (const JSON::exception& error) {
        return decodeFailed(error.what());
    }
    if (!object.is_object()) return decodeFailed("the manifest is not a JSON object");
    AvailableUpdate update;
    std::optional<int64_t> build;
    try {
        if (object.contains("build") && !object["build"].is_null()) {
            const auto& value = object["build"];
            // The parser holds non-negative integers as unsigned 64-bit. One above INT64_MAX would
            // turn negative in the conversion below and pass for an old build. A value written as
            // 7.0 is a float and is refused too.
            if (!value.is_number_integer() ||
                (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
                throw DecodeFailure{"\"build\" is not an integer"};
            build = value.get<int64_t>();
        }
        const auto version = optionalText(object, "version");
        update.notes = optionalText(object, "notes");
        // An address of another scheme is only dropped: the update is still reported, without a
        // url.
        const auto url = optionalText(object, "url");
        const auto digest = optionalText(object, "sha256");
        // Reached for a missing or null build, after the texts are read, so a text of the wrong
        // type is reported first.
        if (!build) return {UpdateCheckResult::Failed{"latest.json 缺 build（判新唯一口径——契约必填）"}};
        update.build = *build;
        // Build 42 without a version is shown as "42".
        update.version = version.value_or(std::to_string(*build));
        // Only http and https addresses are offered for download.
        if (url && TelemetryEndpoints::isWebAddress(unicode::trimmed(*url))) update.url = unicode::trimmed(*url);
        if (digest) update.sha256 = unicode::lowercased(unicode::trimmed(*digest));
    } catch (const DecodeFailure& failure) {
        return decodeFailed(failure.description);
    }
    // Only build numbers decide, never the version text. With 42 in the manifest, a running 41
    // gets the update, while 42 and 43 are up to date.
    if (currentBuild < update.build) return {update};
    return {UpdateCheckResult::UpToDate{}};
}

// The base is initialised before the members, so Error copies the message before message_ moves it
// away.
DigestError::DigestError(Kind kind, std::string message)
    : Error(kind == Kind::cancelled ? "cancelled" : message), kind_(kind), message_(std::move(message)) {}

std::string DigestError::describe() const { return kind_ == Kind::cancelled ? "cancelled" : message_; }

std::string UpdateArtifactDigest::sha256Hex(std::string_view bytes) { return SHA256::hashHex(bytes); }

std::string UpdateArtifactDigest::sha256Hex(const std::filesystem::path& file, std::size_t chunkSize,
                                            const std::function<bool()>& shouldCancel) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw DigestError(DigestError::Kind::io, file.string() + ": " + systemErrorText(errno));
    // Closes the descriptor on every way out, including the throws in the loop and a failed buffer
    // allocation.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // With an empty buffer read would return 0, which looks like the end of the file, and the
    // digest of no bytes would come back.
    std::vector<char> buffer(chunkSize > 0 ? chunkSize : 1);
    SHA256 digest;
    for (;;) {
        if (shouldCancel && shouldCancel()) throw DigestError(DigestError::Kind::cancelled, {});
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            // A signal arrived before any byte was read, so nothing is lost; going round again
            // also polls shouldCancel.
            if (errno == EINTR) continue;
            throw DigestError(DigestError::Kind::io, file.string() + ": " + systemErrorText(errno));
        }
        if (count == 0) break;
        // read may deliver less than the buffer holds, so only count bytes are hashed; the rest is
        // left from earlier rounds.
        digest.update(buffer.data(), static_cast<std::size_t>(count));
    }
    return digest.finishHex();
}

bool UpdateArtifactDigest::isVerified(const AvailableUpdate& update, std::string_view fileDigest) {
    // An empty published digest counts as none; otherwise an empty fileDigest would match it.
    if (!update.sha256 || update.sha256->empty()) return false;
    return *update.sha256 == unicode::lowercased(unicode::trimmed(fileDigest));
}

}  // namespace qarn
