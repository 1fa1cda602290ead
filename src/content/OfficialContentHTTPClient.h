#pragma once
// The client side of the official content service's HTTP interface. Every operation is one
// blocking request on the calling thread (never the main thread): no cache, retry, token store or
// ordering. Failures are OfficialContentError, except a write body or template meta that cannot
// be encoded (the encoder's error, unchanged).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/catalogue/OfficialContentChanges.h"
#include "model/catalogue/OfficialContentItem.h"
#include "model/catalogue/OfficialContentKind.h"
#include "model/catalogue/OfficialContentManifest.h"
#include "model/catalogue/OfficialContentTemplateMeta.h"
#include "model/catalogue/OfficialContentWriteReceipt.h"

namespace qarn {

struct OfficialManifestFetch {
    std::optional<OfficialContentManifest> manifest;
    bool notModified = false;
    std::optional<std::string> etag;
    bool operator==(const OfficialManifestFetch&) const = default;
};

struct OfficialUploadSession {
    std::string uploadID;
    std::string putURL;
    std::optional<std::string> expiresAt;
    std::optional<int64_t> maxBytes;

    // "upload_id" and "put_url" required; the optional keys written only when present.
    Json toJson() const;
    static OfficialUploadSession fromJson(const Json& json);
    bool operator==(const OfficialUploadSession&) const = default;
};

struct OfficialContentHTTPRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double timeout = 15;  // seconds without data
    bool ignoreCache = false;
    // The body is refused as soon as it passes this many bytes.
    std::optional<std::size_t> maxBodyBytes;
    std::optional<std::string> header(const std::string& name) const;
};

struct OfficialContentHTTPResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
};

class OfficialContentClientProtocol {
public:
    virtual ~OfficialContentClientProtocol() = default;
    virtual OfficialManifestFetch fetchManifest(const std::optional<std::string>& etag) const = 0;
    virtual OfficialContentChanges fetchChanges(int64_t since, int64_t limit) const = 0;
    virtual OfficialContentItem fetchItem(const std::string& id) const = 0;
    virtual OfficialContentWriteReceipt putItem(const std::string& id, OfficialContentKind kind,
                                                const std::string& payloadJSON, int64_t baseRevision,
                                                const std::string& token) const = 0;
    virtual OfficialContentWriteReceipt deleteItem(const std::string& id, int64_t baseRevision,
                                                   const std::string& token) const = 0;
    virtual OfficialUploadSession createUpload(OfficialContentKind kind, int64_t sizeBytes,
                                               const std::string& token) const = 0;
    virtual void uploadBytes(const std::string& bytes, const std::string& url) const = 0;
    // `maxBytes`: the download fails as soon as the body passes it.
    virtual std::string downloadBytes(const std::string& url,
                                      std::optional<std::size_t> maxBytes = std::nullopt) const = 0;
    virtual OfficialContentWriteReceipt putTemplateItem(const std::string& id, const OfficialContentTemplateMeta& meta,
                                                        const std::string& objectKey, const std::string& sha256,
                                                        int64_t sizeBytes, int64_t baseRevision,
                                                        const std::string& token) const = 0;
};

class OfficialContentHTTPClient final : public OfficialContentClientProtocol {
public:
    // Throws OfficialContentError to pass it on unchanged; any other failure becomes `network`.
    using Fetch = std::function<OfficialContentHTTPResponse(const OfficialContentHTTPRequest&)>;

    static constexpr const char* baseURLEnvKey = "QARN_OFFICIAL_CONTENT_BASE_URL";
    // A placeholder in the reserved ".invalid" domain until the maker's service exists.
    static constexpr const char* productionBaseURL = "https://content.qarn.invalid/api";
    static constexpr double readTimeout = 15;
    static constexpr double transferTimeout = 120;

    explicit OfficialContentHTTPClient(std::string baseURL, Fetch fetch = nullptr);

    const std::string& baseURL() const { return baseURL_; }

    // The trimmed override when it is an http or https URL (scheme in any case), else the
    // production address.
    static std::string resolvedBaseURL(const std::map<std::string, std::string>& environment);
    // The same for this process's environment.
    static std::string resolvedBaseURL();
    // Whether the environment names a service of its own.
    static bool isConfigured(const std::map<std::string, std::string>& environment);
    static bool isConfigured();

    // Over the platform HTTP client: http and https only, requests and redirects; redirects
    // followed only by requests without credentials; the time-out as curl's low-speed limit.
    static OfficialContentHTTPResponse liveFetch(const OfficialContentHTTPRequest& request);
    // (code, message) of {"error": {"code", "message"}}; nothing for other bodies.
    static std::pair<std::optional<std::string>, std::optional<std::string>> errorEnvelope(const std::string& body);

    OfficialManifestFetch fetchManifest(const std::optional<std::string>& etag) const override;
    OfficialContentChanges fetchChanges(int64_t since, int64_t limit) const override;
    OfficialContentItem fetchItem(const std::string& id) const override;
    OfficialContentWriteReceipt putItem(const std::string& id, OfficialContentKind kind, const std::string& payloadJSON,
                                        int64_t baseRevision, const std::string& token) const override;
    OfficialContentWriteReceipt deleteItem(const std::string& id, int64_t baseRevision,
                                           const std::string& token) const override;
    OfficialUploadSession createUpload(OfficialContentKind kind, int64_t sizeBytes,
                                       const std::string& token) const override;
    void uploadBytes(const std::string& bytes, const std::string& url) const override;
    std::string downloadBytes(const std::string& url,
                              std::optional<std::size_t> maxBytes = std::nullopt) const override;
    OfficialContentWriteReceipt putTemplateItem(const std::string& id, const OfficialContentTemplateMeta& meta,
                                                const std::string& objectKey, const std::string& sha256,
                                                int64_t sizeBytes, int64_t baseRevision,
                                                const std::string& token) const override;

private:
    std::string endpoint(const std::string& path) const;
    std::string itemEndpoint(const std::string& id) const;
    OfficialContentHTTPRequest writeRequest(const std::string& method, const std::string& url, const Json& body,
                                            const std::string& token) const;
    OfficialContentHTTPResponse send(const OfficialContentHTTPRequest& request) const;
    OfficialContentWriteReceipt sendWrite(const OfficialContentHTTPRequest& request, const std::string& id) const;

    std::string baseURL_;
    Fetch fetch_;
};

}  // namespace qarn
