// export_mix, export_stems and export_audio_clip on a real arranger, rendered by the offline
// renderer and answered through the completion the request pipeline uses; files read back with
// the audio-file reader and, for clips, checked by numpy against the source file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentPlacement.h"
#include "agent/executor/AgentStagedWAV.h"
#include "agent/executor/AgentStreamedExport.h"
#include "arranger/Arranger.h"
#include "audio/mix/ExportRegion.h"
#include "audio/mix/MixdownRenderer.h"
#include "audio/mix/MixdownRendererError.h"
#include "audio/sources/ClipPeer.h"
#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/NetworkError.h"
#include "platform/Unicode.h"
#include "sfz/SfzTestSupport.h"
#include "support/AllocationProbe.h"
#include "support/FileText.h"
#include "support/LockHolder.h"
#include "support/LogCapture.h"
#include "support/OrdinaryUser.h"
#include "support/Patience.h"
#include "support/PythonPeer.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Value = AgentJSONValue;
using M = AgentAPIMethod;
using Result = AgentCommandExecuting::Result;

Track soundTrack(const std::string& soundID, std::vector<MIDINote> notes, uint32_t lengthTicks = 1920 * 4) {
    Track track;
    track.soundID = soundID;
    track.blocks = {Block(0, lengthTicks, std::move(notes))};
    return track;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names in the folder that an export's temporary file would carry.
std::vector<std::string> exportLeftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".qarn-export-", 0) == 0) names.push_back(name);
    }
    return names;
}

struct ExportFixture {
    testing::SoundLibraryHome home;
    testing::TempDir dir;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::optional<fs::path> root;
    AgentClient client;
    AgentCommandExecutor executor{arranger, nullptr, [this] { return root; }};
    // The token every call is made with.
    CancellationToken cancellation;

    ExportFixture() {
        client.allowsDestructive = true;
        addSound("user-lead", "<region> sample=*saw ampeg_attack=0.01 ampeg_release=0.05\n");
        addSound("user-bass", "<region> sample=*sine ampeg_release=0.05\n");
    }

    void addSound(const std::string& id, const std::string& text) {
        const fs::path folder = home.soundsFolder() / id;
        fs::create_directories(folder);
        sfz::testing::writeText(folder / (id + ".sfz"), text);
        ASSERT_TRUE(home.library().upsert(testing::SoundLibraryHome::userSound(id, id)));
    }

    // A stereo clip file made by sox: two sines, 16-bit.
    fs::path soxClip(const std::string& name, double seconds, int rate = 48000) {
        const fs::path file = dir / name;
        testing::runSox({"-n", "-r", std::to_string(rate), "-b", "16", "-c", "2", file.string(), "synth",
                         std::to_string(seconds), "sine", "330", "sine", "550", "gain", "-6"});
        return file;
    }

    // Starts the call and runs the main loop until it has answered.
    Result call(M method, const std::string& params, const std::function<void()>& afterStart = {}) {
        auto answer = std::make_shared<std::optional<Result>>();
        executor.execute(method, std::optional<Value>(Value::decode(params)), client, cancellation,
                         [answer](Result result) { *answer = std::move(result); });
        if (afterStart) afterStart();
        // A render of a few seconds, on a machine that may be busy with other renders.
        EXPECT_TRUE(MainLoop::shared().runUntil([&] { return answer->has_value(); }, 6 * testing::kPatience));
        return answer->value_or(Result(std::make_exception_ptr(std::runtime_error("no answer"))));
    }
    Value result(M method, const std::string& params) {
        Result answered = call(method, params);
        if (auto* outcome = std::get_if<AgentCommandExecuting::Outcome>(&answered)) return outcome->result;
        try {
            std::rethrow_exception(std::get<std::exception_ptr>(answered));
        } catch (const AgentAPIError& error) {
            ADD_FAILURE() << params << ": " << error.message();
        } catch (const std::exception& error) {
            ADD_FAILURE() << params << ": " << error.what();
        }
        return Value::null();
    }
    // The agent error the call ended with.
    AgentAPIError refusal(M method, const std::string& params) {
        Result answered = call(method, params);
        if (auto* failure = std::get_if<std::exception_ptr>(&answered)) {
            try {
                std::rethrow_exception(*failure);
            } catch (const AgentAPIError& error) {
                return error;
            } catch (...) {}
        }
        ADD_FAILURE() << "no AgentAPIError for " << params;
        return AgentAPIError::appState("none");
    }

    // The request export_mix renders, built the same way.
    MixdownRequest mixRequest(double rate) const {
        MixdownRequest request = arranger->makeMixdownRequest(Arranger::defaultSFZAssetResolver(), 1.0f, root);
        request.sampleRate = rate;
        request.respectSolo = true;
        return request;
    }
};

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

std::optional<std::string> exportErrorField(const AgentAPIError& error) {
    const Value* field = error.data()["field"];
    return field ? field->stringValue() : std::nullopt;
}

// Two MIDI tracks on generator sounds and an audio track with one clip, four bars at 120 BPM.
void smallSong(ExportFixture& f) {
    Arrangement song("exports");
    Track lead = soundTrack("user-lead", {MIDINote(60, 100, 0, 960), MIDINote(67, 90, 1920, 1920)});
    lead.customName = "Lead";
    Track bass = soundTrack("user-bass", {MIDINote(36, 110, 0, 1920 * 3)});
    bass.customName = "Bass";
    song.tracks.push_back(lead);
    song.tracks.push_back(bass);
    AudioTrackItem audio("Loop", {AudioClip(ClipAssetRef::external(f.soxClip("loop.wav", 1.5).string()), 1920, 1.5)});
    song.audioTracks.push_back(audio);
    f.arranger->setArrangement(song);
}

// --- Parameter checks -----------------------------------------------------------------------

