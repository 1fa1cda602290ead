#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Error.h"

namespace qarn {

struct AvailableUpdate {
    std::string version;  // the manifest's, else the build number as text
    int64_t build = 0;
    std::optional<std::string> notes;
    std::optional<std::string> url;     // http or https only
    std::optional<std::string> sha256;  // trimmed, lower case
    bool operator==(const AvailableUpdate&) const = default;
};

struct UpdateCheckResult {
    struct UpToDate {
        bool operator==(const UpToDate&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    std::variant<UpToDate, AvailableUpdate, Failed> value;
    bool operator==(const UpdateCheckResult&) const = default;
};

// Asks the update service's "latest.json" whether a newer build exists.
class UpdateCheckClient {
public:
    struct Answer {
        int status = 0;
        std::string body;
    };
    // Performs one GET; throws (any std::exception) when the transfer fails.
    using Transport = std::function<Answer(const std::string& url)>;

    // A placeholder in a reserved domain; the path names this platform.
    static constexpr const char* productionEndpointURL = "https://updates.qarn.invalid/api/updates/linux/latest.json";
    static constexpr const char* endpointEnvKey = "QARN_UPDATE_CHECK_URL";
    // The override when it is an http or https address, else the production address.
    static std::string endpointURL(const std::map<std::string, std::string>& environment);
    // GET with a 60 s time-out, http and https only (redirects too), the answer capped.
    static Answer httpTransport(const std::string& url);

    UpdateCheckClient(std::string endpointURL, Transport transport);
    const std::string& endpoint() const { return endpointURL_; }

    // Never throws: every failure is a Failed result with a message for the user.
    UpdateCheckResult check(int64_t currentBuild) const;
    // The manifest decoded against the running build (also the fuzz entry).
    static UpdateCheckResult decide(std::string_view body, int64_t currentBuild);

private:
    std::string endpointURL_;
    Transport transport_;
};

class DigestError : public Error {
public:
    enum class Kind { io, cancelled };
    DigestError(Kind kind, std::string message);
    Kind kind() const { return kind_; }
    std::string describe() const override;

private:
    Kind kind_;
    std::string message_;
};

namespace UpdateArtifactDigest {
std::string sha256Hex(std::string_view bytes);
// Reads `chunkSize` bytes at a time (at least 1), polling `shouldCancel` before every read.
// Throws DigestError.
std::string sha256Hex(const std::filesystem::path& file, std::size_t chunkSize,
                      const std::function<bool()>& shouldCancel = {});
// An artifact counts as verified only against a published digest.
bool isVerified(const AvailableUpdate& update, std::string_view fileDigest);
}  // namespace UpdateArtifactDigest

}  // namespace qarn
