/*
 * Stores chat images as files named by a random UUID plus an extension worked out from the MIME
 * type, and turns them back into Base64 when a message or event needs them. Saving goes from data
 * URL to bytes to file; reading rebuilds the file name from the identifier and the MIME type. A
 * reference must therefore keep both as the save returned them, or its file is no longer found. No
 * state is held besides the project folder.
 */
#include "ai/chat/AIAttachmentStore.h"

#include <fstream>
#include <system_error>

#include "foundation/AIDebug.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"
#include "storage/ThreadStore.h"

namespace qarn {

namespace fs = std::filesystem;

fs::path AIAttachmentStore::attachmentsDirectory() const {
    return ThreadStore::appDataDirectory(root_) / "attachments";
}

// Saving and reading both go through this mapping, so an unlisted type such as image/bmp, stored
// under "png", is still found. Changing an extension here orphans the files already stored under
// the old one.
std::string AIAttachmentStore::fileExtension(std::string_view mimeType) {
    std::string lower(mimeType);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "image/jpeg" || lower == "image/jpg") return "jpg";
    if (lower == "image/webp") return "webp";
    if (lower == "image/gif") return "gif";
    return "png";
}

// The first comma ends the header: "data:image/png;base64,AAAA" gives "image/png" and "AAAA".
// Other parameters before ";base64" stay part of the MIME type, and an empty type or payload is
// refused.
std::optional<AIAttachmentStore::ParsedDataUrl> AIAttachmentStore::parseDataUrl(std::string_view text) {
    constexpr std::string_view scheme = "data:";
    constexpr std::string_view marker = ";base64";
    if (!text.starts_with(scheme)) return std::nullopt;
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view header = text.substr(scheme.size(), comma - scheme.size());
    const std::string_view payload = text.substr(comma + 1);
    if (!header.ends_with(marker) || payload.empty()) return std::nullopt;
    const std::string_view mimeType = header.substr(0, header.size() - marker.size());
    if (mimeType.empty()) return std::nullopt;
    return ParsedDataUrl{std::string(mimeType), std::string(payload)};
}

bool AIAttachmentStore::isAcceptableID(std::string_view id) {
    return id.size() == UUID::textLength && UUID::fromString(id).has_value();
}

std::optional<AIService::AIImageAttachment> AIAttachmentStore::saveImage(std::string_view dataUrl,
                                                                         const std::string& name) const {
    auto parsed = parseDataUrl(dataUrl);
    std::optional<std::vector<uint8_t>> bytes;
    if (parsed) bytes = Base64::decode(parsed->base64);
    if (!bytes) {
        AIDebug::log("[TD-1011] 附件落盘失败：data URL 解析/解码失败（" + name + "）");
        return std::nullopt;
    }
    return saveImageData(*bytes, name, parsed->mimeType);
}

std::optional<AIService::AIImageAttachment> AIAttachmentStore::saveImageData(const std::vector<uint8_t>& data,
                                                                             const std::string& name,
                                                                             const std::string& mimeType) const {
    const std::string id = UUID::random().string();
    const fs::path folder = attachmentsDirectory();
    // The error code overload reports a failure without throwing, and a folder that already exists
    // is no error.
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::string failure;
    if (ec) {
        failure = ec.message();
    } else {
        const fs::path file = folder / (id + "." + fileExtension(mimeType));
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (out) out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        // Closing flushes the buffered bytes, so a write error that shows only then, such as a
        // full disk, is caught by the check below.
        if (out) out.close();
        if (!out) {
            failure = "无法写入文件 " + file.filename().string();
            // A partly written file is removed; the removal has its own error code because its
            // result does not change what is reported.
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    }
    if (!failure.empty()) {
        AIDebug::log("[TD-1011] 附件落盘失败：" + failure + "（" + name + "）");
        return std::nullopt;
    }
    return AIService::AIImageAttachment{id, name, mimeType, Base64::encode(data)};
}

std::optional<std::string> AIAttachmentStore::readAttachment(std::string_view id, std::string_view mimeType) const {
    if (!isAcceptableID(id)) return std::nullopt;
    try {
        // The identifier was checked above, before it becomes part of a path; a file that cannot
        // be read counts as missing.
        return readFile(attachmentsDirectory() / (std::string(id) + "." + fileExtension(mimeType)));
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// Works on a copy, so the caller's messages stay without the image data.
std::vector<AIService::Message> AIAttachmentStore::hydrate(const std::vector<AIService::Message>& messages) const {
    std::vector<AIService::Message> result = messages;
    for (AIService::Message& message : result) {
        if (!message.images) continue;
        for (AIService::AIImageAttachment& image : *message.images) {
            if (image.dataBase64) continue;
            if (auto bytes = readAttachment(image.id, image.mimeType)) image.dataBase64 = Base64::encode(*bytes);
        }
    }
    return result;
}

std::optional<std::string> AIAttachmentStore::dataUrl(const AIEventImageRef& reference) const {
    auto bytes = readAttachment(reference.id, reference.mimeType);
    if (!bytes) return std::nullopt;
    return "data:" + reference.mimeType + ";base64," + Base64::encode(*bytes);
}

}  // namespace qarn