TEST(AgentAudioExportMethodsTest, EveryParameterCheckAnswersBeforeAnythingIsWritten) {
    ExportFixture f;
    smallSong(f);
    const fs::path clip = f.soxClip("two.wav", 0.5);
    Arrangement song = f.arranger->arrangement();
    AudioTrackItem two("Two", {AudioClip(ClipAssetRef::external(clip.string()), 0, 0.5),
                               AudioClip(ClipAssetRef::external(clip.string()), 1920, 0.5)});
    AudioTrackItem none("None");
    song.audioTracks.push_back(two);
    song.audioTracks.push_back(none);
    f.arranger->setArrangement(song);
    const std::string loopTrack = song.audioTracks[0].id.string();
    const std::string out = (f.dir / "out.wav").string();
    const fs::path stems = f.dir / "stems";

    struct Case {
        M method;
        std::string params;
        AgentAPIErrorCode code;
        std::string message;
        std::optional<std::string> field;
    };
    const std::string rateMessage = "'sample_rate' must be between 22_050 and 192_000 Hz.";
    const std::string depthMessage = "'bit_depth' must be 16, 24 or 32.";
    const std::string rangeMessage = "'range' must be [start_bar, end_bar] with end > start.";
    const std::string stemsRangeMessage =
        "'range' is not taken by export_stems: every stem holds the whole song. Leave it out, or export a part of "
        "the mix with export_mix and its 'range'.";
    const auto mix = [&](const std::string& rest) { return "{\"path\":\"" + out + "\"" + rest + "}"; };
    const std::string beyondMessage = "'range' lies beyond bar 10000, the furthest position a method takes.";
    const auto stem = [&](const std::string& rest) { return "{\"directory\":\"" + stems.string() + "\"" + rest + "}"; };
    const auto clipOf = [&](const std::string& track, const std::string& rest) {
        return "{\"track\":\"" + track + "\",\"path\":\"" + out + "\"" + rest + "}";
    };
    using C = AgentAPIErrorCode;
    const std::vector<Case> cases = {
        {M::exportMix, "{}", C::invalidParams, "Missing required string parameter 'path'.", "path"},
        {M::exportMix, R"({"path":"mix.wav"})", C::invalidPath, "Path must be absolute: 'mix.wav'.", std::nullopt},
        {M::exportMix, mix(R"(,"sample_rate":22049)"), C::invalidParams, rateMessage, "sample_rate"},
        {M::exportMix, mix(R"(,"sample_rate":192001)"), C::invalidParams, rateMessage, "sample_rate"},
        {M::exportMix, mix(R"(,"sample_rate":true)"), C::invalidParams, "'sample_rate' must be a number.",
         "sample_rate"},
        {M::exportMix, mix(R"(,"sample_rate":44100,"bit_depth":8)"), C::invalidParams, depthMessage, "bit_depth"},
        {M::exportMix, mix(R"(,"bit_depth":true)"), C::invalidParams, "'bit_depth' must be a number.", "bit_depth"},
        {M::exportMix, mix(R"(,"bit_depth":23.4)"), C::invalidParams, depthMessage, "bit_depth"},
        {M::exportMix, mix(R"(,"range":[2,2])"), C::invalidParams, rangeMessage, "range"},
        {M::exportMix, mix(R"(,"range":[-1,2])"), C::invalidParams, rangeMessage, "range"},
        {M::exportMix, mix(R"(,"range":[0,"3"])"), C::invalidParams, rangeMessage, "range"},
        {M::exportMix, mix(R"(,"range":[1])"), C::invalidParams, rangeMessage, "range"},
        // Bars past the furthest position any method takes.
        {M::exportMix, mix(R"(,"range":[0,1e300])"), C::invalidParams, beyondMessage, "range"},
        {M::exportMix, mix(R"(,"range":[0,1e15])"), C::invalidParams, beyondMessage, "range"},
        {M::exportMix, mix(R"(,"range":"1-4")"), C::invalidParams, "'range' must be an array.", "range"},
        // The sample rate is checked before the depth, the depth before the range.
        {M::exportMix, mix(R"(,"sample_rate":1,"bit_depth":8,"range":[3,1])"), C::invalidParams, rateMessage,
         "sample_rate"},
        {M::exportStems, "{}", C::invalidParams, "Missing required string parameter 'directory'.", "directory"},
        {M::exportStems, stem(R"(,"sample_rate":true)"), C::invalidParams, "'sample_rate' must be a number.",
         "sample_rate"},
        {M::exportStems, stem(R"(,"bit_depth":12)"), C::invalidParams, depthMessage, "bit_depth"},
        // Every stem is the whole song: a range, well formed or not, is refused, after the depth.
        {M::exportStems, stem(R"(,"range":[1,2])"), C::invalidParams, stemsRangeMessage, "range"},
        {M::exportStems, stem(R"(,"range":[0,10000])"), C::invalidParams, stemsRangeMessage, "range"},
        {M::exportStems, stem(R"(,"range":[3,1])"), C::invalidParams, stemsRangeMessage, "range"},
        {M::exportStems, stem(R"(,"range":"1-4")"), C::invalidParams, stemsRangeMessage, "range"},
        {M::exportStems, stem(R"(,"range":false)"), C::invalidParams, stemsRangeMessage, "range"},
        {M::exportStems, stem(R"(,"bit_depth":12,"range":[1,2])"), C::invalidParams, depthMessage, "bit_depth"},
        {M::exportAudioClip, "{}", C::invalidParams, "Missing required string parameter 'track'.", "track"},
        {M::exportAudioClip, R"({"track":"X"})", C::invalidParams, "Missing required string parameter 'path'.", "path"},
        {M::exportAudioClip, clipOf("X", R"(,"sample_rate":false)"), C::invalidParams,
         "'sample_rate' must be a number.", "sample_rate"},
        {M::exportAudioClip, clipOf("X", R"(,"bit_depth":0)"), C::invalidParams, depthMessage, "bit_depth"},
        {M::exportAudioClip, clipOf("X", ""), C::notFound, "Audio track not found: 'X'.", std::nullopt},
        {M::exportAudioClip, clipOf(unicode::lowercased(loopTrack), ""), C::notFound,
         "Audio track not found: '" + unicode::lowercased(loopTrack) + "'.", std::nullopt},
        {M::exportAudioClip, clipOf(loopTrack, R"(,"clip":"C")"), C::notFound,
         "Clip 'C' not found on track '" + loopTrack + "'.", std::nullopt},
        {M::exportAudioClip, clipOf(none.id.string(), ""), C::notFound,
         "Track '" + none.id.string() + "' has no audio clips.", std::nullopt},
        {M::exportAudioClip, clipOf(two.id.string(), ""), C::invalidParams,
         "Track has multiple clips; pass 'clip' explicitly.", "clip"},
    };
    for (const Case& c : cases) {
        const AgentAPIError error = f.refusal(c.method, c.params);
        EXPECT_EQ(error.code(), c.code) << c.params;
        EXPECT_EQ(error.message(), c.message) << c.params;
        EXPECT_EQ(exportErrorField(error), c.field) << c.params;
    }
    // The refusal of two clips names both, in track order.
    const AgentAPIError both = f.refusal(M::exportAudioClip, clipOf(two.id.string(), ""));
    EXPECT_EQ(both.data()["clip_ids"]->encodedString(),
              Value::strings({two.clips[0].id.string(), two.clips[1].id.string()}).encodedString());
    EXPECT_FALSE(fs::exists(out));
    // The directory check, which comes first, made the folder; the refusal took it away again.
    EXPECT_FALSE(fs::exists(stems));

    // Existing destinations need the destructive permission.
    fs::create_directory(stems);
    writeFileAtomically(out, "old");
    writeFileAtomically(stems / "03-Loop.wav", "old");
    f.client.allowsDestructive = false;
    for (const auto& [method, params] : std::vector<std::pair<M, std::string>>{
             {M::exportMix, mix("")}, {M::exportStems, stem("")}, {M::exportAudioClip, clipOf(loopTrack, "")}}) {
        EXPECT_EQ(f.refusal(method, params).code(), C::destructiveDenied) << params;
    }
    EXPECT_EQ(readText(out), "old");
    EXPECT_EQ(readText(stems / "03-Loop.wav"), "old");
    EXPECT_FALSE(fs::exists(stems / "01-Lead.wav"));  // every name is checked before any render

    // Nothing to export.
    f.client.allowsDestructive = true;
    f.arranger->setArrangement(Arrangement("empty"));
    const AgentAPIError empty = f.refusal(M::exportMix, mix(""));
    EXPECT_EQ(empty.code(), C::appState);
    EXPECT_EQ(empty.message(), "Nothing to export: the arrangement is empty.");
    const AgentAPIError noTracks = f.refusal(M::exportStems, stem(""));
    EXPECT_EQ(noTracks.code(), C::appState);
    EXPECT_EQ(noTracks.message(), "Nothing to export: the arrangement has no tracks.");
    EXPECT_EQ(readText(out), "old");
}

// --- export_mix -----------------------------------------------------------------------------

TEST(AgentAudioExportMethodsTest, ExportMixWritesTheRenderAtTheAskedFormatOnceComplete) {
    ExportFixture f;
    smallSong(f);
    const fs::path out = f.dir / "mix.wav";
    const size_t depth = f.arranger->undoStack().depth();

    // The answer comes from the main loop once the file is complete.
    auto answer = std::make_shared<std::optional<Result>>();
    std::optional<uintmax_t> sizeAtAnswer;
    f.executor.execute(M::exportMix,
                       Value::decode("{\"path\":" + quoted(out) + R"(,"sample_rate":48000,"bit_depth":24})"), f.client,
                       f.cancellation, [&, answer](Result result) {
                           std::error_code error;
                           sizeAtAnswer = fs::file_size(out, error);
                           *answer = std::move(result);
                       });
    EXPECT_FALSE(answer->has_value());
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return answer->has_value(); }, 6 * testing::kPatience));
    ASSERT_TRUE(std::holds_alternative<AgentCommandExecuting::Outcome>(**answer));
    const auto& outcome = std::get<AgentCommandExecuting::Outcome>(**answer);
    EXPECT_EQ(outcome.auditObject, "file:" + out.string());
    EXPECT_EQ(outcome.result["path"]->stringValue(), out.string());
    EXPECT_EQ(outcome.result["bytes"]->intValue(), static_cast<int64_t>(fs::file_size(out)));
    EXPECT_EQ(sizeAtAnswer, fs::file_size(out));
    EXPECT_EQ(outcome.result["sample_rate"]->doubleValue(), 48000);
    EXPECT_EQ(outcome.result["bit_depth"]->intValue(), 24);
    EXPECT_TRUE(outcome.result["range"]->isNull());
    EXPECT_EQ(f.arranger->undoStack().depth(), depth);

    const MixdownResult direct = MixdownRenderer::render(f.mixRequest(48000));
    const auto metadata = AudioFileFace::readMetadata(out);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->sampleRate, 48000);
    EXPECT_EQ(metadata->channelCount, 2);
    EXPECT_EQ(metadata->bitDepth, 24);
    EXPECT_EQ(metadata->frameCount, static_cast<int64_t>(direct.buffer.frameCount()));
    EXPECT_TRUE(exportLeftovers(f.dir.path()).empty());

    // A range keeps floor(start · rate) to ceil(end · rate); lenient readings of rate and depth.
    struct FormatCase {
        std::string rest;
        double rate;
        int bits;
        std::optional<std::pair<double, double>> bars;
    };
    for (const FormatCase& c : std::vector<FormatCase>{
             {R"(,"range":[1,3],"sample_rate":48000)", 48000, 32, std::make_pair(1.0, 3.0)},
             {R"(,"range":[1,2.5],"sample_rate":22050,"bit_depth":16)", 22050, 16, std::make_pair(1.0, 2.5)},
             {R"(,"range":null,"sample_rate":null,"bit_depth":24.4)", 44100, 24, std::nullopt},
             {R"(,"bit_depth":null)", 44100, 32, std::nullopt},
         }) {
        const Value written = f.result(M::exportMix, "{\"path\":" + quoted(out) + c.rest + "}");
        const auto read = AudioFileFace::readMetadata(out);
        ASSERT_TRUE(read) << c.rest;
        EXPECT_EQ(read->sampleRate, c.rate) << c.rest;
        EXPECT_EQ(read->bitDepth, c.bits) << c.rest;
        int64_t frames = 0;
        if (!c.bars) {
            frames = static_cast<int64_t>(MixdownRenderer::render(f.mixRequest(c.rate)).buffer.frameCount());
        } else {
            const ExportRegion region{c.bars->first, c.bars->second};
            const auto& song = f.arranger->arrangement();
            frames = static_cast<int64_t>(std::ceil(region.endSec(song.tempos, song.timeSignatures) * c.rate) -
                                          std::floor(region.startSec(song.tempos, song.timeSignatures) * c.rate));
            EXPECT_EQ(written["range"]->encodedString(),
                      Value::array({Value::number(c.bars->first), Value::number(c.bars->second)}).encodedString());
        }
        EXPECT_EQ(read->frameCount, frames) << c.rest;
    }
}

