/*
 * Checks how the host's command line becomes a HostOptions value, which combinations are refused
 * and in what words, how a key file is read, and what the help and version texts contain. Most
 * tests pass a list of arguments, without the program name, to HostOptions::parse, then compare
 * either fields of the result or the text of the std::invalid_argument it throws. Those refusal
 * texts are compared whole, so a reworded message has to change here too. The key file test works
 * on real files in a temporary folder, and the last test runs the shell script to compare its
 * output with the help text.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "HostAssistant.h"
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
    // The rows fix the reading rules: a value after `=` runs to the end of the argument, so
    // `--project=/p=q` gives `/p=q`; a repeated option keeps its last value; help wins over
    // version in either order, and over a set-up action.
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
    // An empty value counts as a missing one in both forms, `--app-support=` and `--project`
    // followed by an empty argument. Client names are matched with their case, so `Cursor` is
    // refused although `cursor` is accepted.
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
            // Reached only when parse did not throw. Naming the first argument needs every row to
            // hold at least one.
            ADD_FAILURE() << arguments.front();
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

TEST(HostOptionsTest, ReadsTheAssistantOptions) {
    const HostOptions chat = HostOptions::parse({"--chat", "--ai-key-file", "/k", "--project=/p"});
    // Chat is a flag of an ordinary run, not an action of its own.
    EXPECT_EQ(chat.action, HostOptions::Action::run);
    EXPECT_TRUE(chat.chat);
    EXPECT_EQ(chat.aiKeyFile, "/k");
    EXPECT_EQ(chat.project, "/p");

    // Three options make up this one action; the first refused rows below show that leaving out
    // one or two of them is an error, whatever the order of the rest.
    const HostOptions provider = HostOptions::parse(
        {"--ai-provider", "Deep", "--ai-endpoint=https://x/v1", "--ai-model", "m"});
    EXPECT_EQ(provider.action, HostOptions::Action::aiProvider);
    EXPECT_EQ(provider.aiProvider, "Deep");
    EXPECT_EQ(provider.aiEndpoint, "https://x/v1");
    EXPECT_EQ(provider.aiModel, "m");
    EXPECT_EQ(HostOptions::parse({"--ai-local-model", "/m.gguf"}).action, HostOptions::Action::aiLocalModel);
    EXPECT_EQ(HostOptions::parse({"--ai-local-model", "/m.gguf", "--help"}).action, HostOptions::Action::help);

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--ai-provider", "Deep"}, "--ai-provider, --ai-endpoint and --ai-model go together"},
        {{"--ai-model", "m", "--ai-endpoint", "https://x"}, "--ai-provider, --ai-endpoint and --ai-model go together"},
        {{"--ai-provider", "D", "--ai-endpoint", "e", "--ai-model", "m", "--ai-local-model", "/m"},
         "only one of --ai-provider and --ai-local-model"},
        {{"--ai-local-model", "/m", "--write-kit", "/k"}, "the assistant's setup is an action of its own"},
        {{"--ai-provider", "D", "--ai-endpoint", "e", "--ai-model", "m", "--ai-key-file", "/k"},
         "--ai-provider reads its key from standard input, not from --ai-key-file"},
        {{"--ai-key-file"}, "option '--ai-key-file' needs a file"},
        {{"--ai-endpoint="}, "option '--ai-endpoint' needs a URL"},
    };
    for (const auto& [arguments, message] : refused) {
        try {
            HostOptions::parse(arguments);
            ADD_FAILURE() << arguments.front();
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

// A set-up action does its work and exits: an option of a run given with it would be ignored,
// as would two actions together, a capture of the system device and a key without the chat.
// Each such pair is refused with what goes wrong; --help and --version still answer.
TEST(HostOptionsTest, RefusesEveryPairOfOptionsThatCannotGoTogether) {
    using Arguments = std::vector<std::string>;
    // The left side is the name expected in the message, the right side a list that is complete by
    // itself. `--ai-provider` therefore brings its endpoint and model: without them the refusal
    // could be about the missing companions instead of the pair under test.
    const std::pair<std::string, Arguments> actions[] = {
        {"--connect-client", {"--connect-client", "cursor"}},
        {"--disconnect-client", {"--disconnect-client=codex"}},
        {"--write-kit", {"--write-kit", "/k"}},
        {"--ai-provider", {"--ai-provider", "D", "--ai-endpoint", "https://x/v1", "--ai-model", "m"}},
        {"--ai-local-model", {"--ai-local-model", "/m.gguf"}},
    };
    // `--ai-key-file` comes with `--chat`, because a key without the chat is refused for a reason
    // of its own, checked further down.
    const std::pair<std::string, Arguments> runOptions[] = {
        {"--project", {"--project", "/p"}},
        {"--audio-device", {"--audio-device", "null"}},
        {"--capture", {"--capture=/c.wav"}},
        {"--chat", {"--chat"}},
        {"--ai-key-file", {"--chat", "--ai-key-file", "/k"}},
    };
    // Turns both outcomes into a string, so one comparison covers them. An exception of another
    // type is not caught and fails the test.
    const auto refusal = [](const Arguments& arguments) -> std::string {
        try {
            HostOptions::parse(arguments);
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return "accepted";
    };
    // Takes the first list by value: the copy grows, and the tables stay as they are for the next
    // pair.
    const auto joined = [](Arguments first, const Arguments& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    for (const auto& [action, actionArguments] : actions) {
        for (const auto& [option, optionArguments] : runOptions) {
            // Both orders must give the same message, so the check cannot depend on which option
            // was read first.
            for (const Arguments& arguments :
                 {joined(actionArguments, optionArguments), joined(optionArguments, actionArguments)}) {
                SCOPED_TRACE(::testing::PrintToString(arguments));
                const std::string message = refusal(arguments);
                // The key option's list also holds `--chat`, and that is the name the general
                // message gives: `--write-kit` with it "does not go with --chat". With
                // `--ai-provider` the more specific message about standard input comes instead.
                const bool providerKey = action == "--ai-provider" && option == "--ai-key-file";
                EXPECT_EQ(message, providerKey
                                       ? "--ai-provider reads its key from standard input, not from --ai-key-file"
                                       : action + " does its work and exits: it does not go with " +
                                             (option == "--ai-key-file" ? "--chat" : option));
                // The list just refused becomes valid once `--help` follows it, so parse may not
                // throw on a conflict before it has seen the remaining arguments.
                EXPECT_EQ(HostOptions::parse(joined(arguments, {"--help"})).action, HostOptions::Action::help);
            }
        }
        // The outer loop brings each pair up twice, once in each order.
        for (const auto& [other, otherArguments] : actions) {
            if (other == action) continue;
            SCOPED_TRACE(action + " " + other);
            // Two assistant actions give the "only one of" message of their own, one assistant
            // action with a client or kit action gives the set-up message, and two actions without
            // the assistant give the third.
            const bool assistantSetup = action.starts_with("--ai-") || other.starts_with("--ai-");
            const std::string expected = action.starts_with("--ai-") && other.starts_with("--ai-")
                                             ? "only one of --ai-provider and --ai-local-model"
                                         : assistantSetup
                                             ? "the assistant's setup is an action of its own"
                                             : "only one of --connect-client, --disconnect-client and --write-kit";
            EXPECT_EQ(refusal(joined(actionArguments, otherArguments)), expected);
        }
    }
    // The device that counts is the last one given: among the accepted lists below, `system`
    // followed by `null` goes with a capture.
    EXPECT_EQ(refusal({"--capture", "/c.wav", "--audio-device", "system"}),
              "--capture records what the null device plays: it does not go with --audio-device system");
    EXPECT_EQ(refusal({"--ai-key-file", "/k"}),
              "--ai-key-file is the key of the assistant of --chat: it does not go without --chat");
    // What does go together.
    for (const Arguments& arguments :
         {Arguments{"--project", "/p", "--audio-device", "null", "--capture", "/c.wav", "--chat", "--ai-key-file",
                    "/k"},
          Arguments{"--audio-device", "system", "--audio-device", "null", "--capture", "/c.wav"},
          Arguments{"--app-support", "/a", "--write-kit", "/k"},
          Arguments{"--app-support", "/a", "--ai-local-model", "/m"}})
        EXPECT_EQ(refusal(arguments), "accepted") << ::testing::PrintToString(arguments);
}

TEST(HostOptionsTest, AKeyFileMustBePrivateAndHoldAKey) {
    testing::TempDir dir;
    const auto write = [&](const std::string& name, const std::string& text, fs::perms mode) {
        const fs::path file = dir / name;
        std::FILE* out = std::fopen(file.c_str(), "w");
        std::fputs(text.c_str(), out);
        std::fclose(out);
        // Replaces the mode that fopen left, which depends on the umask; otherwise a file meant to
        // be private could stay readable by the group.
        fs::permissions(file, mode, fs::perm_options::replace);
        return file;
    };
    const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
    // Blank lines are skipped, the first line with text is trimmed, and later lines are ignored.
    EXPECT_EQ(readHostKeyFile(write("ok", "\n  \n  sk-test \nsecond\n", ownerOnly)), "sk-test");
    // Each row has one fault only: the first two hold a usable key under too wide a mode, the last
    // has the right mode but only white space.
    const struct {
        const char* name;
        std::string text;
        fs::perms mode;
        const char* message;
    } refused[] = {
        {"group", "sk-test\n", ownerOnly | fs::perms::group_read, "may be read by others"},
        {"others", "sk-test\n", ownerOnly | fs::perms::others_read, "may be read by others"},
        {"empty", " \n\t\n", ownerOnly, "holds no key"},
    };
    for (const auto& c : refused) {
        try {
            readHostKeyFile(write(c.name, c.text, c.mode));
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find("sk-test"), std::string::npos) << "never shows the key";
        }
    }
    EXPECT_THROW(readHostKeyFile(dir / "missing"), std::runtime_error);
}

TEST(HostOptionsTest, HelpDocumentsEveryExitCode) {
    const std::string help = HostOptions::helpText();
    // The line break and indent before the number and the space after it keep a code from being
    // found inside a longer number. A new exit code must be added to this list by hand.
    for (int code : {HostOptions::ok, HostOptions::usage, HostOptions::projectUnavailable,
                     HostOptions::socketUnavailable, HostOptions::internalFailure, HostOptions::captureUnwritable,
                     HostOptions::saveFailed, HostOptions::folderInUse, HostOptions::keyRefused})
        EXPECT_NE(help.find("\n  " + std::to_string(code) + " "), std::string::npos) << code;
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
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
    // Reads to the end of the output before closing the pipe, so the script is not cut off while
    // writing. The chunk has no terminating zero, hence the explicit length.
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, got);
    // This is a wait status, not an exit code: it must first be shown that the script exited
    // rather than died of a signal.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Looks for the help as a part of the output, since the script adds lines of its own, such as
    // the one on QARN_JOBS.
    EXPECT_NE(output.find(HostOptions::helpText()), std::string::npos) << output;
    EXPECT_NE(output.find("QARN_JOBS"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(build));
}

}  // namespace
}  // namespace qarn
