/*
 * Turns raw details of a crash into a small set of telemetry properties with restricted content.
 * Facts::props passes each optional fact through its validator or sanitizer and leaves out what
 * fails, so one bad value does not cost the others. The free functions derive such facts: a hash
 * from stack frames, a module from image names, an uptime from two timestamps. Separately,
 * LastActionTracker keeps the latest user action in one atomic value and passes it on to the
 * telemetry core when there is one.
 */
#include "telemetry/CrashFacts.h"

#include <unicode/udat.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <memory>

#include "audio/playback/PlaybackActionMarks.h"
#include "platform/Unicode.h"
#include "telemetry/TelemetryCore.h"
#include "telemetry/TelemetryRules.h"

namespace qarn {

namespace CrashDiagnosticsV11 {

namespace {

// Matching is exact and case-sensitive, and an unknown text gives nullopt, not `other`. Reading
// and writing share one table, so both directions agree.
template <class E, std::size_t N>
std::optional<E> fromRaw(const std::pair<E, std::string_view> (&table)[N], std::string_view raw) {
    for (const auto& [value, text] : table)
        if (text == raw) return value;
    return std::nullopt;
}

// A value without a row falls back to the text of the last row, so `other` must stay last in each
// table.
template <class E, std::size_t N> std::string_view toRaw(const std::pair<E, std::string_view> (&table)[N], E value) {
    for (const auto& [v, text] : table)
        if (v == value) return text;
    return table[N - 1].second;
}

constexpr std::pair<CrashKind, std::string_view> crashKinds[] = {
    {CrashKind::signal, "signal"}, {CrashKind::exception, "exception"}, {CrashKind::other, "other"}};
constexpr std::pair<Module, std::string_view> modules[] = {
    {Module::app, "app"}, {Module::sfizz, "sfizz"},   {Module::audioDriver, "audio-driver"},
    {Module::ui, "ui"},   {Module::plugin, "plugin"}, {Module::other, "other"}};
constexpr std::pair<LastAction, std::string_view> lastActions[] = {{LastAction::launch, "launch"},
                                                                   {LastAction::play, "play"},
                                                                   {LastAction::record, "record"},
                                                                   {LastAction::exportProject, "export"},
                                                                   {LastAction::presetApply, "preset_apply"},
                                                                   {LastAction::settings, "settings"},
                                                                   {LastAction::openProject, "open_project"},
                                                                   {LastAction::pluginScan, "plugin_scan"},
                                                                   {LastAction::other, "other"}};

// Keeps the user-perceived characters that are single members of `alphabet`, then the first `limit`.
std::string keepOnly(std::string_view text, std::string_view alphabet) {
    std::string out;
    // Testing whole characters means that a letter with a combining accent, being several bytes
    // long, is dropped entirely and does not leave its bare letter behind.
    for (auto character : unicode::characters(text))
        if (character.size() == 1 && alphabet.find(character[0]) != std::string_view::npos) out += character;
    return out;
}

// Expects one character of text that is already lower case. The full-width forms are three bytes
// long in UTF-8, which is why any other length is refused before decoding.
bool isHexCharacter(std::string_view character) {
    if (character.size() == 1) return std::isxdigit(static_cast<unsigned char>(character[0])) != 0;
    // Full-width digits and letters: U+FF10..U+FF19, U+FF41..U+FF46 (lower case after folding).
    if (character.size() != 3) return false;
    const auto point = unicode::decodeUTF8(character, 0);
    return (point.value >= 0xFF10 && point.value <= 0xFF19) || (point.value >= 0xFF41 && point.value <= 0xFF46);
}

}  // namespace

std::string_view rawValue(CrashKind kind) { return toRaw(crashKinds, kind); }
std::string_view rawValue(Module value) { return toRaw(modules, value); }
std::string_view rawValue(LastAction action) { return toRaw(lastActions, action); }
std::optional<CrashKind> crashKind(std::string_view raw) { return fromRaw(crashKinds, raw); }
std::optional<Module> module(std::string_view raw) { return fromRaw(modules, raw); }
std::optional<LastAction> lastAction(std::string_view raw) { return fromRaw(lastActions, raw); }

// Absent and rejected facts look the same in the result: the key is missing. Signal and OS version
// may be rewritten on the way, while build and stack hash are either passed on unchanged or left
// out.
TelemetryProps Facts::props() const {
    TelemetryProps out;
    if (build && isValidBuild(*build)) out.emplace(PropKey::build, *build);
    if (crashKind) out.emplace(PropKey::crashKind, std::string(rawValue(*crashKind)));
    if (signal)
        if (auto clean = sanitizeSignal(*signal)) out.emplace(PropKey::signal, *clean);
    if (stackHash && isValidStackHash(*stackHash)) out.emplace(PropKey::stackHash, *stackHash);
    if (module) out.emplace(PropKey::module, std::string(rawValue(*module)));
    if (osVersion)
        if (auto clean = sanitizeOSVersion(*osVersion)) out.emplace(PropKey::osVersion, *clean);
    if (uptimeS && *uptimeS >= 0 && *uptimeS <= maxUptimeSeconds) out.emplace(PropKey::uptimeS, *uptimeS);
    if (lastAction) out.emplace(PropKey::lastAction, std::string(rawValue(*lastAction)));
    return out;
}

// Accepts one to eight numeric characters after trimming, so "1234" passes and "1.2" fails at the
// dot.
bool isValidBuild(std::string_view text) {
    const std::string trimmed = unicode::trimmed(text);
    const auto pieces = unicode::characters(trimmed);
    if (pieces.empty() || pieces.size() > 8) return false;
    for (auto character : pieces) {
        const auto point = unicode::decodeUTF8(character, 0);
        // The length comparison requires the character to be a single code point, which refuses a
        // digit that carries a combining mark.
        if (point.length != character.size() || !unicode::isNumeric(point.value)) return false;
    }
    return true;
}

// Upper-casing must come first, because the alphabet has no lower-case letters and would drop
// them. "sigsegv (11)" becomes "SIGSEGV11": the space and the brackets are not in the alphabet.
// Nothing left gives nullopt.
std::optional<std::string> sanitizeSignal(std::string_view text) {
    const std::string kept = keepOnly(unicode::trimmed(unicode::uppercased(text)),
                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.+-");
    if (kept.empty()) return std::nullopt;
    return unicode::truncated(kept, 32);
}

bool isValidStackHash(std::string_view text) {
    const std::string lower = unicode::lowercased(text);
    const auto pieces = unicode::characters(lower);
    if (pieces.size() != 64) return false;
    for (auto character : pieces)
        if (!isHexCharacter(character)) return false;
    return lower != std::string(64, '0') && lower != std::string(64, 'a');
}

// Filters first and then reduces each run of spaces to one, since removing a character can bring
// two spaces together: "macOS * 14" loses the star and ends as "macOS 14". Other white space
// inside the text is dropped without leaving a space.
std::optional<std::string> sanitizeOSVersion(std::string_view text) {
    const std::string kept = keepOnly(unicode::trimmed(text),
                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .()+-");
    std::string joined;
    std::size_t at = 0;
    while (at < kept.size()) {
        // Each round copies one word. `end` is npos for the last word, and `at` then moves to the
        // end of the text to finish the loop.
        const auto start = kept.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        const auto end = kept.find(' ', start);
        if (!joined.empty()) joined += ' ';
        joined += kept.substr(start, end == std::string::npos ? std::string::npos : end - start);
        at = end == std::string::npos ? kept.size() : end;
    }
    if (joined.empty()) return std::nullopt;
    return unicode::truncated(joined, 32);
}

// Equal stacks must give equal text before hashing, so names are trimmed and lower-cased and
// offsets are cut off. Changing the format of this text changes the hash of every stack and
// separates new reports from earlier ones.
std::optional<std::string> stackHash(const std::vector<Frame>& frames, int maxFrames) {
    if (frames.empty()) return std::nullopt;
    // Requests outside 8 to 12 are pulled into that range: 5 gives 8 and 20 gives 12.
    const auto limit = static_cast<std::size_t>(std::clamp(maxFrames, 8, 12));
    std::string text;
    bool any = false;
    for (std::size_t i = 0; i < frames.size() && i < limit; ++i) {
        const std::string moduleName = unicode::lowercased(unicode::trimmed(frames[i].module));
        // A frame without a module adds nothing but still uses up one place of the limit, because
        // `i` counts frames and not lines written.
        if (moduleName.empty()) continue;
        std::string symbol = unicode::trimmed(frames[i].symbol.value_or(""));
        // Cuts the offset, so "render + 52" and "render + 80" both count as "render" and crashes
        // at different points of one function share a hash.
        if (const auto plus = symbol.find(" + "); plus != std::string::npos) symbol.resize(plus);
        // In module "qarn", the symbol "Render" gives the line "qarn!render", and a missing symbol
        // gives "qarn!qarn+?".
        const std::string token = symbol.empty() ? moduleName + "+?" : unicode::lowercased(symbol);
        if (any) text += '\n';
        text += moduleName + "!" + token;
        any = true;
    }
    // When no frame named a module there is nothing to hash, and a digest of empty text would be
    // shared by unrelated crashes.
    if (!any) return std::nullopt;
    std::string digest = TelemetryRules::sha256Hex(text);
    if (!isValidStackHash(digest)) return std::nullopt;
    return digest;
}

// The order of `lists` is the priority, not the order of the images: with "AppKit" first and
// "libsfizz" second the result is still sfizz. Needles match anywhere in a name and must be
// written in lower case, since the names are lowered before the search.
Module classifyModule(const std::vector<std::string>& imageNames) {
    const std::pair<Module, std::vector<std::string_view>> lists[] = {
        {Module::sfizz, {"sfizz"}},
        {Module::plugin, {".vst3", ".component", "auwrapper", "vst3"}},
        {Module::audioDriver, {"coreaudio", "halc", "audiotoolbox", "caulk", "coremidi", "audiodriver"}},
        {Module::app, {"qarn"}},
        {Module::ui, {"appkit", "swiftui", "uikit", "quartzcore", "hittest"}},
    };
    std::vector<std::string> lowered;
    for (const auto& name : imageNames) lowered.push_back(unicode::lowercased(name));
    for (const auto& [value, needles] : lists)
        for (const auto& name : lowered)
            for (auto needle : needles)
                if (name.find(needle) != std::string::npos) return value;
    return Module::other;
}

std::optional<Date> parseIPSTimestamp(std::string_view text) {
    // Tried in turn until one fits the whole text; they differ only in the fraction of the second.
    static constexpr const char* patterns[] = {"yyyy-MM-dd HH:mm:ss.SSSS Z", "yyyy-MM-dd HH:mm:ss.SSS Z",
                                               "yyyy-MM-dd HH:mm:ss Z"};
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString utc("UTC");
    for (const char* pattern : patterns) {
        // A fresh status for each pattern is needed because ICU functions do nothing when they are
        // handed a status that already holds a failure.
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString form(pattern);
        struct Closer {
            void operator()(UDateFormat* format) const { udat_close(format); }
        };
        // The fixed locale keeps parsing independent of the user's settings. UTC is only the
        // formatter's own zone; the offset in the text, read by "Z", decides the moment.
        std::unique_ptr<UDateFormat, Closer> format(udat_open(UDAT_PATTERN, UDAT_PATTERN, "en_US_POSIX",
                                                              utc.getBuffer(), utc.length(), form.getBuffer(),
                                                              form.length(), &status));
        if (U_FAILURE(status)) continue;
        udat_setLenient(format.get(), false);
        int32_t position = 0;
        const UDate millis = udat_parse(format.get(), input.getBuffer(), input.length(), &position, &status);
        // udat_parse can succeed on just the beginning of a text, so the end position is compared
        // to refuse trailing characters.
        if (U_FAILURE(status) || position != input.length()) continue;
        return Date::fromUnix(millis / 1000.0);
    }
    return std::nullopt;
}

std::optional<int64_t> uptimeSeconds(std::string_view procLaunch, std::string_view captureTime) {
    const auto launch = parseIPSTimestamp(procLaunch);
    const auto capture = parseIPSTimestamp(captureTime);
    if (!launch || !capture) return std::nullopt;
    // Rounds the difference and not the two times: from 12:00:00.4 to 12:00:10.8 is 10.4 seconds,
    // which gives 10. A capture less than half a second before the launch still rounds to 0 and is
    // accepted.
    const double seconds = std::round(capture->timeIntervalSince1970() - launch->timeIntervalSince1970());
    // The negated comparison also refuses NaN, which would pass a plain `seconds < 0` test and
    // must not reach the integer cast.
    if (!(seconds >= 0) || seconds > static_cast<double>(maxUptimeSeconds)) return std::nullopt;
    return static_cast<int64_t>(seconds);
}

}  // namespace CrashDiagnosticsV11

namespace {
// Starts as `launch`, so that is what `current` returns until the first mark. Relaxed ordering is
// enough because no other data is published through this value.
std::atomic<CrashDiagnosticsV11::LastAction> lastActionValue{CrashDiagnosticsV11::LastAction::launch};
}

void LastActionTracker::mark(CrashDiagnosticsV11::LastAction action) {
    lastActionValue.store(action, std::memory_order_relaxed);
    // The value itself lives in memory only; the running telemetry session keeps a copy for the
    // report after a crash (without a telemetry core there is no session to keep it).
    if (TelemetryCore* core = TelemetryCore::sharedIfMade()) core->noteLastAction(action);
}

CrashDiagnosticsV11::LastAction LastActionTracker::current() { return lastActionValue.load(std::memory_order_relaxed); }

// Connects playback to the tracker through the PlaybackActionMarks interface. The local struct's
// plain `mark` calls resolve to LastActionTracker::mark, so playback marks also reach the
// telemetry core.
void LastActionTracker::installPlaybackMarks() {
    struct TrackerMarks : PlaybackActionMarks {
        void markPlay() override { mark(CrashDiagnosticsV11::LastAction::play); }
        void markRecord() override { mark(CrashDiagnosticsV11::LastAction::record); }
    };
    PlaybackActionMarks::install(std::make_shared<TrackerMarks>());
}

}  // namespace qarn