TEST(AgentAudioExportMethodsTest, AFailedMixExportLeavesTheFileThatWasThere) {
    ExportFixture f;
    smallSong(f);
    const fs::path folder = f.dir / "out";
    fs::create_directory(folder);
    const fs::path out = folder / "mix.wav";
    writeFileAtomically(out, "old");

    // A range wholly after the content renders no frames.
    Result late = f.call(M::exportMix, "{\"path\":" + quoted(out) + R"(,"range":[50,60]})");
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(late));
    EXPECT_THROW(std::rethrow_exception(std::get<std::exception_ptr>(late)), MixdownRendererError);
    EXPECT_EQ(readText(out), "old");

    const auto expectWriteFailure = [](const Result& answered) {
        ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(answered));
        try {
            std::rethrow_exception(std::get<std::exception_ptr>(answered));
        } catch (const AgentAPIError& error) {
            EXPECT_EQ(error.code(), AgentAPIErrorCode::ioFailure);
            EXPECT_EQ(error.message().rfind("Cannot write WAV: ", 0), 0u) << error.message();
        } catch (...) {
            ADD_FAILURE() << "not an agent error";
        }
    };

    // The destination becomes a folder with content while the mix renders: the rename fails and
    // the folder keeps what it holds.
    const fs::path taken = folder / "taken.wav";
    Result renameFailed = f.call(M::exportMix, "{\"path\":" + quoted(taken) + "}", [&] {
        fs::create_directory(taken);
        writeFileAtomically(taken / "inside.txt", "kept");
    });
    expectWriteFailure(renameFailed);
    EXPECT_EQ(readText(taken / "inside.txt"), "kept");
    EXPECT_TRUE(exportLeftovers(folder).empty());

    // The file system refuses the writes half-way, while the mix renders and after it (a file size
    // limit of 64 KiB, which binds root too).
    for (const int bits : {16, 32}) {
        rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        Result tooLarge = f.call(M::exportMix,
                                 "{\"path\":" + quoted(out) + ",\"bit_depth\":" + std::to_string(bits) + "}", [&] {
                                     rlimit limited = previous;
                                     limited.rlim_cur = 65536;
                                     ::setrlimit(RLIMIT_FSIZE, &limited);
                                 });
        ::setrlimit(RLIMIT_FSIZE, &previous);
        ::signal(SIGXFSZ, oldHandler);
        expectWriteFailure(tooLarge);
        EXPECT_EQ(readText(out), "old");
        EXPECT_TRUE(exportLeftovers(folder).empty());
    }

    // The folder turns read-only after the checks passed, while the mix renders.
    if (testing::rerunAsOrdinaryUser()) return;
    Result failed = f.call(M::exportMix, "{\"path\":" + quoted(out) + "}",
                           [&] { fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec); });
    fs::permissions(folder, fs::perms::owner_all);
    expectWriteFailure(failed);
    EXPECT_EQ(readText(out), "old");
    EXPECT_TRUE(exportLeftovers(folder).empty());
}

// The 32-bit writer stamps its peak chunk with the time of the header's last write.
TEST(AgentAudioExportMethodsTest, TheMixFileHasTheBytesOfTheFinishedRendersFile) {
    ExportFixture f;
    smallSong(f);
    const Arrangement small = f.arranger->arrangement();
    // Quiet behind a master limiter, whose lookahead the render compensates: the file is written
    // while the mix renders. Hot without one: the ceiling lowers the finished mix, and the file
    // must hold the lowered samples.
    Arrangement quiet = small;
    for (Track& track : quiet.tracks) track.volumeDb = -18;
    for (AudioTrackItem& item : quiet.audioTracks) item.volumeDb = -18;
    quiet.masterEffects = {EffectSlot(EffectType::limiter, {}, 1.0f)};
    Arrangement hot = small;
    for (Track& track : hot.tracks) track.volumeDb = 6;
    hot.masterVolumeDb = 6;
    const fs::path out = f.dir / "mix.wav";
    const fs::path reference = f.dir / "reference.wav";
    for (const bool isHot : {false, true}) {
        f.arranger->setArrangement(isHot ? hot : quiet);
        const MixdownResult direct = MixdownRenderer::render(f.mixRequest(48000));
        if (isHot) {
            EXPECT_LT(direct.ceilingGain, 1.0f);
        } else {
            EXPECT_EQ(direct.ceilingGain, 1.0f);
            EXPECT_GT(direct.masterChainLatencySamples, 0);
        }
        const auto& song = f.arranger->arrangement();
        const MixdownResult part = direct.sliced(ExportRegion{1, 2.5}, song.tempos, song.timeSignatures);
        for (const int bits : {16, 24, 32}) {
            for (const bool ranged : {false, true}) {
                const std::string rest = ",\"sample_rate\":48000,\"bit_depth\":" + std::to_string(bits) +
                                         (ranged ? ",\"range\":[1,2.5]" : "");
                f.result(M::exportMix, "{\"path\":" + quoted(out) + rest + "}");
                AudioFileFace::writeWAV(ranged ? part.buffer : direct.buffer, reference, bits);
                EXPECT_EQ(testing::wavWithoutPeakTime(readText(out)), testing::wavWithoutPeakTime(readText(reference)))
                    << (isHot ? "hot" : "quiet") << rest;
            }
        }
    }
    EXPECT_TRUE(exportLeftovers(f.dir.path()).empty());
}

// Samples the pieces cannot write as the whole-buffer writer does (a channel that starts with a
// value that is not a number, at 32 bits) are written by that writer over the same file: the file
// holds its bytes, and nothing of it shows in the folder before it is placed.
TEST(AgentAudioExportMethodsTest, AFileTheWholeBufferWriterWritesHasNoNameBeforeItIsPlaced) {
    testing::TempDir dir;
    PCMSampleBuffer::Plane left(3000, 0.25f);
    PCMSampleBuffer::Plane right(3000, -0.5f);
    left[0] = std::numeric_limits<float>::quiet_NaN();
    const PCMSampleBuffer buffer({left, right}, 48000);
    std::unique_ptr<agent_export_detail::StagedWAV> staged = agent_export_detail::StagedWAV::write(
        buffer, dir / "mix.wav", 32, CancellationToken());
    ASSERT_TRUE(staged);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    staged->place();
    AudioFileFace::writeWAV(buffer, dir / "reference.wav", 32);
    EXPECT_EQ(testing::wavWithoutPeakTime(readText(dir / "mix.wav")),
              testing::wavWithoutPeakTime(readText(dir / "reference.wav")));
    staged.reset();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mix.wav", "reference.wav"}));
}

std::map<std::string, std::string> folderState(const fs::path& folder);

// The small song with its lead's last note at `bar` (0-based, 4/4 at 120 BPM: two seconds a bar).
void songEndingAt(ExportFixture& f, uint32_t bar) {
    smallSong(f);
    Arrangement song = f.arranger->arrangement();
    song.tracks[0].blocks.push_back(Block(bar * 1920, 1920, {MIDINote(64, 100, 0, 480)}));
    f.arranger->setArrangement(song);
}

// A one-note song some minutes long: before, an export kept the whole mix in memory (one plane of
// it alone is 26 MB here) and wrote it once rendered.
TEST(AgentAudioExportMethodsTest, AnExportHoldsNoMoreOfTheSongThanAPieceWhateverItsLength) {
    ExportFixture f;
    songEndingAt(f, 150);
    constexpr int rate = 22050;
    const auto planeBytes = static_cast<std::size_t>(300 * rate) * sizeof(float);
    const fs::path out = f.dir / "mix.wav";
    const fs::path stems = f.dir / "stems";
    for (const std::string& rest : {std::string(",\"bit_depth\":16"), std::string(",\"bit_depth\":32")}) {
        std::size_t largest = 0;
        {
            testing::AllocationProbe probe;
            f.result(M::exportMix,
                     "{\"path\":" + quoted(out) + ",\"sample_rate\":" + std::to_string(rate) + rest + "}");
            largest = probe.largestOnAnyThread();
        }
        EXPECT_LT(largest, planeBytes / 4) << "mix" << rest;
        const auto read = AudioFileFace::readMetadata(out);
        ASSERT_TRUE(read);
        EXPECT_GT(read->frameCount, 300 * rate);
        {
            testing::AllocationProbe probe;
            const Value answer = f.result(M::exportStems, "{\"directory\":" + quoted(stems) +
                                                              ",\"sample_rate\":" + std::to_string(rate) + rest + "}");
            largest = probe.largestOnAnyThread();
            EXPECT_EQ(answer["count"]->intValue(), 3);
        }
        EXPECT_LT(largest, planeBytes / 4) << "stems" << rest;
    }
    EXPECT_TRUE(exportLeftovers(f.dir.path()).empty());
    EXPECT_TRUE(exportLeftovers(stems).empty());
}

