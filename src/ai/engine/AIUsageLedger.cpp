/*
 * Keeps the token usage of requests in a bounded list, converts single records to and from JSON,
 * and estimates token counts from raw UTF-8 text. The three parts share no state: the ledger
 * stores records as handed in and never calls the estimator. Each ledger method holds the mutex
 * for its whole body and returns copies or sums, so a caller never holds a reference into the
 * list. A Tally has no lock, so threads must not add to the same one at once.
 */
#include "ai/engine/AIUsageLedger.h"

#include <cstring>

#include <array>

#include <nlohmann/json.hpp>

namespace qarn {
namespace {

// Indexed by the enum's value, so the order must follow AIQuerySource. The JSON holds these
// strings too, so a renamed entry no longer matches records written before.
constexpr std::array<const char*, 4> querySourceNames{"main_turn", "compact", "title", "memory"};

constexpr bool isCJKScalar(char32_t c) {
    return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xFF00 && c <= 0xFFEF);
}

}  // namespace

const char* toString(AIQuerySource source) { return querySourceNames[static_cast<size_t>(source)]; }

std::optional<AIQuerySource> querySourceFromString(std::string_view text) {
    for (size_t i = 0; i < querySourceNames.size(); ++i)
        if (text == querySourceNames[i]) return static_cast<AIQuerySource>(i);
    return std::nullopt;
}

Json toJson(const AIUsageRecord& record) {
    Json out = Json::object();
    out["querySource"] = toString(record.querySource);
    // An unset optional leaves its key out instead of writing 0, so a reader can tell an
    // unreported figure from a real zero.
    if (record.model) out["model"] = *record.model;
    out["promptTokens"] = record.promptTokens;
    out["completionTokens"] = record.completionTokens;
    if (record.cacheReadTokens) out["cacheReadTokens"] = *record.cacheReadTokens;
    if (record.reasoningTokens) out["reasoningTokens"] = *record.reasoningTokens;
    out["attempt"] = record.attempt;
    if (record.ttftSeconds) out["ttftSeconds"] = *record.ttftSeconds;
    // Seconds since 2001-01-01, the default date form of the records' original writer.
    out["timestamp"] = record.timestamp.timeIntervalSinceReferenceDate();
    return out;
}

AIUsageRecord usageRecordFromJson(const Json& value, const std::string& path) {
    JsonReader r(value, path);
    AIUsageRecord record;
    record.querySource = r.requireEnum<AIQuerySource>("querySource", querySourceFromString);
    record.model = r.optional<std::string>("model");
    record.promptTokens = r.require<int64_t>("promptTokens");
    record.completionTokens = r.require<int64_t>("completionTokens");
    record.cacheReadTokens = r.optional<int64_t>("cacheReadTokens");
    record.reasoningTokens = r.optional<int64_t>("reasoningTokens");
    record.attempt = r.require<int64_t>("attempt");
    record.ttftSeconds = r.optional<double>("ttftSeconds");
    record.timestamp = Date(r.require<double>("timestamp"));
    return record;
}

void AIUsageLedger::record(const AIUsageRecord& record) {
    std::lock_guard lock(mutex_);
    // Makes room before the push, oldest first: with 10000 stored, 10000 - 10000 + 1 = 1 entry
    // goes and the push ends exactly at the cap.
    if (storage_.size() >= capacity)
        storage_.erase(storage_.begin(),
                       storage_.begin() + static_cast<std::ptrdiff_t>(storage_.size() - capacity + 1));
    storage_.push_back(record);
}

std::vector<AIUsageRecord> AIUsageLedger::records(std::optional<size_t> limit) const {
    std::lock_guard lock(mutex_);
    // A limit above the count is cut to it, as the reverse iterator must not pass the end; a limit
    // of 0 gives an empty list.
    size_t n = limit ? std::min(*limit, storage_.size()) : storage_.size();
    return std::vector<AIUsageRecord>(storage_.rbegin(), storage_.rbegin() + static_cast<std::ptrdiff_t>(n));
}

size_t AIUsageLedger::count() const {
    std::lock_guard lock(mutex_);
    return storage_.size();
}

int64_t AIUsageLedger::totalTokens(std::optional<AIQuerySource> inOrOut) const {
    std::lock_guard lock(mutex_);
    int64_t total = 0;
    for (const auto& r : storage_)
        if (!inOrOut || r.querySource == *inOrOut) total += r.promptTokens + r.completionTokens;
    return total;
}

void AIUsageLedger::removeAll() {
    std::lock_guard lock(mutex_);
    storage_.clear();
}

namespace AITokenEstimator {

// Adds to the running sums, so several texts share one rounding in tokens(). Each text is decoded
// alone: a character split between two calls counts as ill-formed pieces.
void Tally::add(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    uint64_t others = 0, cjks = 0;
    while (i < n) {
        // Long tool results are mostly ASCII: take such runs 32, then eight bytes at a time.
        while (i + 32 <= n) {
            uint64_t words[4];
            std::memcpy(words, s + i, 32);
            // ASCII bytes have a clear top bit, so one mask over the joined words tests all 32;
            // any set bit leaves the run to the smaller steps below.
            if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) break;
            others += 32;
            i += 32;
        }
        while (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080808080808080ull) break;
            others += 8;
            i += 8;
        }
        if (i >= n) break;
        unsigned char b = s[i];
        if (b < 0x80) {
            ++others;
            ++i;
            continue;
        }
        int length = 0;
        // Bounds of the second byte only. E0 and F0 raise the lower one to bar overlong forms, and
        // F4 cuts the upper one to stop at U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        char32_t scalar = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            scalar = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            scalar = b & 0x0F;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            scalar = b & 0x07;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            ++others;  // a byte that starts nothing: one ill-formed subsequence
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool complete = true;
        for (int k = 1; k < length; ++k, ++j) {
            unsigned char c = j < n ? s[j] : 0;
            if (j >= n || c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
                complete = false;
                break;
            }
            // Each continuation byte adds six bits: E4 B8 AD goes 4, 0x138, 0x4E2D, which is in
            // the CJK range.
            scalar = (scalar << 6) | (c & 0x3F);
        }
        // An incomplete sequence is one ill-formed subsequence: its valid start, up to the stray byte.
        if (complete && isCJKScalar(scalar)) ++cjks;
        else ++others;
        // On a broken sequence j still points at the stray byte, which is then read afresh: E4 41
        // counts as two others.
        i = j;
    }
    other += others;
    cjk += cjks;
}

// Adding 2 before the division rounds up: five ASCII letters give 7 / 3 = 2, two CJK characters 6
// / 3 = 2, and empty text 2 / 3 = 0.
int64_t Tally::tokens() const { return static_cast<int64_t>((other + 2 * cjk + 2) / 3); }

int64_t estimateTokens(std::string_view text) {
    Tally tally;
    tally.add(text);
    return tally.tokens();
}

}  // namespace AITokenEstimator

}  // namespace qarn
