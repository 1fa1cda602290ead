/*
 * Pins which files under a list of root folders count as models, in what order they are listed,
 * how long a listing is kept and which model the autodetector proposes. Further tests cover the
 * way to a server: the candidate paths of llama-server, the first usable one among them, the
 * context size it gets and the window the assistant may fill. Model files are made with
 * libraryWrite and libraryFill in a temporary folder, so their names, sizes, depth and headers
 * decide the results. Listings outlive a single call, which is why the fixture clears them around
 * its tests.
 */
#include "ai/transport/LocalAIModelLibrary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "ai/transport/LocalAIEngineBinaryLocator.h"
#include "ai/transport/LocalAIEngineContext.h"
#include "foundation/AppPaths.h"
#include "foundation/KitResources.h"
#include "support/GGUFWriter.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::GGUFWriter;

// Missing folders above the file are made first, so a test can name a deep path directly. The
// stream closes on return, so the whole size is on disk before a scan follows.
void libraryWrite(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of `size` bytes that is not a GGUF header.
void libraryFill(const fs::path& path, std::size_t size) { libraryWrite(path, std::string(size, 'x')); }

// Keeps the order of the listing, so that comparing names also checks the sorting.
std::vector<std::string> libraryNames(const std::vector<LocalAIModelInfo>& models) {
    std::vector<std::string> names;
    for (const auto& m : models) names.push_back(m.name);
    return names;
}

// GoogleTest builds a new fixture for each test, which gives each its own folder. The cache
// belongs to no object and would survive, so it is cleared before a test, against leftovers, and
// after it, so that no listing of this folder remains.
class LocalAIModelLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { LocalAIModelLibrary::resetForTesting(); }
    void TearDown() override { LocalAIModelLibrary::resetForTesting(); }
    testing::TempDir dir;
};

TEST_F(LocalAIModelLibraryTest, FindsModelFilesSmallestFirst) {
    // Names starting with mmproj are left out in either case, and .GGUF counts as .gguf, while
    // model.gguf.part does not. deep4 lies four folders below the root and is found. deep5 lies
    // five below and, with its 5 bytes, would head the list if the scan went that far.
    const fs::path root = dir / "models";
    libraryFill(root / "big.gguf", 300);
    libraryFill(root / "sub" / "Model.GGUF", 100);
    libraryFill(root / "same-a.gguf", 200);
    libraryFill(root / "same-b.gguf", 200);
    libraryFill(root / "mmproj-model-f16.gguf", 10);
    libraryFill(root / "MMPROJ.gguf", 10);
    libraryFill(root / "model.gguf.part", 10);
    libraryFill(root / "notes.txt", 10);
    libraryFill(root / "a" / "b" / "c" / "d" / "deep4.gguf", 400);
    libraryFill(root / "a" / "b" / "c" / "d" / "e" / "deep5.gguf", 5);

    const auto models = LocalAIModelLibrary::listModels({root.string()});
    // The sizes run 100, 200, 200, 300, 400; at the tie same-a comes before same-b.
    EXPECT_EQ(libraryNames(models), (std::vector<std::string>{"Model", "same-a", "same-b", "big", "deep4"}));
    ASSERT_EQ(models.size(), 5u);
    EXPECT_EQ(models[0].path, (root / "sub" / "Model.GGUF").string());
    EXPECT_EQ(models[0].sizeBytes, 100);
    // The file holds nothing but x, so its capabilities stay unknown. A header that cannot be read
    // does not keep a file off the list.
    EXPECT_EQ(models[0].contextLimit, std::nullopt);
    EXPECT_EQ(models[0].supportsTools, std::nullopt);
}