// Refused once the render knows its length, before its first block: nothing is written, and the
// folder keeps what it held.
TEST(AgentAudioExportMethodsTest, AnExportItsDiskOrAWAVFileCannotHoldIsRefusedBeforeItStarts) {
    ExportFixture f;
    smallSong(f);
    const fs::path folder = f.dir / "out";
    fs::create_directory(folder);
    const fs::path out = folder / "mix.wav";
    writeFileAtomically(out, "old");
    const auto before = folderState(folder);
    std::optional<int64_t> free = 1000;
    const agent_export_detail::FreeSpaceForTesting disk([&](const fs::path&) { return free; });
    struct Case {
        M method;
        std::string params;
    };
    for (const Case& c : std::vector<Case>{{M::exportMix, "{\"path\":" + quoted(out) + "}"},
                                           {M::exportMix, "{\"path\":" + quoted(out) + ",\"bit_depth\":16}"},
                                           {M::exportStems, "{\"directory\":" + quoted(folder) + "}"}}) {
        const AgentAPIError refused = f.refusal(c.method, c.params);
        EXPECT_EQ(refused.code(), AgentAPIErrorCode::ioFailure) << c.params;
        EXPECT_EQ(refused.message().rfind("Not enough free space: the export needs ", 0), 0u) << refused.message();
        EXPECT_NE(refused.message().find(" bytes and its disk has 1000 bytes free."), std::string::npos)
            << refused.message();
        EXPECT_EQ(folderState(folder), before) << c.params;
    }
    free.reset();

    // One note three weeks out (bar 9,999 in 32/1 at 40 BPM): more than a WAV file's sizes describe.
    Arrangement song = f.arranger->arrangement();
    song.tempos = {TempoSlot(0, 40)};
    song.timeSignatures = {TimeSignatureSlot(0, 32, 1)};
    song.tracks[0].blocks.push_back(Block(9999.0 * 32 * 4 * 480, 1920, {MIDINote(64, 100, 0, 480)}));
    f.arranger->setArrangement(song);
    const AgentAPIError refused = f.refusal(M::exportMix, "{\"path\":" + quoted(out) + ",\"sample_rate\":22050}");
    EXPECT_EQ(refused.code(), AgentAPIErrorCode::fileTooLarge) << refused.message();
    EXPECT_NE(refused.message().find("more than a WAV file can hold"), std::string::npos) << refused.message();
    // A range still renders the whole song: the advice says so.
    EXPECT_NE(refused.message().find("use a lower sample rate or bit depth (a range of it fits too, but takes as "
                                     "long to render as the whole song)"),
              std::string::npos)
        << refused.message();
    EXPECT_EQ(folderState(folder), before);
    // export_stems takes no range: its advice is only what it can follow.
    const AgentAPIError stems = f.refusal(M::exportStems,
                                          "{\"directory\":" + quoted(folder) + ",\"sample_rate\":22050}");
    EXPECT_EQ(stems.code(), AgentAPIErrorCode::fileTooLarge) << stems.message();
    EXPECT_EQ(stems.message().find("range"), std::string::npos) << stems.message();
    EXPECT_NE(stems.message().find("more than a WAV file can hold (4 GiB); use a lower sample rate or bit depth."),
              std::string::npos)
        << stems.message();
    EXPECT_EQ(folderState(folder), before);
}

// The export's files in `folder` on a disk of `block`-byte blocks, each in whole blocks: those
// with a name there and those still without one, open in this process.
std::int64_t blocksTakenBy(const fs::path& folder, std::int64_t block) {
    std::set<std::pair<dev_t, ino_t>> seen;
    std::int64_t taken = 0;
    const auto count = [&](const struct stat& info) {
        if (S_ISREG(info.st_mode) && seen.insert({info.st_dev, info.st_ino}).second)
            taken += (static_cast<std::int64_t>(info.st_size) + block - 1) / block * block;
    };
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0) count(info);
    }
    const std::string inside = folder.string() + "/";
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        std::error_code unread;
        const fs::path target = fs::read_symlink(it->path(), unread);
        struct stat info {};
        // A descriptor closed meanwhile is gone from the disk's count as well.
        if (!unread && target.string().starts_with(inside) && ::stat(it->path().c_str(), &info) == 0) count(info);
    }
    return taken;
}

// A stems export that passes the whole export's check is never refused half-way. The disk here
// gives its files whole blocks, its free space shrinking with every block the export's files
// take; each stem stays floats until the next stem's check has been made, as when a long stem's
// file is still being completed. An export with exactly the room the check asks for is written to
// its end, one block less is refused at once.
TEST(AgentAudioExportMethodsTest, AStemsExportThatPassesTheSpaceCheckIsNeverRefusedHalfWay) {
    ExportFixture f;
    smallSong(f);
    struct Case {
        int bits;
        std::int64_t block;
    };
    int run = 0;
    for (const Case& c : std::vector<Case>{{16, 4096}, {24, 4096}, {32, 4096}, {16, 65536}, {32, 512}}) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, blocks of " + std::to_string(c.block));
        const fs::path folder = f.dir / ("out" + std::to_string(++run));
        fs::create_directory(folder);
        std::mutex mutex;
        std::condition_variable checked;
        std::int64_t capacity = 0;
        // The checks made so far: the whole export's, then one as each stem starts to render.
        int checks = 0;
        bool stalled = false;
        const agent_export_detail::FreeSpaceForTesting disk(
            [&](const fs::path&) -> std::optional<std::int64_t> {
                std::lock_guard lock(mutex);
                ++checks;
                checked.notify_all();
                return capacity - blocksTakenBy(folder, c.block);
            },
            c.block);
        // Stem n (numbered from 1 in its name) is completed once stem n + 1's check is made.
        agent_export_detail::setFinalWriteHookForTesting([&](const fs::path& file, const CancellationToken&) {
            const int stem = std::stoi(file.filename().string().substr(0, 2));
            if (stem >= 3) return;
            std::unique_lock lock(mutex);
            if (!checked.wait_for(lock, std::chrono::duration<double>(testing::kPatience),
                                  [&] { return checks >= stem + 2; }))
                stalled = true;
        });
        const std::string params = "{\"directory\":" + quoted(folder) + ",\"bit_depth\":" + std::to_string(c.bits) +
                                   "}";
        // The need the check states, on an empty disk.
        const std::string stated = f.refusal(M::exportStems, params).message();
        const std::string prefix = "Not enough free space: the export needs ";
        ASSERT_EQ(stated.rfind(prefix, 0), 0u) << stated;
        const std::int64_t needed = std::stoll(stated.substr(prefix.size()));
        {
            std::lock_guard lock(mutex);
            capacity = needed - 1;
        }
        const AgentAPIError short1 = f.refusal(M::exportStems, params);
        EXPECT_EQ(short1.message(), prefix + std::to_string(needed) + " bytes and its disk has " +
                                        std::to_string(needed - 1) + " bytes free.");
        EXPECT_TRUE(fs::is_empty(folder));
        {
            std::lock_guard lock(mutex);
            capacity = needed;
            checks = 0;
        }
        const Result answered = f.call(M::exportStems, params);
        MainLoop::shared().drain();
        agent_export_detail::setFinalWriteHookForTesting({});
        EXPECT_FALSE(stalled);
        if (const auto* failure = std::get_if<std::exception_ptr>(&answered)) {
            try {
                std::rethrow_exception(*failure);
            } catch (const AgentAPIError& error) {
                ADD_FAILURE() << "refused half-way: " << error.message();
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
            continue;
        }
        EXPECT_EQ(std::get<AgentCommandExecuting::Outcome>(answered).result["count"]->intValue(), 3);
        EXPECT_EQ(checks, 4);
        EXPECT_LE(blocksTakenBy(folder, c.block), needed);
    }
}

// A stems export whose stems fit one by one but not all together is refused before the first
// renders, naming the whole export's size; one that fits exactly is written.
TEST(AgentAudioExportMethodsTest, AStemsExportIsRefusedForTheSpaceOfAllItsStemsBeforeItRenders) {
    ExportFixture f;
    smallSong(f);
    const fs::path folder = f.dir / "out";
    // The frames of each stem, from an export with no limit.
    std::vector<std::int64_t> frames;
    {
        const Value answer = f.result(M::exportStems, "{\"directory\":" + quoted(f.dir / "sizes") + "}");
        const Value* stems = answer["stems"];
        ASSERT_TRUE(stems && stems->arrayValue());
        for (const Value& stem : *stems->arrayValue()) {
            const auto read = AudioFileFace::readMetadata((*stem["path"]).stringValue().value_or(""));
            ASSERT_TRUE(read);
            frames.push_back(static_cast<std::int64_t>(read->frameCount));
        }
    }
    ASSERT_EQ(frames.size(), 3u);
    for (const int bits : {32, 24, 16}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        std::int64_t files = 0;
        std::vector<std::int64_t> extras;
        for (const std::int64_t count : frames) {
            files += agent_export_detail::exportFileBytes(bits, count);
            extras.push_back(agent_export_detail::exportDiskBytes(bits, count) -
                             agent_export_detail::exportFileBytes(bits, count));
        }
        std::sort(extras.rbegin(), extras.rend());
        // Every file of it, and two under way as floats.
        const std::int64_t needed = files + extras[0] + extras[1];
        fs::create_directories(folder);
        const auto before = folderState(folder);
        std::optional<int64_t> free = needed - 1;
        const agent_export_detail::FreeSpaceForTesting disk([&](const fs::path&) { return free; });
        const std::string params = "{\"directory\":" + quoted(folder) + ",\"bit_depth\":" + std::to_string(bits) + "}";
        const AgentAPIError refused = f.refusal(M::exportStems, params);
        EXPECT_EQ(refused.code(), AgentAPIErrorCode::ioFailure);
        EXPECT_EQ(refused.message(), "Not enough free space: the export needs " + std::to_string(needed) +
                                         " bytes and its disk has " + std::to_string(needed - 1) + " bytes free.");
        EXPECT_EQ(folderState(folder), before);
        free = needed;
        const Value written = f.result(M::exportStems, params);
        const Value* count = written["count"];
        EXPECT_TRUE(count && count->intValue() == 3);
    }
}

// --- export_stems ---------------------------------------------------------------------------

