#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "HostOptions.h"
#include "HostProcess.h"
#include "arranger/Arranger.h"
#include "foundation/AudioFileFace.h"
#include "library/SoundLibraryStore.h"
#include "platform/Files.h"
#include "storage/ProjectDocument.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::AgentSocketTestClient;
using testing::HostProcess;
using testing::Reading;
using testing::resultOf;

constexpr double kRate = 48000;
// Stereo 32-bit floats.
constexpr std::uint64_t kFrameBytes = 8;

// A sine instrument that sounds without a break: a note every eighth of a bar (a quarter of a
// second at 120 BPM) for 16 bars, each lasting until the next begins.
struct SoundingProject {
    explicit SoundingProject(const fs::path& dir) : home(dir) {
        const fs::path soundFolder = home.soundsFolder() / "user-sine";
        fs::create_directories(soundFolder);
        std::ofstream(soundFolder / "user-sine.sfz") << "<region> sample=*sine\n";
        sounds = home.library().upsert(testing::SoundLibraryHome::userSound("user-sine", "user-sine"));
        Track tone("user-sine");
        std::vector<MIDINote> notes;
        for (std::uint32_t at = 0; at < 16 * 1920; at += 240) notes.emplace_back(69, 100, at, 240);
        tone.blocks = {Block(0, 16 * 1920, notes)};
        Arrangement song;
        song.tracks = {tone};
        folder = dir / "Song";
        fs::create_directory(folder);
        ProjectDocument::save(song, folder, SoundLibraryStore::shared());
    }

    testing::SoundLibraryHome home;
    bool sounds = false;
    fs::path folder;
};

fs::path partialOf(const fs::path& capture) {
    fs::path partial = capture;
    partial += ".partial";
    return partial;
}

