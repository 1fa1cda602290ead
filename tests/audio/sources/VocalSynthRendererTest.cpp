/*
 * Runs the renderer against a fake singing engine in a child process and checks files, command
 * line, progress, log and errors. A test picks the engine's mode, starts a RenderRun, lets await
 * turn the main loop until the completion has arrived, and then reads the result as either a wav
 * path or a RenderError. The engine's arguments are read back from a JSON file beside the wav.
 * Further tests cover the work folders, the trimming of engine output and the search for an
 * installation.
 */
#include "audio/sources/VocalSynthRenderer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "audio/sources/VocalSynthAutodetector.h"
#include "audio/sources/VocalSynthPaths.h"
#include "foundation/AppPaths.h"
#include "platform/ChildProcess.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "support/FakeSingingEngine.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::kPatience;
using Renderer = VocalSynthRenderer;
using Case = Renderer::RenderError::Case;

// Handed over as they are: the first test expects exactly these bytes in the kept input file.
const std::vector<uint8_t> kMidi{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xE0};

// One render's reports.
struct RenderRun {
    // Held while the callback appends to progress. The tests read the list without it, but not
    // before await has returned.
    std::mutex mu;
    std::vector<double> progress;
    // Empty until the completion has run. error() and wav() dereference it unchecked, so call them
    // only after await has returned true.
    std::optional<Renderer::Result> result;
    int completions = 0;
    bool completedOnMain = false;

    // Both callbacks capture this, so the RenderRun has to outlive the render it started.
    void start(Renderer& renderer, const std::string& lyrics, const Renderer::Config& config,
               const std::optional<fs::path>& project) {
        renderer.render(
            kMidi, lyrics, config, project,
            [this](double value) {
                std::lock_guard lock(mu);
                progress.push_back(value);
            },
            [this](Renderer::Result r) {
                // Counted rather than flagged, so that a second completion would show up in the
                // tests that expect exactly 1.
                ++completions;
                completedOnMain = MainLoop::isMainThread();
                result = std::move(r);
            });
    }
    bool await() {
        // The completion is delivered on the main loop, so the waiting thread must run that loop;
        // merely sleeping here would never see a result.
        return MainLoop::shared().runUntil([&] { return result.has_value(); }, 3 * kPatience);
    }
    // Both accessors point into result, and exactly one of them is non-null once a render has
    // completed.
    const Renderer::RenderError* error() const { return std::get_if<Renderer::RenderError>(&*result); }
    const fs::path* wav() const { return std::get_if<fs::path>(&*result); }
};

Renderer::Config configOf(const testing::FakeSingingEngine& engine, int64_t steps = 30) {
    return {engine.python().string(), engine.voicebank().string(), steps};
}

// The arguments form an array: index 0 is the MIDI path and index 1 the lyrics, which the later
// tests look up.
nlohmann::json argumentsOf(const fs::path& wav) { return nlohmann::json::parse(readFile(wav.string() + ".args.json")); }

class VocalSynthRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset before and after, so that neither queued main-loop work nor path settings pass
        // from one test to the next.
        MainLoop::resetForTesting();
        AppPaths::resetForTesting();
    }
    void TearDown() override {
        MainLoop::resetForTesting();
        AppPaths::resetForTesting();
    }
};

TEST_F(VocalSynthRendererTest, RendersThroughTheEngineWithItsCommandLine) {
    testing::TempDir dir;
    const testing::FakeSingingEngine engine(dir / "larkvox");
    const fs::path project = dir / "Song";
    fs::create_directories(project);
    // Must exist before the render starts, or the start message checked below would be missed.
    testing::LogCapture log;
    Renderer renderer;
    RenderRun run;
    run.start(renderer, "你 好 a", configOf(engine, 12), project);
    ASSERT_TRUE(run.await());
    EXPECT_EQ(run.completions, 1);
    EXPECT_TRUE(run.completedOnMain);
    ASSERT_TRUE(run.wav()) << run.error()->describe();
    const fs::path wav = *run.wav();
    EXPECT_EQ(wav.parent_path(), project / "assets" / "vocalsynth");
    // A plain WAV header takes 44 bytes, so a larger file holds samples as well.
    EXPECT_GT(fs::file_size(wav), 44u);
    // The failure table shows what the steps stand for: a launch that fails stops after 0.1, an
    // engine that fails stops after 0.3, and 1.0 appears on success.
    EXPECT_EQ(run.progress, (std::vector<double>{0.1, 0.3, 1.0}));

    // Input and output share one stamp: output_X.wav belongs to input_X.mid in the same folder.
    // The MIDI path is rebuilt from the wav's name this way.
    const std::string stamp = wav.stem().string().substr(std::string("output_").size());
    const fs::path midi = wav.parent_path() / ("input_" + stamp + ".mid");
    EXPECT_EQ(readFile(midi), std::string(kMidi.begin(), kMidi.end()));
    EXPECT_EQ(argumentsOf(wav), nlohmann::json({midi.string(), "你 好 a", "-o", wav.string(), "-v",
                                                engine.voicebank().string(), "--acoustic-steps", "12", "-q"}));
    EXPECT_TRUE(log.contains("[VocalSynth] 渲染开始 midi=" + midi.string() +
                             " 歌词=你 好 a 声库=" + engine.voicebank().string() + " steps=12"));
    EXPECT_TRUE(log.contains("[VocalSynth] 渲染完成 wav=" + wav.string() +
                             " 大小=" + std::to_string(fs::file_size(wav)) + "B 输入MIDI保留=" + midi.string()));
}

