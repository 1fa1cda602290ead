/*
 * Runs ZipExtractor::extract on real archives and checks the files and error texts that come out.
 * makeZip has python3 write an archive, and extractError turns the outcome into one string to
 * compare. Each test works in its own TempDir and creates the output folder before extracting. The
 * limits passed in list the wanted entries with their sizes, followed by a total for all of them.
 */
#include "storage/ZipExtractor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// Builds an archive with python3's zipfile. `entries` is Python source of a list of
// (name, bytes, options) tuples; options: "deflate", "zip64", "stream" (data descriptors),
// "symlink".
void makeZip(const fs::path& zip, const std::string& entries) {
    const fs::path script = zip.string() + ".py";
    // The entries text is pasted in as Python source, so it needs Python's own escapes. One
    // "stream" entry switches the whole archive to the Unseekable wrapper: it has no tell or seek,
    // so zipfile cannot go back to fill in sizes and writes data descriptors.
    writeText(script, R"(import sys, zipfile, stat
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
entries = )" + entries + R"(
out = open(sys.argv[1], 'wb')
stream = any('stream' in e[2] for e in entries)
with zipfile.ZipFile(Unseekable(out) if stream else out, 'w') as z:
    for name, data, opts in entries:
        info = zipfile.ZipInfo(name)
        info.compress_type = zipfile.ZIP_DEFLATED if 'deflate' in opts else zipfile.ZIP_STORED
        if 'symlink' in opts: info.external_attr = (stat.S_IFLNK | 0o777) << 16
        with z.open(info, 'w', force_zip64='zip64' in opts) as f: f.write(data)
out.close()
)");
    const std::string command = "python3 " + script.string() + " " + zip.string();
    // A failed ASSERT_EQ returns from this helper only; the calling test runs on.
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Catches ZipExtractError alone; any other exception passes through to the test.
std::string extractError(const fs::path& zip, const fs::path& to, const ZipExtractLimits& limits) {
    try {
        ZipExtractor::extract(zip, to, limits);
    } catch (const ZipExtractError& error) {
        return error.text();
    }
    return "no error";
}

// Counts files and folders at every depth, without descending into folder links.
size_t countItems(const fs::path& folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& item : fs::recursive_directory_iterator(folder)) ++n;
    return n;
}

TEST(ZipExtractor, UnpacksStoredDeflatedZip64AndStreamedEntries) {
    // The trailing comma makes a Python tuple; without it, 'deflate' in opts would search for a
    // substring. The empty tuple is the plain stored case.
    for (const std::string options :
         {"()", "('deflate',)", "('deflate','zip64')", "('deflate','stream')", "('stream',)"}) {
        TempDir dir;
        makeZip(dir / "a.zip", "[('Piano/C4.wav', b'x' * 300000 + b'end', " + options + "), ('b.txt', b'', " + options +
                                   "), ('extra/ignored.txt', b'zz', " + options + ")]");
        fs::create_directory(dir / "out");
        // 300000 bytes plus the 3 of "end" make 300003, and the empty b.txt adds 0, so both limits
        // are met exactly. extra/ignored.txt is left out of the list and must be skipped without
        // an error.
        ZipExtractLimits limits{{{"Piano/C4.wav", 300003}, {"b.txt", 0}}, 300003};
        ZipExtractor::extract(dir / "a.zip", dir / "out", limits);
        std::string expected(300000, 'x');
        expected += "end";  // appended in place: GCC 12 misreads `string(n, c) + "end"` as out of bounds
        EXPECT_EQ(readText(dir / "out/Piano/C4.wav"), expected) << options;
        EXPECT_TRUE(fs::exists(dir / "out/b.txt"));
        EXPECT_FALSE(fs::exists(dir / "out/extra")) << options;
    }
}

