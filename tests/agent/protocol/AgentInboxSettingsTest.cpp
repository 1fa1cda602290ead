/*
 * Checks how the inbox folder typed by the user becomes an absolute path, and which folder is used
 * when none is given. The fixture points HOME and XDG_CONFIG_HOME into a temporary folder, so the
 * results depend on files the test writes and not on the account running it. The environment
 * belongs to the whole process, so the old values are put back when the fixture is destroyed.
 */
#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "agent/protocol/AgentInboxSettings.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

// Sets an environment variable for the scope of a test and restores it afterwards.
class ScopedEnvironment {
public:
    // Only the pointer to the name is kept, so the name must outlive the object, as a string
    // literal does. The old value is copied before setenv, which may invalidate what getenv
    // returned.
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        // A variable that did not exist before is removed again, since an empty value is not the
        // same as an unset one.
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class AgentInboxSettingsPaths : public ::testing::Test {
protected:
    // The order of these members matters: home and both variables are built from dir, and
    // destruction in reverse restores the environment before dir goes.
    testing::TempDir dir;
    std::string home = (dir.path() / "home").string();
    ScopedEnvironment homeVariable{"HOME", home};
    ScopedEnvironment configVariable{"XDG_CONFIG_HOME", (dir.path() / "config").string()};

    void writeUserDirs(const std::string& content) {
        std::filesystem::create_directories(dir.path() / "config");
        // Opening truncates the old file, and the temporary stream closes at the end of the
        // statement, so the content is complete before the code under test reads it.
        std::ofstream(dir.path() / "config" / "user-dirs.dirs") << content;
    }

    static std::string resolved(const std::string& directory) {
        return AgentInboxSettings{true, directory}.resolvedDirectoryURL().string();
    }
};

TEST_F(AgentInboxSettingsPaths, DefaultFolderIsTheMusicFolderInbox) {
    EXPECT_EQ(AgentInboxSettings::defaultDirectoryURL(), home + "/Music/Qarn Inbox");
    EXPECT_EQ(AgentInboxSettings::defaults().resolvedDirectoryURL(), home + "/Music/Qarn Inbox");
    // A text of nothing but white space counts as no folder, and this includes the Unicode
    // ideographic space, no-break space and line separator.
    EXPECT_EQ(resolved("   \n"), home + "/Music/Qarn Inbox");
    EXPECT_EQ(resolved("\t\u3000\u00a0\u2028"), home + "/Music/Qarn Inbox");
    EXPECT_FALSE(std::filesystem::exists(home + "/Music"));  // never created

    writeUserDirs(
        "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
    EXPECT_EQ(AgentInboxSettings::defaultDirectoryURL(), home + "/Tunes/Qarn Inbox");
    writeUserDirs("XDG_MUSIC_DIR=\"/srv/music/\"\n");
    // The trailing slash does not lead to a doubled one when the inbox name is added.
    EXPECT_EQ(AgentInboxSettings::defaultDirectoryURL(), "/srv/music/Qarn Inbox");
    // A folder switched off (the home folder itself) or a malformed line falls back to ~/Music.
    writeUserDirs("XDG_MUSIC_DIR=\"$HOME/\"\n");
    EXPECT_EQ(AgentInboxSettings::defaultDirectoryURL(), home + "/Music/Qarn Inbox");
    writeUserDirs("XDG_MUSIC_DIR=Tunes\n");
    EXPECT_EQ(AgentInboxSettings::defaultDirectoryURL(), home + "/Music/Qarn Inbox");
}

TEST_F(AgentInboxSettingsPaths, TypedFoldersResolve) {
    std::string cwd = std::filesystem::current_path().string();
    const passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    // The expected path comes from the user database because ~root does not follow HOME. The text
    // is copied, as getpwnam may reuse its storage.
    std::string rootHome = root->pw_dir;
    struct Case {
        std::string directory;
        std::string expected;
    };
    // White space is trimmed at the ends but kept inside, as in "A B". Doubled and trailing
    // slashes go, though "/" itself remains. An unknown user after the tilde leaves the text as an
    // ordinary relative name, resolved against the working directory.
    const Case cases[] = {
        {" ~/Drop ", home + "/Drop"},
        {"~/Drop/", home + "/Drop"},
        {"~", home},
        {"\u3000~/A B\n", home + "/A B"},
        {"/data//inbox/", "/data/inbox"},
        {"/", "/"},
        {"rel/inbox", cwd + "/rel/inbox"},
        {"~root/in", rootHome + "/in"},
        {"~no-such-user-q7/in", cwd + "/~no-such-user-q7/in"},
    };
    for (const Case& c : cases) {
        // The inbox is switched off here, which has no effect on the path.
        AgentInboxSettings settings{false, c.directory};
        EXPECT_EQ(settings.resolvedDirectoryURL(), c.expected) << c.directory;
        EXPECT_EQ(settings.displayDirectoryPath(), c.expected) << c.directory;
    }
}

TEST_F(AgentInboxSettingsPaths, NulCharactersStayInThePath) {
    // The explicit length keeps the text past the NUL: 7 characters before it, the NUL, and 3
    // after it make 11.
    std::string typed("/tmp/in\0box", 11);
    EXPECT_EQ((AgentInboxSettings{true, typed}.displayDirectoryPath()), typed);
}

}  // namespace
}  // namespace qarn
