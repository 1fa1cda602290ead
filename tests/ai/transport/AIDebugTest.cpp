/*
 * Checks the debug log, which writes each message both to a file under the home folder and to the
 * logger at info level, and does neither while its flag is off. The fixture gives each test a
 * temporary home and resets the global state on both sides. The tests switch the flag on, log,
 * then read the file back to check its stamps, line integrity, size limit and permissions.
 */
#include "foundation/AIDebug.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/AppPaths.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using qarn::testing::LogCapture;
using qarn::testing::readText;
using qarn::testing::TempDir;

// A closing newline adds no empty entry, so two terminated lines give exactly two elements.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

// Builds the current local time in the shape the log uses. Every field is zero padded, 45678901 ns
// giving .045, so comparing two stamps as strings orders them within one year.
std::string localStamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d.%03ld", local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, now.tv_nsec / 1000000);
    return text;
}

// home_ is created before the constructor body and destroyed after the destructor body, so the
// paths are reset while the temporary folder exists.
class AIDebugTest : public ::testing::Test {
protected:
    AIDebugTest() : home_(true) { AppPaths::resetForTesting(); }
    ~AIDebugTest() override {
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }
    // Each test process has its own file.
    std::filesystem::path logFile() const {
        return home_.path() / "logs" / ("ai-debug-test-" + std::to_string(::getpid()) + ".log");
    }
    TempDir home_;
};

TEST_F(AIDebugTest, OffByDefaultAndSilentWhileOff) {
    EXPECT_FALSE(AIDebug::enabled.load());
    LogCapture capture;
    AIDebug::log("nothing to see");
    // Even the folder must not appear, which shows that no file work is done while the flag is
    // off.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "logs"));
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(AIDebugTest, AppendsTimeStampedLinesAndLogsAtInfo) {
    EXPECT_EQ(AIDebug::logFileURL(), logFile());
    AIDebug::enabled = true;
    LogCapture capture;
    const std::string before = localStamp();
    AIDebug::log("first message");
    AIDebug::log("第二条 message");
    const std::string after = localStamp();

    const auto written = lines(readText(logFile()));
    ASSERT_EQ(written.size(), 2u);
    const std::regex shape(R"(^(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d) (.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(written[0], m, shape)) << written[0];
    EXPECT_EQ(m[2].str(), "first message");
    // Stamps carry no year. Over New Year, before starts with 12-31 and after with 01-01, and the
    // bounds below would fail for a correct stamp.
    if (before <= after) {  // the same year
        EXPECT_LE(before, m[1].str());
        EXPECT_LE(m[1].str(), after);
    }
    ASSERT_TRUE(std::regex_match(written[1], m, shape)) << written[1];
    EXPECT_EQ(m[2].str(), "第二条 message");
    // lines() would also count two entries without the final newline, so it needs its own check.
    EXPECT_EQ(readText(logFile()).back(), '\n');

    EXPECT_EQ(capture.messages(LogLevel::info),
              (std::vector<std::string>{"[AI-Debug] first message", "[AI-Debug] 第二条 message"}));

    // Switched off again: nothing more is written.
    AIDebug::enabled = false;
    AIDebug::log("after");
    EXPECT_EQ(lines(readText(logFile())).size(), 2u);
    EXPECT_EQ(capture.messages().size(), 2u);
}

TEST_F(AIDebugTest, FileErrorsAreSwallowedButTheLoggerStillHearsIt) {
    {
        std::ofstream blocker(home_.path() / "logs");  // a file where the folder should be
    }
    AIDebug::enabled = true;
    LogCapture capture;
    EXPECT_NO_THROW(AIDebug::log("cannot be written"));
    EXPECT_EQ(capture.messages(LogLevel::info), (std::vector<std::string>{"[AI-Debug] cannot be written"}));
}

TEST_F(AIDebugTest, LinesFromManyThreadsStayWhole) {
    AIDebug::enabled = true;
    LogCapture capture;
    // The pattern below allows a single digit for the thread number, so threads must not exceed
    // ten.
    constexpr int threads = 4, perThread = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                AIDebug::log("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& w : workers) w.join();

    const auto written = lines(readText(logFile()));
    // 4 threads with 50 lines each make 200. A merged or split line would change this count or
    // miss the pattern.
    ASSERT_EQ(written.size(), static_cast<std::size_t>(threads * perThread));
    const std::regex shape(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d thread \d line \d+$)");
    for (const auto& line : written) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(AIDebugTest, TheFileIsEmptiedPastTwoMebibytesAndKeptPrivate) {
    AIDebug::enabled = true;
    AIDebug::log("first");
    struct stat folder {};
    ASSERT_EQ(::stat(logFile().parent_path().c_str(), &folder), 0);
    // The mask removes the file type bits and leaves the permissions: owner only, with no access
    // for group or others.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    struct stat file {};
    ASSERT_EQ(::stat(logFile().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    // The limit itself is still allowed. At exactly sizeLimit the line is appended and the old
    // first line survives; one byte more and the file is emptied before the line is written.
    for (uint64_t size : {AIDebug::sizeLimit, AIDebug::sizeLimit + 1}) {
        std::filesystem::resize_file(logFile(), size);
        AIDebug::log("next");
        const std::string text = readText(logFile());
        if (size == AIDebug::sizeLimit) {
            EXPECT_GT(text.size(), size);  // appended to
            EXPECT_NE(lines(text).front().find(" first"), std::string::npos);
        } else {
            ASSERT_EQ(lines(text).size(), 1u);
            EXPECT_EQ(text.substr(text.size() - 5), "next\n");
        }
    }
    // Deleted while the process runs: the next line starts a new file.
    std::filesystem::remove(logFile());
    AIDebug::log("line one\nline two");
    // A newline inside a message is written as it is, so one call gives two lines and only the
    // first has a stamp.
    const auto written = lines(readText(logFile()));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1], "line two");
    EXPECT_NE(written[0].find(" line one"), std::string::npos);
}

}  // namespace
}  // namespace qarn