std::uint64_t sizeOf(const fs::path& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

// The transport's monotonic seconds and playhead.
struct TransportReading {
    double at = 0;
    double playhead = 0;
    bool playing = false;
};

TransportReading readTransport(AgentSocketTestClient& client, int& id) {
    const Reading transport = resultOf(client, id, "get_transport");
    TransportReading reading;
    reading.at = transport["monotonic_ns"].number() / 1e9;
    if (transport.has("playhead_seconds")) reading.playhead = transport["playhead_seconds"].number();
    reading.playing = transport["playing"]->boolValue() == true;
    return reading;
}

// Asks get_transport until `done` holds (true) or the patience for the host's answers has passed.
bool transportUntil(AgentSocketTestClient& client, int& id, const std::function<bool(const TransportReading&)>& done) {
    const TransportReading first = readTransport(client, id);
    for (TransportReading now = first; now.at - first.at < testing::kAnswerPatience; now = readTransport(client, id)) {
        if (std::isnan(now.at)) return false;
        if (done(now)) return true;
    }
    return false;
}

// Monotonic seconds from the answer of the action to the answer of the next stop or pause.
double playFor(AgentSocketTestClient& client, int& id, const char* play, double seconds, const char* end) {
    const Reading started = resultOf(client, id, "transport", play);
    EXPECT_EQ(started["playing"]->boolValue(), true);
    const double from = readTransport(client, id).at;
    EXPECT_TRUE(transportUntil(client, id, [&](const TransportReading& now) { return now.at - from >= seconds; }));
    const Reading ended = resultOf(client, id, "transport", std::string("{\"action\":\"") + end + "\"}");
    EXPECT_EQ(ended["playing"]->boolValue(), false);
    return readTransport(client, id).at - from;
}

void waitStopped(AgentSocketTestClient& client, int& id, double seconds) {
    const double from = readTransport(client, id).at;
    EXPECT_TRUE(transportUntil(client, id, [&](const TransportReading& now) {
        EXPECT_FALSE(now.playing);
        return now.at - from >= seconds;
    }));
}

std::size_t longestSilence(const std::vector<float>& samples, std::size_t from) {
    std::size_t longest = 0, run = 0;
    for (std::size_t i = from; i < samples.size(); ++i) {
        run = std::abs(samples[i]) <= 1e-4f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

std::size_t linesWith(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

// The capture holds what the transport plays: stopped and paused time are left out, so that two
// plays with a pause in the first and a stop between them give one sound without a gap, as long
// as the plays themselves.
TEST(HostCaptureEndToEndTest, TheCaptureHoldsOnlyWhatThePlaysPlay) {
    testing::TempDir dir;
    SoundingProject project(dir.path());
    ASSERT_TRUE(project.sounds);
    const fs::path capture = dir / "played.wav";
    HostProcess host(dir.path(), {"--project", project.folder.string(), "--capture", capture.string()});
    const auto access = testing::awaitAccess(host);
    ASSERT_TRUE(access) << host.finish(SIGKILL) << host.errorOutput();
    double played = 0;
    {
        AgentSocketTestClient client(access->socket);
        int id = 0;
        resultOf(client, id, "authenticate", "{\"token\":\"" + access->token + "\"}");
        played += playFor(client, id, R"({"action":"play","bar":0})", 1.0, "pause");
        waitStopped(client, id, 1.5);
        played += playFor(client, id, R"({"action":"play"})", 0.8, "stop");
        waitStopped(client, id, 1.5);
        played += playFor(client, id, R"({"action":"play","bar":0})", 1.0, "stop");
        waitStopped(client, id, 0.5);
    }
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    const auto heard = AudioFileFace::readWholeFile(capture);
    ASSERT_TRUE(heard) << host.errorOutput();
    ASSERT_EQ(heard->sampleRate(), kRate);
    const std::vector<float>& left = heard->channels[0];
    const double seconds = static_cast<double>(left.size()) / kRate;
    EXPECT_NEAR(seconds, played, 0.4) << "the plays lasted " << played << " s";
    EXPECT_LT(static_cast<double>(longestSilence(left, 4800)) / kRate, 0.4) << "stopped or paused time is in it";
    EXPECT_FALSE(fs::exists(partialOf(capture)));
}

// A second host started with the same --capture is refused for the folder and touches neither
// the running capture nor its file; a capture's partial file that is already there (a killed
// run's) refuses the start, naming it, and stays as it was.
TEST(HostCaptureEndToEndTest, ARunningOrKilledCapturesFileIsNeverRemoved) {
    testing::TempDir dir;
    SoundingProject project(dir.path());
    ASSERT_TRUE(project.sounds);
    const fs::path capture = dir / "played.wav";
    const std::vector<std::string> arguments{"--project", project.folder.string(), "--capture", capture.string()};
    HostProcess first(dir.path(), arguments);
    const auto access = testing::awaitAccess(first);
    ASSERT_TRUE(access) << first.finish(SIGKILL) << first.errorOutput();
    double played = 0;
    {
        AgentSocketTestClient client(access->socket);
        int id = 0;
        resultOf(client, id, "authenticate", "{\"token\":\"" + access->token + "\"}");
        ASSERT_EQ(resultOf(client, id, "transport", R"({"action":"play","bar":0})")["playing"]->boolValue(), true);
        const double from = readTransport(client, id).at;
        ASSERT_TRUE(transportUntil(
            client, id, [&](const TransportReading&) { return sizeOf(partialOf(capture)) > kRate * kFrameBytes / 2; }));
        HostProcess second(dir.path(), arguments);
        EXPECT_FALSE(second.awaitLine("Agent socket: ")) << "served";
        EXPECT_EQ(second.finish(SIGTERM), HostOptions::folderInUse) << second.errorOutput();
        const std::uint64_t grown = sizeOf(partialOf(capture));
        EXPECT_GT(grown, 0u) << "the running capture's file went";
        EXPECT_TRUE(transportUntil(client, id, [&](const TransportReading& now) {
            return now.at - from > 2.0 && sizeOf(partialOf(capture)) > grown;
        }));
        resultOf(client, id, "transport", R"({"action":"stop"})");
        played = readTransport(client, id).at - from;
    }
    EXPECT_EQ(first.finish(SIGTERM), 0) << first.errorOutput();
    const auto heard = AudioFileFace::readWholeFile(capture);
    ASSERT_TRUE(heard) << first.errorOutput();
    EXPECT_NEAR(static_cast<double>(heard->channels[0].size()) / kRate, played, 0.4);

    // What a killed run left: a start with the same --capture names it, leaves it alone and, as a
    // refused start, writes nothing, not even its folder or its log.
    const std::string leftover = "RIFF what a killed capture left";
    writeFileAtomically(partialOf(capture), leftover);
    const fs::path fresh = dir / "fresh";
    HostProcess refused(fresh, arguments);
    EXPECT_FALSE(refused.awaitLine("Agent socket: ")) << "served";
    EXPECT_EQ(refused.finish(SIGTERM), HostOptions::captureUnwritable);
    EXPECT_NE(
        refused.errorOutput().find("cannot write the capture " + capture.string() + ": " + partialOf(capture).string() +
                                   " is already there (what a capture that did not finish left)"),
        std::string::npos)
        << refused.errorOutput();
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(readFile(partialOf(capture)), leftover);
    EXPECT_TRUE(AudioFileFace::readWholeFile(capture)) << "the earlier capture stays";
}

// The capture's path is taken at the start: another host, of another folder, given the same
// --capture before the first one plays is refused and writes nothing. At the quit the host says
// what its capture holds; one that played nothing writes no file, and an earlier file of that name
// stays as it was and is said to be from before.
TEST(HostCaptureEndToEndTest, TheCapturesPathIsTakenAtTheStartAndTheQuitSaysWhatItHolds) {
    testing::TempDir dir;
    SoundingProject project(dir.path());
    ASSERT_TRUE(project.sounds);
    const fs::path capture = dir / "played.wav";
    const std::vector<std::string> arguments{"--project", project.folder.string(), "--capture", capture.string()};
    const std::string nothing = capture.string() + " was not written: nothing was played";
    {
        HostProcess first(dir.path(), arguments);
        ASSERT_TRUE(testing::awaitAccess(first)) << first.finish(SIGKILL) << first.errorOutput();
        EXPECT_TRUE(fs::exists(partialOf(capture))) << "the path is not taken before the first play";
        const fs::path elsewhere = dir / "elsewhere";
        HostProcess second(elsewhere, arguments);
        EXPECT_FALSE(second.awaitLine("Agent socket: ")) << "served";
        EXPECT_EQ(second.finish(SIGTERM), HostOptions::captureUnwritable) << second.errorOutput();
        EXPECT_NE(second.errorOutput().find("cannot write the capture " + capture.string() + ": " +
                                            partialOf(capture).string() +
                                            " is already there (the capture of another qarn-host, which still runs)"),
                  std::string::npos)
            << second.errorOutput();
        EXPECT_FALSE(fs::exists(elsewhere)) << "the refused start wrote its folder or its log";
        EXPECT_EQ(first.finish(SIGTERM), 0) << first.errorOutput();
        EXPECT_EQ(first.awaitLine("Capture:      "), nothing) << first.errorOutput();
        EXPECT_FALSE(fs::exists(capture));
        EXPECT_FALSE(fs::exists(partialOf(capture)));
    }
    {
        const std::string earlier = "an earlier take";
        writeFileAtomically(capture, earlier);
        HostProcess host(dir.path(), arguments);
        ASSERT_TRUE(testing::awaitAccess(host)) << host.finish(SIGKILL) << host.errorOutput();
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        EXPECT_EQ(host.awaitLine("Capture:      "), nothing + " (the file of that name is from before this run)");
        EXPECT_EQ(readFile(capture), earlier);
        EXPECT_FALSE(fs::exists(partialOf(capture)));
    }
    HostProcess host(dir.path(), arguments);
    const auto access = testing::awaitAccess(host);
    ASSERT_TRUE(access) << host.finish(SIGKILL) << host.errorOutput();
    {
        AgentSocketTestClient client(access->socket);
        int id = 0;
        resultOf(client, id, "authenticate", "{\"token\":\"" + access->token + "\"}");
        playFor(client, id, R"({"action":"play","bar":0})", 1.0, "stop");
    }
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    const auto heard = AudioFileFace::readWholeFile(capture);
    ASSERT_TRUE(heard) << host.errorOutput();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(heard->channels[0].size()) / kRate);
    EXPECT_EQ(host.awaitLine("Capture:      "),
              capture.string() + " (" + seconds + " s of play, " + std::to_string(sizeOf(capture)) + " bytes)");
}

// A host killed while it captures leaves a partial file whose header says what it holds, within
// the last second of play.
TEST(HostCaptureEndToEndTest, AKilledCapturesFileSaysWhatItHolds) {
    testing::TempDir dir;
    SoundingProject project(dir.path());
    ASSERT_TRUE(project.sounds);
    const fs::path capture = dir / "played.wav";
    HostProcess host(dir.path(), {"--project", project.folder.string(), "--capture", capture.string()});
    const auto access = testing::awaitAccess(host);
    ASSERT_TRUE(access) << host.finish(SIGKILL) << host.errorOutput();
    {
        AgentSocketTestClient client(access->socket);
        int id = 0;
        resultOf(client, id, "authenticate", "{\"token\":\"" + access->token + "\"}");
        ASSERT_EQ(resultOf(client, id, "transport", R"({"action":"play","bar":0})")["playing"]->boolValue(), true);
        ASSERT_TRUE(transportUntil(
            client, id, [&](const TransportReading&) { return sizeOf(partialOf(capture)) > 2 * kRate * kFrameBytes; }));
    }
    host.finish(SIGKILL);
    const std::string bytes = readFile(partialOf(capture));
    const std::size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    ASSERT_GE(bytes.size(), data + 8);
    std::uint32_t said = 0;
    std::memcpy(&said, bytes.data() + data + 4, sizeof said);
    const std::uint64_t holds = bytes.size() - (data + 8);
    EXPECT_GT(said, 0u) << "the header says it holds nothing";
    EXPECT_LE(said, holds);
    EXPECT_EQ(said % kFrameBytes, 0u);
    EXPECT_LT(static_cast<double>(holds - said) / (kRate * kFrameBytes), 1.0) << said << " of " << holds;
    std::uint32_t riff = 0;
    std::memcpy(&riff, bytes.data() + 4, sizeof riff);
    EXPECT_EQ(riff, said + data + 8 - 8);
}

// A capture whose writes fail logs one line naming its file and the reason, keeps a valid WAV of
// what it wrote, and the host plays on: a full disk, a folder removed while it plays, a disk that
// takes no writes for longer than the capture holds.
TEST(HostCaptureEndToEndTest, AFailingCaptureIsSaidOnceKeepsWhatItWroteAndThePlayGoesOn) {
    struct Row {
        const char* name;
        bool inFolder;
        // Before the start, with the capture's folder and the file the disk waits on.
        std::function<std::map<std::string, std::optional<std::string>>(const fs::path& hold)> disk;
        // Once the capture has a quarter of a second on disk; false when it could not be done.
        std::function<bool(const fs::path& folder, const fs::path& hold)> disturb;
        double playAfter;
        // After the disturbance.
        std::function<void(const fs::path& folder, const fs::path& hold)> mend;
        std::string said;  // after "the capture FILE" or "cannot write the capture FILE: "
        bool kept;
    };
    const auto preloaded = [](std::map<std::string, std::optional<std::string>> variables) {
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        variables["LD_PRELOAD"] = QARN_CAPTURE_DISK_SHIM;
        variables["ASAN_OPTIONS"] = (sanitizer && *sanitizer ? std::string(sanitizer) + ":" : "") +
                                    "verify_asan_link_order=0";
        return variables;
    };
    const Row rows[] = {
        {"a full disk", false,
         [&](const fs::path&) {
             return preloaded({{"QARN_SHIM_CAPTURE_ROOM", std::to_string(1 << 20)}});
         },
         [](const fs::path&, const fs::path&) { return true; }, 4.0, [](const fs::path&, const fs::path&) {},
         ": No space left on device; it keeps the 2.7 s of play written before", true},
        {"a removed folder", true, [](const fs::path&) { return std::map<std::string, std::optional<std::string>>{}; },
         [](const fs::path& folder, const fs::path&) {
             std::error_code error;
             return fs::remove_all(folder, error) > 0 && !error;
         },
         1.5, [](const fs::path&, const fs::path&) {}, " is lost: ", false},
        {"a disk that takes no writes for 5.5 s", false,
         [&](const fs::path& hold) {
             return preloaded({{"QARN_SHIM_CAPTURE_HOLD", hold.string()}});
         },
         [](const fs::path&, const fs::path& hold) {
             writeFileAtomically(hold, "");
             return fs::exists(hold);
         },
         5.5,
         [](const fs::path&, const fs::path& hold) {
             std::error_code ignored;
             fs::remove(hold, ignored);
         },
         " lost ", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        SoundingProject project(dir.path());
        ASSERT_TRUE(project.sounds);
        const fs::path folder = row.inFolder ? dir / "takes" : dir.path();
        fs::create_directories(folder);
        const fs::path capture = folder / "played.wav";
        const fs::path hold = dir / "hold";
        HostProcess host(dir.path(), {"--project", project.folder.string(), "--capture", capture.string()}, false,
                         row.disk(hold));
        const auto access = testing::awaitAccess(host);
        ASSERT_TRUE(access) << host.finish(SIGKILL) << host.errorOutput();
        {
            AgentSocketTestClient client(access->socket);
            int id = 0;
            resultOf(client, id, "authenticate", "{\"token\":\"" + access->token + "\"}");
            ASSERT_EQ(resultOf(client, id, "transport", R"({"action":"play","bar":0})")["playing"]->boolValue(), true);
            ASSERT_TRUE(transportUntil(client, id, [&](const TransportReading&) {
                return sizeOf(partialOf(capture)) > kRate * kFrameBytes / 4;
            }));
            EXPECT_TRUE(row.disturb(folder, hold));
            const double from = readTransport(client, id).playhead;
            EXPECT_TRUE(transportUntil(client, id, [&](const TransportReading& now) {
                EXPECT_TRUE(now.playing);
                return now.playhead - from >= row.playAfter;
            })) << "the play stopped";
            row.mend(folder, hold);
            const double mended = readTransport(client, id).playhead;
            EXPECT_TRUE(
                transportUntil(client, id, [&](const TransportReading& now) { return now.playhead - mended >= 0.5; }));
            EXPECT_EQ(resultOf(client, id, "transport", R"({"action":"stop"})")["playing"]->boolValue(), false);
        }
        EXPECT_EQ(host.finish(SIGTERM), 0);
        const std::string& log = host.errorOutput();
        EXPECT_EQ(linesWith(log, "capture " + capture.string()), 1u) << log;
        EXPECT_NE(log.find(capture.string() + row.said), std::string::npos) << log;
        if (row.kept) {
            const auto heard = AudioFileFace::readWholeFile(capture);
            ASSERT_TRUE(heard) << log;
            EXPECT_GT(heard->channels[0].size(), static_cast<std::size_t>(kRate));
        }
        EXPECT_FALSE(fs::exists(partialOf(capture)));
    }
}

}  // namespace
}  // namespace qarn