TEST(ZipExtractor, RefusesHostileArchivesWithoutWritingOutside) {
    struct Case {
        std::string entries;
        ZipExtractLimits limits;
        std::string error;
    };
    // Each bad path is also listed in its limits, so the refusal comes from the path itself and
    // not from an unknown entry. In the last case both files fit their own 600, but 600 + 600
    // passes the total of 1000, so the error names the second. Backslashes are escaped twice, for
    // C++ and for Python: four in this source are one in the entry name.
    const std::vector<Case> cases{
        {"[('../x', b'evil', ())]", {{{"../x", 4}}, 4}, "条目路径非法：../x"},
        {"[('/abs', b'evil', ())]", {{{"/abs", 4}}, 4}, "条目路径非法：/abs"},
        {"[('a\\\\b', b'evil', ())]", {{{"a\\b", 4}}, 4}, "条目路径非法：a\\b"},
        {"[('c:x', b'evil', ())]", {{{"c:x", 4}}, 4}, "条目路径非法：c:x"},
        // A deflated bomb: a small archive that unpacks past the listed size.
        {"[('bomb.wav', b'\\0' * 50000000, ('deflate',))]", {{{"bomb.wav", 1000}}, 1000}, "条目超出清单大小：bomb.wav"},
        {"[('a.wav', b'a' * 600, ()), ('b.wav', b'b' * 600, ())]",
         {{{"a.wav", 600}, {"b.wav", 600}}, 1000},
         "解压总量超出清单：b.wav"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        makeZip(dir / "h.zip", c.entries);
        // The output folder sits two levels down, so that "../x" would land in dl/x, inside the
        // temporary folder, where the checks below can see it.
        fs::create_directories(dir / "dl/out");
        EXPECT_EQ(extractError(dir / "h.zip", dir / "dl/out", c.limits), c.error) << c.entries;
        EXPECT_FALSE(fs::exists(dir / "x"));
        EXPECT_FALSE(fs::exists(dir / "dl/x"));
        EXPECT_FALSE(fs::exists("/abs"));
    }
}

TEST(ZipExtractor, NeverMakesLinksOrFollowsThem) {
    TempDir dir;
    makeZip(dir / "l.zip", "[('link', b'/etc/passwd', ('symlink',)), ('sub/f.wav', b'data', ())]");
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "elsewhere");
    // The link entry's data is its target path, 11 bytes, well under the listed 100. It must come
    // out as a regular file holding that text. sub/f.wav is not listed here, so out/sub stays free
    // for the link planted next.
    ZipExtractor::extract(dir / "l.zip", dir / "out", {{{"link", 100}}, 100});
    EXPECT_FALSE(fs::is_symlink(dir / "out/link"));
    EXPECT_EQ(readText(dir / "out/link"), "/etc/passwd");

    // A folder planted as a link on the way is not followed.
    fs::create_directory_symlink(dir / "elsewhere", dir / "out/sub");
    EXPECT_EQ(extractError(dir / "l.zip", dir / "out", {{{"sub/f.wav", 4}}, 4}), "目录不可用：sub/f.wav");
    // The error text alone would not show that nothing was written through the link first.
    EXPECT_EQ(countItems(dir / "elsewhere"), 0u);
}

TEST(ZipExtractor, DamagedArchivesFailCleanly) {
    TempDir dir;
    makeZip(dir / "d.zip", "[('a.wav', b'hello world' * 100, ('deflate',))]");
    std::string bytes = readText(dir / "d.zip");
    fs::create_directories(dir / "out");
    writeText(dir / "junk.zip", "not a zip at all, just some text that is long enough");
    EXPECT_EQ(extractError(dir / "junk.zip", dir / "out", {{{"a.wav", 1100}}, 1100}), "不是 ZIP 压缩包");
    std::string flipped = bytes;
    // The local header takes 30 bytes and the name "a.wav" 5, so the data starts at 35 and byte 40
    // is its sixth.
    flipped[40] = static_cast<char>(flipped[40] ^ 0x55);  // inside the compressed data
    writeText(dir / "flip.zip", flipped);
    const std::string error = extractError(dir / "flip.zip", dir / "out", {{{"a.wav", 1100}}, 1100});
    // Which check notices the flipped bits depends on the compressed stream, so just the presence
    // of an error is required.
    EXPECT_NE(error, "no error");
    // The central directory and end record lie at the end of a ZIP, so the first half has neither
    // and gets the same message as the junk file.
    writeText(dir / "cut.zip", bytes.substr(0, bytes.size() / 2));
    // Removes whatever the flipped archive may have left behind.
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    EXPECT_EQ(extractError(dir / "cut.zip", dir / "out", {{{"a.wav", 1100}}, 1100}), "不是 ZIP 压缩包");
}

}  // namespace
}  // namespace qarn