TEST(AgentAudioExportMethodsTest, StemFileNamesFollowTheTrackNames) {
    const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // 25 bytes, one character
    const auto repeated = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Piano", "Piano"},
        {" Lead/Vox: 1 ", "Lead-Vox- 1"},
        {" \t\n ", "Track"},
        {"", "Track"},
        {"a\rb\nc\x0B"
         "d\x0C"
         "e",
         "a-b-c-d-e"},
        {"x\xC2\x85y\xE2\x80\xA8z\xE2\x80\xA9w", "x-y-z-w"},
        {"混音/鼓", "混音-鼓"},
        {std::string(61, 'a'), std::string(60, 'a')},
        {std::string(59, 'a') + "鼓鼓", std::string(59, 'a') + "鼓"},
        // Every control character and stray byte, as line breaks are.
        {std::string("a\0b", 3), "a-b"},
        {"n\x01\x1f\x7f", "n---"},
        {"x\xC2\x80y\xC2\x9Fz", "x-y-z"},
        {"bad\xFF"
         "byte",
         "bad-byte"},
        // Long characters: at most 200 bytes of whole characters.
        {repeated(family, 60), repeated(family, 8)},
        // Bidirectional controls, which would make the shown name lie about its extension, go.
        {"abc\u202E"
         "dcba\u202C\u2066x\u2069",
         "abcdcbax"},
        {"\u202Bwav.\u200F\u061C\u202A", "wav."},
        // So do the other invisible characters, from names stored before they were kept out; the
        // joiners and selectors that emoji need stay.
        {"Le\u200Bad\u2060 \uFEFFVo\u00ADx\u180E\u034F", "Lead Vox"},
        {"a\U000E0041\u206A\uFFF9b", "ab"},
        {"\u200B\u2060", "Track"},
        {"one\u2028two\u2029three", "one-two-three"},
        {"👩\u200D💻 ❤\uFE0F", "👩\u200D💻 ❤\uFE0F"},
    };
    for (const auto& [name, part] : cases) EXPECT_EQ(AgentCommandExecutor::stemFileName(name), part) << name;
}

TEST(AgentAudioExportMethodsTest, StemsAreTheSoloedRendersOfEveryTargetAndSumToTheMix) {
    ExportFixture f;
    Arrangement song("stems");
    // The parent holds the notes; each layer plays them with its own sound.
    Track parent = soundTrack("user-lead", {MIDINote(72, 80, 0, 1920), MIDINote(48, 90, 960, 1920)});
    parent.isAggregate = true;
    parent.customName = "Stack";
    Track upper = soundTrack("user-lead", {});
    upper.aggregateID = parent.id;
    Track lower = soundTrack("user-bass", {});
    lower.aggregateID = parent.id;
    lower.customName = " Low/Vox: 1 ";
    upper.blocks = {};
    lower.blocks = {};
    parent.layerIDs = {upper.id, lower.id};
    Track bass = soundTrack("user-bass", {MIDINote(36, 100, 0, 3840)});
    bass.customName = "   ";
    song.tracks = {parent, upper, lower, bass};
    // Quiet enough that the mix stays below the export ceiling.
    for (Track& track : song.tracks) track.volumeDb = -12;
    AudioTrackItem audio("Loop", {AudioClip(ClipAssetRef::external(f.soxClip("loop.wav", 1.0).string()), 960, 1.0)});
    audio.volumeDb = -12;
    song.audioTracks.push_back(audio);
    f.arranger->setArrangement(song);

    const fs::path folder = f.dir / "stems";
    const Value answer = f.result(M::exportStems, "{\"directory\":" + quoted(folder) + "}");
    EXPECT_EQ(answer["directory"]->stringValue(), folder.string());
    EXPECT_EQ(answer["count"]->intValue(), 4);
    EXPECT_EQ(answer["sample_rate"]->doubleValue(), 44100);
    EXPECT_EQ(answer["bit_depth"]->intValue(), 32);
    struct Expected {
        std::string id, file, kind;
    };
    const std::vector<Expected> expected = {
        {upper.id.string(), "01-user-lead.wav", "layer"},
        {lower.id.string(), "02-Low-Vox- 1.wav", "layer"},
        {bass.id.string(), "03-Track.wav", "midi"},
        {audio.id.string(), "04-Loop.wav", "audio"},
    };
    const Value::Array& stems = *answer["stems"]->arrayValue();
    ASSERT_EQ(stems.size(), expected.size());
    std::vector<std::vector<float>> sum(2);
    for (size_t i = 0; i < expected.size(); ++i) {
        const Value& stem = stems[i];
        const fs::path file = folder / expected[i].file;
        EXPECT_EQ(stem["id"]->stringValue(), expected[i].id);
        EXPECT_EQ(stem["track_id"]->stringValue(), expected[i].id);
        EXPECT_EQ(stem["kind"]->stringValue(), expected[i].kind);
        EXPECT_EQ(stem["path"]->stringValue(), file.string());
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(stem["bytes"]->intValue(), static_cast<int64_t>(fs::file_size(file)));

        // The stem is the project rendered with its track alone soloed.
        MixdownRequest soloed = f.mixRequest(44100);
        for (const Track& track : song.tracks)
            soloed.trackSolos[track.id.string()] = track.id.string() == expected[i].id;
        for (AudioTrackItem& item : soloed.audioTracks) item.isSolo = item.id.string() == expected[i].id;
        const MixdownResult direct = MixdownRenderer::render(soloed);
        const auto read = AudioFileFace::readWholeFile(file);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->channels.size(), 2u);
        ASSERT_EQ(read->channels, direct.buffer.channels) << file;
        EXPECT_GT(direct.peak, 0.01f) << file;
        for (size_t c = 0; c < 2; ++c) {
            sum[c].resize(std::max(sum[c].size(), read->channels[c].size()));
            for (size_t s = 0; s < read->channels[c].size(); ++s) sum[c][s] += read->channels[c][s];
        }
    }
    EXPECT_EQ(stems[0]["name"]->stringValue(), "user-lead");
    EXPECT_EQ(stems[1]["name"]->stringValue(), " Low/Vox: 1 ");

    // Without bus or master effects and below the ceiling, the stems add up to the mix.
    const fs::path mixFile = f.dir / "mix.wav";
    f.result(M::exportMix, "{\"path\":" + quoted(mixFile) + "}");
    const auto mix = AudioFileFace::readWholeFile(mixFile);
    ASSERT_TRUE(mix);
    for (size_t c = 0; c < 2; ++c) {
        ASSERT_EQ(mix->channels[c].size(), sum[c].size());
        float worst = 0;
        for (size_t s = 0; s < sum[c].size(); ++s) worst = std::max(worst, std::abs(mix->channels[c][s] - sum[c][s]));
        EXPECT_LE(worst, 1e-5f) << "channel " << c;
    }

    // Again without the destructive permission: refused before any file is touched.
    const auto before = fs::last_write_time(folder / expected[0].file);
    f.client.allowsDestructive = false;
    EXPECT_EQ(f.refusal(M::exportStems, "{\"directory\":" + quoted(folder) + "}").code(),
              AgentAPIErrorCode::destructiveDenied);
    EXPECT_EQ(fs::last_write_time(folder / expected[0].file), before);
    EXPECT_TRUE(exportLeftovers(folder).empty());
}

// What a folder holds: every entry's name, kind, permissions and bytes (a link's target).
std::map<std::string, std::string> folderState(const fs::path& folder) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const fs::file_status status = fs::symlink_status(entry.path());
        std::string shape = std::to_string(static_cast<int>(status.type())) + " " +
                            std::to_string(static_cast<unsigned>(status.permissions())) + " ";
        if (fs::is_symlink(status)) shape += fs::read_symlink(entry.path()).string();
        else if (fs::is_regular_file(status)) shape += readText(entry.path());
        state[fs::relative(entry.path(), folder).string()] = shape;
    }
    return state;
}

