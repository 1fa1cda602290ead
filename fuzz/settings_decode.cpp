// Settings as the store reads them, from arbitrary bytes: only JSON errors; a value that cannot be
// read costs that value alone, and an entry kept aside is written back as it was; once written,
// the settings read back the same, keep the same entries aside and write the same bytes again.
// The store over the same bytes in a scratch folder loads what the reader reads (factory settings,
// a token required, for a file that is not a settings document; a change then waits rather than
// writing over text that is no object), says so, copies the file exactly when a value of it
// is not used as it stands, never over an earlier copy, and a save writes only what changed over the
// file (the entries kept aside and the keys not read stay as they are).
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "model/settings/AppSettings.h"
#include "model/settings/SettingsFileRead.h"
#include "model/settings/SettingsStore.h"
#include "platform/Files.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/Json.h"

namespace {

std::string written(const qarn::SettingsFileRead& read) {
    qarn::Json json = read.settings.toJson();
    qarn::SettingsFileRead::putBack(json, read.keptAside);
    return qarn::json::write(json, qarn::json::Style::pretty);
}

// The store over the bytes: `read` is the reader's result, none when the file is unusable.
void checkStore(std::string_view bytes, const std::optional<qarn::SettingsFileRead>& read) {
    namespace fs = std::filesystem;
    const fs::path root = qarn::fuzz::scratch() / "settings";
    qarn::fuzz::empty(qarn::fuzz::scratch());
    const fs::path file = root / "settings.json";
    qarn::fuzz::writeFile(file, bytes);
    // An earlier copy of other bytes, which no copy may replace.
    qarn::fuzz::writeFile(qarn::SettingsStore::backupURL(file), "earlier");
    qarn::AISkillStoreFactory::setMaker(nullptr);
    qarn::AccountSessionFactory::setMaker(nullptr);
    qarn::SettingsStore store(file, std::make_shared<qarn::InMemoryCredentialStore>());
    const bool copied = !read || read->replacesValues();
    QARN_FUZZ_REQUIRE(store.loadNotice().has_value() == (!read || !read->repairs.empty() || !read->unreadKeys.empty()));
    QARN_FUZZ_REQUIRE(qarn::readFile(qarn::SettingsStore::backupURL(file)) == "earlier");
    const fs::path second = qarn::SettingsStore::backupURL(file, 2);
    QARN_FUZZ_REQUIRE(fs::exists(second) == copied);
    if (copied) QARN_FUZZ_REQUIRE(qarn::readFile(second) == bytes);
    if (!read) {
        // With the socket's guard closed: the file may require a token.
        qarn::AppSettings closed = qarn::SettingsStore::factorySettings();
        closed.agentAccess.requireToken = true;
        QARN_FUZZ_REQUIRE(store.settings() == closed);
        bool object = false;
        try {
            object = qarn::json::parse(bytes).is_object();
        } catch (const qarn::JsonError&) {}
        if (object) return;
        // Text that is no settings object is never written over: a change waits, named.
        store.update([](qarn::AppSettings& s) { s.metronomeEnabled = !s.metronomeEnabled; });
        QARN_FUZZ_REQUIRE(!store.save());
        QARN_FUZZ_REQUIRE(qarn::readFile(file) == bytes);
        QARN_FUZZ_REQUIRE(store.waitingToSave().has_value());
        QARN_FUZZ_REQUIRE(store.unsavedChanges().size() == 1);
        return;
    }
    QARN_FUZZ_REQUIRE(store.settings() == read->settings);
    // A save writes what changed over the file as it is: nothing but the keys every file holds
    // that this one lacks, then the one key changed.
    qarn::Json expected = qarn::json::parse(bytes);
    qarn::Json stored = read->settings.toJson();
    qarn::SettingsFileRead::putBack(stored, read->keptAside);
    qarn::SettingsFileRead::fillAlwaysWritten(qarn::AppSettings::defaults().toJson(), stored, expected);
    QARN_FUZZ_REQUIRE(store.save());
    QARN_FUZZ_REQUIRE(qarn::readFile(file) == qarn::json::write(expected));
    const std::string theme = read->settings.theme + "x";
    store.update([&](qarn::AppSettings& s) { s.theme = theme; });
    QARN_FUZZ_REQUIRE(store.save());
    expected["theme"] = theme;
    QARN_FUZZ_REQUIRE(qarn::readFile(file) == qarn::json::write(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const std::string_view bytes = qarn::fuzz::text(data, size);
    qarn::Json file;
    try {
        file = qarn::json::parse(bytes);
    } catch (const qarn::JsonError&) {
        checkStore(bytes, std::nullopt);
        return 0;
    }
    std::optional<qarn::SettingsFileRead> read;
    try {
        read = qarn::SettingsFileRead::read(file);
    } catch (const qarn::JsonError&) {
        // Only a file that is not an object, or one with more damage than a hand edit leaves.
        checkStore(bytes, std::nullopt);
        return 0;
    }
    checkStore(bytes, read);
    QARN_FUZZ_REQUIRE(read->repairs.size() <= qarn::SettingsFileRead::maxRepairs);
    size_t keptAside = 0;
    for (const auto& repair : read->repairs) {
        QARN_FUZZ_REQUIRE(!repair.path.empty());
        QARN_FUZZ_REQUIRE(!qarn::SettingsFileRead::describe(repair).empty());
        if (repair.kind == qarn::SettingsFileRead::Repair::Kind::keptAside ||
            repair.kind == qarn::SettingsFileRead::Repair::Kind::keptWhole)
            ++keptAside;
    }
    QARN_FUZZ_REQUIRE(keptAside == read->keptAside.size());
    // A file without damage reads as the plain reader reads it.
    if (read->repairs.empty()) QARN_FUZZ_REQUIRE(qarn::AppSettings::fromJson(file) == read->settings);

    // The first write drops what is never stored (keys held elsewhere); from there on it is stable,
    // and the entries kept aside come back each time, as they were.
    const std::string first = written(*read);
    const qarn::SettingsFileRead again = qarn::SettingsFileRead::read(qarn::json::parse(first));
    for (const auto& repair : again.repairs)
        QARN_FUZZ_REQUIRE(repair.kind == qarn::SettingsFileRead::Repair::Kind::keptAside ||
                          repair.kind == qarn::SettingsFileRead::Repair::Kind::keptWhole);
    QARN_FUZZ_REQUIRE(again.keptAside.size() == read->keptAside.size());
    for (size_t i = 0; i < again.keptAside.size(); ++i)
        QARN_FUZZ_REQUIRE(again.keptAside[i].text == read->keptAside[i].text);
    QARN_FUZZ_REQUIRE(written(again) == first);
    QARN_FUZZ_REQUIRE(again.settings == qarn::SettingsFileRead::read(qarn::json::parse(written(again))).settings);
    return 0;
}
