// The official content outbox read from its folder: the input is split at NUL bytes into entry
// files (names chosen by the first byte of each part). Never throws; every entry read names an
// official item, lists in queue order and reads back equal from what it writes; files that are no
// entries stay where they were, and the replay order is a permutation of the queue.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "content/ContentUpdateClient.h"
#include "content/OfficialContentOutbox.h"
#include "model/catalogue/OfficialContentRules.h"
#include "platform/Json.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const fs::path root = qarn::fuzz::scratch() / "outbox-root";
    qarn::OfficialContentOutbox outbox(root);
    const fs::path folder = outbox.directory();
    fs::create_directories(folder);

    static const char* const names[] = {"A.json", "B.json", "C.JSON", ".hidden.json", "D.json.tmp", "E.json"};
    const std::string_view input = qarn::fuzz::text(data, size);
    size_t start = 0;
    int part = 0;
    while (start <= input.size() && part < 8) {
        size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view bytes = input.substr(start, end - start);
        const char* name = names[(bytes.empty() ? part : static_cast<unsigned char>(bytes[0])) % 6];
        qarn::fuzz::writeFile(folder / (std::to_string(part) + name), bytes.empty() ? bytes : bytes.substr(1));
        start = end + 1;
        ++part;
    }
    std::vector<fs::path> before;
    for (const auto& entry : fs::directory_iterator(folder)) before.push_back(entry.path());

    const auto pending = outbox.pending();
    for (size_t i = 0; i < pending.size(); ++i) {
        const auto& entry = pending[i].entry;
        QARN_FUZZ_REQUIRE(qarn::OfficialContentRules::isValidItemID(entry.id));
        QARN_FUZZ_REQUIRE(pending[i].fileURL.extension() == ".json");
        QARN_FUZZ_REQUIRE(pending[i].fileURL.filename().string()[0] != '.');
        QARN_FUZZ_REQUIRE(qarn::OfficialOutboxEntry::fromJson(entry.toJson()) == entry);
        if (i) QARN_FUZZ_REQUIRE(!(entry.createdAt < pending[i - 1].entry.createdAt));
    }
    const auto order = qarn::ContentUpdateClient::replayOrder(pending);
    QARN_FUZZ_REQUIRE(order.size() == pending.size());
    std::map<std::string, std::vector<std::string>> queued;
    std::map<std::string, std::vector<std::string>> replayed;
    for (const auto& stored : pending) queued[stored.entry.id].push_back(stored.fileURL.string());
    for (const auto& stored : order) replayed[stored.entry.id].push_back(stored.fileURL.string());
    for (auto& [id, files] : queued) {
        auto sorted = files;
        auto replayedSorted = replayed[id];
        std::sort(sorted.begin(), sorted.end());
        std::sort(replayedSorted.begin(), replayedSorted.end());
        QARN_FUZZ_REQUIRE(sorted == replayedSorted);
    }
    std::vector<fs::path> after;
    for (const auto& entry : fs::directory_iterator(folder)) after.push_back(entry.path());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    QARN_FUZZ_REQUIRE(before == after);
    QARN_FUZZ_REQUIRE(outbox.count() == pending.size());
    qarn::fuzz::empty(root);
    return 0;
}
