/*
 * Turns a project into a published template, and withdraws published ones. `publish` goes to the
 * service first: it exports to a temporary file, checks the package, uploads and registers it, and
 * only then updates the local store and installs the template. `remove` goes the other way: it
 * clears the local store and the installed copy, then leaves a delete entry in the outbox for
 * later replay. Both post the same notification once their work is done, and failures of the
 * guarded steps are rethrown as `PublishError` with text for the user.
 */
#include "content/OfficialTemplatePublisher.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "content/ContentUpdateClient.h"
#include "content/OfficialContentEditor.h"
#include "content/OfficialContentOutbox.h"
#include "content/RemoteTemplateInstaller.h"
#include "model/catalogue/OfficialContentError.h"
#include "model/catalogue/OfficialContentRules.h"
#include "platform/Files.h"
#include "platform/NotificationCenter.h"
#include "platform/SHA256.h"
#include "platform/URLParts.h"
#include "platform/UUID.h"
#include "storage/ProjectPackage.h"

namespace qarn {

namespace fs = std::filesystem;
using PublishError = OfficialTemplatePublisher::PublishError;

namespace {

// `text` matters only to `invalid` and `io`, and `issues` only to `rejected`; the remaining cases
// have fixed messages.
std::string publishMessage(PublishError::Case kind, const std::string& text, const std::vector<std::string>& issues) {
    using C = PublishError::Case;
    switch (kind) {
        case C::invalid: return "模板无效：" + text;
        case C::rejected: {
            std::string out = "模板校验未过：\n";
            // The separator goes before each issue but the first: "A" and "B" give "· A", a line
            // break, "· B".
            for (size_t i = 0; i < issues.size(); ++i) out += (i ? "\n" : "") + std::string("· ") + issues[i];
            return out;
        }
        case C::io: return "模板发布失败：" + text;
        case C::forbidden: return "当前账号没有官方内容编辑权限";
        case C::notFound: return "官方模板不存在或已删除";
        case C::unauthorized: return "登录已过期，请重新登录";
    }
    // Reached only by a value outside the enum's names. Leaving out a default label lets the
    // compiler warn when a new case has no message.
    return text;
}

// Deletes the file on every way out of the scope, exceptions included. The error-code overload
// matters: a destructor that throws during unwinding ends the process.
struct RemoveFileOnExit {
    fs::path url;
    ~RemoveFileOnExit() {
        std::error_code ignored;
        fs::remove(url, ignored);
    }
};

// Service errors carry their own description for the user; other exceptions only have `what()`.
std::string userMessage(const std::exception& error) {
    if (const auto* content = dynamic_cast<const OfficialContentError*>(&error)) return content->errorDescription();
    return error.what();
}

}  // namespace

// The base class is initialised before the members, so the message is built while `text` and
// `issues` are still intact; the moves come after.
PublishError::PublishError(Case kind, std::string text, std::vector<std::string> issues)
    : Error(publishMessage(kind, text, issues)), kind_(kind), text_(std::move(text)), issues_(std::move(issues)) {}

PublishError PublishError::invalid(std::string text) { return PublishError(Case::invalid, std::move(text), {}); }
PublishError PublishError::rejected(std::vector<std::string> issues) {
    return PublishError(Case::rejected, {}, std::move(issues));
}
PublishError PublishError::io(std::string text) { return PublishError(Case::io, std::move(text), {}); }
PublishError PublishError::simple(Case kind) { return PublishError(kind, {}, {}); }

bool PublishError::operator==(const PublishError& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && issues_ == other.issues_;
}

// Inside the initialisers a plain `base` is the parameter, already moved from, hence `this->base`.
// That works because `base` is declared before `store` and so is initialised first.
OfficialTemplatePublisher::OfficialTemplatePublisher(Root base, std::shared_ptr<OfficialContentStore> store,
                                                     std::shared_ptr<const OfficialContentClientProtocol> client,
                                                     std::function<bool()> canEdit,
                                                     std::function<std::optional<std::string>()> tokenProvider)
    : base(std::move(base)), store(store ? std::move(store) : std::make_shared<OfficialContentStore>(this->base)),
      client(client ? std::move(client)
                    : std::make_shared<OfficialContentHTTPClient>(OfficialContentHTTPClient::resolvedBaseURL())),
      canEdit(canEdit ? std::move(canEdit) : [] { return OfficialContentPermission::isEditor(); }),
      tokenProvider(tokenProvider ? std::move(tokenProvider) : [] { return OfficialContentPermission::token(); }) {}

// Built on the first call and kept, so the service address is read from the environment once, at
// that moment.
OfficialTemplatePublisher& OfficialTemplatePublisher::shared() {
    static OfficialTemplatePublisher publisher;
    return publisher;
}

std::string OfficialTemplatePublisher::bumpedVersion(const std::optional<std::string>& version) {
    if (!version) return "2";
    const auto number = RemoteTemplateInstaller::parseInteger(*version);
    // Tested before the addition below, because signed overflow is undefined. Otherwise "7" gives
    // "8", and "0" gives "2" through the lower bound.
    if (!number || *number == std::numeric_limits<int64_t>::max()) return "2";
    return std::to_string(std::max<int64_t>(*number + 1, 2));
}

OfficialContentItem OfficialTemplatePublisher::publish(const fs::path& projectRoot, const std::string& entryID,
                                                       const OfficialContentTemplateMeta& meta) {
    if (!canEdit()) throw PublishError::simple(PublishError::Case::forbidden);
    // The id becomes part of the item id and is handed to the installer, so it is checked before
    // anything is exported or sent.
    if (!OfficialContentRules::isPlainDirectoryName(entryID)) {
        throw PublishError::invalid("模板 id 非法（单层目录名）：" + entryID);
    }
    // Asked for once and used for both the upload session and the registration. An empty token
    // counts as signed out.
    const auto token = tokenProvider();
    if (!token || token->empty()) throw PublishError::simple(PublishError::Case::unauthorized);
    const std::string itemID = OfficialContentRules::templateItemID(entryID);

    // Declared before the export, so that a half-written package is removed as well. The random
    // name keeps simultaneous publications apart.
    RemoveFileOnExit package;
    package.url = fs::temp_directory_path() / ("qarn-official-tpl-" + UUID::random().string() + ".qarnzip");
    try {
        ProjectPackage::exportPackage(projectRoot, package.url, false);
    } catch (const std::exception& e) {
        throw PublishError::io(std::string("工程导出失败：") + e.what());
    }
    std::string bytes;
    uint64_t size = 0;
    try {
        // The limit is checked before the bytes are held.
        openRegularFile(package.url, std::numeric_limits<uint64_t>::max(), size);
        // A package of exactly 67108864 bytes passes; one byte more is refused.
        if (size > static_cast<uint64_t>(maxPackageBytes)) {
            throw PublishError::invalid("模板包超上限（" + std::to_string(size) + " > " +
                                        std::to_string(maxPackageBytes) + "）");
        }
        bytes = readFile(package.url, maxPackageBytes);
    } catch (const PublishError&) {
        // The size refusal above is thrown inside this same block; without this clause the next
        // one would rewrap it as `io`.
        throw;
    } catch (const std::exception& e) {
        throw PublishError::io(std::string("工程包读取失败：") + e.what());
    }

    // Runs before the first request, so a rejected package leaves no trace on the service.
    if (auto rejected = RemoteTemplateInstaller::refusals(package.url, entryID); !rejected.empty()) {
        throw PublishError::rejected(std::move(rejected));
    }

    // Digest, size, upload and installation all use this one buffer, so they describe the same
    // bytes even though the file still exists.
    const std::string digest = SHA256::hashHex(bytes);
    OfficialContentTemplateMeta published = meta;
    // Changed on a copy: the caller's `meta` keeps its version, and the returned item carries the
    // new one.
    published.version = bumpedVersion(meta.version);
    const auto sizeBytes = static_cast<int64_t>(bytes.size());

    try {
        const auto upload = client->createUpload(OfficialContentKind::templateProject, sizeBytes, *token);
        if (!URLParts::parse(upload.putURL)) throw PublishError::invalid("上传地址非法");
        client->uploadBytes(bytes, upload.putURL);
        // Read after the upload, which may take long, so the base is the store's state just before
        // registering. An item the store does not know is sent with base 0.
        const auto existing = store->load(itemID);
        const int64_t baseRevision = existing ? existing->revision : 0;
        const auto receipt = client->putTemplateItem(itemID, published, upload.uploadID, digest, sizeBytes,
                                                     baseRevision, *token);
        OfficialContentItem item(itemID, OfficialContentKind::templateProject, receipt.revision, receipt.seq, false,
                                 receipt.updatedAt, std::nullopt, published, std::nullopt, digest, sizeBytes);
        // Local state changes only after the service has accepted the registration, so a refusal
        // leaves the store and the installed template as they were.
        store->upsertLocal(item);
        RemoteTemplateInstaller::install(bytes, entryID, receipt.revision, base);
        NotificationCenter::defaultCenter().post(ContentUpdateClient::installedNotification);
        return item;
    } catch (const PublishError&) {
        throw;
    } catch (const std::exception& e) {
        throw PublishError::io(userMessage(e));
    }
}

// Needs no token, since nothing is sent from here; the deletion is only queued.
void OfficialTemplatePublisher::remove(const std::string& entryID) {
    if (!canEdit()) throw PublishError::simple(PublishError::Case::forbidden);
    const std::string itemID = OfficialContentRules::templateItemID(entryID);
    const auto item = store->load(itemID);
    if (!item || item->kind != OfficialContentKind::templateProject) {
        throw PublishError::simple(PublishError::Case::notFound);
    }
    try {
        // Comes first, so that a store failure leaves the installed copy in place and queues
        // nothing.
        store->removeLocal(itemID);
    } catch (const std::exception& e) {
        throw PublishError::io(e.what());
    }
    RemoteTemplateInstaller::removeInstalled(entryID, base);
    try {
        // The revision comes from the item loaded before its removal. A short-lived outbox is
        // enough, because the queue lives in its folder.
        OfficialContentOutbox(base).enqueueDelete(itemID, OfficialContentKind::templateProject, item->revision);
    } catch (const std::exception& e) {
        throw PublishError::io(e.what());
    }
    NotificationCenter::defaultCenter().post(ContentUpdateClient::installedNotification);
    // Runs on the calling thread, after the entry is on disk, so a replay started here can find
    // it.
    if (onQueued) onQueued();
}

}  // namespace qarn
