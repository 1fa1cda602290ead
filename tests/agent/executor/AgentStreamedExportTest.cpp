// The export file written while a render runs, fed as the render feeds it: block by block from
// the render's thread, then completed and renamed into place from the test's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentExportSupport.h"
#include "agent/executor/AgentStreamedExport.h"
#include "foundation/AudioFileFace.h"
#include "support/FileText.h"
#include "support/OrdinaryUser.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using agent_export_detail::asWriteFailure;
using agent_export_detail::StreamedWAVExport;

constexpr std::int64_t noEnd = std::numeric_limits<std::int64_t>::max();

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

PCMSampleBuffer song(std::size_t frames) {
    std::vector<float> left(frames), right(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = 0.8f * std::sin(0.01f * static_cast<float>(i));
        right[i] = 1.2f * std::sin(0.017f * static_cast<float>(i));
    }
    return PCMSampleBuffer({std::move(left), std::move(right)}, 48000);
}

// Pushes `buffer` from another thread in blocks of `block` frames, never more than a ring ahead of
// the writer unless `paced` is off: a render is far slower than the writer, this loop is not.
// The window [first, end) is the stream's.
// After the first block the render's length is told, when `told` is given.
void render(StreamedWAVExport& stream, const PCMSampleBuffer& buffer, std::int64_t block, bool paced = true,
            std::int64_t first = 0, std::int64_t end = noEnd, std::optional<std::int64_t> told = std::nullopt) {
    std::thread thread([&] {
        const auto frames = static_cast<std::int64_t>(buffer.frameCount());
        for (std::int64_t at = 0; at < frames; at += block) {
            const std::int64_t n = std::min(block, frames - at);
            const std::int64_t windowFrames = std::max<std::int64_t>(0, std::min(at + n, end) - first);
            if (paced) stream.awaitWritten(windowFrames - StreamedWAVExport::ringFrames);
            stream.push(buffer.channels[0].data() + at, buffer.channels[1].data() + at, n);
            if (told && at == 0) stream.expectLength(*told);
        }
    });
    thread.join();
}

TEST(AgentStreamedExportTest, TheFileHoldsTheWindowOfTheRenderAsTheWholeBufferWriterWritesIt) {
    testing::TempDir dir;
    const auto frames = static_cast<std::size_t>(3 * StreamedWAVExport::ringFrames + 70001);
    const PCMSampleBuffer mix = song(frames);
    const auto rendered = static_cast<std::int64_t>(frames);
    const fs::path out = dir / "mix.wav";
    struct Case {
        int bits;
        std::int64_t first;
        std::int64_t end;
        std::int64_t block;
        std::optional<std::int64_t> told;
    };
    // Past the ring's length, the ring wraps around several times. A told length lets the writer
    // complete the file before the render has ended, as the end of a range does.
    for (const Case& c : std::vector<Case>{{16, 0, noEnd, 512, std::nullopt},
                                           {24, 0, noEnd, 4096, rendered},
                                           {32, 0, noEnd, 1000, rendered},
                                           {32, 0, noEnd, 1000, rendered + 1},
                                           {24, 1000, 5003, 1, std::nullopt},
                                           {16, 77, StreamedWAVExport::ringFrames + 5, 512, std::nullopt},
                                           {32, rendered - 1000, noEnd, 333, rendered}}) {
        const std::string name = std::to_string(c.bits) + " bits from " + std::to_string(c.first);
        auto stream = StreamedWAVExport::start(out, 48000, c.bits, c.first, c.end, {});
        ASSERT_TRUE(stream) << name;
        render(*stream, mix, c.block, true, c.first, c.end, c.told);
        const auto staged = stream->complete(rendered);
        ASSERT_TRUE(staged != nullptr) << name;
        staged->place();
        const std::int64_t end = std::min(c.end, rendered);
        std::vector<PCMSampleBuffer::Plane> planes;
        for (const auto& channel : mix.channels) planes.emplace_back(channel.begin() + c.first, channel.begin() + end);
        const fs::path whole = dir / "whole.tmp";
        AudioFileFace::writeWAV(PCMSampleBuffer(std::move(planes), 48000), whole, c.bits);
        EXPECT_EQ(testing::wavWithoutPeakTime(readBytes(out)), testing::wavWithoutPeakTime(readBytes(whole))) << name;
        fs::remove(whole);
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{"mix.wav"}) << name;
    }
}

