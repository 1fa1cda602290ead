/*
 * Runs the attachment store through a full round trip in a temporary project: a data URL or raw
 * bytes become a file named by identifier and type, and messages or event references that carry
 * just the identifier get the bytes back from that file. The other tests cover what must yield
 * nothing: malformed URLs, a folder that cannot be created, and identifiers that are not UUIDs.
 * The fixture supplies the folders and store, and resets the process-wide path and debug settings
 * around each test.
 */
#include "ai/chat/AIAttachmentStore.h"

#include <gtest/gtest.h>

#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "platform/Base64.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

// Messages are written with designated initializers, leaving the other fields empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qarn {
namespace ai_attachment_store_test {

namespace fs = std::filesystem;
using AIService::AIImageAttachment;
using AIService::Message;
using testing::readText;
using testing::writeText;

class AIAttachmentStoreTest : public ::testing::Test {
protected:
    // The three members below are already built when this body runs. The destructor's body
    // likewise runs before they are destroyed, so the global state is reset while the temporary
    // folders still exist.
    AIAttachmentStoreTest() : home_(true) {
        AppPaths::resetForTesting();
        AIDebug::enabled = true;
    }
    ~AIAttachmentStoreTest() override {
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    testing::TempDir home_;
    testing::TempDir project_;
    // Initialized from project_, so it must stay declared after it; members are built in
    // declaration order and destroyed in reverse.
    AIAttachmentStore store_{project_.path()};
};

TEST_F(AIAttachmentStoreTest, ExtensionFollowsTheMimeTypeInAnyCase) {
    // Types outside the known ones fall back to png. The whole string is compared, so
    // "image/jpeg;q=1" is not taken for a JPEG.
    const std::pair<const char*, const char*> table[] = {
        {"image/jpeg", "jpg"}, {"IMAGE/JPEG", "jpg"}, {"image/jpg", "jpg"},     {"image/webp", "webp"},
        {"image/GIF", "gif"},  {"image/png", "png"},  {"image/svg+xml", "png"}, {"image/jpeg;q=1", "png"},
    };
    for (auto [type, extension] : table) EXPECT_EQ(AIAttachmentStore::fileExtension(type), extension) << type;
    EXPECT_EQ(store_.attachmentsDirectory(), project_.path() / ".appdata" / "attachments");
}

TEST_F(AIAttachmentStoreTest, ParsesOnlyBase64DataUrls) {
    using P = AIAttachmentStore::ParsedDataUrl;
    // The split is at the first ";base64," and the payload is not decoded here, so a stray comma
    // stays in it.
    EXPECT_EQ(AIAttachmentStore::parseDataUrl("data:image/png;base64,AAA,B"), (P{"image/png", "AAA,B"}));
    EXPECT_EQ(AIAttachmentStore::parseDataUrl("data:image/png;name=a;base64,QQ=="), (P{"image/png;name=a", "QQ=="}));
    // In order: empty payload, no base64 mark, empty type, upper-case scheme, missing comma,
    // missing scheme.
    for (const char* bad : {"data:image/png;base64,", "data:image/png,QQ==", "data:;base64,QQ==",
                            "DATA:image/png;base64,QQ==", "data:image/png;base64QQ==", "image/png;base64,QQ=="})
        EXPECT_FALSE(AIAttachmentStore::parseDataUrl(bad)) << bad;
}

TEST_F(AIAttachmentStoreTest, SavesADataUrlAndHydratesAndConvertsItBack) {
    // The explicit length keeps the zero byte; without it the string would end after "\x89PNG", at
    // 4 bytes instead of 7.
    const std::string bytes("\x89PNG\0\x01\xff", 7);
    const std::string base64 = Base64::encode(bytes);
    auto saved = store_.saveImage("data:IMAGE/JPEG;base64," + base64, "photo.jpg");
    ASSERT_TRUE(saved);
    EXPECT_TRUE(AIAttachmentStore::isAcceptableID(saved->id)) << saved->id;
    EXPECT_EQ(saved->name, "photo.jpg");
    EXPECT_EQ(saved->mimeType, "IMAGE/JPEG");
    EXPECT_EQ(saved->dataBase64, base64);
    // These bytes start like a PNG, yet the file ends in .jpg: the extension comes from the
    // declared type, not from the content.
    const fs::path file = store_.attachmentsDirectory() / (saved->id + ".jpg");
    EXPECT_EQ(readText(file), bytes);

    Message withData{.role = "user", .images = std::vector<AIImageAttachment>{*saved}};
    AIImageAttachment reference = *saved;
    // Keeps the identifier but drops the data, so hydrate has to find the file through the
    // identifier.
    reference.dataBase64.reset();
    Message withoutData{.role = "user", .content = "看图", .images = std::vector<AIImageAttachment>{reference}};
    Message plain{.role = "assistant", .content = "好"};
    const auto hydrated = store_.hydrate({plain, withoutData});
    ASSERT_EQ(hydrated.size(), 2u);
    EXPECT_EQ(hydrated[0], plain);
    EXPECT_EQ(hydrated[1].content, "看图");
    EXPECT_EQ((*hydrated[1].images)[0].dataBase64, base64);

    // Rebuilt from the file, with the type spelled as the reference gives it, upper case included.
    EXPECT_EQ(store_.dataUrl(AIEventImageRef{saved->id, "photo.jpg", "IMAGE/JPEG"}),
              "data:IMAGE/JPEG;base64," + base64);

    // Data already there is not read again; a deleted file leaves the image without data.
    fs::remove(file);
    EXPECT_EQ(store_.hydrate({withData}), std::vector<Message>{withData});
    EXPECT_EQ(store_.hydrate({withoutData}), std::vector<Message>{withoutData});
    EXPECT_FALSE(store_.dataUrl(AIEventImageRef{saved->id, "photo.jpg", "IMAGE/JPEG"}));
    EXPECT_TRUE(store_.hydrate({}).empty());
}

TEST_F(AIAttachmentStoreTest, MalformedDataUrlsSaveNothingAndAreLogged) {
    // The last two have the right outer shape and fail on the payload itself: a trailing newline
    // and a "$".
    for (const char* bad : {"data:image/png;base64,", "data:image/png,QQ==", "data:;base64,QQ==", "nodata",
                            "data:image/png;base64,QQ==\n", "data:image/png;base64,Q$=="}) {
        // A new capture for each input, so a line logged for an earlier one cannot satisfy the
        // check.
        testing::LogCapture log;
        EXPECT_FALSE(store_.saveImage(bad, "a.png")) << bad;
        EXPECT_TRUE(log.contains("[TD-1011] 附件落盘失败：data URL 解析/解码失败（a.png）")) << bad;
    }
    // Failure must come before the folder is made, so bad input leaves no trace on disk.
    EXPECT_FALSE(fs::exists(store_.attachmentsDirectory()));
}

TEST_F(AIAttachmentStoreTest, UnwritableFolderSavesNothingAndIsLogged) {
    // A plain file in the place of .appdata stops the attachments folder from being created
    // beneath it, whatever the user's permissions.
    writeText(project_ / ".appdata", "a file where the folder should be");
    testing::LogCapture log;
    EXPECT_FALSE(store_.saveImageData({1, 2, 3}, "b.png", "image/png"));
    EXPECT_TRUE(log.contains("[TD-1011] 附件落盘失败：")) << ::testing::PrintToString(log.messages());
    EXPECT_TRUE(log.contains("（b.png）"));
}

TEST_F(AIAttachmentStoreTest, IdentifiersThatAreNotUUIDsNameNoFile) {
    // A file outside the attachment folder that a crafted identifier would reach.
    writeText(project_ / "secret.png", "private");
    // This file does exist in the right folder, so "x" has to be refused for its form and not for
    // want of a file.
    writeText(store_.attachmentsDirectory() / "x.png", "not an attachment name");
    // Seen from .appdata/attachments, "../../secret" plus ".png" names the file written above. The
    // last entry begins with a well-formed UUID, so checking a prefix would not be enough.
    for (const char* id :
         {"../../secret", "../x", "x", "", "/etc/passwd", "12345678-1234-1234-1234-123456789012/../../../secret"}) {
        AIImageAttachment image{id, "n", "image/png", std::nullopt};
        const auto hydrated = store_.hydrate(
            {Message{.role = "user", .images = std::vector<AIImageAttachment>{image}}});
        EXPECT_FALSE((*hydrated[0].images)[0].dataBase64) << id;
        EXPECT_FALSE(store_.dataUrl(AIEventImageRef{id, "n", "image/png"})) << id;
    }
    // Shows that the check still accepts a real UUID, here in upper case.
    EXPECT_TRUE(AIAttachmentStore::isAcceptableID("0E0B1A51-2C3D-4E5F-8A9B-0C1D2E3F4A5B"));
}

}  // namespace ai_attachment_store_test
}  // namespace qarn
