/*
 * Keeps an event queue and a few small JSON records in one folder, turning failed reads into empty
 * results and dropping most failed writes. A queue change is a whole-file cycle: readQueue parses
 * and numbers the lines, append or removeSequences edits the list, and writeQueue stores it again.
 * nextSequence_ carries over between calls, and readQueue lifts it past the numbers on disk, so
 * the file must be read before a new number is taken. There is no lock here, so these cycles must
 * run one after another.
 */
#include "telemetry/TelemetryStore.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "foundation/AtomicJSONFile.h"
#include "platform/Files.h"
#include "platform/UUID.h"

namespace qarn {

namespace {

using JSON = nlohmann::json;

// A queue holds at most a few hundred short events; a bigger file is not ours.
constexpr uint64_t maxStoreFileBytes = 16u << 20;

std::optional<JSON> readObject(const std::filesystem::path& path) {
    try {
        // The false argument turns parse exceptions off: bad text comes back as a discarded value,
        // tested below. The catch is there for readFile.
        JSON value = JSON::parse(readFile(path, maxStoreFileBytes), nullptr, false);
        if (value.is_discarded() || !value.is_object()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

// Callers get no sign of a failed write, so nothing after this call may count on the new content
// being on disk.
void writeQuietly(const std::filesystem::path& path, const std::string& bytes) {
    try {
        AtomicJSONFile::write(bytes, path);
    } catch (...) {}
}

void writeRecord(const std::filesystem::path& path, const Json& value) {
    try {
        AtomicJSONFile::writeJSON(value, path);
    } catch (...) {}
}

}  // namespace

TelemetryStore::TelemetryStore(std::filesystem::path root) : folder_(std::move(root) / "Telemetry") {}

bool TelemetryStore::ensureDirectory() {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    // A folder that already exists is no error to create_directories, so this can be called before
    // each write.
    return !error && std::filesystem::is_directory(folder_, error);
}

std::vector<TelemetryStore::QueuedEvent> TelemetryStore::readQueue() {
    std::string bytes;
    try {
        bytes = readFile(file("queue.jsonl"), maxStoreFileBytes);
    } catch (...) {
        return {};
    }
    // Lines are collected before numbers are given out, because a fresh number must lie above the
    // highest stored one, and that may stand on the last line.
    std::vector<std::pair<std::optional<uint64_t>, TelemetryEvent>> lines;
    uint64_t highest = 0;
    std::string_view rest(bytes);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto piece = rest.substr(0, end);
        // Without a final newline, end is npos and the whole rest is the last line. There end + 1
        // would wrap to 0, nothing would be removed and the loop would not end.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (piece.empty()) continue;
        auto event = TelemetryEvent::fromJSON(piece);
        if (!event) continue;
        std::optional<uint64_t> sequence;
        const JSON object = JSON::parse(piece, nullptr, false);
        // contains is false for anything but an object, and it must come first because a const
        // JSON may not be indexed with a missing key. A negative or fractional number counts as no
        // number.
        if (object.contains("seq") && object["seq"].is_number_unsigned()) {
            sequence = object["seq"].get<uint64_t>();
            highest = std::max(highest, *sequence);
        }
        lines.emplace_back(sequence, std::move(*event));
    }
    std::vector<QueuedEvent> queue;
    std::set<uint64_t> seen;
    // Stored numbers 5, none, 5 come out as 5, 6, 7: the first 5 is kept, and the other two lines
    // count up from the highest.
    for (auto& [sequence, event] : lines) {
        // Unnumbered lines, and repeated numbers from a damaged file, get fresh numbers in file order.
        uint64_t number = sequence && !seen.count(*sequence) ? *sequence : ++highest;
        seen.insert(number);
        queue.push_back({number, std::move(event)});
    }
    // The counter never moves back, even when the newest events have already left the file.
    // Otherwise a number could be given out twice, and a late removeSequences would delete the
    // wrong event.
    nextSequence_ = std::max(nextSequence_, highest + 1);
    return queue;
}

void TelemetryStore::writeQueue(const std::vector<QueuedEvent>& queue) {
    std::error_code ignored;
    if (queue.empty()) {
        std::filesystem::remove(file("queue.jsonl"), ignored);
        return;
    }
    std::string text;
    for (const auto& queued : queue) {
        JSON line = JSON::parse(queued.event.toJSON(), nullptr, false);
        if (line.is_discarded()) continue;
        line["seq"] = queued.sequence;
        // Indent -1 keeps the event on one line, which readQueue relies on when it splits at
        // newlines. The replace handler substitutes invalid UTF-8, where the default one would
        // throw.
        text += line.dump(-1, ' ', false, JSON::error_handler_t::replace);
        text += '\n';
    }
    ensureDirectory();
    writeQuietly(file("queue.jsonl"), text);
}

void TelemetryStore::append(const TelemetryEvent& event, int64_t limit) {
    auto queue = readQueue();
    queue.push_back({nextSequence_++, event});
    // A negative limit must not reach the cast, where it would become a huge size. With limit 3
    // and three stored events, the new one makes four and the oldest goes.
    const auto keep = static_cast<std::size_t>(limit > 0 ? limit : 1);
    if (queue.size() > keep)
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - keep));
    writeQueue(queue);
}

// Works on a fresh read of the file, not on the caller's older list, so events appended since then
// survive. Numbers no longer queued are ignored.
void TelemetryStore::removeSequences(const std::set<uint64_t>& sequences) {
    auto queue = readQueue();
    std::erase_if(queue, [&](const QueuedEvent& queued) { return sequences.count(queued.sequence) > 0; });
    writeQueue(queue);
}

std::optional<std::string> TelemetryStore::storedInstallID() const {
    const auto record = readObject(folder_ / "install.json");
    if (!record || !record->contains("install_id") || !(*record)["install_id"].is_string()) return std::nullopt;
    auto text = (*record)["install_id"].get<std::string>();
    // Text that is no UUID counts as no identifier, so ensureInstallID replaces it with a new one.
    if (!UUID::fromString(text)) return std::nullopt;
    return text;
}

std::optional<std::string> TelemetryStore::ensureInstallID() {
    if (auto stored = storedInstallID()) return stored;
    if (!ensureDirectory()) return std::nullopt;
    const std::string identifier = UUID::random().string();
    try {
        // This write is not a quiet one: an identifier handed out without being stored would be a
        // different one on the next call.
        AtomicJSONFile::write(JSON{{"install_id", identifier}}.dump(), file("install.json"));
    } catch (...) {
        return std::nullopt;
    }
    return identifier;
}

std::optional<TelemetryStore::SessionRecord> TelemetryStore::readSession() const {
    const auto record = readObject(folder_ / "session.json");
    if (!record || !record->contains("clean") || !(*record)["clean"].is_boolean()) return std::nullopt;
    SessionRecord session;
    session.clean = (*record)["clean"].get<bool>();
    if (const auto found = record->find("last_action"); found != record->end() && found->is_string())
        session.lastAction = found->get<std::string>();
    return session;
}

void TelemetryStore::writeSession(const SessionRecord& session) {
    ensureDirectory();
    Json record = Json::object();
    record["clean"] = session.clean;
    // Without an action the key is left out, not written as null.
    if (session.lastAction) record["last_action"] = *session.lastAction;
    writeRecord(file("session.json"), record);
}

std::optional<std::string> TelemetryStore::readLastActiveDay() const {
    const auto record = readObject(folder_ / "state.json");
    if (!record || !record->contains("last_active_day") || !(*record)["last_active_day"].is_string())
        return std::nullopt;
    return (*record)["last_active_day"].get<std::string>();
}

void TelemetryStore::writeLastActiveDay(const std::string& day) {
    ensureDirectory();
    Json record = Json::object();
    record["last_active_day"] = day;
    writeRecord(file("state.json"), record);
}

// Leaves install.json alone, so the install identifier outlives this call, and does not reset
// nextSequence_, so numbering goes on. Files already absent are no problem.
void TelemetryStore::removeActivityData() {
    std::error_code ignored;
    for (const char* name : {"queue.jsonl", "state.json", "session.json"}) std::filesystem::remove(file(name), ignored);
}

void TelemetryStore::removeAllData() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

}  // namespace qarn
