/*
 * Tests how the server is added to, found in and removed from the claude program through its
 * command line, and how that program is located. Tests that need the program mostly set the answer
 * files of a FakeClaude, call AgentSetupCLI with the real executor, so that child processes do
 * run, and then check the result against the recorded calls. Answers have to be set before the
 * call, and the record grows as long as the fake lives, so a test that compares it whole takes a
 * fresh one. The functions that only read listing text are tested on strings alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/setup/AgentSetupCLI.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// The execute bits are what the search for a program goes by: the same file written with writeText
// alone is passed over.
void makeExecutable(const fs::path& path, const std::string& text) {
    writeText(path, text);
    ::chmod(path.c_str(), 0755);
}

// A stand-in for the claude program: answers from files beside it and records every call.
class FakeClaude {
public:
    // The defaults describe a working program with an empty list whose help offers --scope for
    // add; a test overrides the answers it cares about.
    FakeClaude() {
        // Each call is recorded before it is answered, so failed ones appear too; arguments are
        // joined by blanks, which hides where one ends. Exit codes come from the .status files.
        // Unless a remove-help file exists, `mcp remove --help` gets the same text and status as a
        // real removal. A missing add.out is tolerated, and an unknown command ends with 64.
        makeExecutable(program(), R"SH(#!/bin/bash
d="$(dirname "$0")"
printf '%s\n' "$*" >> "$d/calls"
case "$1 $2" in
  "mcp add")
    if [ "$3" = "--help" ]; then cat "$d/help"; exit "$(cat "$d/help.status")"; fi
    cat "$d/add.out" 2>/dev/null; exit "$(cat "$d/add.status")" ;;
  "mcp list") cat "$d/list"; exit "$(cat "$d/list.status")" ;;
  "mcp remove")
    if [ "$3" = "--help" ] && [ -e "$d/remove-help" ]; then cat "$d/remove-help"; exit 0; fi
    cat "$d/remove.out"; exit "$(cat "$d/remove.status")" ;;
esac
exit 64
)SH");
        set("help", "Usage: claude mcp add [options] <name> <commandOrUrl> [args...]\n  -s, --scope <scope>\n");
        set("help.status", "0");
        set("list", "No MCP servers configured.\n");
        set("list.status", "0");
        set("add.status", "0");
        set("remove.out", "");
        set("remove.status", "0");
    }
    fs::path program() const { return dir.path() / "claude"; }
    void set(const std::string& name, const std::string& text) const { writeText(dir.path() / name, text); }
    std::string calls() const { return readText(dir.path() / "calls"); }

    TempDir dir;
};

// The tests repeat these arguments as text in the expected calls and in the listings of a current
// entry, so a change here has to be made there too.
const std::vector<std::string> cliArgs = {"--socket", "/s/agent.sock", "--token-file", "/h/.tok"};

TEST(AgentSetupCLITest, CombinesOutputsAndReadsStatuses) {
    struct Case {
        std::string out, err, combined;
    };
    // A line feed joins the two outputs when both have text; an empty one adds neither text nor a
    // blank line.
    for (const Case& c : {Case{"a", "b", "a\nb"}, Case{"", "b", "b"}, Case{"a", "", "a"}, Case{"", "", ""}})
        EXPECT_EQ((AgentSetupCommandResult{0, c.out, c.err, std::nullopt, false}.combinedOutput()), c.combined);
    EXPECT_TRUE((AgentSetupCommandResult{0, "", "", std::nullopt, false}).succeeded());
    EXPECT_FALSE((AgentSetupCommandResult{9, "", "", std::nullopt, false}).succeeded());
    // A status of 0 is not enough: a time limit that was hit, or the flag in the last field, makes
    // the result a failure.
    EXPECT_FALSE((AgentSetupCommandResult{0, "", "", 60.0, false}).succeeded());
    EXPECT_FALSE((AgentSetupCommandResult{0, "", "", std::nullopt, true}).succeeded());
}

TEST(AgentSetupCLITest, ResolvesPathsThenTheSearchPathThenFixedFolders) {
    TempDir root;
    makeExecutable(root / "y/claude", "#!/bin/sh\n");
    makeExecutable(root / "home/.local/bin/claude", "#!/bin/sh\n");
    writeText(root / "x/claude", "not executable");
    const fs::path home = root / "home";
    // Begins with a colon and has two in a row. A shell reads such empty entries as the current
    // folder; here they must not disturb the search, which passes x, where the file is not
    // executable, and settles on y.
    const std::string search = ":" + (root / "x").string() + "::" + (root / "y").string();
    EXPECT_EQ(AgentSetupCLI::resolveExecutable("claude", search, home), (root / "y/claude").string());
    // With no usable file on the search path, the fixed folders below the given home are tried.
    EXPECT_EQ(AgentSetupCLI::resolveExecutable("claude", (root / "x").string(), home),
              (home / ".local/bin/claude").string());
    makeExecutable(home / "bin/claude", "#!/bin/sh\n");
    // A name with a slash is taken as a path and wins over the claude in y. The tilde stands for
    // the home passed in, not for that of the process.
    EXPECT_EQ(AgentSetupCLI::resolveExecutable("~/bin/claude", search, home), (home / "bin/claude").string());
    // A path that leads nowhere gives no result, although the same search path would have found a
    // claude by name.
    EXPECT_FALSE(AgentSetupCLI::resolveExecutable("~/none/claude", search, home));
}

TEST(AgentSetupCLITest, ReadsTheListingByName) {
    EXPECT_TRUE(AgentSetupCLI::listedServerLine("qarn", "  qarn: /bin/q --socket x - ✓ Connected\n"));
    // A line with nothing before its colon still counts when the name follows it.
    EXPECT_TRUE(AgentSetupCLI::listedServerLine("qarn", "other: x\n:qarn\n"));
    // The name is compared whole and with its case, so neither `Qarn` nor `qarnish` matches.
    EXPECT_FALSE(AgentSetupCLI::listedServerLine("qarn", "Qarn: /bin/q\nqarnish: x\n"));
}

// Colour and list marks are taken away before the name is read: a listing dressed up for a terminal
// shows the same server as a plain one.
TEST(AgentSetupCLITest, ReadsAColouredOrBulletedListing) {
    const std::string plain = "qarn: /q/qarn-mcp --token-file /h/t";
    // Beyond colours and list marks these include a terminal hyperlink, whose address sits between
    // escape sequences ended by a bell, and a name in quotes.
    const std::string shapes[] = {
        "\x1b[1mqarn\x1b[0m: /q/qarn-mcp --token-file /h/t",
        "\x1b[32m\u2022\x1b[0m qarn: /q/qarn-mcp --token-file /h/t",
        "  \u2022 qarn: /q/qarn-mcp --token-file /h/t",
        "- qarn: /q/qarn-mcp --token-file /h/t",
        "* qarn: /q/qarn-mcp --token-file /h/t",
        "\u2713 qarn: /q/qarn-mcp --token-file /h/t",
        "\u2717\tqarn: /q/qarn-mcp --token-file /h/t",
        "\x1b]8;;file:///q\x07qarn\x1b]8;;\x07: /q/qarn-mcp --token-file /h/t",
        "\"qarn\": /q/qarn-mcp --token-file /h/t",
    };
    for (const std::string& shape : shapes) {
        // Another server stands first, so the right line has to be picked out, not just the first
        // one.
        const auto line = AgentSetupCLI::listedServerLine("qarn", "other: x\n" + shape + "\n");
        // An ASSERT, because the line is dereferenced next.
        ASSERT_TRUE(line) << shape;
        EXPECT_EQ(AgentSetupCLI::lineReads(*line, "/h/t"), AgentSetupCLI::Reading::names) << shape;
    }
    EXPECT_EQ(AgentSetupCLI::plainListingLine("\x1b[1mqarn\x1b[0m: x"), "qarn: x");
    // The text after the mark already begins with `qarn: `, so the name stands there twice; the
    // indent and the bullet go and the rest stays as it was.
    EXPECT_EQ(AgentSetupCLI::plainListingLine("  \u2022 qarn: " + plain), "qarn: " + plain);
}

// The listing a disconnection reads: every line named `qarn` and every line that starts our program
// under any name.
TEST(AgentSetupCLITest, ListsEveryServerThatStartsOurProgram) {
    FakeClaude claude;
    // The first line matches by its name, the second by its program although it is called old. The
    // third starts qarn-mcp-helper, which merely begins like our program, and is left out. The
    // lines come back without colour codes.
    claude.set("list",
               "\x1b[1mqarn\x1b[0m: /q/qarn-mcp (stdio)\nold: /opt/q/qarn-mcp --socket /s\n"
               "other: /usr/bin/qarn-mcp-helper\n");
    const auto lines = AgentSetupCLI::listedServer(claude.program().string(), "qarn",
                                                   AgentSetupCLI::defaultExecutor(30));
    EXPECT_EQ(lines, (std::vector<std::string>{"qarn: /q/qarn-mcp (stdio)", "old: /opt/q/qarn-mcp --socket /s"}));
}

// A listed line reads a token file when the path stands in it whole, however the listing writes it;
// a line showing a file of that name otherwise cannot be told apart, and one showing another file
// does not read it.
TEST(AgentSetupCLITest, TellsWhetherAListedLineReadsATokenFile) {
    using R = AgentSetupCLI::Reading;
    // The blank is the hard part: a reader that split the line at blanks would see `/home/a` and
    // miss the path.
    const std::string spaced = "/home/a b/.qarn-agent-token";
    // Some cases traced: `/h/.qarn-agent-token-cursor` begins with the path but goes on, so it is
    // another file. `~/.qarn-agent-token` has the right file name without the full path, so it is
    // unclear. `/home/a b/.qarn-age...` matches the path up to the cut, so ours may stand there,
    // whereas `/srv/other/tok…` could not grow into it and is another file.
    const struct {
        std::string line;
        std::string path;
        R reading;
    } cases[] = {
        {"qarn: /q/qarn-mcp --socket /s --token-file /h/.qarn-agent-token - ✓ Connected", "/h/.qarn-agent-token",
         R::names},
        {"qarn: /q/qarn-mcp --token-file " + spaced, spaced, R::names},
        {"qarn: /q/qarn-mcp --token-file " + spaced + " - ✗ Failed to connect", spaced, R::names},
        {"qarn: \"/q/qarn-mcp\" \"--token-file\" \"" + spaced + "\"", spaced, R::names},
        {"qarn: /q/qarn-mcp --token-file '" + spaced + "'", spaced, R::names},
        {"qarn: /q/qarn-mcp --token-file /home/a\\ b/.qarn-agent-token", spaced, R::names},
        {"qarn: /q/qarn-mcp --token-file=" + spaced, spaced, R::names},
        {"qarn: /q/qarn-mcp --token-file ~/.qarn-agent-token", "/h/.qarn-agent-token", R::unclear},
        {"qarn: /q/qarn-mcp --token-file \"b/.qarn-agent-token\"", spaced, R::unclear},
        {"qarn: /q/qarn-mcp --token-file /h/.qarn-agent-token-cursor", "/h/.qarn-agent-token", R::other},
        {"qarn: /q/qarn-mcp --token-file /h/x.qarn-agent-token", "/h/.qarn-agent-token", R::other},
        // Our program, but no token file shown: it may read ours.
        {"qarn: /q/qarn-mcp --socket /s", "/h/.qarn-agent-token", R::unclear},
        {"qarn: /q/qarn-mcp (stdio)", "/h/.qarn-agent-token", R::unclear},
        {"qarn: /q/qarn-mcp", "/h/.qarn-agent-token", R::unclear},
        {"qarn: /q/qarn-mcp --token-file \"/h/.qarn-agent-token-codex\"", "/h/.qarn-agent-token", R::other},
        {"qarn: /q/qarn-mcp --token-file /home/a b/.qarn-agent-token2", spaced, R::other},
        // Cut short where ours may stand: it cannot be told; where what it shows is not ours, it is not.
        {"qarn: /q/qarn-mcp --token-file /home/a b/.qarn-agent-tok\u2026", spaced, R::cutShort},
        {"qarn: /q/qarn-mcp --token-file /home/a b/.qarn-age...", spaced, R::cutShort},
        {"qarn: /q/qarn-mcp --token-file \"/home/a b/.qarn\u2026 - \u2713 Connected", spaced, R::cutShort},
        {"qarn: /q/qarn-mcp --token-file /srv/other/tok\u2026", spaced, R::other},
        {"qarn: /q/qarn-mcp --socket /s --to\u2026", spaced, R::cutShort},
        {"qarn: /q/qarn\u2026", spaced, R::cutShort},
        // The user's own server of that name: another program, shown whole, with no file of that name.
        {"qarn: /opt/their/qarn --port 7", spaced, R::other},
        {"qarn: \"/opt/their/qarn\" - \u2713 Connected", spaced, R::other},
        {"qarn: /opt/their/qarn --config /h/.qarn-agent-token", spaced, R::unclear},
        {"qarn: (stdio)", spaced, R::unclear},
    };
    for (const auto& c : cases) EXPECT_EQ(AgentSetupCLI::lineReads(c.line, c.path), c.reading) << c.line;
}

TEST(AgentSetupCLITest, AddsWithTheUserScopeWhenTheHelpOffersIt) {
    FakeClaude claude;
    const auto executor = AgentSetupCLI::defaultExecutor(30);
    // Asks for the help, then the listing, then adds. The `--` before our program keeps claude
    // from taking --socket and --token-file as options of its own.
    const auto outcome = AgentSetupCLI::installClaudeCode(claude.program().string(), "qarn", "/bin/qarn-mcp", cliArgs,
                                                          executor);
    EXPECT_EQ(outcome.kind, AgentSetupCLIOutcome::Kind::written);
    EXPECT_EQ(claude.calls(),
              "mcp add --help\nmcp list\n"
              "mcp add --scope user qarn -- /bin/qarn-mcp --socket /s/agent.sock --token-file /h/.tok\n");

    // This help has no --scope, so the add names none. The listing fails as well, and the add
    // still goes ahead.
    FakeClaude plain;
    plain.set("help", "Usage: claude mcp add <name> <command>\n");
    plain.set("list.status", "1");
    AgentSetupCLI::installClaudeCode(plain.program().string(), "qarn", "/bin/qarn-mcp", {}, executor);
    EXPECT_EQ(plain.calls(), "mcp add --help\nmcp list\nmcp add qarn -- /bin/qarn-mcp\n");
}

TEST(AgentSetupCLITest, KeepsACurrentEntryAndReplacesAStaleOne) {
    const auto executor = AgentSetupCLI::defaultExecutor(30);
    FakeClaude current;
    // Program and arguments equal what would be added, and the state after the dash plays no part,
    // so the calls end with the listing.
    current.set("list", "qarn: /bin/qarn-mcp --socket /s/agent.sock --token-file /h/.tok - ✓ Connected\n");
    EXPECT_EQ(
        AgentSetupCLI::installClaudeCode(current.program().string(), "qarn", "/bin/qarn-mcp", cliArgs, executor).kind,
        AgentSetupCLIOutcome::Kind::alreadyPresent);
    EXPECT_EQ(current.calls(), "mcp add --help\nmcp list\n");

    FakeClaude stale;
    // The program path alone differs. The line still names our token file, which marks the entry
    // as ours and lets it be replaced: removed first, then added anew.
    stale.set("list", "qarn: /old/qarn-mcp --socket /s/agent.sock --token-file /h/.tok - ✗ Failed\n");
    EXPECT_EQ(
        AgentSetupCLI::installClaudeCode(stale.program().string(), "qarn", "/bin/qarn-mcp", cliArgs, executor).kind,
        AgentSetupCLIOutcome::Kind::written);
    // Its remove cannot name the scope: it is asked once the listing shows no other server of that name.
    EXPECT_NE(
        stale.calls().find("mcp remove --help\nmcp list\nmcp remove qarn\nmcp add --scope user qarn -- /bin/qarn-mcp"),
        std::string::npos)
        << stale.calls();
}

// A remove that cannot name the scope the add named, or an add that named none, leaves the program
// to choose: it is asked only while the program lists no server of that name but ours; one of the
// user's own beside it stops it with nothing removed.
TEST(AgentSetupCLITest, ARemoveThatCannotNameTheScopeTakesOnlyOurs) {
    const auto executor = AgentSetupCLI::defaultExecutor(30);
    // The token path in this line is the one passed to the removal below, by which it is told from
    // the user's line.
    const std::string ours = "qarn: /bin/qarn-mcp --socket /s/agent.sock --token-file /h/.tok\n";
    const std::string users = "qarn: /opt/their/qarn --port 7\n";
    // An empty scope means that the add named none, so the removal cannot name one either, even
    // where the help offers it. The listing decides in the rows without a usable scope; with one,
    // the user's server beside ours is no obstacle.
    const struct {
        const char* name;
        std::string help;
        std::optional<std::string> scope;
        std::string listing;
        const char* removes;  // null: refused
    } rows[] = {
        {"scope offered", "claude mcp remove [options] <name> --scope", "user", users + ours,
         "mcp remove --scope user qarn"},
        {"scope not offered, ours alone", "claude mcp remove <name>", "user", ours, "mcp remove qarn"},
        {"scope not offered, the user's beside", "claude mcp remove <name>", "user", users + ours, nullptr},
        {"add named none, the user's beside", "claude mcp remove [options] <name> --scope", "", users + ours, nullptr},
        {"add named none, ours alone", "claude mcp remove [options] <name> --scope", "", ours, "mcp remove qarn"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeClaude claude;
        claude.set("remove-help", row.help);
        claude.set("list", row.listing);
        if (row.removes) {
            EXPECT_TRUE(
                AgentSetupCLI::removeClaudeCode(claude.program().string(), "qarn", executor, row.scope, {"/h/.tok"}));
            // The line feed ties the match to the end of a recorded call, so no further arguments
            // may follow.
            EXPECT_NE(claude.calls().find(std::string(row.removes) + "\n"), std::string::npos) << claude.calls();
            continue;
        }
        try {
            AgentSetupCLI::removeClaudeCode(claude.program().string(), "qarn", executor, row.scope, {"/h/.tok"});
            ADD_FAILURE() << "removed";
        } catch (const AgentSetupCLIError& error) {
            // A search limited to position 0 tests how the message begins.
            EXPECT_EQ(std::string(error.what()).rfind("Not removed: ", 0), 0u) << error.what();
        }
        // Asking for the help leaves its own line in the record, so the test looks for a removal
        // by name and not for an empty record.
        EXPECT_EQ(claude.calls().find("mcp remove qarn"), std::string::npos) << claude.calls();
    }
}

// A server of that name that is not ours is the user's: the connection through the program is
// refused and nothing of it is removed; a listing cut short where ours may stand is refused too.
TEST(AgentSetupCLITest, AServerOfThatNameThatIsNotOursIsNeverReplaced) {
    const auto executor = AgentSetupCLI::defaultExecutor(30);
    // One reason to refuse in each row: another program; a token path cut at `/h/.to`, which could
    // go on to `/h/.tok`; and a line that shows no program at all.
    const struct {
        std::string listing;
        std::string says;
    } rows[] = {
        {"qarn: /opt/their/qarn --port 7 - \u2713 Connected\n", "does not start qarn-mcp"},
        {"qarn: /bin/qarn-mcp --socket /s/agent.sock --token-file /h/.to\u2026\n", "cut its line short"},
        {"qarn: (stdio)\n", "cannot be told apart"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.listing);
        FakeClaude claude;
        claude.set("list", row.listing);
        try {
            AgentSetupCLI::installClaudeCode(claude.program().string(), "qarn", "/bin/qarn-mcp", cliArgs, executor);
            ADD_FAILURE() << "added";
        } catch (const AgentSetupCLIError& error) {
            EXPECT_NE(std::string(error.what()).find(row.says), std::string::npos) << error.what();
            // The refusal comes before `mcp add` is started, so nothing can have been registered
            // and the caller has nothing to undo.
            EXPECT_FALSE(error.mayHaveRegistered());
        }
        // The whole record is compared, which rules out a removal as well as an add.
        EXPECT_EQ(claude.calls(), "mcp add --help\nmcp list\n");
    }
}

// The removal names the scope the add used when the program's help offers scopes.
TEST(AgentSetupCLITest, RemovesInTheScopeItAddedIn) {
    const auto executor = AgentSetupCLI::defaultExecutor(30);
    FakeClaude claude;
    // No remove-help file is set, so this text answers both the help request and the removal
    // itself.
    claude.set("remove.out", "Usage: claude mcp remove [options] <name>\n  -s, --scope <scope>\n");
    // No scope is passed, and the removal then names user. Since it can name one, the listing is
    // not asked for, as the two recorded calls show.
    EXPECT_TRUE(AgentSetupCLI::removeClaudeCode(claude.program().string(), "qarn", executor));
    EXPECT_EQ(claude.calls(), "mcp remove --help\nmcp remove --scope user qarn\n");
}

TEST(AgentSetupCLITest, UnusableHelpAndFailedAddsAreReported) {
    const auto executor = AgentSetupCLI::defaultExecutor(30);
    FakeClaude failing;
    // A help that fails, or one that is not recognised, gives an outcome and not an exception.
    failing.set("help.status", "1");
    EXPECT_EQ(AgentSetupCLI::installClaudeCode(failing.program().string(), "qarn", "/q", {}, executor),
              (AgentSetupCLIOutcome{AgentSetupCLIOutcome::Kind::unavailable, "`claude mcp add` is not available"}));
    FakeClaude odd;
    odd.set("help", "something else\n");
    EXPECT_EQ(
        AgentSetupCLI::installClaudeCode(odd.program().string(), "qarn", "/q", {}, executor),
        (AgentSetupCLIOutcome{AgentSetupCLIOutcome::Kind::unavailable, "`claude mcp add` help is not recognized"}));
    FakeClaude refused;
    // Here the add was really tried, so its failure is thrown. The message carries the exit code
    // and the program's output without the blanks around it.
    refused.set("add.status", "3");
    refused.set("add.out", "  boom\n");
    try {
        AgentSetupCLI::installClaudeCode(refused.program().string(), "qarn", "/q", {}, executor);
        ADD_FAILURE() << "added";
    } catch (const AgentSetupCLIError& error) {
        EXPECT_EQ(std::string(error.what()), "`claude mcp add` failed (exit 3): boom");
    }
}

TEST(AgentSetupCLITest, RemovesOrReportsThatNothingWasThere) {
    const auto executor = AgentSetupCLI::defaultExecutor(30);
    FakeClaude claude;
    EXPECT_TRUE(AgentSetupCLI::removeClaudeCode(claude.program().string(), "qarn", executor));
    // One exit code with two meanings: if the text says that no such server was found, the removal
    // returns false, as there was nothing to do; any other text, such as the denied permission
    // below, is an error.
    claude.set("remove.status", "1");
    claude.set("remove.out", "No MCP server found with name: qarn\n");
    EXPECT_FALSE(AgentSetupCLI::removeClaudeCode(claude.program().string(), "qarn", executor));
    claude.set("remove.out", "permission denied\n");
    EXPECT_THROW(AgentSetupCLI::removeClaudeCode(claude.program().string(), "qarn", executor), AgentSetupCLIError);
}

// A program that hangs is stopped at the time limit, or at once when the run is cancelled, and the
// error says which, never an exit status that no program gave.
TEST(AgentSetupCLITest, AHungProgramIsReportedAsTimedOutOrInterrupted) {
    TempDir dir;
    // exec puts sleep in the place of bash, so the process that gets stopped is the one that hangs
    // and no child is left behind holding the output open.
    makeExecutable(dir / "hung", "#!/bin/bash\nexec sleep 600\n");
    const std::string program = (dir / "hung").string();
    try {
        // The help request is the first call a removal makes, so that is the command that hangs
        // and that the message names.
        AgentSetupCLI::removeClaudeCode(program, "qarn", AgentSetupCLI::defaultExecutor(0.5));
        ADD_FAILURE() << "removed";
    } catch (const AgentSetupCLIError& error) {
        EXPECT_EQ(std::string(error.what()), "`claude mcp remove --help` did not finish within 0.5 s and was stopped");
    }
    CancellationToken stop;
    // Cancelled before anything is started. With the limit of 600 s below, a run that ignored the
    // token would hang for ten minutes and then report the time limit instead.
    stop.cancel();
    for (const bool listing : {false, true}) {
        try {
            const auto executor = AgentSetupCLI::defaultExecutor(600, stop);
            // The two ways in start with different commands, `mcp list` and `mcp add --help`, and
            // the message has to name the one that was stopped.
            if (listing) AgentSetupCLI::listedServer(program, "qarn", executor);
            else AgentSetupCLI::installClaudeCode(program, "qarn", "/q", {}, executor);
            ADD_FAILURE() << "went on";
        } catch (const AgentSetupCLIError& error) {
            EXPECT_EQ(std::string(error.what()),
                      listing ? "`claude mcp list` was stopped: qarn-host was interrupted"
                              : "`claude mcp add --help` was stopped: qarn-host was interrupted");
        }
    }
}

TEST(AgentSetupCLITest, AProgramThatIgnoresTerminationIsKilled) {
    TempDir dir;
    // The trap makes bash ignore TERM, and the loop starts a new sleep whenever one ends, so a
    // polite request does not stop it. The echo comes after the trap, so its text in the output
    // shows that the trap was set.
    makeExecutable(dir / "stubborn", "#!/bin/bash\ntrap '' TERM\necho started\nwhile :; do sleep 1; done\n");
    const auto result = AgentSetupCLI::defaultExecutor(2.0)((dir / "stubborn").string(), {});
    // 9 is the number of SIGKILL, which a process cannot catch or ignore.
    EXPECT_EQ(result.status, 9);
    // What the program wrote before it was killed is kept.
    EXPECT_EQ(result.stdoutText, "started\n");
}

}  // namespace
}  // namespace qarn