TEST_F(VocalSynthRendererTest, FailuresOfTheEngine) {
    testing::TempDir dir;
    const testing::FakeSingingEngine engine(dir / "larkvox");
    // Created with mode 0644. With no execute bit set, launching it fails with EACCES, while the
    // absent no-python gives ENOENT.
    const fs::path plain = dir / "plain-python";
    ::close(::open(plain.c_str(), O_WRONLY | O_CREAT, 0644));
    // One row per failure. The mode is empty where the interpreter cannot start, since the
    // engine's script is never reached. Payloads that contain paths or long output are matched by
    // prefix, the others in full.
    const struct {
        const char* name;
        std::string mode;
        std::string python;
        Case error;
        std::function<void(const std::string&)> checkPayload;
        std::vector<double> progress;
    } cases[]{
        {"exit code 2 with a complaint",
         "fail",
         engine.python().string(),
         Case::synthFailed,
         [](const std::string& payload) {
             // The exit code comes first, followed by the engine's output in full, progress line
             // included.
             EXPECT_EQ(payload, "退出码 2: progress 10%\n声库加载失败: missing acoustic model\n");
         },
         {0.1, 0.3}},
        {"exit 0 without a file",
         "nofile",
         engine.python().string(),
         Case::synthFailed,
         [](const std::string& payload) { EXPECT_EQ(payload.rfind("退出码 0 未生成音频文件 ", 0), 0u) << payload; },
         {0.1, 0.3}},
        {"exit 0 with an empty file",
         "empty",
         engine.python().string(),
         Case::synthFailed,
         [](const std::string& payload) { EXPECT_EQ(payload.rfind("退出码 0 未生成音频文件 ", 0), 0u) << payload; },
         {0.1, 0.3}},
        {"a flood is drained and cut in the middle",
         "flood",
         engine.python().string(),
         Case::synthFailed,
         [](const std::string& payload) {
             // Both ends of a long output survive, with a marker in between that tells how much
             // was left out. The start shows what the engine was doing, and the end is where the
             // final complaint would be.
             EXPECT_EQ(payload.rfind("退出码 3: progress 10%\nxxx", 0), 0u);
             EXPECT_NE(payload.find("…（省略 "), std::string::npos);
             // "the end" and its newline are 8 bytes.
             EXPECT_EQ(payload.substr(payload.size() - 8), "the end\n");
             // The extra 200 bytes leave room for the exit code text and the omission marker,
             // which come on top of the kept output.
             EXPECT_LT(payload.size(), Renderer::outputLimit + 200);
         },
         {0.1, 0.3}},
        {"a hang ends at the time limit",
         "hang",
         engine.python().string(),
         Case::synthFailed,
         [](const std::string& payload) { EXPECT_EQ(payload.rfind("超时 3 秒: ", 0), 0u) << payload; },
         {0.1, 0.3}},
        {"missing interpreter",
         "",
         (dir / "no-python").string(),
         Case::processLaunchFailed,
         [&](const std::string& payload) {
             EXPECT_EQ(payload, (dir / "no-python").string() + ": " + systemErrorText(ENOENT));
         },
         {0.1}},
        {"interpreter not executable",
         "",
         plain.string(),
         Case::processLaunchFailed,
         [&](const std::string& payload) { EXPECT_EQ(payload, plain.string() + ": " + systemErrorText(EACCES)); },
         {0.1}},
    };
    // Each row gets its own renderer, log capture and run, so the count of one error message
    // applies to that row alone. The Song folder is shared and not created beforehand; the
    // renderer makes it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be set before the start, as the child process acts on it once launched.
        engine.setMode(c.mode);
        testing::LogCapture log;
        Renderer renderer;
        // Only the hanging engine meets the (shortened) limit; a loaded machine may start Python slowly.
        renderer.timeLimitSeconds = c.mode == "hang" ? 3 : Renderer::defaultTimeLimitSeconds;
        renderer.terminationGraceSeconds = 1;
        RenderRun run;
        run.start(renderer, "la", {c.python, engine.voicebank().string(), 30}, dir / "Song");
        ASSERT_TRUE(run.await());
        EXPECT_EQ(run.completions, 1);
        const auto* error = run.error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), c.error);
        c.checkPayload(error->payload());
        // what() is the sentence for the user: a prefix chosen by the error case, then the payload
        // unchanged.
        const std::string prefix = c.error == Case::synthFailed ? "larkvox 合成失败：" : "无法启动 larkvox：";
        EXPECT_EQ(std::string(error->what()), prefix + error->payload());
        EXPECT_EQ(run.progress, c.progress);
        const auto errors = log.messages(LogLevel::error);
        // One failure logs one error, and that message names the folder of the kept MIDI file so
        // that the input can be tried again.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("（输入 MIDI 保留: " + (dir / "Song" / "assets" / "vocalsynth").string()),
                  std::string::npos)
            << errors[0];
    }
    // Repeats the "fail" mode to pin the log's own wording, which gives the exit code as 退出码=2 and
    // the output after err=, unlike the payload. The lambda returns the messages by value, as the
    // capture ends with it.
    const auto messages = [&] {
        engine.setMode("fail");
        testing::LogCapture log;
        Renderer renderer;
        RenderRun run;
        run.start(renderer, "la", configOf(engine), dir / "Song");
        EXPECT_TRUE(run.await());
        return log.messages(LogLevel::error);
    }();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(
        messages[0].rfind("[VocalSynth] 合成失败 退出码=2 err=progress 10%\n声库加载失败: missing acoustic model\n"
                          "（输入 MIDI 保留: ",
                          0),
        0u)
        << messages[0];
}