// A folder an earlier export wrote into, beside a file of the user's: the mix, a first stem only its
// owner may read and a third stem that is a link.
fs::path earlierExport(const fs::path& folder) {
    fs::create_directory(folder);
    writeFileAtomically(folder / "notes.txt", "mine");
    writeFileAtomically(folder / "mix.wav", "old mix");
    writeFileAtomically(folder / "01-Lead.wav", "old lead");
    fs::permissions(folder / "01-Lead.wav", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("notes.txt", folder / "03-Loop.wav");
    return folder;
}

// Where an export that does not finish stops: the caller gives up on it (the host quits) while
// it renders (a clip's export: before its write), as the second stem's write begins, or while the last file's final
// write waits; a write fails part-way (the disk is full); a stem cannot be placed (a folder has its name). Each time
// the export answers with that, and the folder, which holds an earlier export's files of the same names, is as the
// export found it, with no temporary file. Stems asked into a folder that is not there leave none.
TEST(AgentAudioExportMethodsTest, AnExportThatDoesNotFinishLeavesTheFolderAsItFoundIt) {
    enum class Stop { whileRendering, atTheSecondStem, inTheFinalWrite, diskFull, namedByAFolder };
    struct Case {
        const char* name;
        Stop stop;
        // Also for the exports of one file.
        bool forOneFile;
        // Stems into a folder the export makes.
        bool intoAFolderToMake = false;
    };
    const std::vector<Case> cases = {
        {"cancelled while rendering", Stop::whileRendering, true},
        {"cancelled as the second stem is written", Stop::atTheSecondStem, false},
        {"cancelled in the final write", Stop::inTheFinalWrite, true},
        {"the disk is full", Stop::diskFull, true},
        {"a folder takes a stem's name", Stop::namedByAFolder, false},
        {"cancelled while rendering, into a folder to make", Stop::whileRendering, false, true},
        {"cancelled as the second stem is written, into a folder to make", Stop::atTheSecondStem, false, true},
        {"cancelled in the final write, into a folder to make", Stop::inTheFinalWrite, false, true},
        {"the disk is full, into a folder to make", Stop::diskFull, false, true},
    };
    for (const M method : {M::exportMix, M::exportStems, M::exportAudioClip}) {
        for (const Case& c : cases) {
            if (method != M::exportStems && !c.forOneFile) continue;
            SCOPED_TRACE(std::string(toString(method)) + ": " + c.name);
            ExportFixture f;
            smallSong(f);
            const fs::path folder = c.intoAFolderToMake ? f.dir / "out" : earlierExport(f.dir / "out");
            if (c.stop == Stop::namedByAFolder) {
                fs::create_directory(folder / "02-Bass.wav");
                writeFileAtomically(folder / "02-Bass.wav" / "inside.txt", "kept");
            }
            const std::map<std::string, std::string> found = c.intoAFolderToMake ? std::map<std::string, std::string>{}
                                                                                 : folderState(folder);
            // The file whose write the case stops in: the mix, or the second or the last stem.
            const std::string stopsIn = method != M::exportStems          ? "mix.wav"
                                        : c.stop == Stop::inTheFinalWrite ? "03-Loop.wav"
                                                                          : "02-Bass.wav";

            struct Seen {
                std::atomic<bool> entered{false};
                std::atomic<bool> interrupted{false};
                std::atomic<int> pieces{0};
            };
            auto seen = std::make_shared<Seen>();
            agent_export_detail::setFinalWriteHookForTesting([seen, stop = c.stop, stopsIn, request = f.cancellation](
                                                                 const fs::path& file, const CancellationToken& token) {
                if (file.filename() != stopsIn) return;
                ++seen->pieces;
                if (stop == Stop::diskFull) throw std::system_error(ENOSPC, std::generic_category(), "write");
                if (seen->entered.exchange(true)) return;
                if (stop == Stop::atTheSecondStem) request.cancel();
                // A slow disk: the write waits until the export is given up on.
                if (stop == Stop::inTheFinalWrite) seen->interrupted = !token.sleep(2 * testing::kPatience);
            });
            const std::string loopTrack = f.arranger->arrangement().audioTracks[0].id.string();
            const std::string params = method == M::exportStems ? "{\"directory\":" + quoted(folder) + "}"
                                       : method == M::exportMix ? "{\"path\":" + quoted(folder / "mix.wav") + "}"
                                                                : "{\"track\":\"" + loopTrack +
                                                                      "\",\"path\":" + quoted(folder / "mix.wav") + "}";
            const Result answered = f.call(method, params, [&] {
                if (c.stop == Stop::whileRendering) f.cancellation.cancel();
                if (c.stop != Stop::inTheFinalWrite) return;
                // The main loop goes on serving while the file is written.
                ASSERT_TRUE(MainLoop::shared().runUntil([&] { return seen->entered.load(); }, testing::kPatience));
                f.cancellation.cancel();
            });
            MainLoop::shared().drain();
            agent_export_detail::setFinalWriteHookForTesting({});

            ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(answered));
            try {
                std::rethrow_exception(std::get<std::exception_ptr>(answered));
            } catch (const AgentAPIError& error) {
                EXPECT_TRUE(c.stop == Stop::diskFull || c.stop == Stop::namedByAFolder) << error.message();
                EXPECT_EQ(error.code(), AgentAPIErrorCode::ioFailure);
                const std::string prefix = method == M::exportStems ? "Cannot write stem WAV: " : "Cannot write WAV: ";
                EXPECT_EQ(error.message().rfind(prefix, 0), 0u) << error.message();
            } catch (const std::exception& error) {
                EXPECT_TRUE(isCancellation(error)) << error.what();
            }
            if (c.stop == Stop::inTheFinalWrite) {
                // The cancellation ended the wait, and nothing of the file was written after it.
                EXPECT_TRUE(seen->interrupted);
                EXPECT_EQ(seen->pieces, 1);
            }
            if (c.intoAFolderToMake) EXPECT_FALSE(fs::exists(folder));
            else EXPECT_EQ(folderState(folder), found);
        }
    }
}

std::vector<std::string> namesIn(const fs::path& folder);

// The client of an export going (its connection closed, as a client closes it whose own time-out
// passed) once the export's render has begun: the export runs to its end and places its files, and
// the log says that it goes on and where they will be. Gone before the render begins, the export is
// not run and writes nothing.
TEST(AgentAudioExportMethodsTest, AnExportWhoseClientGoesOnceItRendersRunsToItsEndAndPlacesItsFiles) {
    for (const M method : {M::exportMix, M::exportStems, M::exportAudioClip}) {
        for (const bool goneBefore : {false, true}) {
            SCOPED_TRACE(std::string(toString(method)) + (goneBefore ? ": gone before" : ": gone while rendering"));
            ExportFixture f;
            smallSong(f);
            const fs::path folder = f.dir / "out";
            fs::create_directory(folder);
            const std::string loopTrack = f.arranger->arrangement().audioTracks[0].id.string();
            const std::string params = method == M::exportStems ? "{\"directory\":" + quoted(folder) + "}"
                                       : method == M::exportMix ? "{\"path\":" + quoted(folder / "mix.wav") + "}"
                                                                : "{\"track\":\"" + loopTrack +
                                                                      "\",\"path\":" + quoted(folder / "mix.wav") + "}";
            const CancellationToken host;
            const CancellationToken gone;
            if (goneBefore) gone.cancel();
            // The first stem, or the file, is being written when the client goes.
            const std::string goesIn = method == M::exportStems ? "01-Lead.wav" : "mix.wav";
            agent_export_detail::setFinalWriteHookForTesting([&](const fs::path& file, const CancellationToken&) {
                if (file.filename() == goesIn) gone.cancel();
            });
            const testing::LogCapture log;
            auto answer = std::make_shared<std::optional<Result>>();
            f.executor.execute(method, std::optional<Value>(Value::decode(params)), f.client, {host, gone},
                               [answer](Result result) { *answer = std::move(result); });
            EXPECT_TRUE(MainLoop::shared().runUntil([&] { return answer->has_value(); }, 6 * testing::kPatience));
            MainLoop::shared().drain();
            agent_export_detail::setFinalWriteHookForTesting({});
            ASSERT_TRUE(answer->has_value());
            EXPECT_TRUE(gone.isCancelled());
            EXPECT_FALSE(host.isCancelled());
            const std::string said = "[AgentExport] " + std::string(toString(method)) +
                                     " goes on though its client has gone; " +
                                     (method == M::exportStems
                                          ? "its stems will be in " + folder.string()
                                          : "its file will be at " + (folder / "mix.wav").string()) +
                                     ".";
            if (goneBefore) {
                const auto* failure = std::get_if<std::exception_ptr>(&**answer);
                ASSERT_TRUE(failure);
                try {
                    std::rethrow_exception(*failure);
                } catch (const AgentAPIError& error) {
                    EXPECT_EQ(error.code(), AgentAPIErrorCode::appState);
                    EXPECT_EQ(error.message(), "The client had gone before the export began; nothing was written.");
                } catch (const std::exception& error) {
                    ADD_FAILURE() << error.what();
                }
                EXPECT_TRUE(fs::is_empty(folder));
                EXPECT_FALSE(log.contains(said));
                continue;
            }
            const auto* outcome = std::get_if<AgentCommandExecuting::Outcome>(&**answer);
            ASSERT_TRUE(outcome) << "the export stopped when its client went";
            const std::vector<std::string> placed = method == M::exportStems
                                                        ? std::vector<std::string>{"01-Lead.wav", "02-Bass.wav",
                                                                                   "03-Loop.wav"}
                                                        : std::vector<std::string>{"mix.wav"};
            EXPECT_EQ(namesIn(folder), placed);
            for (const std::string& name : placed) EXPECT_TRUE(AudioFileFace::readMetadata(folder / name)) << name;
            const std::vector<std::string> messages = log.messages();
            EXPECT_EQ(std::count(messages.begin(), messages.end(), said), 1) << ::testing::PrintToString(messages);
        }
    }
}

// The folder where exports note what they replace is closed: a file has its name, or (as an
// ordinary user) nobody may enter it. The stems cannot take their names; the refusal names the
// stems' folder and the folder to mend, with the file system's reason, and leaves the stems'
// folder as it was.
TEST(AgentAudioExportMethodsTest, StemsKeptFromTheirNamesByAClosedFolderOfRecordsNameBothFolders) {
    ExportFixture f;
    smallSong(f);
    const fs::path records = AppPaths::appSupportRoot() / ".qarn-placing";
    const auto expectRefused = [&](const std::string& reason) {
        const fs::path folder = earlierExport(f.dir / "out");
        const auto before = folderState(folder);
        const AgentAPIError refused = f.refusal(M::exportStems, "{\"directory\":" + quoted(folder) + "}");
        EXPECT_EQ(refused.code(), AgentAPIErrorCode::ioFailure);
        EXPECT_EQ(refused.message(),
                  "Cannot place the stems into " + folder.string() + ": the folder " + records.string() +
                      ", where an export notes the files it replaces, cannot be written (" + reason + ").");
        EXPECT_EQ(folderState(folder), before);
        EXPECT_TRUE(exportLeftovers(folder).empty());
        fs::remove_all(folder);
    };
    fs::remove_all(records);
    writeFileAtomically(records, "in the way");
    expectRefused(std::strerror(ENOTDIR));
    fs::remove(records);

    if (testing::rerunAsOrdinaryUser()) return;
    fs::create_directories(records);
    fs::permissions(records, fs::perms::none);
    expectRefused(std::strerror(EACCES));
    fs::permissions(records, fs::perms::owner_all);
    // Open again: the same export places its stems.
    const Value answer = f.result(M::exportStems, "{\"directory\":" + quoted(earlierExport(f.dir / "out")) + "}");
    EXPECT_EQ(answer["count"]->intValue(), 3);
}

