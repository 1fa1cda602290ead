#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "HostOptions.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

TEST(HostOptionsTest, ReadsBothOptionFormsAndTheActions) {
    struct Case {
        std::vector<std::string> arguments;
        HostOptions::Action action;
        std::optional<std::string> appSupport;
        std::optional<std::string> project;
    };
    const Case cases[] = {
        {{}, HostOptions::Action::run, std::nullopt, std::nullopt},
        {{"--app-support", "/a", "--project", "/p"}, HostOptions::Action::run, "/a", "/p"},
        {{"--app-support=/a b", "--project=/p=q"}, HostOptions::Action::run, "/a b", "/p=q"},
        {{"--project", "/p", "--project", "/later"}, HostOptions::Action::run, std::nullopt, "/later"},
        {{"--version"}, HostOptions::Action::version, std::nullopt, std::nullopt},
        {{"--version", "-h"}, HostOptions::Action::help, std::nullopt, std::nullopt},
        {{"--help", "--version"}, HostOptions::Action::help, std::nullopt, std::nullopt},
        {{"--connect-client", "cursor"}, HostOptions::Action::connectClient, std::nullopt, std::nullopt},
        {{"--disconnect-client=claude_code", "--app-support", "/a"},
         HostOptions::Action::disconnectClient,
         "/a",
         std::nullopt},
        {{"--write-kit", "/k", "--help"}, HostOptions::Action::help, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const HostOptions options = HostOptions::parse(c.arguments);
        EXPECT_EQ(options.action, c.action);
        EXPECT_EQ(options.appSupport, c.appSupport);
        EXPECT_EQ(options.project, c.project);
    }
}

TEST(HostOptionsTest, RefusesWhatItDoesNotKnow) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"project"}, "unknown option 'project'"},
        {{"--project"}, "option '--project' needs a folder"},
        {{"--app-support="}, "option '--app-support' needs a folder"},
        {{"--project", ""}, "option '--project' needs a folder"},
        {{"--connect-client", "Cursor"},
         "unknown client 'Cursor' (claude_code, codex, cursor, vscode, qoder, doubao, zcode, other)"},
        {{"--write-kit", "/k", "--connect-client", "codex"},
         "only one of --connect-client, --disconnect-client and --write-kit"},
    };
    for (const auto& [arguments, message] : cases) {
        try {
            HostOptions::parse(arguments);
            ADD_FAILURE() << arguments.front();
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST(HostOptionsTest, HelpDocumentsEveryExitCode) {
    const std::string help = HostOptions::helpText();
    for (int code : {HostOptions::ok, HostOptions::usage, HostOptions::projectUnavailable,
                     HostOptions::socketUnavailable, HostOptions::internalFailure, HostOptions::saveFailed})
        EXPECT_NE(help.find("\n  " + std::to_string(code) + " "), std::string::npos) << code;
    EXPECT_EQ(HostOptions::versionText().rfind("qarn-host ", 0), 0u);
}

TEST(HostOptionsTest, TheRunScriptShowsTheSameHelpWithoutBuilding) {
    testing::TempDir dir;
    const fs::path build = dir / "no-build";
    const std::string command = "QARN_BUILD_DIR='" + build.string() + "' bash '" QARN_SOURCE_DIR "/scripts/run' --help";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(output.find(HostOptions::helpText()), std::string::npos) << output;
    EXPECT_NE(output.find("QARN_JOBS"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(build));
}

}  // namespace
}  // namespace qarn
