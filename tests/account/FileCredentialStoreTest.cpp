/*
 * Tests the credential store against real files. The first test writes through one store and reads
 * through a second over the same folder, checking values, file modes and key names. The second
 * breaks a valid file in one way at a time and expects every operation to be refused with the
 * matching reason, and the file to stay as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/FileCredentialStore.h"
#include "platform/Files.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission and special bits, so a private regular file gives 0600.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(FileCredentialStore, SecretsSurviveTheStoreInAPrivateFileInAPrivateFolder) {
    testing::TempDir dir;
    const fs::path folder = dir / "support";
    // The folder is opened to 0755 below, so the 0700 expected later can only come from the store.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    // The dot in the client name is there to be escaped: it must appear as %2E in the file.
    const CredentialKey token = CredentialKey::agentClientToken("client.1");
    const CredentialKey account = CredentialKey::qarnAccountToken();
    {
        // This store is gone before the next one opens, so what the second reads must come from
        // disk.
        FileCredentialStore store(folder);
        EXPECT_EQ(store.secret(token), std::nullopt);  // no file yet
        store.deleteSecret(token);                     // nothing to delete
        // Neither a read nor a delete may create the file.
        EXPECT_FALSE(fs::exists(store.file()));
        store.saveSecret("qrn_first", token);
        store.saveSecret("acct", account);
        // Saving again under the same key replaces the first value and must leave the account's
        // token alone.
        store.saveSecret("qrn_second", token);
    }
    FileCredentialStore again(folder);
    EXPECT_EQ(again.file(), folder / "credentials.json");
    EXPECT_EQ(again.secret(token), "qrn_second");
    EXPECT_EQ(again.secret(account), "acct");
    EXPECT_EQ(modeOf(again.file()), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    // Filed under the keys' storage names, nothing left of the atomic write beside it.
    EXPECT_NE(readFile(again.file()).find("\"agent-client-token-client%2E1\": \"qrn_second\""), std::string::npos);
    EXPECT_TRUE(removeAtomicWriteLeftovers(folder).empty());

    again.deleteSecret(token);
    EXPECT_EQ(again.secret(token), std::nullopt);
    EXPECT_EQ(again.secret(account), "acct");
}

// Each case starts from a valid private file, so the refusal can only be due to its own change.
TEST(FileCredentialStore, AFileOthersCouldReadOrThatIsNotOursIsRefusedAndLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> setUp;
        const char* message;
    };
    const std::string valid = R"({"secrets": {"qarn-account-token": "acct"}, "version": 1})";
    // The last three cases rewrite the content through a stream, which keeps the mode at 0600, so
    // they must fail on content alone.
    const Case cases[] = {
        {"readable by others", [](const fs::path& file) { ::chmod(file.c_str(), 0644); },
         "other users can read or change it (mode 0644); make it private with \"chmod 600 "},
        {"writable by the group", [](const fs::path& file) { ::chmod(file.c_str(), 0620); },
         "other users can read or change it (mode 0620)"},
        {"a link",
         [](const fs::path& file) {
             // The target keeps its valid content and private mode, which leaves the link as the
             // only reason to refuse. The link's path is relative to its own folder.
             fs::rename(file, file.parent_path() / "elsewhere.json");
             fs::create_symlink("elsewhere.json", file);
         },
         "it is a symbolic link"},
        {"not JSON", [](const fs::path& file) { std::ofstream(file) << "{\"secrets\": "; },
         "it is not a credentials file Qarn can read"},
        {"another shape", [](const fs::path& file) { std::ofstream(file) << R"({"secrets": {"a": 1}})"; },
         "it is not a credentials file Qarn can read"},
        {"a later version", [](const fs::path& file) { std::ofstream(file) << R"({"secrets": {}, "version": 2})"; },
         "it is not a credentials file Qarn can read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        const fs::path file = dir / "credentials.json";
        writeFileAtomically(file, valid, 0600);
        c.setUp(file);
        // Taken after the change, so the comparison at the end is with the broken file and not the
        // valid one.
        const std::string before = readFile(file);
        const unsigned modeBefore = modeOf(file);
        FileCredentialStore store(dir.path());
        const CredentialKey key = CredentialKey::qarnAccountToken();
        // Saving and deleting must be refused just like reading, or they could overwrite a file
        // the store does not accept.
        for (const auto& operation : std::vector<std::function<void()>>{
                 [&] { store.secret(key); }, [&] { store.saveSecret("new", key); }, [&] { store.deleteSecret(key); }}) {
            try {
                operation();
                // Reached only when the operation returned normally; it records the failure and
                // lets the remaining operations run.
                ADD_FAILURE() << "not refused";
            } catch (const FileError& error) {
                EXPECT_NE(std::string(error.what()).find("Refusing to use the credentials file"), std::string::npos);
                EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            }
        }
        EXPECT_EQ(readFile(file), before);
        EXPECT_EQ(modeOf(file), modeBefore);
    }
}

}  // namespace
}  // namespace qarn