TEST_F(LocalAIModelLibraryTest, DescribesCapabilitiesFromTheHeader) {
    const fs::path root = dir / "models";
    libraryWrite(root / "qwen.gguf", GGUFWriter()
                                         .addU64("qwen3.context_length", 40960)
                                         .addString("tokenizer.chat_template", "tools <think> reasoning_effort")
                                         .bytes());
    const auto models = LocalAIModelLibrary::listModels({root.string()});
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].name, "qwen");
    EXPECT_EQ(models[0].contextLimit, 40960);
    EXPECT_EQ(models[0].supportsTools, true);
    EXPECT_EQ(models[0].supportsThinking, true);
    EXPECT_EQ(models[0].supportsReasoningEffort, true);
}

TEST_F(LocalAIModelLibraryTest, CachesPerListOfRootsUntilForced) {
    // The order of steps matters. The folder "missing" gets its file only after its first listing,
    // so the second call can be empty only because the answer was kept; forcing scans again and
    // finds the file.
    const fs::path one = dir / "one", two = dir / "two", missing = dir / "missing";
    libraryFill(one / "a.gguf", 10);
    fs::create_directories(two);
    EXPECT_TRUE(LocalAIModelLibrary::listModels({missing.string()}).empty());
    libraryFill(missing / "late.gguf", 10);
    EXPECT_TRUE(LocalAIModelLibrary::listModels({missing.string()}).empty()) << "an empty result is cached too";
    EXPECT_EQ(LocalAIModelLibrary::listModels({missing.string()}, true).size(), 1u);

    EXPECT_EQ(LocalAIModelLibrary::listModels({one.string(), two.string()}).size(), 1u);
    // Added after the listing of these two roots was kept, so the same list still gives 1. The
    // reversed list has not been asked for before and is scanned, which puts b with 5 bytes before
    // a with 10.
    libraryFill(two / "b.gguf", 5);
    EXPECT_EQ(LocalAIModelLibrary::listModels({one.string(), two.string()}).size(), 1u);
    EXPECT_EQ(libraryNames(LocalAIModelLibrary::listModels({two.string(), one.string()})),
              (std::vector<std::string>{"b", "a"}))
        << "another order is another key";
    EXPECT_EQ(LocalAIModelLibrary::listModels({one.string(), two.string()}, true).size(), 2u);
}

TEST_F(LocalAIModelLibraryTest, PathsAreComparedAsTexts) {
    const fs::path root = dir / "models";
    libraryFill(root / "m.gguf", 10);
    // Gives the folder a second spelling. Repeating one spelling adds nothing, but the linked one
    // lists the same file again under its own path.
    fs::create_directory_symlink(root, dir / "linked");
    EXPECT_EQ(LocalAIModelLibrary::listModels({root.string(), root.string()}).size(), 1u);
    const auto both = LocalAIModelLibrary::listModels({root.string(), (dir / "linked").string()});
    ASSERT_EQ(both.size(), 2u);
    // Both entries have the same size and name, and "linked" would sort before "models" as text,
    // so the order here is that of the roots and not of the paths.
    EXPECT_EQ(both[1].path, (dir / "linked" / "m.gguf").string());
    // A link that leads nowhere is skipped.
    fs::create_symlink(dir / "gone.gguf", root / "dangling.gguf");
    // Forced, so that the folder is surely looked at after the dangling link was made.
    EXPECT_EQ(LocalAIModelLibrary::listModels({root.string()}, true).size(), 1u);
}

