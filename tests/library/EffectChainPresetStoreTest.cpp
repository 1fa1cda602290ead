/*
 * Checks a store that keeps named effect chains in an observable list and in one JSON file,
 * chains.json. Each test opens a store on a folder inside its own temporary directory, saves,
 * renames or deletes chains, and compares the list with the file. Where a call must not write, the
 * test first alters the file by hand and then looks for that alteration. The shared store and the
 * cached application paths outlive a single test, so they are reset around their use.
 */
#include "library/EffectChainPresetStore.h"

#include <gtest/gtest.h>

#include "foundation/AppPaths.h"

#include <map>
#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

// One slot per type for the whole run: a slot made afresh gets a new identity.
const EffectSlot& slotOf(EffectType type) {
    static std::map<EffectType, EffectSlot> slots;
    // try_emplace builds a slot only when the type has none yet. The returned reference stays
    // valid, since later insertions into a std::map do not move existing elements.
    return slots.try_emplace(type, type).first->second;
}

// Copies the shared slots in the order given, so two calls with the same types give equal chains.
// The tests rely on this when they compare a stored chain with a freshly built one.
std::vector<EffectSlot> chainOf(std::initializer_list<EffectType> types) {
    std::vector<EffectSlot> slots;
    for (EffectType t : types) slots.push_back(slotOf(t));
    return slots;
}

std::vector<std::string> namesIn(const EffectChainPresetStore& store) {
    std::vector<std::string> names;
    for (const auto& e : store.presets.get()) names.push_back(e.name);
    return names;
}

class EffectChainPresetStoreTest : public ::testing::Test {
protected:
    // The root is read once per process; it must follow this test's folder.
    EffectChainPresetStoreTest() { AppPaths::resetForTesting(); }
    // The destructor body runs before the members are destroyed, so the cached root is dropped
    // while the temporary folder still exists and the next test does not inherit it.
    ~EffectChainPresetStoreTest() override { AppPaths::resetForTesting(); }

    fs::path folder() const { return dir / "chains"; }
    fs::path file() const { return folder() / "chains.json"; }
    // Changes the file so that a later write shows; returns the marker text.
    std::string mark() {
        // A newline after a JSON value is harmless white space, so the file still parses. A write
        // by the store replaces the text and the newline disappears.
        const std::string text = readText(file()) + "\n";
        writeText(file(), text);
        return text;
    }

    testing::TempDir dir{true};
    testing::LogCapture log;
};

TEST_F(EffectChainPresetStoreTest, FirstSaveCreatesFolderAndFileWithATrimmedName) {
    EffectChainPresetStore store(folder());
    EXPECT_TRUE(store.presets.get().empty());
    // Opening a store reads only; the folder must not appear before the first save.
    EXPECT_FALSE(fs::exists(folder()));

    const auto saved = store.save("  Warm Room\n", chainOf({EffectType::eq}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->name, "Warm Room");
    // The identifier has 36 characters, hyphens and lower-case hexadecimal digits only.
    EXPECT_EQ(saved->id.size(), 36u);
    for (char c : saved->id)
        EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));

    const Json stored = json::parse(readText(file()));
    ASSERT_TRUE(stored.is_array());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["name"], "Warm Room");
    // The order of the keys is checked on the raw text, since a parsed object need not show the
    // order in which they were written.
    const std::string text = readText(file());
    EXPECT_LT(text.find("\"id\""), text.find("\"name\""));
    EXPECT_LT(text.find("\"name\""), text.find("\"slots\""));

    // A second store on the same folder must read back the same list, identifiers and slots
    // included.
    EffectChainPresetStore reopened(folder());
    EXPECT_EQ(reopened.presets.get(), store.presets.get());
}

TEST_F(EffectChainPresetStoreTest, RefusedSavesChangeNothing) {
    EffectChainPresetStore store(folder());
    store.save("Warm Room", chainOf({EffectType::eq}));
    const std::string marked = mark();
    // A name of spaces only is empty after trimming. An empty chain is refused even under an
    // existing name, so it cannot wipe the slots stored there.
    EXPECT_FALSE(store.save("   ", chainOf({EffectType::eq})));
    EXPECT_FALSE(store.save("Warm Room", {}));
    EXPECT_EQ(store.presets.get().size(), 1u);
    EXPECT_EQ(store.presets.get()[0].slots, chainOf({EffectType::eq}));
    EXPECT_EQ(readText(file()), marked);
}

TEST_F(EffectChainPresetStoreTest, SavingAnExistingNameUpdatesItInPlace) {
    EffectChainPresetStore store(folder());
    const auto first = store.save("Warm Room", chainOf({EffectType::eq}));
    store.save("Other", chainOf({EffectType::gain}));
    // Saving under a known name replaces the slots but keeps the identifier and the position, so
    // the entry stays ahead of "Other".
    const auto updated = store.save("Warm Room", chainOf({EffectType::compressor, EffectType::limiter}));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->id, first->id);
    EXPECT_EQ(updated->slots, chainOf({EffectType::compressor, EffectType::limiter}));
    EXPECT_EQ(namesIn(store), (std::vector<std::string>{"Warm Room", "Other"}));

    // Names differ by case: this adds a third entry and leaves "Warm Room" alone.
    store.save("warm room", chainOf({EffectType::eq}));
    EXPECT_EQ(namesIn(store), (std::vector<std::string>{"Warm Room", "Other", "warm room"}));

    // Canonically equivalent spellings are one name.
    store.save("Caf\xC3\xA9", chainOf({EffectType::eq}));
    // The first spelling has é as one code point, the second has e followed by a combining accent.
    // The second save therefore updates the fourth entry, and the count stays at 4.
    store.save("Cafe\xCC\x81", chainOf({EffectType::gain}));
    EXPECT_EQ(store.presets.get().size(), 4u);
    EXPECT_EQ(store.presets.get()[3].slots, chainOf({EffectType::gain}));
}

