/*
 * Checks the stateless rules that decide what telemetry may contain, where it goes and whether it
 * is sent. Most tests run a table of inputs against exact expected values, with rows on both sides
 * of each boundary. Days and digests are also compared with a Python script as an independent
 * reference. Many strings are a wire format shared with the receiver, so a failing row can mean a
 * changed protocol, not just changed code.
 */
#include "telemetry/TelemetryRules.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/Files.h"
#include "support/PythonPeer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using qarn::testing::TempDir;

TEST(TelemetryRulesTest, EventNamesRoundTripTheirWireValues) {
    std::vector<std::string> wires;
    for (auto name : allTelemetryEventNames) {
        wires.emplace_back(wireName(name));
        EXPECT_EQ(telemetryEventName(wireName(name)), name);
    }
    // Pins order and spelling together. Wire names can differ from the enumerators, as with
    // export, and the reverse lookup accepts only the exact wire form.
    EXPECT_EQ(wires,
              (std::vector<std::string>{"launch", "active_day", "export", "preset_apply", "template_open", "crash"}));
    EXPECT_FALSE(telemetryEventName("Launch"));
    EXPECT_FALSE(telemetryEventName("activeDay"));
}

TEST(TelemetryRulesTest, SanitizeKeepsOnlyAllowedKeysAndCutsTextsAtWholeCharacters) {
    // A new key has to be counted here as well, which makes widening the sent data a visible
    // change.
    EXPECT_EQ(TelemetryRules::allowedPropKeys().size(), 15u);
    const std::string seventy(70, 'x');
    // A family emoji of seven code points as the 64th character.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    // The family is three emoji held together by two joiners, 18 bytes in all, and counts as one
    // character. With 63 letters before it the text reaches exactly 64, so the emoji stays whole
    // and the tail is cut.
    const std::string withEmoji = std::string(63, 'a') + family + "tail";
    // Keys are matched with their case, so os and LoggedIn are dropped. Texts are trimmed before
    // they are judged, which removes the source made of white space. Integers pass unchanged,
    // negative and largest value included.
    const TelemetryProps input = {
        {"loggedIn", true},
        {"os", std::string("linux")},
        {"LoggedIn", false},
        {"format", std::string("  abc  ")},
        {"source", std::string(" \n\t ")},
        {"trackCount", int64_t{-7}},
        {"module", seventy},
        {"lastAction", withEmoji},
        {"uptimeS", int64_t{INT64_MAX}},
    };
    const TelemetryProps expected = {
        {"loggedIn", true},
        {"format", std::string("abc")},
        {"trackCount", int64_t{-7}},
        {"module", std::string(64, 'x')},
        {"lastAction", std::string(63, 'a') + family},
        {"uptimeS", int64_t{INT64_MAX}},
    };
    EXPECT_EQ(TelemetryRules::sanitize(input), expected);
}

TEST(TelemetryRulesTest, DurationBucketsAndSourceLabels) {
    // A lower bound belongs to its bucket: 29.999 is still in the first and 30 opens the second.
    // Negative durations count as the shortest, NaN and infinity as the longest.
    const struct {
        double seconds;
        const char* label;
    } cases[] = {
        {29.999, "0-30s"},      {30, "30s-1m"},
        {59.9, "30s-1m"},       {60, "1-3m"},
        {180, "3-10m"},         {599.99, "3-10m"},
        {600, "10m+"},          {-5, "0-30s"},
        {std::nan(""), "10m+"}, {std::numeric_limits<double>::infinity(), "10m+"},
    };
    for (const auto& c : cases) EXPECT_EQ(TelemetryRules::durationBucket(c.seconds), c.label) << c.seconds;
    EXPECT_EQ(TelemetryRules::sourceLabel(PresetSource::factory), "factory");
    EXPECT_EQ(TelemetryRules::sourceLabel(PresetSource::user), "user");
    EXPECT_EQ(TelemetryRules::sourceLabel(PresetSource::cloud), "official");
}

