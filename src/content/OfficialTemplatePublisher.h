#pragma once
// Publishes an editor's project as an official template (export, checks, upload, registration,
// mirror, local installation) and deletes official templates (locally at once, queued for the
// service). Blocking: `publish` waits for the service and is called from a worker, never from the
// main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/OfficialContentHTTPClient.h"
#include "model/catalogue/OfficialContentItem.h"
#include "model/catalogue/OfficialContentTemplateMeta.h"
#include "platform/Error.h"
#include "storage/OfficialContentStore.h"

namespace qarn {

class OfficialTemplatePublisher {
public:
    class PublishError : public Error {
    public:
        enum class Case { invalid, rejected, io, forbidden, notFound, unauthorized };
        static PublishError invalid(std::string text);
        static PublishError rejected(std::vector<std::string> issues);
        static PublishError io(std::string text);
        static PublishError simple(Case kind);

        Case kind() const { return kind_; }
        const std::string& text() const { return text_; }
        const std::vector<std::string>& issues() const { return issues_; }
        std::string errorDescription() const { return what(); }
        std::string describe() const override { return what(); }
        bool operator==(const PublishError& other) const;

    private:
        PublishError(Case kind, std::string text, std::vector<std::string> issues);
        Case kind_;
        std::string text_;
        std::vector<std::string> issues_;
    };

    using Root = std::optional<std::filesystem::path>;
    static constexpr int64_t maxPackageBytes = 67108864;

    // Absent parts: a store over `base`, the client of this process's environment, and the
    // process-wide permission providers asked at every call.
    explicit OfficialTemplatePublisher(Root base = std::nullopt, std::shared_ptr<OfficialContentStore> store = nullptr,
                                       std::shared_ptr<const OfficialContentClientProtocol> client = nullptr,
                                       std::function<bool()> canEdit = nullptr,
                                       std::function<std::optional<std::string>()> tokenProvider = nullptr);
    static OfficialTemplatePublisher& shared();

    Root base;
    std::shared_ptr<OfficialContentStore> store;
    std::shared_ptr<const OfficialContentClientProtocol> client;
    std::function<bool()> canEdit;
    std::function<std::optional<std::string>()> tokenProvider;
    // Called after a deletion was queued for the service (the host starts the replay with it).
    std::function<void()> onQueued;

    // Throws PublishError.
    OfficialContentItem publish(const std::filesystem::path& projectRoot, const std::string& entryID,
                                const OfficialContentTemplateMeta& meta);
    void remove(const std::string& entryID);

    // The next version text: one more than a whole number, at least 2; "2" for anything else,
    // including a number that has no successor in 64 bits.
    static std::string bumpedVersion(const std::optional<std::string>& version);
};

}  // namespace qarn