TEST_F(EffectChainPresetStoreTest, RenameAndDelete) {
    EffectChainPresetStore store(folder());
    const auto a = store.save("A", chainOf({EffectType::eq}));
    const auto b = store.save("B", chainOf({EffectType::gain}));
    const auto c = store.save("C", chainOf({EffectType::limiter}));

    std::string marked = mark();
    // None of these four calls may write: the trimmed name equals the current one, the identifier
    // is unknown, the new name is blank, and the chain to delete does not exist.
    store.rename(a->id, "  A ");
    store.rename("no-such-id", "Z");
    store.rename(a->id, " \n");
    store.deleteChain("no-such-id");
    EXPECT_EQ(readText(file()), marked);
    EXPECT_EQ(namesIn(store), (std::vector<std::string>{"A", "B", "C"}));

    // Renaming does not keep names unique, so two entries can end up as "A".
    store.rename(c->id, "A");
    EXPECT_EQ(namesIn(store), (std::vector<std::string>{"A", "B", "A"}));
    // With two entries of that name, saving updates the first match only: index 0 gets the
    // compressor and index 2 keeps its limiter.
    store.save("A", chainOf({EffectType::compressor}));
    EXPECT_EQ(store.presets.get()[0].slots, chainOf({EffectType::compressor}));
    EXPECT_EQ(store.presets.get()[2].slots, chainOf({EffectType::limiter}));

    store.deleteChain(b->id);
    EXPECT_EQ(namesIn(store), (std::vector<std::string>{"A", "A"}));
    EXPECT_EQ(json::parse(readText(file())).size(), 2u);
}

TEST_F(EffectChainPresetStoreTest, ObserversSeeEachChange) {
    EffectChainPresetStore store(folder());
    std::vector<size_t> counts;
    // Subscribing does not report the current list, or the counts would start with 0. The two
    // saves and the delete give 1, 2 and 1.
    auto subscription = store.presets.subscribe([&](const auto& list) { counts.push_back(list.size()); });
    const auto saved = store.save("A", chainOf({EffectType::eq}));
    store.save("B", chainOf({EffectType::eq}));
    store.deleteChain(saved->id);
    EXPECT_EQ(counts, (std::vector<size_t>{1, 2, 1}));
}

TEST_F(EffectChainPresetStoreTest, UndecodableFileStartsEmptyAndIsKeptAsideBeforeTheFirstWrite) {
    // This is well-formed JSON whose entry lacks its slots. One such entry makes the whole file
    // unusable; the entry is not skipped on its own.
    const std::string broken = "[{\"id\": \"x\", \"name\": \"Kept\"}]";
    struct Case {
        const char* label;
        std::string content;
    };
    for (const Case& c : {Case{"entry without slots", broken}, Case{"not json", "{oops"}, Case{"object", "{}"}}) {
        // Each case starts with an empty folder and a cleared log, so copies and messages from the
        // case before are not counted.
        fs::remove_all(folder());
        fs::create_directories(folder());
        writeText(file(), c.content);
        log.clear();
        EffectChainPresetStore store(folder());
        EXPECT_TRUE(store.presets.get().empty()) << c.label;
        // Loading leaves the unusable file as it was; it is put aside only when the first save
        // needs its place.
        EXPECT_EQ(readText(file()), c.content) << c.label;

        store.save("New", chainOf({EffectType::eq}));
        const Json stored = json::parse(readText(file()));
        ASSERT_EQ(stored.size(), 1u) << c.label;
        EXPECT_EQ(stored[0]["name"], "New");
        std::vector<fs::path> copies;
        for (const auto& e : fs::directory_iterator(folder()))
            if (e.path().filename().string().rfind("chains.json.unusable-", 0) == 0) copies.push_back(e.path());
        ASSERT_EQ(copies.size(), 1u) << c.label;
        EXPECT_EQ(readText(copies[0]), c.content) << c.label;
        EXPECT_TRUE(log.contains("已另存为")) << c.label;
        for (const LogEntry& entry : log.entries()) EXPECT_EQ(entry.file, "QarnKit/EffectChainPresetStore");

        // Kept once: later writes replace the new file only.
        store.save("Newer", chainOf({EffectType::gain}));
        size_t after = 0;
        // After the second save there is still one copy, because the file being replaced is now
        // one that the store itself wrote.
        for (const auto& e : fs::directory_iterator(folder()))
            after += e.path().filename().string().rfind("chains.json.unusable-", 0) == 0;
        EXPECT_EQ(after, 1u) << c.label;
    }
}

TEST_F(EffectChainPresetStoreTest, SharedStoreUsesTheDefaultFolder) {
    // Drops a shared store that an earlier test may have built, so that the next call builds one
    // on this test's root. The reset at the end keeps later tests from getting a store tied to
    // this temporary folder.
    EffectChainPresetStore::resetForTesting();
    EffectChainPresetStore& shared = EffectChainPresetStore::shared();
    EXPECT_EQ(&shared, &EffectChainPresetStore::shared());
    EXPECT_EQ(shared.fileURL(), dir.path() / "EffectChains" / "chains.json");
    shared.save("Shared", chainOf({EffectType::eq}));
    EXPECT_TRUE(fs::exists(dir / "EffectChains" / "chains.json"));
    EffectChainPresetStore::resetForTesting();
}

}  // namespace
}  // namespace qarn