// Days in Beijing and digests, against python3's zoneinfo and hashlib.
TEST(TelemetryRulesTest, DaysAndDigestsAgreeWithPython) {
    // The others include 29 February in 2000 and 2024, the turn to 2100, and a fractional time
    // before 1970, where rounding toward zero could pick the wrong second.
    const std::vector<double> instants = {
        1735660800,  // 2024-12-31 16:00:00Z: already 2025-01-01 in Beijing
        1735660799,  // 15:59:59Z: still 2024-12-31
        0,          951782400, 1709164800 - 1, 1709164800, 4102444800, -86400.5,
    };
    const std::vector<std::string> texts = {"", "abc", "template.pop-01", "模板", "\xF0\x9F\x8E\xB5"};
    TempDir dir;
    {
        // The inner block closes the stream, so the script is completely written before Python
        // opens it.
        std::ofstream script(dir / "peer.py");
        // The script takes the output path, the instants joined by commas, and then one hex
        // argument per text. It writes a line for each instant and then one for each text, the
        // order in which the lines are read back.
        script << "import sys, hashlib, datetime, zoneinfo\n"
                  "zone = zoneinfo.ZoneInfo('Asia/Shanghai')\n"
                  "out = open(sys.argv[1], 'w')\n"
                  "for t in sys.argv[2].split(','):\n"
                  "    out.write(datetime.datetime.fromtimestamp(float(t), zone).strftime('%Y-%m-%d') + '\\n')\n"
                  "for h in sys.argv[3:]:\n"
                  "    out.write(hashlib.sha256(bytes.fromhex(h)).hexdigest() + '\\n')\n";
    }
    std::string joined;
    for (double t : instants) joined += (joined.empty() ? "" : ",") + std::to_string(t);
    std::vector<std::string> arguments = {qarn::testing::pythonWith("zoneinfo", "python3").string(),
                                          (dir / "peer.py").string(), (dir / "out.txt").string(), joined};
    for (const auto& text : texts) {
        std::string hex;
        // The unsigned type matters: as a signed char, byte e6 would print as ffffffe6, and the
        // buffer, with room for two digits, would keep only ff.
        for (unsigned char c : text) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", c);
            hex += pair;
        }
        arguments.push_back(hex.empty() ? "" : hex);
    }
    ASSERT_EQ(qarn::testing::runProgram(arguments), 0);
    std::istringstream lines(readFile(dir / "out.txt"));
    std::string line;
    for (double t : instants) {
        std::getline(lines, line);
        EXPECT_EQ(TelemetryRules::dayString(Date::fromUnix(t)), line) << t;
    }
    for (const auto& text : texts) {
        std::getline(lines, line);
        EXPECT_EQ(TelemetryRules::sha256Hex(text), line) << text;
        // The template hash is the first 16 hex digits of the full digest, which is 8 bytes.
        EXPECT_EQ(TelemetryRules::templateIDHash(text), line.substr(0, 16));
    }
    EXPECT_EQ(TelemetryRules::dayString(Date::fromUnix(1735660800)), "2025-01-01");
    EXPECT_EQ(TelemetryRules::dayString(Date::fromUnix(1735660799)), "2024-12-31");
}

TEST(TelemetryRulesTest, BeijingDayDoesNotDependOnTheMachineZone) {
    qarn::testing::ScopedEnv utc("TZ", "UTC");
    // Makes the C library read TZ again; without it local time conversions could go on using the
    // zone loaded before.
    tzset();
    EXPECT_EQ(TelemetryRules::dayString(Date::fromUnix(1735660800)), "2025-01-01");
    EXPECT_EQ(TelemetryRules::dayString(Date::fromUnix(1735660799)), "2024-12-31");
}

TEST(TelemetryRulesTest, EventsAddressAndBaseOverride) {
    // A base whose last path segment is api gets only the rest of the path; others get api added
    // too. The segment is compared as a whole, so rapi does not count, and a trailing slash makes
    // no difference.
    const struct {
        const char* base;
        const char* events;
    } cases[] = {
        {"https://t.example.invalid/api", "https://t.example.invalid/api/telemetry/events"},
        {"https://t.example.invalid/api/", "https://t.example.invalid/api/telemetry/events"},
        {"https://t.example.invalid", "https://t.example.invalid/api/telemetry/events"},
        {"https://t.example.invalid/", "https://t.example.invalid/api/telemetry/events"},
        {"https://t.example.invalid/beta", "https://t.example.invalid/beta/api/telemetry/events"},
        {"http://127.0.0.1:9/stats/", "http://127.0.0.1:9/stats/api/telemetry/events"},
        {"https://t.example.invalid/rapi", "https://t.example.invalid/rapi/api/telemetry/events"},
    };
    for (const auto& c : cases) EXPECT_EQ(TelemetryEndpoints::eventsURL(c.base), c.events) << c.base;

    const std::string fallback = TelemetryEndpoints::defaultBaseURLString;
    // The .invalid domain is reserved and does not resolve, so the built-in default reaches no
    // real host.
    EXPECT_NE(fallback.find(".invalid/api"), std::string::npos);
    // An override is trimmed and must be a full http or https address. Anything else, a bare host
    // name included, falls back to the default without an error.
    const struct {
        std::optional<std::string> value;
        std::string base;
    } overrides[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {"   ", fallback},
        {"telemetry.example", fallback},
        {"file:///etc/passwd", fallback},
        {"ftp://host/api", fallback},
        {" http://127.0.0.1:8080/api \n", "http://127.0.0.1:8080/api"},
        {"https://stats.example/beta", "https://stats.example/beta"},
    };
    for (const auto& o : overrides) {
        std::map<std::string, std::string> environment;
        if (o.value) environment[TelemetryEndpoints::baseURLEnvironmentKey] = *o.value;
        EXPECT_EQ(TelemetryEndpoints::baseURL(environment), o.base) << o.value.value_or("(unset)");
    }
}