// A finished stems export replaces an earlier export's stems of the same names, keeping who may
// read them, and leaves nothing else behind.
TEST(AgentAudioExportMethodsTest, StemsReplaceAnEarlierExportsStemsOfTheSameNames) {
    ExportFixture f;
    smallSong(f);
    const fs::path folder = earlierExport(f.dir / "out");
    const Value answer = f.result(M::exportStems, "{\"directory\":" + quoted(folder) + "}");
    EXPECT_EQ(answer["count"]->intValue(), 3);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"01-Lead.wav", "02-Bass.wav", "03-Loop.wav", "mix.wav", "notes.txt"}));
    EXPECT_EQ(readText(folder / "mix.wav"), "old mix");
    EXPECT_EQ(readText(folder / "notes.txt"), "mine");
    EXPECT_EQ(fs::status(folder / "01-Lead.wav").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::is_symlink(folder / "03-Loop.wav"));
    for (const char* name : {"01-Lead.wav", "02-Bass.wav", "03-Loop.wav"}) {
        const auto read = AudioFileFace::readMetadata(folder / name);
        ASSERT_TRUE(read) << name;
        EXPECT_EQ(read->channelCount, 2) << name;
    }
}

// Restores the placement's waits as they are outside these tests, however a test ends.
struct PlacementWaitsForTesting {
    explicit PlacementWaitsForTesting(double patience) {
        agent_export_detail::setPlacementLockPatienceForTesting(patience);
    }
    ~PlacementWaitsForTesting() {
        agent_export_detail::setPlacementLockWaitHookForTesting({});
        agent_export_detail::setPlacementLockPatienceForTesting(-1);
    }
};

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The lock-wait hook of a block, taken out when the block ends however it ends, with the request's
// cancellation, so that a failed wait leaves no export waiting and no hook writing to the block's
// variables.
struct LockWaitOfBlock {
    CancellationToken ends;
    explicit LockWaitOfBlock(std::atomic<bool>& waiting, CancellationToken token) : ends(std::move(token)) {
        agent_export_detail::setPlacementLockWaitHookForTesting([&waiting] { waiting = true; });
    }
    ~LockWaitOfBlock() {
        ends.cancel();
        agent_export_detail::setPlacementLockWaitHookForTesting({});
    }
};

// Another program holding a lock on the stems' folder, shared or exclusive, when they are to be
// placed: the export waits for it as long as it is set to at most, then is refused naming the
// folder, nothing placed. The host giving up on the request (its quit) ends the wait at once,
// however long it may be; its client going does not: the stems are placed once the lock is gone.
TEST(AgentAudioExportMethodsTest, AnotherProgramsLockOnTheFolderHoldsAStemsExportUpForAWhileAtMost) {
    ExportFixture f;
    smallSong(f);
    for (const int operation : {LOCK_SH, LOCK_EX}) {
        SCOPED_TRACE(operation == LOCK_SH ? "shared" : "exclusive");
        const fs::path folder = f.dir / (operation == LOCK_SH ? "shared" : "exclusive");
        fs::create_directory(folder);
        writeFileAtomically(folder / "notes.txt", "mine");
        const std::string params = "{\"directory\":" + quoted(folder) + "}";
        // Held until released: far longer than the export waits.
        testing::LockHolder holder(folder, operation, -1);
        ASSERT_TRUE(holder.held());
        {
            const PlacementWaitsForTesting waits(0.25);
            const AgentAPIError refused = f.refusal(M::exportStems, params);
            EXPECT_EQ(refused.code(), AgentAPIErrorCode::ioFailure);
            EXPECT_EQ(refused.message(), "Cannot place the stems into " + folder.string() +
                                             ": another export or program has held that folder locked for 0.25 "
                                             "seconds. Try again once it has finished.");
            EXPECT_TRUE(holder.stillHolds());
            EXPECT_EQ(namesIn(folder), std::vector<std::string>{"notes.txt"});
            EXPECT_TRUE(exportLeftovers(folder).empty());
        }
        {
            // Far longer than the test waits for the answer: only the cancellation ends it.
            const PlacementWaitsForTesting waits(100 * testing::kPatience);
            std::atomic<bool> waiting{false};
            const CancellationToken request;
            const LockWaitOfBlock hook(waiting, request);
            auto answer = std::make_shared<std::optional<Result>>();
            f.executor.execute(M::exportStems, std::optional<Value>(Value::decode(params)), f.client, request,
                               [answer](Result result) { *answer = std::move(result); });
            ASSERT_TRUE(MainLoop::shared().runUntil([&] { return waiting.load(); }, 6 * testing::kPatience));
            request.cancel();
            ASSERT_TRUE(MainLoop::shared().runUntil([&] { return answer->has_value(); }, testing::kPatience));
            const auto* failure = std::get_if<std::exception_ptr>(&**answer);
            ASSERT_TRUE(failure);
            EXPECT_THROW(std::rethrow_exception(*failure), CancelledError);
            EXPECT_TRUE(holder.stillHolds());
            MainLoop::shared().drain();
            EXPECT_EQ(namesIn(folder), std::vector<std::string>{"notes.txt"});
            EXPECT_TRUE(exportLeftovers(folder).empty());
        }
        {
            const PlacementWaitsForTesting waits(100 * testing::kPatience);
            std::atomic<bool> waiting{false};
            const CancellationToken host, gone;
            const LockWaitOfBlock hook(waiting, host);
            auto answer = std::make_shared<std::optional<Result>>();
            f.executor.execute(M::exportStems, std::optional<Value>(Value::decode(params)), f.client, {host, gone},
                               [answer](Result result) { *answer = std::move(result); });
            ASSERT_TRUE(MainLoop::shared().runUntil([&] { return waiting.load(); }, 6 * testing::kPatience));
            gone.cancel();
            holder.release();
            ASSERT_TRUE(MainLoop::shared().runUntil([&] { return answer->has_value(); }, 6 * testing::kPatience));
            EXPECT_TRUE(std::holds_alternative<AgentCommandExecuting::Outcome>(**answer));
            EXPECT_EQ(namesIn(folder),
                      (std::vector<std::string>{"01-Lead.wav", "02-Bass.wav", "03-Loop.wav", "notes.txt"}));
        }
    }
}

// A file written at an export's name while it renders, where that name was free when asked: it
// stays, the export fails naming it, and the export's file is kept beside it, named in the answer;
// a stems export places none of its stems. A name that held a file when asked (a client allowed to
// replace it) is replaced by the export, whatever is written there meanwhile.
TEST(AgentAudioExportMethodsTest, AFileWrittenAtAFreeNameWhileTheExportRendersIsNeverReplaced) {
    ExportFixture f;
    smallSong(f);
    const std::string loopTrack = f.arranger->arrangement().audioTracks.front().id.string();
    struct Case {
        const char* name;
        M method;
        std::string file;    // the name the user writes at, in the case's folder
        bool existedBefore;  // whether it held a file when asked
        std::string params;  // with FOLDER for the case's folder
        std::string prefix;  // of the refusal
        std::string keptAs;  // the beside name of the export's file
        std::string kept;    // how the refusal names what became of it
    };
    const std::vector<Case> cases = {
        {"mix", M::exportMix, "mix.wav", false, "{\"path\":\"FOLDER/mix.wav\"}",
         "Cannot write WAV: ", "mix (export).wav", "The export"},
        {"clip", M::exportAudioClip, "clip.wav", false,
         "{\"track\":\"" + loopTrack + "\",\"path\":\"FOLDER/clip.wav\"}", "Cannot write WAV: ", "clip (export).wav",
         "The export"},
        {"stems", M::exportStems, "02-Bass.wav", false, "{\"directory\":\"FOLDER\"}",
         "Cannot write stem WAV: ", "02-Bass (export).wav", "No stem was placed; the stem for that name"},
        {"mix over an earlier file", M::exportMix, "mix.wav", true, "{\"path\":\"FOLDER/mix.wav\"}", "", "", ""},
        {"stems over earlier files", M::exportStems, "02-Bass.wav", true, "{\"directory\":\"FOLDER\"}", "", "", ""},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = f.dir / ("leave" + std::to_string(++run));
        fs::create_directory(folder);
        const fs::path file = folder / c.file;
        if (c.existedBefore) writeFileAtomically(file, "asked to be replaced");
        std::atomic<int> written{0};
        agent_export_detail::setFinalWriteHookForTesting([&](const fs::path& destination, const CancellationToken&) {
            if (destination == file && written++ == 0) writeFileAtomically(file, "the user's");
        });
        std::string params = c.params;
        params.replace(params.find("FOLDER"), 6, folder.string());
        const Result answered = f.call(c.method, params);
        MainLoop::shared().drain();
        agent_export_detail::setFinalWriteHookForTesting({});
        EXPECT_GT(written.load(), 0);
        if (c.existedBefore) {
            EXPECT_TRUE(std::holds_alternative<AgentCommandExecuting::Outcome>(answered));
            EXPECT_TRUE(AudioFileFace::readMetadata(file));
            EXPECT_TRUE(exportLeftovers(folder).empty());
            continue;
        }
        const auto* failure = std::get_if<std::exception_ptr>(&answered);
        ASSERT_TRUE(failure) << "the user's file was replaced";
        try {
            std::rethrow_exception(*failure);
        } catch (const AgentAPIError& error) {
            EXPECT_EQ(error.code(), AgentAPIErrorCode::ioFailure);
            EXPECT_EQ(error.message(), c.prefix + file.string() +
                                           " was written by someone else while the export rendered, and this request "
                                           "may not replace it. " +
                                           c.kept + " is kept beside it as " + (folder / c.keptAs).string() + ".");
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        EXPECT_EQ(readText(file), "the user's");
        EXPECT_EQ(namesIn(folder), (std::vector<std::string>{c.keptAs, c.file}));
        const auto kept = AudioFileFace::readMetadata(folder / c.keptAs);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->channelCount, 2);
    }
}

