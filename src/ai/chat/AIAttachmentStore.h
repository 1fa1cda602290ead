#pragma once
// Images attached to chat messages, kept as files in the project's ".appdata/attachments" so
// that stored histories carry only references. A value bound to one project folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/SessionEvent.h"
#include "ai/transport/AIServiceMessage.h"

namespace qarn {

class AIAttachmentStore {
public:
    explicit AIAttachmentStore(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path attachmentsDirectory() const;

    // "jpg" for image/jpeg and image/jpg, "webp", "gif", else "png"; letter case ignored.
    static std::string fileExtension(std::string_view mimeType);

    struct ParsedDataUrl {
        std::string mimeType;
        std::string base64;
        bool operator==(const ParsedDataUrl&) const = default;
    };
    // "data:<type>;base64,<payload>" only; nothing is validated beyond that shape.
    static std::optional<ParsedDataUrl> parseDataUrl(std::string_view text);

    // A new file under a new identifier; nothing (logged to the assistant debug log) when the
    // data URL or its Base64 is malformed or the file cannot be written.
    std::optional<AIService::AIImageAttachment> saveImage(std::string_view dataUrl, const std::string& name) const;
    std::optional<AIService::AIImageAttachment> saveImageData(const std::vector<uint8_t>& data, const std::string& name,
                                                              const std::string& mimeType) const;

    // Fills in the data of images that have none from their files; a missing file leaves the image
    // without data.
    std::vector<AIService::Message> hydrate(const std::vector<AIService::Message>& messages) const;
    std::optional<std::string> dataUrl(const AIEventImageRef& reference) const;

    // Identifiers come from history and event files, so only the text of a UUID names a file:
    // anything else ("../x") could reach files outside the folder.
    static bool isAcceptableID(std::string_view id);

private:
    std::optional<std::string> readAttachment(std::string_view id, std::string_view mimeType) const;

    std::filesystem::path root_;
};

}  // namespace qarn