TEST_F(VocalSynthRendererTest, AMIDIFileThatCannotBeWrittenFailsFirst) {
    testing::TempDir dir;
    const testing::FakeSingingEngine engine(dir / "larkvox");
    // The project "folder" is a file: no work folder can be made below it.
    const fs::path project = dir / "Song";
    ::close(::open(project.c_str(), O_WRONLY | O_CREAT, 0644));
    Renderer renderer;
    RenderRun run;
    // Writing the MIDI file comes before the first progress report, so this failure leaves the
    // progress list empty and the engine unused.
    run.start(renderer, "la", configOf(engine), project);
    ASSERT_TRUE(run.await());
    ASSERT_TRUE(run.error());
    EXPECT_EQ(run.error()->errorCase(), Case::midiWriteFailed);
    EXPECT_EQ(std::string(run.error()->what()), "MIDI 临时文件写入失败");
    EXPECT_EQ(run.error()->describe(), "midiWriteFailed");
    EXPECT_TRUE(run.progress.empty());
}

TEST_F(VocalSynthRendererTest, AFirstLyricCannotPoseAsAnOption) {
    testing::TempDir dir;
    const testing::FakeSingingEngine engine(dir / "larkvox");
    Renderer renderer;
    RenderRun run;
    // Leading dashes are removed, so the engine reads "help a -o" as lyrics. The later -o may
    // stay: the lyrics travel as a single argument and are not split at spaces.
    run.start(renderer, "--help a -o", configOf(engine), dir / "Song");
    ASSERT_TRUE(run.await());
    ASSERT_TRUE(run.wav()) << run.error()->describe();
    EXPECT_EQ(argumentsOf(*run.wav())[1], "help a -o");

    const struct {
        // Only dashes at the very start go, however many there are: "- a" keeps its space and
        // becomes " a", "a -b" is unchanged, and "---" leaves an empty argument.
        std::string lyrics, argument;
    } cases[]{{"--help a", "help a"}, {"-", ""}, {"- a", " a"}, {"a -b", "a -b"}, {"", ""}, {"---", ""}};
    for (const auto& c : cases) EXPECT_EQ(Renderer::lyricsArgument(c.lyrics), c.argument) << c.lyrics;
}