// --- export_audio_clip ----------------------------------------------------------------------

// numpy reads both files and compares the export with the source's samples from `trim_start`
// for `trim_length` seconds, times the gain and linear fades; prints the largest difference.
constexpr const char* kClipCheck = R"PY(
import sys, struct, numpy as np
def read(path):
    data = open(path, 'rb').read()
    pos, fmt, pcm = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos+4], struct.unpack('<I', data[pos+4:pos+8])[0]
        body = data[pos+8:pos+8+size]
        if tag == b'fmt ':
            code, ch, rate = struct.unpack('<HHI', body[:8]); bits = struct.unpack('<H', body[14:16])[0]
            if code == 0xFFFE: code = struct.unpack('<H', body[24:26])[0]
            fmt = (code, ch, rate, bits)
        elif tag == b'data':
            pcm = body
        pos += 8 + size + (size & 1)
    code, ch, rate, bits = fmt
    if code == 3:
        x = np.frombuffer(pcm, '<f4').astype(np.float64)
    elif bits == 16:
        x = np.frombuffer(pcm, '<i2') / 32768.0
    else:
        b = np.frombuffer(pcm, np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        x = np.where(v >= 1 << 23, v - (1 << 24), v) / 8388608.0
    return x.reshape(-1, ch), rate, bits
src, srate, _ = read(sys.argv[1])
out, orate, obits = read(sys.argv[2])
trim_start, trim_length, gain, fade_in, fade_out = map(float, sys.argv[3:8])
first = int(round(trim_start * srate)); n = int(round(trim_length * srate))
want = src[first:first + n]
t = np.arange(n) / srate
env = np.full(n, gain)
env = np.where(t < fade_in, env * t / fade_in, env)
rest = n / srate - t
env = np.where(rest < fade_out, env * rest / fade_out, env)
want = want * env[:, None]
ok = out.shape == want.shape and orate == srate
diff = float(np.max(np.abs(out - want))) if ok else 1e9
open(sys.argv[8], 'w').write('%d %d %d %.9g' % (out.shape[0], orate, obits, diff))
)PY";

TEST(AgentAudioExportMethodsTest, AClipExportHoldsTheTrimmedFadedAndGainedSamples) {
    ExportFixture f;
    const fs::path source = f.soxClip("voice.wav", 2.0, 48000);
    AudioClip clip(ClipAssetRef::external(source.string()), 3840, 2.0);
    clip.trimStart = 0.25;
    clip.trimLength = 1.0;
    clip.gain = 0.5f;
    clip.fadeInSec = 0.1;
    clip.fadeOutSec = 0.2;
    Arrangement song("clip");
    song.audioTracks.push_back(AudioTrackItem("Voice", {clip}));
    f.arranger->setArrangement(song);
    const std::string track = song.audioTracks[0].id.string();
    const fs::path out = f.dir / "voice-dry.wav";
    writeFileAtomically(out, "old");
    const size_t depth = f.arranger->undoStack().depth();

    const Value answer = f.result(M::exportAudioClip, "{\"track\":\"" + track + "\",\"path\":" + quoted(out) +
                                                          R"(,"sample_rate":48000,"bit_depth":24})");
    EXPECT_EQ(answer["path"]->stringValue(), out.string());
    EXPECT_EQ(answer["bytes"]->intValue(), static_cast<int64_t>(fs::file_size(out)));
    EXPECT_EQ(answer["duration_sec"]->doubleValue(), 1.0);
    EXPECT_EQ(answer["audible_end_sec"]->doubleValue(), 1.0);
    EXPECT_EQ(answer["audible_start_sec"]->doubleValue(), 0.0);
    EXPECT_EQ(answer["channels"]->intValue(), 2);
    EXPECT_EQ(answer["bit_depth"]->intValue(), 24);
    EXPECT_EQ(answer["clip_id"]->stringValue(), clip.id.string());
    EXPECT_EQ(answer["track_id"]->stringValue(), track);
    EXPECT_EQ(f.arranger->undoStack().depth(), depth);
    EXPECT_TRUE(exportLeftovers(f.dir.path()).empty());

    const fs::path python = testing::pythonWith("numpy", "python3-numpy");
    const fs::path report = f.dir / "report.txt";
    ASSERT_EQ(testing::runProgram({python.string(), "-c", kClipCheck, source.string(), out.string(), "0.25", "1.0",
                                   "0.5", "0.1", "0.2", report.string()}),
              0);
    std::istringstream figures(readText(report));
    int64_t frames = 0, rate = 0, bits = 0;
    double difference = 1;
    figures >> frames >> rate >> bits >> difference;
    EXPECT_EQ(frames, 48000);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(bits, 24);
    // 24-bit quantisation of the 16-bit source's samples.
    EXPECT_LT(difference, 1e-6);
}

TEST(AgentAudioExportMethodsTest, ClipExportRefusesWhatItCannotExportFaithfully) {
    ExportFixture f;
    const fs::path source = f.soxClip("clip.wav", 0.5);
    const fs::path link = f.dir / "linked.wav";
    fs::create_symlink(source, link);

    struct Case {
        std::string name;
        std::function<void(AudioClip&)> shape;
        std::string rest;
        AgentAPIErrorCode code;
        std::string message;
    };
    const std::string tooLong = "Clip is longer than 60 minutes; export a shorter clip.";
    const std::string tooLarge =
        "Estimated WAV exceeds 512 MB; use a lower sample rate/bit depth or export a shorter clip.";
    using C = AgentAPIErrorCode;
    const std::vector<Case> cases = {
        {"missing asset", [&](AudioClip& c) { c.setAsset(ClipAssetRef::external((f.dir / "gone.wav").string())); }, "",
         C::ioFailure, "Clip asset cannot be resolved (missing or unregistered file)."},
        {"linked asset", [&](AudioClip& c) { c.setAsset(ClipAssetRef::external(link.string())); }, "", C::ioFailure,
         "Clip asset is not a readable regular file: linked.wav"},
        {"silent", [](AudioClip& c) { c.durationSec = 0; }, "", C::appState, "Clip audible region is empty."},
        // 7,200 s at rate 2 is 3,600 audible seconds, within the hour; at 1.9 it is not.
        {"hour at rate 2", [](AudioClip& c) { c.trimLength = 7200, c.playbackRate = 2; }, "", C::fileTooLarge,
         tooLarge},
        {"hour at rate 1.9", [](AudioClip& c) { c.trimLength = 7200, c.playbackRate = 1.9; }, "", C::invalidParams,
         tooLong},
        {"hour at defaults", [](AudioClip& c) { c.durationSec = 3600; }, "", C::fileTooLarge, tooLarge},
        {"700 s at 192 kHz", [](AudioClip& c) { c.durationSec = 700; }, R"(,"sample_rate":192000)", C::fileTooLarge,
         tooLarge},
        {"pitch edits without analysis",
         [](AudioClip& c) {
             TunedNote edited(0, 0.1, 0.4, 60);
             edited.targetSemis = 2;
             c.pitchEdit = AudioClipPitchEdit({edited}, 0, true);
         },
         "", C::unsupported,
         "This clip has pitch edits but no analysis data; export would silently drop the edits. Use export_stems or "
         "re-analyze first."},
    };
    const fs::path out = f.dir / "out.wav";
    for (const Case& c : cases) {
        AudioClip clip(ClipAssetRef::external(source.string()), 0, 0.5);
        c.shape(clip);
        Arrangement song("clip");
        song.audioTracks.push_back(AudioTrackItem("T", {clip}));
        f.arranger->setArrangement(song);
        const AgentAPIError error = f.refusal(M::exportAudioClip, "{\"track\":\"" + song.audioTracks[0].id.string() +
                                                                      "\",\"path\":" + quoted(out) + c.rest + "}");
        EXPECT_EQ(error.code(), c.code) << c.name;
        EXPECT_EQ(error.message(), c.message) << c.name;
        if (c.code == C::unsupported) {
            EXPECT_EQ(error.data()["reason"]->stringValue(), "unsupported_pitch_edit");
            EXPECT_EQ(error.data()["suggestion"]->stringValue(), "export_stems");
        }
        if (c.code == C::fileTooLarge) {
            EXPECT_EQ(error.data()["limit_bytes"]->intValue(), 536870912);
        }
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(exportLeftovers(f.dir.path()).empty());

    // Within both limits: an hour at 22,050 Hz and 16 bits, 700 s at 44,100 Hz and 16 bits.
    for (const auto& [seconds, rest] : std::vector<std::pair<double, std::string>>{
             {3600, R"(,"sample_rate":22050,"bit_depth":16)"}, {700, R"(,"bit_depth":16)"}}) {
        AudioClip clip(ClipAssetRef::external(source.string()), 0, seconds);
        Arrangement song("clip");
        song.audioTracks.push_back(AudioTrackItem("T", {clip}));
        f.arranger->setArrangement(song);
        f.result(M::exportAudioClip,
                 "{\"track\":\"" + song.audioTracks[0].id.string() + "\",\"path\":" + quoted(out) + rest + "}");
        EXPECT_TRUE(fs::exists(out)) << seconds;
        fs::remove(out);
    }
}

}  // namespace
}  // namespace qarn
