/*
 * Checks what Logger writes and where: captured entries, lines on standard error and a mirror file
 * that rotates by size. Some tests read entries through LogCapture; others point the standard
 * error descriptor at a file or at /dev/null while they log. That descriptor, the environment, the
 * mirror and the remembered log path belong to the whole process, so the tests put them back or
 * reset them, and running them in parallel threads of one process would mix their results.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "foundation/Logger.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::ScopedEnv;

TEST(Logger, EntriesCarryLevelSubsystemCategoryAndCallSite) {
    testing::LogCapture capture;
    // The info call must directly follow this declaration, since its entry is expected to carry
    // line __LINE__ + 1.
    const int line = __LINE__ + 1;
    Logger::info("[Settings] 已保存");
    Logger::warn("careful", "QarnKit/Other", 7);
    Logger::error("broken");

    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].level, LogLevel::info);
    EXPECT_EQ(entries[0].subsystem, "com.qarn.app");
    EXPECT_EQ(entries[0].category, "general");
    EXPECT_EQ(entries[0].file, "QarnKit/LoggerTest");
    EXPECT_EQ(entries[0].line, line);
    EXPECT_EQ(entries[0].text(), "[QarnKit/LoggerTest:" + std::to_string(line) + "] [Settings] 已保存");
    EXPECT_EQ(entries[1].level, LogLevel::warn);
    EXPECT_EQ(entries[1].text(), "[QarnKit/Other:7] careful");
    // A warn entry is spelled "default" in output, which the standard error test below relies on
    // too.
    EXPECT_STREQ(toString(entries[1].level), "default");
    EXPECT_EQ(entries[2].level, LogLevel::error);
}

TEST(Logger, DebugEntriesOnlyWhileSwitchIsExactlyOne) {
    testing::LogCapture capture;
    // A null pointer stands for the unset variable; the cast lets the list deduce one element
    // type, const char*.
    for (const char* value : {static_cast<const char*>(nullptr), "true", "yes", "01", " 1", "1 ", ""}) {
        ScopedEnv env("QARN_DEBUG", value);
        EXPECT_FALSE(Logger::isDebugMode()) << (value ? value : "(unset)");
        Logger::debug("hidden");
    }
    EXPECT_TRUE(capture.entries().empty());
    {
        ScopedEnv env("QARN_DEBUG", "1");
        EXPECT_TRUE(Logger::isDebugMode());
        Logger::debug("shown");
    }
    // The scope has ended, so the earlier environment applies again; the switch must not be 1
    // outside the test.
    Logger::debug("hidden again");
    EXPECT_EQ(capture.messages(LogLevel::debug), std::vector<std::string>{"shown"});
}

TEST(Logger, FormatDirectivesAreLiteral) {
    testing::LogCapture capture;
    // Used as a printf format, this text would make the logger read arguments that were never
    // passed.
    Logger::info("%d %@ %s %n 100%");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"%d %@ %s %n 100%"});
}

TEST(Logger, DebugLogPathIsReadOnce) {
    Logger::resetForTesting();
    {
        ScopedEnv unset("QARN_LOG_PATH", nullptr);
        EXPECT_EQ(Logger::debugLogPath(), "/tmp/app_debug.log");
    }
    Logger::resetForTesting();
    {
        ScopedEnv empty("QARN_LOG_PATH", "");
        EXPECT_EQ(Logger::debugLogPath(), "");
        // The path was already read by the call above, so this new value has no effect until the
        // next reset.
        ScopedEnv changed("QARN_LOG_PATH", "/tmp/elsewhere.log");
        EXPECT_EQ(Logger::debugLogPath(), "");
    }
    Logger::resetForTesting();
    EXPECT_STREQ(Logger::testLogPath, "/tmp/app_test.log");
    EXPECT_TRUE(Logger::isRunningTests());
}

TEST(Logger, FileIDDropsFoldersAndExtension) {
    EXPECT_EQ(Logger::fileID("/work/src/model/settings/SettingsStore.cpp"), "QarnKit/SettingsStore");
    EXPECT_EQ(Logger::fileID("Plain.h"), "QarnKit/Plain");
    EXPECT_EQ(Logger::fileID("NoExtension"), "QarnKit/NoExtension");
}

TEST(Logger, StandardErrorGetsOneLinePerEntry) {
    testing::TempDir dir;
    auto path = dir / "stderr.txt";
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // Keep a copy of the real standard error so it can be put back once the threads have been
    // joined.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    Logger::warn("two\nlines", "QarnKit/Thing", 12);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) Logger::info("concurrent entry", "QarnKit/T", i);
        });
    for (auto& t : threads) t.join();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One warning plus 4 * 50 concurrent entries; an unescaped newline in the warning would add a
    // line.
    ASSERT_EQ(lines.size(), 201u);
    EXPECT_EQ(lines[0], "default com.qarn.app general [QarnKit/Thing:12] two\\nlines");
    for (std::size_t i = 1; i < lines.size(); ++i)
        ASSERT_EQ(lines[i].rfind("info com.qarn.app general [QarnKit/T:", 0), 0u) << lines[i];
}

// The mirror is rotated at its size: the full file becomes "<path>.1", the one before "<path>.2",
// and no older file is kept, so a busy log stays bounded.
TEST(Logger, TheMirrorFileIsRotatedAtItsSizeKeepingTwoOldFiles) {
    testing::TempDir dir;
    const std::string path = (dir / "host.log").string();
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    constexpr std::uint64_t limit = 1000;
    ASSERT_TRUE(Logger::setMirrorFile(path, limit));
    // Each line takes at most 50 bytes and all 100 take 4980, more than three files of about 1000
    // can hold, so the oldest entries must be dropped.
    for (int i = 0; i < 100; ++i) Logger::info("entry " + std::to_string(i), "QarnKit/T", i);
    ASSERT_TRUE(Logger::setMirrorFile(""));
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(quiet);

    const auto text = [](const std::string& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_FALSE(std::filesystem::exists(path + ".3"));
    std::string all;
    // Oldest file first, so the joined text runs in the order of logging.
    for (const std::string& file : {path + ".2", path + ".1", path}) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        const std::string content = text(file);
        // A file is rotated by the entry that fills it, so none holds more than one entry past the limit.
        EXPECT_LT(content.size(), limit + 64) << file;
        all += content;
    }
    EXPECT_GE(text(path + ".1").size(), limit);
    // The newest entries, in order and without a gap, the last one included.
    const std::size_t last = all.find("] entry 99\n");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(last + std::string("] entry 99\n").size(), all.size());
    EXPECT_NE(all.find("] entry 90\ninfo com.qarn.app general [QarnKit/T:91] entry 91\n"), std::string::npos);
}

}  // namespace
}  // namespace qarn