TEST_F(VocalSynthRendererTest, RendersStartedTogetherKeepTheirOwnFiles) {
    testing::TempDir dir(true);
    const testing::FakeSingingEngine engine(dir / "larkvox");
    Renderer renderer;
    // Both renders are started before either is awaited. If they shared a stamp, one would
    // overwrite the files of the other.
    RenderRun first, second;
    first.start(renderer, "a b", configOf(engine), std::nullopt);
    second.start(renderer, "c d e", configOf(engine), std::nullopt);
    // The same main loop serves both runs, so the second may finish during this wait; its own
    // await then returns at once.
    ASSERT_TRUE(first.await());
    ASSERT_TRUE(second.await());
    ASSERT_TRUE(first.wav() && second.wav());
    EXPECT_NE(*first.wav(), *second.wav());
    // Without a project the work folder is the application-support folder's.
    EXPECT_EQ(first.wav()->parent_path(), dir / "vocalsynth");
    EXPECT_EQ(argumentsOf(*first.wav())[1], "a b");
    EXPECT_EQ(argumentsOf(*second.wav())[1], "c d e");
    // Two syllables against three: the fake engine's file grows with the lyrics, so the sizes show
    // that each run received its own audio.
    EXPECT_LT(fs::file_size(*first.wav()), fs::file_size(*second.wav()));
}

TEST_F(VocalSynthRendererTest, WorkFolders) {
    testing::TempDir dir(true);
    EXPECT_EQ(VocalSynthPaths::baseDirectory(), dir / "vocalsynth");
    // Asking for the path also creates the folder, missing parents included, as P shows below.
    EXPECT_TRUE(fs::is_directory(dir / "vocalsynth"));
    EXPECT_EQ(VocalSynthPaths::baseDirectory(dir / "P"), dir / "P" / "assets" / "vocalsynth");
    EXPECT_TRUE(fs::is_directory(dir / "P" / "assets" / "vocalsynth"));
}

TEST_F(VocalSynthRendererTest, OutputText) {
    // The three values are the kept text, the number of bytes left out, and the byte position of
    // the cut. With nothing left out no marker is added.
    EXPECT_EQ(Renderer::outputText({"plain\n", 0, 0}), "plain\n");
    // Neither byte can occur in UTF-8, so nothing readable remains and a fixed text takes its
    // place.
    EXPECT_EQ(Renderer::outputText({"\xff\xfe", 0, 0}), "未知错误");
    // A cut through a character on either side is mended: "ab" with the first two bytes of 你,
    // then its last byte and "z".
    EXPECT_EQ(Renderer::outputText({"ab\xe4\xbd\xa0z", 7, 4}), "ab\n…（省略 7 字节）…\nz");
    // 你 takes three bytes, so position 5 falls right behind it and the character stays whole. The
    // count is still 7: it reports what was left out earlier and does not include bytes dropped
    // while mending.
    EXPECT_EQ(Renderer::outputText({"ab你z", 7, 5}), "ab你\n…（省略 7 字节）…\nz");
}

TEST(VocalSynthAutodetector, FindsTheFirstInstallation) {
    testing::TempDir dir;
    const testing::FakeSingingEngine engine(dir / "real");
    // An interpreter but no DiffSinger voicebank.
    const testing::FakeSingingEngine other(dir / "other");
    fs::rename(other.voicebank(), other.root() / "voicebanks" / "SomeBank");
    // A voicebank but an interpreter that cannot run.
    const testing::FakeSingingEngine stuck(dir / "stuck");
    ::chmod(stuck.python().c_str(), 0644);

    // The roots are tried in order, and one that is missing or incomplete is passed over, so the
    // fourth is the answer here.
    const auto found = VocalSynthAutodetector::detect(
        {(dir / "missing").string(), other.root().string(), stuck.root().string(), engine.root().string()});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, engine.settings(30));
    EXPECT_EQ(VocalSynthAutodetector::detect({other.root().string(), stuck.root().string()}), std::nullopt);
    EXPECT_EQ(VocalSynthAutodetector::detect({}), std::nullopt);

    // The default roots are built from HOME at the time of the call, so the variable must be set
    // first. Their order matters, since detect returns the first match.
    const testing::ScopedEnv home("HOME", "/home/singer");
    EXPECT_EQ(VocalSynthAutodetector::defaultRoots(),
              (std::vector<std::string>{"/home/singer/Desktop/集成输出/larkvox", "/home/singer/larkvox",
                                        "/home/singer/Documents/larkvox", "/home/singer/dev/larkvox"}));
}

}  // namespace
}  // namespace qarn