TEST(TelemetryRulesTest, ConsentNoticeAndInternalMode) {
    EXPECT_TRUE(TelemetryRules::hasConsent(true, true));
    EXPECT_FALSE(TelemetryRules::hasConsent(true, false));  // an earlier build's file: no consent
    EXPECT_FALSE(TelemetryRules::hasConsent(false, true));
    // The notice appears only while both flags are false; either one suppresses it.
    EXPECT_TRUE(TelemetryRules::shouldShowExperienceProgramNotice(false, false));
    EXPECT_FALSE(TelemetryRules::shouldShowExperienceProgramNotice(true, false));
    EXPECT_FALSE(TelemetryRules::shouldShowExperienceProgramNotice(false, true));

    // The variable must be exactly 1 after trimming, so true and yes do not switch it on, and the
    // argument must match in full. A moved support folder counts too, unless its value is blank.
    const struct {
        std::map<std::string, std::string> environment;
        std::vector<std::string> arguments;
        bool internal;
    } cases[] = {
        {{}, {}, false},
        {{{"QARN_TELEMETRY_INTERNAL", " 1\n"}}, {}, true},
        {{{"QARN_TELEMETRY_INTERNAL", "true"}}, {}, false},
        {{{"QARN_TELEMETRY_INTERNAL", "yes"}}, {}, false},
        {{}, {"-QarnInternalTelemetry"}, true},
        {{}, {"-QarnInternalTelemetryX"}, false},
        {{{"QARN_APP_SUPPORT_HOME", "  "}}, {}, false},
        {{{"QARN_APP_SUPPORT_HOME", "/tmp/x"}}, {}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TelemetryInternalMode::shouldBeInternal(c.environment, c.arguments), c.internal);
}

TEST(TelemetryRulesTest, EventAndBatchJSON) {
    const TelemetryEvent event{TelemetryEventName::activeDay,
                               "1.2",
                               "linux",
                               "2025-01-01",
                               {{"loggedIn", true}, {"trackCount", int64_t{5}}, {"format", std::string("5")}}};
    EXPECT_EQ(TelemetryEvent::fromJSON(event.toJSON()), event);
    const TelemetryBatch batch{"ID", {event, event}};
    const auto decoded = TelemetryBatch::fromJSON(batch.toJSON());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->installID, "ID");
    EXPECT_EQ(decoded->events, batch.events);

    // Unknown extra keys are ignored, but each of the five known ones is checked strictly. Props
    // may hold booleans, integers and texts; a fraction or null refuses the whole event. So does
    // 18446744073709551615, which is above the largest int64_t and would otherwise wrap to -1.
    const struct {
        const char* text;
        bool decodes;
    } cases[] = {
        {R"({"event":"launch","version":"1","platform":"linux","day":"d","props":{},"extra":1})", true},
        {R"({"event":"launch","version":"1","platform":"linux","day":"d"})", false},
        {R"({"event":"boot","version":"1","platform":"linux","day":"d","props":{}})", false},
        {R"({"event":"launch","version":"1","platform":"linux","day":"d","props":{"a":1.5}})", false},
        {R"({"event":"launch","version":"1","platform":"linux","day":"d","props":{"a":null}})", false},
        {R"({"event":"launch","version":"1","platform":"linux","day":"d","props":{"a":18446744073709551615}})", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(TelemetryEvent::fromJSON(c.text).has_value(), c.decodes) << c.text;
    const auto typed = TelemetryEvent::fromJSON(
        R"({"event":"crash","version":"1","platform":"linux","day":"d","props":{"b":true,"i":5,"s":"5"}})");
    ASSERT_TRUE(typed);
    // Comparing variants also compares the type held, so true must not come back as the integer 1,
    // nor the text 5 as a number. The keys b, i and s show that decoding does not apply the list
    // of allowed keys.
    EXPECT_EQ(typed->props.at("b"), TelemetryPropValue(true));
    EXPECT_EQ(typed->props.at("i"), TelemetryPropValue(int64_t{5}));
    EXPECT_EQ(typed->props.at("s"), TelemetryPropValue(std::string("5")));
}

}  // namespace
}  // namespace qarn