TEST_F(LocalAIModelLibraryTest, SizeText) {
    // Units are decimal and chosen before rounding: 999,999,999 is below a gigabyte, so it becomes
    // 1000 MB and not 1.0 GB. Megabytes have no decimals, so 2.4 turns into 2. Gigabytes have one,
    // so the largest int64_t, about 9223372036.85 GB, ends in .9.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {999'999'999, "1000 MB"},
        {1'000'000'000, "1.0 GB"},
        {2'400'000, "2 MB"},
        {4'920'000'000, "4.9 GB"},
        {0, "0 MB"},
        {std::numeric_limits<int64_t>::max(), "9223372036.9 GB"},
    };
    for (const auto& [size, text] : cases) {
        LocalAIModelInfo info;
        info.sizeBytes = size;
        EXPECT_EQ(info.sizeText(), text) << size;
    }
}

TEST_F(LocalAIModelLibraryTest, AutodetectProposesTheSmallestModel) {
    const fs::path root = dir / "models";
    EXPECT_EQ(LocalAIEngineAutodetector::detect({root.string()}), std::nullopt);
    libraryFill(root / "large.gguf", 50);
    libraryFill(root / "small.gguf", 20);
    // The root ends in a slash here, and the proposed path must still have a single one before the
    // file name. The files have no readable header, so the expected 32768 does not come from the
    // model.
    const auto settings = LocalAIEngineAutodetector::detect({root.string() + "/"});
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(*settings, (LocalAIEngineSettings{true, root.string() + "/small.gguf", 32768, true}));
}

TEST_F(LocalAIModelLibraryTest, DefaultRoots) {
    testing::ScopedEnv home("HOME", dir.path().c_str());
    testing::ScopedEnv support("QARN_APP_SUPPORT_HOME", (dir / "support").c_str());
    // Must come after both variables are set, since paths worked out earlier could still point at
    // the real home folder.
    AppPaths::resetForTesting();
    const std::string h = dir.path().string();
    // Four roots hang on HOME. The fifth follows QARN_APP_SUPPORT_HOME, which here happens to lie
    // in the same folder.
    EXPECT_EQ(LocalAIEngineAutodetector::defaultRoots(),
              (std::vector<std::string>{h + "/.lmstudio/models", h + "/.lmstudio/hub/models", h + "/Downloads/models",
                                        h + "/Documents/Qarn/Models", h + "/support/Models"}));
    // Later tests must not be handed paths inside this temporary folder.
    AppPaths::resetForTesting();
}

TEST(LocalAIEngineBinaryLocatorTest, CandidatesInOrder) {
    testing::TempDir dir;
    const fs::path bundle = dir / "bundle";
    // The file has no execute permission and still becomes a candidate: the list only names
    // places, and testing them is left to locate.
    libraryFill(bundle / "llama-server", 4);
    KitResources::setBundleForTesting(bundle);
    {
        // An empty variable counts as not set, so the bundle comes first.
        testing::ScopedEnv unset("QARN_LLAMA_SERVER", "");
        // The slash at the end of /opt/b/bin/ is not doubled in the candidate. The two /usr
        // folders are not in this PATH and are still added after it.
        testing::ScopedEnv path("PATH", "/opt/a/bin:.::bin:/opt/b/bin/");
        EXPECT_EQ(LocalAIEngineBinaryLocator::defaultCandidates(),
                  (std::vector<fs::path>{bundle / "llama-server", "/opt/a/bin/llama-server", "/opt/b/bin/llama-server",
                                         "/usr/bin/llama-server", "/usr/local/bin/llama-server"}))
            << "relative and empty folders of the PATH are skipped";
    }
    {
        // The variable goes ahead of the bundle, and its value is taken as written, with the
        // leading space.
        testing::ScopedEnv set("QARN_LLAMA_SERVER", " /opt/x/llama-server");
        EXPECT_EQ(LocalAIEngineBinaryLocator::defaultCandidates().front(), fs::path(" /opt/x/llama-server"));
    }
    KitResources::setBundleForTesting(std::nullopt);
    // PATH is now that of the machine running the test, so only the fixed last candidate can be
    // foretold.
    testing::ScopedEnv unset("QARN_LLAMA_SERVER", nullptr);
    EXPECT_EQ(LocalAIEngineBinaryLocator::defaultCandidates().back(), fs::path("/usr/local/bin/llama-server"));
}

TEST(LocalAIEngineBinaryLocatorTest, LocatesTheFirstExecutableFile) {
    testing::TempDir dir;
    const fs::path plain = dir / "plain", program = dir / "program", later = dir / "later", folder = dir / "folder";
    libraryFill(plain, 4);
    libraryFill(program, 4);
    libraryFill(later, 4);
    ::chmod(program.c_str(), 0755);
    ::chmod(later.c_str(), 0755);
    // A folder with mode 0755 has the execute bits too, so permissions alone would let it pass; it
    // must be turned down for not being a file.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    fs::create_symlink(program, dir / "link");

    EXPECT_EQ(LocalAIEngineBinaryLocator::locate({dir / "missing", plain, folder, program, later}), program);
    EXPECT_EQ(LocalAIEngineBinaryLocator::locate({later, program}), later);
    // The answer is the path of the link itself, not that of the program behind it.
    EXPECT_EQ(LocalAIEngineBinaryLocator::locate({dir / "link"}), dir / "link");
    EXPECT_EQ(LocalAIEngineBinaryLocator::locate({folder, plain, ""}), std::nullopt) << "a folder is no program";
    EXPECT_EQ(LocalAIEngineBinaryLocator::locate({}), std::nullopt);
}

TEST(LocalAIEngineContextTest, ContextSizeForTheServer) {
    struct Case {
        int64_t user;
        bool autoSize;
        std::optional<int64_t> limit;
        int64_t expected;
    };
    // A model limit caps the size in both modes, 32768 down to 4096. Automatic sizing can raise
    // it, here from 32768 to 65536 under a limit of 131072, but only when a limit is known:
    // without one the user's 32768 stays.
    const std::vector<Case> cases = {
        {32768, true, 131072, 65536},    {32768, false, 131072, 32768},      {32768, true, 4096, 4096},
        {32768, false, 4096, 4096},      {32768, true, std::nullopt, 32768}, {8192, false, std::nullopt, 8192},
        {100000, false, 131072, 100000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalAIEngineContext::effectiveContextSize(c.user, c.autoSize, c.limit), c.expected)
            << c.user << " " << c.autoSize;
}

TEST(LocalAIEngineContextTest, WindowTheAssistantMayFill) {
    const std::string local = "http://127.0.0.1:52000/v1/chat/completions";
    const std::string remote = "https://api.example.com/v1/chat/completions";
    // The smaller of the server's size and the model's limit wins, provided the engine is on and
    // the address is local. Otherwise the 16384 is ignored and the model's 131072 stands.
    EXPECT_EQ(LocalAIEngineContext::effectiveWindow("m", true, local, 16384, 131072), 16384);
    EXPECT_EQ(LocalAIEngineContext::effectiveWindow("m", true, remote, 16384, 131072), 131072);
    EXPECT_EQ(LocalAIEngineContext::effectiveWindow("m", true, local, 262144, 131072), 131072);
    // A size of 0 counts as unknown; taken as a number it would leave no window at all.
    EXPECT_EQ(LocalAIEngineContext::effectiveWindow("m", true, local, 0, 131072), 131072);
    EXPECT_EQ(LocalAIEngineContext::effectiveWindow("m", false, local, 16384, 131072), 131072);
    // Without a model limit, the table's limit of the name.
    EXPECT_EQ(LocalAIEngineContext::effectiveWindow("gpt-4o", false, remote, 0, std::nullopt), 128000);
    // An address without a scheme is still recognised as local, so the 8192 applies instead of the
    // 128000 from the table.
    EXPECT_EQ(LocalAIEngineContext::effectiveWindow("gpt-4o", true, "localhost:8080/v1", 8192, std::nullopt), 8192);

    EXPECT_TRUE(LocalAIEngineContext::isLocalEngineActive(true, local));
    EXPECT_FALSE(LocalAIEngineContext::isLocalEngineActive(true, remote));
    EXPECT_FALSE(LocalAIEngineContext::isLocalEngineActive(false, local));
}

}  // namespace
}  // namespace qarn
