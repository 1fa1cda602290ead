/*
 * Checks how programs and short codes map to instrument families, and how the list of members of
 * each family is loaded. FamilyMapStore asks a callback for the file, decodes it on demand and
 * keeps the map once a load has succeeded; a missing or malformed file yields empty lists and a
 * log line, and the next call tries again. The shipped map is compared with the family function
 * and the name tables, so those must change together. Language, resources, the shared store and
 * the log sink are global state, which the tests reset where they depend on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "foundation/KitResources.h"
#include "foundation/L10n.h"
#include "foundation/Logger.h"
#include "model/catalogue/FamilyMapStore.h"
#include "model/catalogue/InstrumentFamily.h"
#include "model/catalogue/InstrumentMember.h"
#include "model/catalogue/InstrumentName.h"
#include "platform/Json.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using namespace instrument_family;

TEST(InstrumentFamily, StoredNamesReadBackExactly) {
    // Listed in the order of allCases, which is not program order: organ stands before mallet
    // here, though its programs come later.
    const char* names[] = {"piano",    "organ", "mallet", "agt",  "egt_clean",  "egt_drive", "bass",  "strings",
                           "ensemble", "brass", "reed",   "pipe", "synth_lead", "synth_pad", "world", "drum"};
    ASSERT_EQ(allCases.size(), 16u);
    for (size_t i = 0; i < allCases.size(); ++i) {
        EXPECT_EQ(toString(allCases[i]), names[i]);
        EXPECT_EQ(fromString<InstrumentFamily>(names[i]), allCases[i]);
    }
    EXPECT_EQ(fromString<InstrumentFamily>("synth_pad"), InstrumentFamily::synthPad);
    EXPECT_EQ(fromString<InstrumentFamily>("egt_clean"), InstrumentFamily::egtClean);
    // Matching is exact: neither the enumerator's spelling, another case nor a leading space is
    // accepted.
    for (const char* bad : {"synthPad", "Piano", "PIANO", "", " piano", "egtClean"})
        EXPECT_EQ(fromString<InstrumentFamily>(bad), std::nullopt) << bad;
}

TEST(InstrumentFamily, EveryProgramHasTheFamilyOfItsRange) {
    struct Range {
        int low, high;
        InstrumentFamily family;
    };
    // The ranges cover every uint8_t value without a gap. Numbers above 127 fall into the last
    // family instead of failing.
    const Range ranges[] = {
        {0, 7, InstrumentFamily::piano},       {8, 15, InstrumentFamily::mallet},
        {16, 23, InstrumentFamily::organ},     {24, 25, InstrumentFamily::agt},
        {26, 28, InstrumentFamily::egtClean},  {29, 31, InstrumentFamily::egtDrive},
        {32, 39, InstrumentFamily::bass},      {40, 47, InstrumentFamily::strings},
        {48, 55, InstrumentFamily::ensemble},  {56, 63, InstrumentFamily::brass},
        {64, 71, InstrumentFamily::reed},      {72, 79, InstrumentFamily::pipe},
        {80, 87, InstrumentFamily::synthLead}, {88, 103, InstrumentFamily::synthPad},
        {104, 255, InstrumentFamily::world},
    };
    for (const Range& r : ranges)
        for (int p = r.low; p <= r.high; ++p) {
            EXPECT_EQ(family(uint8_t(p), false), r.family) << p;
            // The second argument overrides the program number altogether.
            EXPECT_EQ(family(uint8_t(p), true), InstrumentFamily::drum) << p;
        }
}

TEST(InstrumentFamily, CodesMapToTheirFamiliesAndEverythingElseToPiano) {
    struct Case {
        const char* code;
        InstrumentFamily family;
    };
    // Codes are a vocabulary apart from the stored family names: "organ" names a family but is no
    // code, so it falls back to piano, as do a wrong case and a trailing space.
    const Case cases[] = {
        {"key", InstrumentFamily::piano},       {"ep", InstrumentFamily::piano},
        {"bar", InstrumentFamily::mallet},      {"agt", InstrumentFamily::agt},
        {"egt", InstrumentFamily::egtClean},    {"egt2", InstrumentFamily::egtClean},
        {"sgegt", InstrumentFamily::egtDrive},  {"bass", InstrumentFamily::bass},
        {"strings", InstrumentFamily::strings}, {"voice", InstrumentFamily::ensemble},
        {"brass", InstrumentFamily::brass},     {"sy", InstrumentFamily::synthLead},
        {"pad", InstrumentFamily::synthPad},    {"drum", InstrumentFamily::drum},
        {"DRUM", InstrumentFamily::piano},      {"", InstrumentFamily::piano},
        {"organ", InstrumentFamily::piano},     {"pad ", InstrumentFamily::piano},
    };
    for (const Case& c : cases) EXPECT_EQ(family(std::string_view(c.code)), c.family) << c.code;
}

TEST(InstrumentFamily, DisplayNamesComeFromTheLanguagePacks) {
    L10n::shared().setPreferredLanguage("zh");
    EXPECT_EQ(displayName(InstrumentFamily::synthPad), "合成铺底");
    L10n::shared().setPreferredLanguage("en");
    EXPECT_EQ(displayName(InstrumentFamily::egtClean), "Clean Electric Guitar");
    // A display name equal to the stored name would mean that a family shows its raw identifier to
    // the user.
    for (InstrumentFamily f : allCases) EXPECT_NE(displayName(f), toString(f)) << toString(f);
    // The language is shared by the whole process, so it is reset before other tests run.
    L10n::resetForTesting();
}

TEST(InstrumentMember, JsonRequiresAllFourKeys) {
    InstrumentMember m{0, 24, "Acoustic Guitar (nylon)", "nylon string"};
    EXPECT_EQ(InstrumentMember::fromJson(m.toJson()), m);
    for (const char* key : {"bank", "program", "name", "subcategory"}) {
        Json j = m.toJson();
        j.erase(key);
        EXPECT_THROW(InstrumentMember::fromJson(j), JsonError) << key;
    }
    Json wrong = m.toJson();
    // A number written as a string is refused, not converted.
    wrong["program"] = "24";
    EXPECT_THROW(InstrumentMember::fromJson(wrong), JsonError);

    std::hash<InstrumentMember> hash;
    // One name spells the accented letter as e plus a combining accent, the other as a single code
    // point. They compare equal, so the hashes have to agree as well, or a hashed container would
    // hold both.
    InstrumentMember decomposed{0, 1, "Cafe\xCC\x81", "x"};
    InstrumentMember composed{0, 1, "Caf\xC3\xA9", "x"};
    EXPECT_EQ(decomposed, composed);
    EXPECT_EQ(hash(decomposed), hash(composed));
    EXPECT_NE(m, (InstrumentMember{1, 24, m.name, m.subcategory}));
}

// The shipped map: every General MIDI program in its own family at bank 0, the kits at bank 128.
TEST(FamilyMap, ShippedResourceListsEveryProgramAndKit) {
    KitResources::resetForTesting();
    auto file = KitResources::bundle().url("family_map", "json");
    ASSERT_TRUE(file) << "family_map.json missing from the bundle beside the test program";
    // The callback refers to the local file variable, which therefore has to outlive the store's
    // loads.
    FamilyMapStore store([&] { return file; });

    std::set<int64_t> programs;
    for (InstrumentFamily f : allCases) {
        auto members = store.members(f);
        EXPECT_FALSE(members.empty()) << toString(f);
        for (const auto& m : members) {
            EXPECT_FALSE(m.subcategory.empty());
            if (f == InstrumentFamily::drum) {
                EXPECT_EQ(m.bank, 128);
                // Kits are left out of the program set and the family check, since their numbers
                // belong to bank 128 and are not General MIDI programs.
                continue;
            }
            EXPECT_EQ(m.bank, 0);
            ASSERT_GE(m.program, 0);
            ASSERT_LE(m.program, 127);
            EXPECT_EQ(family(uint8_t(m.program), false), f) << m.name;
            EXPECT_EQ(m.name, InstrumentName::gmProgramNames[size_t(m.program)]);
            EXPECT_TRUE(programs.insert(m.program).second) << "listed twice: " << m.program;
        }
    }
    // With the range check and the check for repeats above, 128 entries mean that each program
    // from 0 to 127 is listed exactly once.
    EXPECT_EQ(programs.size(), 128u);

    // The shared store finds the same file in the bundle.
    FamilyMapStore::resetForTesting();
    EXPECT_EQ(members(InstrumentFamily::agt), store.members(InstrumentFamily::agt));
    EXPECT_EQ(members(InstrumentFamily::agt).size(), 2u);

    auto kits = store.members(InstrumentFamily::drum);
    // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(kits.size(), InstrumentName::drumKits.size());
    for (size_t i = 0; i < kits.size(); ++i) {
        EXPECT_EQ(kits[i].program, InstrumentName::drumKits[i].program);
        EXPECT_EQ(kits[i].name, InstrumentName::drumKits[i].name);
    }
}

// Collects log lines for as long as it lives. The sink holds a pointer to this object, so the
// object must stay where it is, and the destructor removes the sink even when a failed ASSERT
// leaves the test early.
struct LogCapture {
    std::vector<std::pair<LogLevel, std::string>> lines;
    LogCapture() {
        Logger::setSinkForTesting([this](const LogEntry& entry) { lines.emplace_back(entry.level, entry.message); });
    }
    ~LogCapture() { Logger::setSinkForTesting(nullptr); }
};

TEST(FamilyMapStore, MissingFileGivesEmptyListsAndWarnsOnEveryCall) {
    LogCapture log;
    FamilyMapStore store([] { return std::nullopt; });
    EXPECT_TRUE(store.members(InstrumentFamily::piano).empty());
    EXPECT_TRUE(store.members(InstrumentFamily::drum).empty());
    // Two calls give two warnings: a missing file is not remembered, so one that appears later can
    // still be found.
    ASSERT_EQ(log.lines.size(), 2u);
    for (const auto& [level, text] : log.lines) {
        EXPECT_EQ(level, LogLevel::warn);
        EXPECT_EQ(text, "[FamilyMap] family_map.json 未找到，家族成员列表为空");
    }
}

TEST(FamilyMapStore, OneMalformedMemberSpoilsTheWholeMapUntilTheFileIsMended) {
    testing::TempDir dir;
    auto file = dir / "family_map.json";
    {
        std::ofstream out(file);
        // The piano entry is complete, but the bass entry lacks its subcategory, and that empties
        // piano too.
        out << R"({"piano": [{"bank": 0, "program": 0, "name": "P", "subcategory": "s"}],
                   "bass": [{"bank": 0, "program": 32, "name": "B"}]})";
    }
    LogCapture log;
    FamilyMapStore store([&] { return std::optional(file); });
    EXPECT_TRUE(store.members(InstrumentFamily::piano).empty());
    EXPECT_TRUE(store.members(InstrumentFamily::bass).empty());
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].first, LogLevel::error);
    // Only the start of the message is fixed; the rest depends on the error that was met.
    EXPECT_EQ(log.lines[0].second.rfind("[FamilyMap] 解析失败: ", 0), 0u) << log.lines[0].second;

    // A failed load is retried; once it succeeds the map stays even if the file goes away.
    {
        std::ofstream out(file);
        out << R"({"piano": [{"bank": 0, "program": 1, "name": "A", "subcategory": "s"},
                             {"bank": 0, "program": 0, "name": "B", "subcategory": "s"}],
                   "not_a_family": []})";
    }
    auto piano = store.members(InstrumentFamily::piano);
    // The unknown family key in the mended file does not spoil the load.
    ASSERT_EQ(piano.size(), 2u);
    // Program 1 stands before program 0 in the file, so a sort by program would show up here.
    EXPECT_EQ(piano[0].name, "A");  // file order
    EXPECT_EQ(piano[1].name, "B");
    EXPECT_TRUE(store.members(InstrumentFamily::world).empty());
    std::filesystem::remove(file);
    // Answered from the map in memory, as the file is gone by now; the unchanged log count below
    // confirms that no further load was attempted and failed.
    EXPECT_EQ(store.members(InstrumentFamily::piano).size(), 2u);
    EXPECT_EQ(log.lines.size(), 2u);
}

TEST(FamilyMapStore, RejectsFilesOfTheWrongShape) {
    // In turn: a list at the top, an object where a list belongs, a member that is no object,
    // cut-off text, empty text, and a bank that is not whole. decode throws, whereas members turns
    // such an error into a log line and an empty list.
    for (const char* text : {"[]", "{\"piano\": {}}", "{\"piano\": [1]}", "{", "",
                             "{\"piano\": [{\"bank\": 0.5, "
                             "\"program\": 0, \"name\": \"\", \"subcategory\": \"\"}]}"})
        EXPECT_THROW(FamilyMapStore::decode(text), JsonError) << text;
}

// Eight threads race to trigger the first load on one store. A thread counts as complete only if
// it saw all 16 synthPad programs, 88 to 103, so a half-filled map would lower the total.
TEST(FamilyMapStore, ConcurrentFirstCallsSeeOneWholeMap) {
    auto file = KitResources::bundle().url("family_map", "json");
    ASSERT_TRUE(file);
    FamilyMapStore store([&] { return file; });
    std::vector<std::thread> threads;
    std::atomic<int> complete{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (store.members(InstrumentFamily::synthPad).size() == 16) ++complete;
        });
    // Joining first makes the count final and keeps the store and the counter alive while threads
    // still refer to them.
    for (auto& t : threads) t.join();
    EXPECT_EQ(complete.load(), 8);
}

}  // namespace
}  // namespace qarn
