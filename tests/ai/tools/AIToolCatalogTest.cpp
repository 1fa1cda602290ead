/*
 * Compares the tool catalogue with a Python peer script byte for byte, then checks its schemas,
 * its whitelist filter, its shared results and its type lookup. The script runs on the first call
 * of peerBytes, and the parsed output serves later comparisons in the same process. Single tools
 * go through toolsJSON and json::write, the whole list through toolsData, so both routes are held
 * to the same peer. Tests that don't compare with the peer need no Python.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ai/tools/AIToolCatalog.h"
#include "platform/Environment.h"
#include "platform/Json.h"
#include "support/FileText.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string, std::less<>>;

// Looks beside the source path recorded at compile time first, which may not exist where the tests
// run. The fallback starts from the parent of QARN_TEST_DATA: /x/tests/data leads to
// /x/tests/ai/tools/tool_catalog_peer.py. The variable must not end in a slash, since parent_path
// would then strip only the slash.
fs::path peerScript() {
    const fs::path besideThisFile = fs::path(__FILE__).parent_path() / "tool_catalog_peer.py";
    if (fs::exists(besideThisFile)) return besideThisFile;
    if (auto data = environment::get("QARN_TEST_DATA")) {
        fs::path fromData = fs::path(*data).parent_path() / "ai" / "tools" / "tool_catalog_peer.py";
        if (fs::exists(fromData)) return fromData;
    }
    throw std::runtime_error("tool_catalog_peer.py not found beside " + besideThisFile.string());
}

// The peer's bytes by tool name, and the whole list under "*".
const std::map<std::string, std::string>& peerBytes() {
    // Initialising a function-local static runs the lambda once, even with concurrent callers. If
    // it throws, nothing is stored and the next call runs the script again.
    static const std::map<std::string, std::string> bytes = [] {
        testing::TempDir dir;
        const fs::path out = dir / "tools.txt";
        const fs::path python = testing::pythonWith("json", "python3");
        if (testing::runProgram({python.string(), peerScript().string(), out.string()}) != 0)
            throw std::runtime_error("tool_catalog_peer.py failed");
        std::map<std::string, std::string> lines;
        std::istringstream in(testing::readText(out));
        for (std::string line; std::getline(in, line);) {
            const size_t tab = line.find('\t');
            // The split is at the first tab, so later tabs stay in the value. A line without a tab
            // is skipped, and a repeated name keeps its last line.
            if (tab != std::string::npos) lines[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return lines;
    }();
    return bytes;
}

// EXPECT is used because ASSERT needs a function returning void. After a failed count the run goes
// on, so an empty list yields "" instead of indexing a missing element.
std::string ourBytes(const std::string& name) {
    Json list = AIToolCatalog::toolsJSON(Names{name});
    EXPECT_EQ(list.size(), 1u) << name;
    return list.empty() ? "" : json::write(list[0]);
}

void expectFamilyMatchesPeer(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // Stops at() from throwing on a name the peer lacks. A failure here leaves only this
        // helper, so the names after it in the family go unchecked.
        ASSERT_TRUE(peerBytes().count(name));
        EXPECT_EQ(ourBytes(name), peerBytes().at(name));
    }
}

TEST(AIToolCatalog, TracksVersionsVocalsAudioAndPresetsMatchThePeer) {
    expectFamilyMatchesPeer({"addCustomTrack", "createTrackVersion", "switchTrackVersion", "addVocalSynthTrack",
                             "renderVocal", "addAudioTrack", "generateAudio", "removeTrack", "setInstrument",
                             "removeTrackLayer", "convertTrackSound", "rename", "listTrackPresets", "applyTrackPreset",
                             "listPresetSets", "applyPresetSet"});
}

TEST(AIToolCatalog, MixerAndEffectsMatchThePeer) {
    expectFamilyMatchesPeer({"shapeToEQ", "muteTrack", "soloTrack", "setVolume", "setPan", "addBus", "removeBus",
                             "setTrackOutput", "setSend", "removeSend", "addEffect", "clearEffects",
                             "applyEffectPreset", "setEffectParam", "setEffectBypass", "setEffectMix"});
}

TEST(AIToolCatalog, NotesControllerDataAndAutomationMatchThePeer) {
    expectFamilyMatchesPeer({"writeAutomation", "deleteAutomation", "addNotes", "beginNoteStream", "updateNotes",
                             "deleteNotes", "clearNotes", "writeCC", "setBlockTranspose"});
}

TEST(AIToolCatalog, SongStructureMatchesThePeer) {
    expectFamilyMatchesPeer({"setTempo", "setKey", "setMode", "setTimeSignature", "setChords", "setSectionLength",
                             "addSection", "updateSection", "removeSection", "clearSections", "removeFromSection"});
}

TEST(AIToolCatalog, ChangePointToolsMatchThePeer) {
    expectFamilyMatchesPeer({"addTimeSignatureChange", "removeTimeSignatureChange", "updateTimeSignatureChange",
                             "moveTimeSignatureChange", "addTempoChange", "removeTempoChange", "updateTempoChange",
                             "moveTempoChange", "addKeyChange", "removeKeyChange", "updateKeyChange", "moveKeyChange"});
}

TEST(AIToolCatalog, InformationPlansGoalsAndHistoryMatchThePeer) {
    expectFamilyMatchesPeer({"getInfo", "searchWeb", "fetchURL", "readExternalFile", "analyzeMix", "askClarification",
                             "saveSnapshot", "getCapabilities", "listSnapshots", "restoreSnapshot", "goalComplete",
                             "enterPlanMode", "updateGoalTasks", "submitPlan", "setBrief", "reset", "undo", "redo"});
}

TEST(AIToolCatalog, WholeListMatchesThePeerByteForByte) {
    auto data = AIToolCatalog::toolsData();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, peerBytes().at("*"));
    // The 83 entries are 82 tools plus "*". The family tables hold 16 + 16 + 9 + 11 + 12 + 18 = 82
    // names, so a new tool needs a place in one of them as well as new totals here and in the
    // cache test.
    EXPECT_EQ(peerBytes().size(), 83u);  // every tool of the peer was compared by a family table

    const Json list = AIToolCatalog::toolsJSON();
    // Must be fatal, because front() and back() below need a non-empty list.
    ASSERT_EQ(list.size(), 82u);
    EXPECT_EQ(list.front()["function"]["name"], "getInfo");
    EXPECT_EQ(list.back()["function"]["name"], "moveKeyChange");
    EXPECT_EQ(AIToolCatalog::allToolNames().size(), 82u);
    EXPECT_TRUE(AIToolCatalog::allToolNames().count("moveTempoChange"));
}

TEST(AIToolCatalog, SchemaDetailsTheModelRelies) {
    const Json list = AIToolCatalog::toolsJSON();
    // Returns a copy of the parameter schema, or a null value for an unknown name. Indexing that
    // null gives null again, so a missing tool shows up as a failed comparison.
    auto tool = [&](const std::string& name) {
        for (const Json& entry : list)
            if (entry["function"]["name"] == name) return entry["function"]["parameters"];
        return Json();
    };
    EXPECT_EQ(tool("getCapabilities"), Json::parse(R"({"type": "object"})"));
    EXPECT_FALSE(tool("analyzeMix").contains("required"));
    // Also guards the line before it: contains() is false on null, so the check for "required"
    // would pass if the tool were gone.
    EXPECT_TRUE(tool("analyzeMix").contains("properties"));
    // The note tools take note identifier texts, and say so.
    EXPECT_EQ(tool("updateNotes")["properties"]["ids"]["items"], Json::parse(R"({"type": "string"})"));
    EXPECT_EQ(tool("deleteNotes")["properties"]["ids"]["items"], Json::parse(R"({"type": "string"})"));
    EXPECT_EQ(tool("applyTrackPreset")["properties"]["target"]["enum"],
              Json::parse(R"(["new_aggregate", "selected"])"));
    EXPECT_EQ(tool("addEffect")["properties"]["type"]["enum"].size(), 13u);
    EXPECT_EQ(tool("writeCC")["properties"].size(), 13u);
    // Array comparison is sensitive to order, so this fixes the sequence of the names too.
    EXPECT_EQ(tool("updateTimeSignatureChange")["required"], Json::parse(R"(["atBar", "beatUnit", "beatsPerBar"])"));
    const std::string bytes = *AIToolCatalog::toolsData(Names{"setBlockTranspose", "setVolume"});
    EXPECT_NE(bytes.find(R"("maximum":24,"minimum":-24,"type":"integer")"), std::string::npos);
    EXPECT_NE(bytes.find(R"("description":"-60~6 dB（0=原样，-6≈减半，+3 明显变响；TD-939）")"), std::string::npos);
}

TEST(AIToolCatalog, WhitelistKeepsCatalogueOrderAndIgnoresOtherNames) {
    Json picked = AIToolCatalog::toolsJSON(Names{"undo", "getInfo", "noSuchTool"});
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0]["function"]["name"], "getInfo");
    EXPECT_EQ(picked[1]["function"]["name"], "undo");
    // An empty whitelist differs from none: Names{} offers nothing, while calling without an
    // argument offers the full list.
    EXPECT_TRUE(AIToolCatalog::toolsJSON(Names{}).empty());
    EXPECT_TRUE(AIToolCatalog::toolsJSON(Names{"nothing", "at all"}).empty());
    EXPECT_EQ(*AIToolCatalog::toolsData(Names{}), "[]");
}

TEST(AIToolCatalog, CacheKeysNeverConfuseDifferentOffers) {
    // {"all"} offers no tool, whichever of the two is asked first.
    EXPECT_EQ(*AIToolCatalog::toolsData(Names{"all"}), "[]");
    // Asked between two requests for {"all"}, so a key shared by the two offers would show up
    // whichever result was stored first.
    EXPECT_EQ(Json::parse(*AIToolCatalog::toolsData()).size(), 82u);
    EXPECT_EQ(*AIToolCatalog::toolsData(Names{"all"}), "[]");
    // A name holding a comma is no pair of names.
    EXPECT_EQ(*AIToolCatalog::toolsData(Names{"undo,redo"}), "[]");
    EXPECT_EQ(Json::parse(*AIToolCatalog::toolsData(Names{"undo", "redo"})).size(), 2u);
    EXPECT_EQ(*AIToolCatalog::toolsData(Names{"undo,redo"}), "[]");
    // Equal offers share one entry.
    auto a = AIToolCatalog::toolsData(Names{"redo", "undo"});
    auto b = AIToolCatalog::toolsData(Names{"undo", "redo", "noSuchTool"});
    // Equal addresses mean one shared string, not just equal text. They also show that an unknown
    // name doesn't make a separate entry.
    EXPECT_EQ(a.get(), b.get());
    // Both temporary pointers live until the comparison ends, so two separate strings could not
    // have the same address.
    EXPECT_EQ(AIToolCatalog::toolsData().get(), AIToolCatalog::toolsData().get());
    // Every name offers what no whitelist offers, through the catalogue's own set or a copy of it.
    const Names every = AIToolCatalog::allToolNames();
    EXPECT_EQ(AIToolCatalog::toolsData(every).get(), AIToolCatalog::toolsData(AIToolCatalog::allToolNames()).get());
    // Compares text, not addresses: the full whitelist and no whitelist may be stored apart.
    EXPECT_EQ(*AIToolCatalog::toolsData(every), *AIToolCatalog::toolsData());
}

TEST(AIToolCatalog, ConcurrentCallersGetTheSameBytes) {
    const Names names{"setTempo", "setKey", "writeCC"};
    // Sized before the threads start, so each writes its own element and the vector never
    // reallocates. The index is captured by value because the loop goes on changing it, and the
    // results are read only after the joins.
    std::vector<std::shared_ptr<const std::string>> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = AIToolCatalog::toolsData(names); });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result.get(), results[0].get());
}

TEST(AIToolCatalog, ParamTypeLooksUpDeclaredTypes) {
    EXPECT_EQ(AIToolCatalog::paramType("setBlockTranspose", "semitones"), "integer");
    EXPECT_EQ(AIToolCatalog::paramType("moveKeyChange", "toBar"), "number");
    // An undeclared parameter of a known tool and an unknown tool give the same nullopt, so a
    // caller can't tell the two apart from the result.
    EXPECT_EQ(AIToolCatalog::paramType("setVolume", "nope"), std::nullopt);
    EXPECT_EQ(AIToolCatalog::paramType("noSuchTool", "track"), std::nullopt);
    EXPECT_EQ(AIToolBudget::fullSchemaLimit, 32768);
}

}  // namespace
}  // namespace qarn