TEST(AgentStreamedExportTest, AStreamThatCannotStandForTheRenderLeavesNothingBehind) {
    testing::TempDir dir;
    const fs::path out = dir / "mix.wav";
    std::ofstream(out) << "old";
    const PCMSampleBuffer mix = song(50000);
    const auto started = [&](int bits = 16) {
        auto stream = StreamedWAVExport::start(out, 48000, bits, 0, noEnd, {});
        EXPECT_TRUE(stream);
        return stream;
    };
    const auto expectUntouched = [&](const std::string& name) {
        EXPECT_EQ(readBytes(out), "old") << name;
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{"mix.wav"}) << name;
    };

    // The render came out longer or shorter than what was streamed.
    for (const std::int64_t rendered : {49999, 50001}) {
        auto stream = started();
        render(*stream, mix, 512);
        EXPECT_FALSE(stream->complete(rendered) != nullptr) << rendered;
        stream.reset();
        expectUntouched("rendered " + std::to_string(rendered));
    }

    // The length told was too short: the file was completed early and lacks the render's end.
    {
        auto stream = started(24);
        render(*stream, mix, 512, true, 0, noEnd, 40000);
        EXPECT_FALSE(stream->complete(50000) != nullptr);
        stream.reset();
        expectUntouched("told too short");
    }

    // A piece larger than the ring: the render thread does not wait for the writer.
    {
        const PCMSampleBuffer large = song(static_cast<std::size_t>(StreamedWAVExport::ringFrames) + 1);
        auto stream = started();
        render(*stream, large, static_cast<std::int64_t>(large.frameCount()), false);
        EXPECT_FALSE(stream->complete(static_cast<std::int64_t>(large.frameCount())) != nullptr);
        stream.reset();
        expectUntouched("overflow");
    }

    // The render failed or was cancelled: the stream is dropped half-way.
    {
        auto stream = started(32);
        render(*stream, mix, 512);
        stream.reset();
        expectUntouched("dropped");
    }

    // The file system refuses the writes half-way (a file size limit of 64 KiB).
    for (const int bits : {16, 32}) {
        rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        auto stream = started(bits);
        rlimit limited = previous;
        limited.rlim_cur = 65536;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        render(*stream, mix, 512);
        const bool completed = stream->complete(50000) != nullptr;
        ::setrlimit(RLIMIT_FSIZE, &previous);
        ::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(completed) << bits;
        stream.reset();
        expectUntouched("size limit, " + std::to_string(bits) + " bits");
    }

    // The folder turned read-only during the render: the file cannot be named.
    if (testing::rerunAsOrdinaryUser()) return;
    auto stream = started(24);
    render(*stream, mix, 512);
    auto staged = stream->complete(50000);
    ASSERT_TRUE(staged != nullptr);
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    bool named = true;
    try {
        staged->place();
    } catch (const std::exception&) {
        named = false;
    }
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_FALSE(named);
    staged.reset();
    stream.reset();
    expectUntouched("read-only folder");
}

TEST(AgentStreamedExportTest, ARenameThatFailsIsTheExportsWriteFailure) {
    testing::TempDir dir;
    const fs::path taken = dir / "taken.wav";
    auto stream = StreamedWAVExport::start(taken, 44100, 24, 0, noEnd, {});
    ASSERT_TRUE(stream);
    render(*stream, song(1000), 256);
    const auto staged = stream->complete(1000);
    ASSERT_TRUE(staged != nullptr);
    fs::create_directory(taken);
    std::ofstream(taken / "inside.txt") << "kept";
    try {
        asWriteFailure("Cannot write WAV: ", [&] { staged->place(); });
        ADD_FAILURE() << "the rename over a folder with content succeeded";
    } catch (const AgentAPIError& error) {
        EXPECT_EQ(error.code(), AgentAPIErrorCode::ioFailure);
        EXPECT_EQ(error.message().rfind("Cannot write WAV: ", 0), 0u) << error.message();
    }
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"taken.wav"});
    EXPECT_EQ(readBytes(taken / "inside.txt"), "kept");
}

}  // namespace
}  // namespace qarn
