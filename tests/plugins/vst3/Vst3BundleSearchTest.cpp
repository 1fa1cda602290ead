// The search for bundles below the plug-in folders, as the search itself gives it, as the scanner
// probes it and as the catalogue's fingerprint stamps it: the three must agree on every tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plugins/PluginScanService.h"
#include "plugins/Vst3BundleSearch.h"
#include "support/TempDir.h"

// Handed to fexecve below, so that the scanner runs with this test's own environment.
extern char** environ;

namespace qarn {
namespace {

namespace fs = std::filesystem;

// Splits at each newline. "a\nb" and "a\nb\n" both give two lines, an empty line between two
// others is kept, and empty text gives no line at all.
std::vector<std::string> outputLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Ends every line with a newline, so an empty list is the empty string. As plain text a list can
// cross a pipe, and comparing two of them checks order and repeats as well as content.
std::string lineList(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Returns when read gives 0, which happens only once every write end of the pipe is closed. A
// caller must therefore close its own copy of that end first, or this blocks for good. An error
// ends it with the text read so far.
std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// What `observe` returns, worked out in a child process that runs as "nobody" when this one is
// the superuser, whom no folder's permissions keep out.
std::string asAnotherUser(const std::function<std::string()>& observe) {
    // An ordinary user is already kept out by the permissions, so no child is needed.
    if (::geteuid() != 0) return observe();
    int pipe[2];
    // With O_CLOEXEC a scanner started from within `observe` does not inherit these ends.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return "(no pipe)";
    // The child works on a copy of this process's memory, so nothing `observe` changes there comes
    // back; only the text sent through the pipe does.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        // The order matters: once setuid has given up the superuser's rights, the groups could no
        // longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
        const std::string text = observe();
        // A write to a pipe may take only part of the text, so it goes on from where the last one
        // stopped.
        for (std::size_t written = 0; written < text.size();) {
            const ssize_t n = ::write(pipe[1], text.data() + written, text.size() - written);
            if (n <= 0) _exit(11);
            written += static_cast<std::size_t>(n);
        }
        // _exit, unlike exit, skips the exit handlers and stdio buffers copied from the test
        // program, which would otherwise run or be flushed a second time.
        _exit(0);
    }
    ::close(pipe[1]);
    // Read before waiting: a child with more text than the pipe holds blocks in write until
    // someone reads, and waitpid would then never return.
    std::string text = readToEnd(pipe[0]);
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The raw status is printed, so exit code 10 (user not changed) shows as 2560 and 11 (write
    // failed) as 2816. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text;
}

// The scanner beside this test program, opened here: it runs from this handle, so that a user
// who may not reach its folder can run it too.
int openScannerProgram() {
    // Gives -1 when the program cannot be opened; the caller checks that before it runs any case.
    return ::open((fs::read_symlink("/proc/self/exe").parent_path() / "QarnPluginScanner").c_str(),
                  O_RDONLY | O_CLOEXEC);
}

// The bundles a scanner run announced ("VST3-BUNDLE" lines), one a line.
std::string announcedBundles(int scanner, const std::string& roots) {
    // The first argument is the program's name for itself. All roots travel in one argument,
    // joined by colons.
    std::vector<std::string> arguments{"QarnPluginScanner", "--au-scan", "0", "--vst3-roots", roots};
    std::vector<char*> argv;
    // The pointers lead into the strings of `arguments`, which must not change from here until the
    // exec. The list has to end with a null pointer.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return "(no pipe)";
    const pid_t child = ::fork();
    // The copy dup2 puts on standard output stays open across the exec, while both original ends
    // close with it.
    if (child == 0) {
        ::dup2(pipe[1], STDOUT_FILENO);
        ::fexecve(scanner, argv.data(), environ);
        // Reached only when fexecve fails. The parent then sees no output and a status other than
        // 0, and reports that below.
        _exit(127);
    }
    ::close(pipe[1]);
    const std::string output = readToEnd(pipe[0]);
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> bundles;
    // The prefix with its blank is 12 characters long, so the rest of the line is the path.
    for (const std::string& line : outputLines(output))
        if (line.starts_with("VST3-BUNDLE ")) bundles.push_back(line.substr(12));
    // A run counts only if it exits with 0 and its last line is "DONE". Otherwise an extra line
    // joins the list, so that a scanner which dies after announcing every bundle still fails the
    // comparison.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty() || !output.ends_with("DONE\n"))
        bundles.push_back("(the scanner ended with status " + std::to_string(status) + ")");
    return lineList(bundles);
}

// The bundle paths of a fingerprint's entries ("vst3:" + path + "|" + time + "|" + size).
std::string stampedBundles(const std::string& fingerprint) {
    std::vector<std::string> bundles;
    std::size_t start = 0;
    while (start < fingerprint.size()) {
        std::size_t end = fingerprint.find(';', start);
        // The last entry need not be followed by a semicolon.
        if (end == std::string::npos) end = fingerprint.size();
        const std::string entry = fingerprint.substr(start, end - start);
        // The bars are looked for from the right, so a path that holds a bar itself stays whole:
        // "vst3:/r/a|b.vst3|10|20" gives "/r/a|b.vst3". A bar at position 0 is ruled out because
        // size - 1 would wrap round and search the whole entry again.
        const std::size_t size = entry.rfind('|');
        const std::size_t time = size == std::string::npos || size == 0 ? std::string::npos
                                                                        : entry.rfind('|', size - 1);
        // In "vst3:/r/A.vst3|10|20" the time's bar is at 14, and 9 characters from position 5 are
        // the path. An entry of another shape stays in the list, marked, so that the comparison
        // fails and shows it.
        bundles.push_back(entry.starts_with("vst3:") && time != std::string::npos ? entry.substr(5, time - 5)
                                                                                  : "(odd entry) " + entry);
        // After the last entry this is one past the text's length, which ends the loop.
        start = end + 1;
    }
    return lineList(bundles);
}

// nestedPath(2, "X.vst3") is "Deep/1/2/X.vst3", so the leaf has levels + 1 folders above it. With
// maxDepth - 1 levels its folder lies exactly maxDepth folders below the root, the deepest that is
// still searched.
std::string nestedPath(int levels, const std::string& leaf) {
    std::string path = "Deep";
    for (int level = 1; level <= levels; ++level) path += "/" + std::to_string(level);
    return path + "/" + leaf;
}

// Builds each case's tree in a folder of its own and compares the three readers with one expected
// list, in which order and repeats count too.
TEST(Vst3BundleSearch, TheSearchTheScannerAndTheFingerprintFindTheSameBundles) {
    struct Link {
        std::string at;
        std::string to;  // relative to the link's own folder
    };
    // All paths are relative to the case's temporary folder, except a link's target.
    const struct Case {
        const char* name;
        std::vector<std::string> folders;
        std::vector<Link> links;
        std::vector<std::string> locked;  // folders nobody may read
        // Passed on in this order. A root may be given twice, end in a slash or not exist.
        std::vector<std::string> roots;
        // In the order the readers must give them: root by root as given, and sorted by name
        // within a root. A direct path wins over a link even when the link sorts first or lies in
        // an earlier root, as with "r/Keys.vst3" and "s/Keys.vst3".
        std::vector<std::string> found;
    } cases[] = {
        {"vendors nested at several depths",
         {"r/A.vst3", "r/VendorA/Keys.vst3", "r/VendorB/Effects/Sine.vst3", "r/VendorC/x/y/z/Deep.vst3", "r/Empty",
          "r/VendorA/Keys.vst3/Contents", "r/.hidden/Hid.vst3", "r/.vst3/Dot.vst3"},
         {},
         {},
         {"r"},
         {"r/.hidden/Hid.vst3", "r/.vst3/Dot.vst3", "r/A.vst3", "r/VendorA/Keys.vst3", "r/VendorB/Effects/Sine.vst3",
          "r/VendorC/x/y/z/Deep.vst3"}},
        {"a bundle inside a bundle is no bundle of its own",
         {"r/Outer.vst3/Contents/Resources/Inner.vst3", "r/Maker/Two.vst3/Contents/x86_64-linux/Inner.vst3",
          "r/Maker/Two.vst3/Extra/Inner.vst3"},
         {},
         {},
         {"r"},
         {"r/Maker/Two.vst3", "r/Outer.vst3"}},
        {"links that loop are followed once",
         {"r/V/Keys.vst3", "r/W"},
         {{"r/V/again", ".."}, {"r/self", "."}, {"r/W/back", "../V"}},
         {},
         {"r"},
         {"r/V/Keys.vst3"}},
        {"links to folders and bundles outside",
         {"r/Own.vst3", "outside/Maker/Sine.vst3"},
         {{"r/Linked", "../outside"},
          {"r/Alias.vst3", "../outside/Maker/Sine.vst3"},
          {"r/Dangling", "../missing"},
          {"r/Broken.vst3", "../missing.vst3"}},
         {},
         {"r"},
         {"r/Alias.vst3", "r/Own.vst3"}},
        {"a bundle there directly and through a link: once, under its own path",
         {"r/VendorA/Keys.vst3"},
         {{"r/Links/Keys.vst3", "../VendorA/Keys.vst3"}},
         {},
         {"r"},
         {"r/VendorA/Keys.vst3"}},
        {"two links to one bundle: once, under the first",
         {"r/Own.vst3", "outside/Keys.vst3"},
         {{"r/B/Keys.vst3", "../../outside/Keys.vst3"}, {"r/A.vst3", "../outside/Keys.vst3"}},
         {},
         {"r"},
         {"r/A.vst3", "r/Own.vst3"}},
        {"a link to a folder of bundles that are there directly",
         {"r/VendorA/Keys.vst3", "r/VendorA/Fx/Sine.vst3", "r/VendorB/Pad.vst3"},
         {{"r/All", "VendorA"}, {"r/VendorB/Fx", "../VendorA/Fx"}},
         {},
         {"r"},
         {"r/VendorA/Fx/Sine.vst3", "r/VendorA/Keys.vst3", "r/VendorB/Pad.vst3"}},
        {"a link in one folder given to a bundle in another",
         {"s/Keys.vst3", "r/Own.vst3"},
         {{"r/Keys.vst3", "../s/Keys.vst3"}},
         {},
         {"r", "s"},
         {"r/Own.vst3", "s/Keys.vst3"}},
        {"links above the folder given, in a loop or to nothing are not followed",
         {"r/V/Keys.vst3", "Beside.vst3", "Maker/Beside.vst3"},
         {{"r/up", ".."}, {"r/V/top", "../.."}, {"r/one", "two"}, {"r/two", "one"}, {"r/Gone.vst3", "Missing"}},
         {},
         {"r"},
         {"r/V/Keys.vst3"}},
        {"a folder below the depth bound is searched, one beyond it is not",
         {"r/" + nestedPath(Vst3BundleSearch::maxDepth - 1, "AtBound.vst3"),
          "r/" + nestedPath(Vst3BundleSearch::maxDepth, "Beyond.vst3")},
         {},
         {},
         {"r"},
         {"r/" + nestedPath(Vst3BundleSearch::maxDepth - 1, "AtBound.vst3")}},
        {"an unreadable folder is passed over",
         {"r/A/Keys.vst3", "r/Locked/Hidden.vst3", "r/Z/Sine.vst3"},
         {},
         {"r/Locked"},
         {"r"},
         {"r/A/Keys.vst3", "r/Z/Sine.vst3"}},
        {"a folder given twice or reached through a link is searched once",
         {"r/Maker/Keys.vst3", "s/Fx.vst3"},
         {{"s/Again", "../r"}},
         {},
         {"r", "r/", "s"},
         {"r/Maker/Keys.vst3", "s/Fx.vst3"}},
        {"roots named as bundles: searched when they hold bundles, else probed",
         {"Mine.vst3/Vendor/Keys.vst3", "Real.vst3/Contents/Inner.vst3", "Empty.vst3", "bare/.vst3"},
         {},
         {},
         {"Mine.vst3", "Real.vst3", "Empty.vst3", "bare/.vst3", "missing.vst3", "Mine.vst3"},
         {"Mine.vst3/Vendor/Keys.vst3", "Real.vst3", "Empty.vst3"}},
    };
    // Opened once for all cases. The children inherit the handle, so even one that has changed its
    // user can run it.
    const int scanner = openScannerProgram();
    ASSERT_GE(scanner, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qarn::testing::TempDir temp;
        // The bundles are plain folders without a plug-in inside; their names and places are what
        // is tested.
        for (const std::string& folder : c.folders) fs::create_directories(temp / folder);
        for (const Link& link : c.links) {
            // A link may lie in a folder that the case does not list, such as "r/Links".
            fs::create_directories((temp / link.at).parent_path());
            // The target is stored as written and need not exist, which the dangling links rely
            // on.
            fs::create_symlink(link.to, temp / link.at);
        }
        // Another user reaches the tree; only the locked folders keep it out.
        const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
        // Set separately, since the iterator below does not yield the folder it starts from.
        fs::permissions(temp.path(), open);
        // is_symlink has to be asked first: is_directory follows a link and would throw on two
        // that point at each other, such as "r/one" and "r/two".
        for (const auto& item : fs::recursive_directory_iterator(temp.path()))
            if (!item.is_symlink() && item.is_directory()) fs::permissions(item.path(), open);
        // Locked last, because the walk above would open these folders again.
        for (const std::string& folder : c.locked) fs::permissions(temp / folder, fs::perms::none);
        std::vector<std::string> roots;
        std::string joinedRoots;
        for (const std::string& root : c.roots) {
            roots.push_back((temp / root).string());
            // Gives "a:b" for two roots, with no colon in front of the first.
            joinedRoots += (joinedRoots.empty() ? "" : ":") + roots.back();
        }
        std::vector<std::string> expected;
        for (const std::string& path : c.found) expected.push_back((temp / path).string());

        // Each reader is wrapped to return text, so that it can run here or in asAnotherUser's
        // child. The scanner started there runs as the child's user.
        const auto search = [&] { return lineList(Vst3BundleSearch::find(roots).bundles); };
        const auto fingerprint = [&] { return stampedBundles(PluginScanService::vst3Fingerprint(roots)); };
        const auto scan = [&] { return announcedBundles(scanner, joinedRoots); };
        const bool asOther = !c.locked.empty();
        EXPECT_EQ(asOther ? asAnotherUser(search) : search(), lineList(expected)) << "the search";
        EXPECT_EQ(asOther ? asAnotherUser(scan) : scan(), lineList(expected)) << "the scanner";
        EXPECT_EQ(asOther ? asAnotherUser(fingerprint) : fingerprint(), lineList(expected)) << "the fingerprint";
        // Without this an owner who is not the superuser could not list or empty the folder when
        // the tree is removed. The checks above are EXPECT, so a mismatch does not skip this line.
        for (const std::string& folder : c.locked) fs::permissions(temp / folder, fs::perms::owner_all);
    }
    ::close(scanner);
}

// A tree too large to search whole is cut at the same entry for every reader; the roots before it
// and after it are searched in full, and a link that leads into such a tree costs none of the
// bundles that lie in the folder given itself.
TEST(Vst3BundleSearch, StopsARootAtTheEntryLimit) {
    // One tree serves all the rows, since the searches only read it.
    const qarn::testing::TempDir temp;
    for (const char* folder :
         {"big/a/One.vst3", "big/b/Two.vst3", "big/c/Three.vst3", "small/Four.vst3", "front/Five.vst3"})
        fs::create_directories(temp / folder);
    // "0" sorts before "Five.vst3", so a search that simply went by name would spend its entries
    // in "big" first.
    fs::create_symlink("../big", temp / "front/0");
    const struct Case {
        // The limit holds for each root by itself: with 5, "big" is cut and "small" is still
        // searched whole. A folder's own entries count before those below it, so 5 covers a, b, c,
        // One and Two, and 2 ends before any bundle is reached.
        std::size_t entries;
        std::vector<std::string> roots;
        std::vector<std::string> found;
        // Names the root as given, not the folder in which the search stopped.
        std::vector<std::string> cutShort;
    } cases[] = {
        // "big" holds 3 folders and a bundle in each: 6 entries.
        {6, {"big", "small"}, {"big/a/One.vst3", "big/b/Two.vst3", "big/c/Three.vst3", "small/Four.vst3"}, {}},
        {5, {"big", "small"}, {"big/a/One.vst3", "big/b/Two.vst3", "small/Four.vst3"}, {"big"}},
        {2, {"big", "small"}, {"small/Four.vst3"}, {"big"}},
        // "front" holds the link and a bundle: 2 entries, and 6 more through the link.
        {8, {"front"}, {"front/0/a/One.vst3", "front/0/b/Two.vst3", "front/0/c/Three.vst3", "front/Five.vst3"}, {}},
        {6, {"front"}, {"front/0/a/One.vst3", "front/Five.vst3"}, {"front"}},
        {2, {"front"}, {"front/Five.vst3"}, {"front"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        std::vector<std::string> roots;
        for (const std::string& root : c.roots) roots.push_back((temp / root).string());
        // The whole result is compared, so a search that finds the right bundles but does not
        // report the cut fails as well.
        Vst3BundleSearch::Result expected;
        for (const std::string& path : c.found) expected.bundles.push_back((temp / path).string());
        for (const std::string& path : c.cutShort) expected.cutShort.push_back((temp / path).string());
        // The depth bound stays at maxDepth; only the number of entries differs from row to row.
        EXPECT_EQ(Vst3BundleSearch::find(roots, {Vst3BundleSearch::maxDepth, c.entries}), expected);
    }
}

}  // namespace
}  // namespace qarn
