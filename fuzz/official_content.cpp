// The official content mirror fed from outside: item files found in the mirror folder (mode 0)
// and change pages from the service applied to a scratch mirror (mode 1). Only file and JSON
// errors escape; nothing is written outside the mirror; a page applied again leaves the mirror
// as it was (and reports no change when it removes nothing and names each item once); a fresh store reads what was
// applied.
#include <cstdint>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "model/catalogue/OfficialContentRules.h"
#include "platform/Json.h"
#include "storage/ContentPaths.h"
#include "storage/OfficialContentStore.h"

namespace {

namespace fs = std::filesystem;

struct MirrorState {
    std::vector<qarn::OfficialContentItem> items;
    std::set<std::string> tombstones;
    std::optional<int64_t> cursor;
    bool operator==(const MirrorState&) const = default;
};

// Nothing below the scratch root but the mirror folder and its parents.
bool onlyInMirror(const fs::path& root, const fs::path& official) {
    const fs::path content = official.parent_path();
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        if (it->path() != content) return false;
    for (fs::directory_iterator it(content, error), end; !error && it != end; it.increment(error))
        if (it->path() != official) return false;
    return qarn::fuzz::onlyBelow(official, official, official);
}

MirrorState stateOf(qarn::OfficialContentStore& store) {
    MirrorState state;
    for (const auto kind : qarn::official_content_kind::allCases)
        for (auto& item : store.list(kind)) state.items.push_back(std::move(item));
    state.tombstones = store.tombstonedOfficialIDs();
    state.cursor = store.cursor();
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const std::uint8_t mode = input.byte();
    const fs::path root = qarn::fuzz::scratch() / "mirror";
    fs::create_directories(root);
    qarn::fuzz::empty(root);
    const fs::path official = qarn::ContentPaths::officialDirectory(root);

    if (mode % 2 == 0) {
        qarn::fuzz::writeFile(qarn::ContentPaths::officialItemsDirectory(root) / "found.json", input.rest());
        qarn::fuzz::writeFile(qarn::ContentPaths::officialTombstonesURL(root), input.rest());
        qarn::fuzz::writeFile(qarn::ContentPaths::officialCursorURL(root), input.rest());
        qarn::fuzz::writeFile(qarn::ContentPaths::officialMetaURL(root), input.rest());
        qarn::OfficialContentStore store(root);
        const MirrorState state = stateOf(store);
        for (const auto& item : state.items) QARN_FUZZ_REQUIRE(!item.deleted);
        store.meta();
        store.hiddenFactoryIDs();
        store.markChecked(qarn::Date(0));
        QARN_FUZZ_REQUIRE(stateOf(store) == state);
        QARN_FUZZ_REQUIRE(onlyInMirror(root, official));
        return 0;
    }

    qarn::OfficialContentChanges page;
    try {
        page = qarn::OfficialContentChanges::fromJson(qarn::json::parse(input.rest()));
    } catch (const qarn::JsonError&) {
        return 0;
    }
    qarn::OfficialContentStore store(root);
    try {
        store.apply(page);
    } catch (const qarn::Error&) {  // an item the writer refuses (text that is not UTF-8)
        QARN_FUZZ_REQUIRE(onlyInMirror(root, official));
        return 0;
    }
    QARN_FUZZ_REQUIRE(onlyInMirror(root, official));
    const MirrorState applied = stateOf(store);
    for (const auto& item : applied.items) QARN_FUZZ_REQUIRE(qarn::OfficialContentRules::isValidItemID(item.id));
    QARN_FUZZ_REQUIRE(applied.cursor == page.cursor);

    // A page that removes nothing and names each item once changes nothing the second time.
    bool removes = !page.tombstones.empty();
    std::set<std::string> seen;
    for (const auto& item : page.items) removes = removes || item.deleted || !seen.insert(item.id).second;
    const auto again = store.apply(page);
    QARN_FUZZ_REQUIRE(removes || !again.didChange);
    QARN_FUZZ_REQUIRE(stateOf(store) == applied);

    qarn::OfficialContentStore fresh(root);
    QARN_FUZZ_REQUIRE(stateOf(fresh) == applied);
    return 0;
}
