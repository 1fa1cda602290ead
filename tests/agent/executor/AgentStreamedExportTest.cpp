// The export file written while a render runs, fed as the render feeds it: its length first, then
// block by block from the render's thread; completed and renamed into place from the test's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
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
#include "agent/executor/AgentPlacement.h"
#include "agent/executor/AgentPlacementMark.h"
#include "agent/executor/AgentStagedWAV.h"
#include "agent/executor/AgentStreamedExport.h"
#include "agent/protocol/AgentAPIError.h"
#include "audio/mix/MixdownRendererError.h"
#include "audio/mix/MixdownStatistics.h"
#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "platform/Files.h"
#include "platform/NetworkError.h"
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

// Above the export ceiling unless `quiet`.
PCMSampleBuffer song(std::size_t frames, bool quiet = false) {
    const float level = quiet ? 0.5f : 1.0f;
    std::vector<float> left(frames), right(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = 0.8f * level * std::sin(0.01f * static_cast<float>(i));
        right[i] = 1.2f * level * std::sin(0.017f * static_cast<float>(i));
    }
    return PCMSampleBuffer({std::move(left), std::move(right)}, 48000);
}

// Pushes `buffer` from another thread in blocks of `block` frames, as a render does once it has
// told its length.
void render(StreamedWAVExport& stream, const PCMSampleBuffer& buffer, std::int64_t block) {
    std::thread thread([&] {
        const auto frames = static_cast<std::int64_t>(buffer.frameCount());
        for (std::int64_t at = 0; at < frames; at += block) {
            const std::int64_t n = std::min(block, frames - at);
            stream.push(buffer.channels[0].data() + at, buffer.channels[1].data() + at, n);
        }
    });
    thread.join();
}

// What the file held when the whole render was kept: the finished mix ceiled in memory, then cut.
PCMSampleBuffer ceiledWindow(const PCMSampleBuffer& mix, std::int64_t first, std::int64_t end) {
    std::vector<float> left = mix.channels[0], right = mix.channels[1];
    MixdownStatistics::measureAndCeil(left.data(), right.data(), static_cast<std::int64_t>(left.size()), std::nullopt,
                                      false, mix.sampleRate());
    end = std::min<std::int64_t>(end, static_cast<std::int64_t>(left.size()));
    return PCMSampleBuffer({std::vector<float>(left.begin() + first, left.begin() + end),
                            std::vector<float>(right.begin() + first, right.begin() + end)},
                           mix.sampleRate());
}

TEST(AgentStreamedExportTest, TheFileHoldsTheWindowOfTheCeiledRenderAsTheWholeBufferWriterWritesIt) {
    testing::TempDir dir;
    const auto frames = static_cast<std::size_t>(3 * StreamedWAVExport::ringFrames + 70001);
    const PCMSampleBuffer hot = song(frames);
    const PCMSampleBuffer quiet = song(frames, true);
    // A channel that starts with a value that is not a number: the float writer's peak chunk of
    // the whole buffer skips it.
    PCMSampleBuffer odd = song(20000, true);
    odd.channels[0][0] = std::numeric_limits<float>::quiet_NaN();
    const fs::path out = dir / "mix.wav";
    struct Case {
        const PCMSampleBuffer* mix;
        int bits;
        std::int64_t first;
        std::int64_t end;
        std::int64_t block;
    };
    const std::int64_t rendered = static_cast<std::int64_t>(frames);
    // Past the ring's length, the ring wraps around several times; a piece larger than the ring
    // waits for the writer.
    for (const Case& c : std::vector<Case>{{&hot, 16, 0, noEnd, 512},
                                           {&quiet, 16, 0, noEnd, 512},
                                           {&hot, 24, 0, noEnd, 4096},
                                           {&quiet, 32, 0, noEnd, 1000},
                                           {&hot, 32, 0, noEnd, 1000},
                                           {&hot, 32, 0, noEnd, 3 * StreamedWAVExport::ringFrames},
                                           {&hot, 24, 1000, 5003, 1},
                                           {&quiet, 16, 77, StreamedWAVExport::ringFrames + 5, 512},
                                           {&hot, 32, rendered - 1000, noEnd, 333},
                                           {&hot, 32, 10, 11, 333},
                                           {&odd, 32, 0, noEnd, 512},
                                           {&odd, 16, 0, noEnd, 512}}) {
        const auto length = static_cast<std::int64_t>(c.mix->frameCount());
        const std::string name = std::to_string(c.bits) + " bits from " + std::to_string(c.first) + " of " +
                                 std::to_string(length) + " in blocks of " + std::to_string(c.block);
        auto stream = StreamedWAVExport::start(out, 48000, c.bits, c.first, c.end, {});
        ASSERT_TRUE(stream) << name;
        stream->begin(length);
        render(*stream, *c.mix, c.block);
        const auto staged = stream->complete();
        ASSERT_TRUE(staged != nullptr) << name;
        staged->place();
        const fs::path whole = dir / "whole.tmp";
        AudioFileFace::writeWAV(ceiledWindow(*c.mix, c.first, c.end), whole, c.bits);
        EXPECT_EQ(testing::wavWithoutPeakTime(readBytes(out)), testing::wavWithoutPeakTime(readBytes(whole))) << name;
        fs::remove(whole);
        EXPECT_EQ(names(dir.path()), std::vector<std::string>{"mix.wav"}) << name;
    }
}

// Tells `stream` the render's length: accepted when `refusal` is empty, else refused with an
// agent error whose message holds it.
void expectBegun(StreamedWAVExport& stream, std::int64_t rendered, const std::string& refusal,
                 const std::string& name) {
    try {
        stream.begin(rendered);
        EXPECT_EQ(refusal, "") << name;
    } catch (const AgentAPIError& error) {
        EXPECT_NE(refusal, "") << name << ": " << error.message();
        if (!refusal.empty()) {
            EXPECT_NE(error.message().find(refusal), std::string::npos) << name << ": " << error.message();
        }
    }
}

TEST(AgentStreamedExportTest, AFileThatCannotBeWrittenWholeIsRefusedBeforeTheRenderStarts) {
    testing::TempDir dir;
    const fs::path out = dir / "mix.wav";
    std::optional<std::int64_t> free;
    const agent_export_detail::FreeSpaceForTesting disk([&](const fs::path& folder) {
        EXPECT_EQ(folder, dir.path());
        return free;
    });
    struct Case {
        int bits;
        std::int64_t first;
        std::int64_t end;
        std::int64_t rendered;
        std::optional<std::int64_t> free;
        std::string refusal;  // empty: accepted
    };
    // 48000 frames: 384,000 bytes of float data, 192,000 and 288,000 of integer data.
    for (const Case& c : std::vector<Case>{
             // The file holds the 88 bytes of header its writer starts with: those need no more room.
             {32, 0, noEnd, 48000, 388007, "needs 388008 bytes and its disk has 388007 bytes free."},
             {32, 0, noEnd, 48000, 388008, ""},
             // Integer files hold their floats first.
             {16, 0, noEnd, 48000, 383999, "needs 384000 bytes and its disk has 383999 bytes free."},
             {16, 0, noEnd, 48000, 384000, ""},
             {24, 24000, noEnd, 48000, 191999, "needs 192000 bytes and its disk has 191999 bytes free."},
             {24, 0, 100, 48000, 800, ""},
             {24, 0, 100, 48000, 799, "needs 800 bytes and its disk has 799 bytes free."},
             // Unknown free space: no refusal.
             {16, 0, noEnd, 48000, std::nullopt, ""},
             // Weeks of audio: more than a WAV file's sizes can describe.
             {16, 0, noEnd, std::int64_t{48000} * 3600 * 24 * 21, std::nullopt, "more than a WAV file can hold"},
             {32, 0, noEnd, (std::int64_t{1} << 29) - 512, std::nullopt, ""},
             {32, 0, noEnd, std::int64_t{1} << 29, std::nullopt, "more than a WAV file can hold"},
         }) {
        const std::string name = std::to_string(c.bits) + " bits, " + std::to_string(c.rendered) + " frames";
        free = c.free;
        auto stream = StreamedWAVExport::start(out, 48000, c.bits, c.first, c.end, {});
        expectBegun(*stream, c.rendered, c.refusal, name);
        stream.reset();
        EXPECT_TRUE(fs::is_empty(dir.path())) << name;
    }

    // A range that keeps no frame of the render.
    auto stream = StreamedWAVExport::start(out, 48000, 24, 48000, noEnd, {});
    EXPECT_THROW(stream->begin(48000), MixdownRendererError);
}

// On a disk that gives files whole blocks, a file takes its blocks and, beyond twelve, the blocks
// that list them; the header it holds when the render starts needs nothing more.
TEST(AgentStreamedExportTest, AFileIsMeasuredInTheBlocksOfItsDisk) {
    testing::TempDir dir;
    const fs::path out = dir / "mix.wav";
    struct Case {
        int bits;
        std::int64_t frames;
        std::int64_t block;
        std::int64_t free;
        std::string refusal;  // empty: accepted
    };
    for (const Case& c : std::vector<Case>{
             // 384,000 bytes of floats: 94 blocks of 4 KiB and three for the lists of them.
             {16, 48000, 4096, 397311, "needs 397312 bytes and its disk has 397311 bytes free."},
             {16, 48000, 4096, 397312, ""},
             // 4,096 + 384,000 bytes: 95 blocks and three for the lists, less the header's block.
             {32, 48000, 4096, 397311, "needs 397312 bytes and its disk has 397311 bytes free."},
             {32, 48000, 4096, 397312, ""},
             // Six blocks of 64 KiB, which the file's own record lists.
             {24, 48000, 65536, 393215, "needs 393216 bytes and its disk has 393215 bytes free."},
             {24, 48000, 65536, 393216, ""},
             // Twelve blocks need no list; thirteen do.
             {16, 6144, 4096, 49151, "needs 49152 bytes and its disk has 49151 bytes free."},
             {16, 6144, 4096, 49152, ""},
             {16, 6145, 4096, 65535, "needs 65536 bytes and its disk has 65535 bytes free."},
             {16, 6145, 4096, 65536, ""},
             // One block holds it all.
             {16, 100, 4096, 4095, "needs 4096 bytes and its disk has 4095 bytes free."},
             {16, 100, 4096, 4096, ""},
             // The header's block is held; its one frame needs a second.
             {32, 1, 4096, 4095, "needs 4096 bytes and its disk has 4095 bytes free."},
             {32, 1, 4096, 4096, ""},
             // 8,000,000 bytes of floats: 15,625 blocks of 512 bytes and 125 for the lists.
             {16, 1000000, 512, 8063999, "needs 8064000 bytes and its disk has 8063999 bytes free."},
             {16, 1000000, 512, 8064000, ""},
         }) {
        const std::string name = std::to_string(c.bits) + " bits, " + std::to_string(c.frames) + " frames, blocks of " +
                                 std::to_string(c.block) + ", " + std::to_string(c.free) + " free";
        const agent_export_detail::FreeSpaceForTesting disk([&](const fs::path&) { return c.free; }, c.block);
        auto stream = StreamedWAVExport::start(out, 48000, c.bits, 0, noEnd, {});
        try {
            stream->begin(c.frames);
            EXPECT_EQ(c.refusal, "") << name;
        } catch (const AgentAPIError& error) {
            EXPECT_EQ(error.code(), AgentAPIErrorCode::ioFailure) << name;
            EXPECT_EQ(error.message(), c.refusal.empty() ? "" : "Not enough free space: the export " + c.refusal)
                << name;
        }
        stream.reset();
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

    // The render ended before the length it told.
    {
        auto stream = started();
        stream->begin(50001);
        render(*stream, mix, 512);
        EXPECT_ANY_THROW(stream->complete());
        stream.reset();
        expectUntouched("ended early");
    }

    // The render failed or was cancelled: the stream is dropped half-way.
    {
        auto stream = started(32);
        stream->begin(50000);
        render(*stream, mix, 512);
        stream.reset();
        expectUntouched("dropped");
    }

    // Given up on: the writer stops, the render thread does not wait for it, nothing is completed.
    {
        CancellationToken token;
        auto stream = StreamedWAVExport::start(out, 48000, 24, 0, noEnd, token);
        stream->begin(50000);
        token.cancel();
        render(*stream, mix, 512);
        EXPECT_THROW(stream->complete(), CancelledError);
        stream.reset();
        expectUntouched("cancelled");
    }

    // The file system refuses the writes half-way (a file size limit of 64 KiB).
    for (const int bits : {16, 32}) {
        rlimit previous{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        auto stream = started(bits);
        stream->begin(50000);
        rlimit limited = previous;
        limited.rlim_cur = 65536;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        render(*stream, mix, 512);
        bool completed = true;
        try {
            stream->complete();
        } catch (const std::exception&) {
            completed = false;
        }
        ::setrlimit(RLIMIT_FSIZE, &previous);
        ::signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(completed) << bits;
        stream.reset();
        expectUntouched("size limit, " + std::to_string(bits) + " bits");
    }

    // The folder turned read-only during the render: the file cannot be named.
    if (testing::rerunAsOrdinaryUser()) return;
    auto stream = started(24);
    stream->begin(50000);
    render(*stream, mix, 512);
    auto staged = stream->complete();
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
    stream->begin(1000);
    render(*stream, song(1000), 256);
    const auto staged = stream->complete();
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

// A killed placement's note names the folders where a user's file was kept aside. It goes only
// once nothing kept is left there: a file a living export still holds waits for a later start.
TEST(AgentStreamedExportTest, APlacementNoteStaysWhileAKeptFileIsStillThere) {
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    testing::TempDir project;
    const auto kept = keptExportName("mix.wav");
    ASSERT_TRUE(kept);
    testing::writeText(project / *kept, "earlier");
    const fs::path notes = AppPaths::appSupportRoot() / ".qarn-placing";
    fs::create_directories(notes);
    const fs::path note = notes / "killed";
    testing::writeText(note, project.path().string() + '\0');
    {
        FileDescriptor held(::open((project / *kept).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(holdExportFile(held.fd));
        EXPECT_EQ(agent_export_detail::restoreKeptFilesOfKilledPlacements(), 0u);
        EXPECT_TRUE(fs::exists(project / *kept));
        EXPECT_TRUE(fs::exists(note));
    }
    EXPECT_EQ(agent_export_detail::restoreKeptFilesOfKilledPlacements(), 1u);
    EXPECT_EQ(testing::readText(project / "mix.wav"), "earlier");
    EXPECT_FALSE(fs::exists(note));
    AppPaths::resetForTesting();
}

// An ext4 disk image with bigalloc (1 KiB blocks, 64 KiB clusters), mounted in `dir` while this
// lives. Root only; `reason` says why it could not be made.
struct BigallocDisk {
    explicit BigallocDisk(const fs::path& dir) : image(dir / "disk.img"), mountPoint(dir / "disk") {
        if (::geteuid() != 0) {
            reason = "mounting a disk image takes root";
            return;
        }
        fs::create_directory(mountPoint);
        const std::string make = "truncate -s 24M '" + image.string() +
                                 "' && mkfs.ext4 -q -F -O bigalloc -C 65536 -b " + "1024 -m 0 '" + image.string() +
                                 "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            reason = "mkfs.ext4 cannot make an ext4 image with bigalloc here";
            return;
        }
        const std::string mount = "mount -o loop '" + image.string() + "' '" + mountPoint.string() + "' 2>/dev/null";
        mounted = std::system(mount.c_str()) == 0;
        if (!mounted) reason = "a disk image cannot be loop-mounted here";
    }
    ~BigallocDisk() {
        if (mounted) std::system(("umount '" + mountPoint.string() + "'").c_str());
    }
    BigallocDisk(const BigallocDisk&) = delete;
    BigallocDisk& operator=(const BigallocDisk&) = delete;

    // Free bytes as the disk counts them.
    std::int64_t freeBytes() const {
        struct statvfs disk {};
        if (::statvfs(mountPoint.c_str(), &disk) != 0) return -1;
        return static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
    }

    fs::path image;
    fs::path mountPoint;
    bool mounted = false;
    std::string reason;
};

// How many files of `bytes` bytes each can be written in `folder`, trying `count` of them (each
// written to the disk before the next).
int filesThatFit(const fs::path& folder, int count, std::int64_t bytes) {
    const std::string content(static_cast<std::size_t>(bytes), 'x');
    int written = 0;
    for (int i = 0; i < count; ++i) {
        const fs::path file = folder / ("probe-" + std::to_string(i));
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) break;
        const bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                           ::fsync(fd) == 0;
        ::close(fd);
        if (!whole) break;
        ++written;
    }
    for (int i = 0; i < count; ++i) ::unlink((folder / ("probe-" + std::to_string(i))).c_str());
    ::sync();
    return written;
}

// On a disk that gives its files space in clusters larger than the blocks it counts in (ext4 with
// bigalloc), each file of an export is counted in whole clusters: files that would find no room
// are refused before anything is written, files that find room pass.
TEST(AgentStreamedExportTest, TheSpaceCheckCountsTheClustersADiskGivesItsFiles) {
    testing::TempDir dir;
    const BigallocDisk disk(dir.path());
    if (!disk.mounted) GTEST_SKIP() << disk.reason;
    constexpr std::int64_t cluster = 65536;
    // Leaves about twenty clusters free.
    const std::int64_t filler = disk.freeBytes() - 20 * cluster;
    ASSERT_GT(filler, 0);
    {
        const int fd = ::open((disk.mountPoint / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fallocate(fd, 0, 0, filler), 0);
        EXPECT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    const std::int64_t clustersFree = disk.freeBytes() / cluster;
    ASSERT_GE(clustersFree, 12);
    // One-frame 16-bit files: a block each as the disk counts, a cluster each as it gives.
    const std::int64_t bytes = agent_export_detail::exportFileBytes(16, 1);
    const int tooMany = static_cast<int>(clustersFree) + 4;
    const int fitting = static_cast<int>(clustersFree) - 4;
    ASSERT_LT(tooMany * 1024, disk.freeBytes());
    const auto refused = [&](int count) {
        try {
            agent_export_detail::refuseUnlessExportFits(disk.mountPoint, 16, std::vector<std::int64_t>(count, 1),
                                                        false);
        } catch (const AgentAPIError& error) {
            EXPECT_EQ(error.message().rfind("Not enough free space: the export needs ", 0), 0u) << error.message();
            return true;
        }
        return false;
    };
    // The disk's own verdict first: the many do not fit, the fewer do.
    EXPECT_LT(filesThatFit(disk.mountPoint, tooMany, bytes), tooMany);
    EXPECT_EQ(filesThatFit(disk.mountPoint, fitting, bytes), fitting);
    EXPECT_TRUE(refused(tooMany));
    EXPECT_FALSE(refused(fitting));
}

// A ramfs mounted in `dir` while this lives: a disk that keeps no extended attributes (as vfat and
// exFAT do not) and counts no blocks. Root only; `reason` says why it could not be made.
struct AttributelessDisk {
    explicit AttributelessDisk(const fs::path& dir) : mountPoint(dir / "ram") {
        if (::geteuid() != 0) {
            reason = "mounting a ramfs takes root";
            return;
        }
        fs::create_directory(mountPoint);
        mounted = std::system(("mount -t ramfs none '" + mountPoint.string() + "' 2>/dev/null").c_str()) == 0;
        if (!mounted) reason = "a ramfs cannot be mounted here";
    }
    ~AttributelessDisk() {
        if (mounted) std::system(("umount '" + mountPoint.string() + "'").c_str());
    }
    AttributelessDisk(const AttributelessDisk&) = delete;
    AttributelessDisk& operator=(const AttributelessDisk&) = delete;

    fs::path mountPoint;
    bool mounted = false;
    std::string reason;
};

// On a disk without extended attributes the placement's mark goes into a chunk of the file, which
// the export's checks count: a file that would just fit without it is refused before it renders,
// never at its marking after, and a WAV file's 4 GiB hold it too. The chunk is what the checks
// count. A disk that counts no blocks sets no limit.
TEST(AgentStreamedExportTest, OnADiskWithoutAttributesTheChecksCountTheMarksChunk) {
    testing::TempDir dir;
    const AttributelessDisk disk(dir.path());
    if (!disk.mounted) GTEST_SKIP() << disk.reason;
    const fs::path out = disk.mountPoint / "mix.wav";
    EXPECT_TRUE(agent_export_detail::placementMarkTakesAChunk(disk.mountPoint));
    {
        auto stream = StreamedWAVExport::start(out, 48000, 32, 0, noEnd, {});
        EXPECT_NO_THROW(stream->begin(48000));
    }

    std::optional<std::int64_t> free;
    const agent_export_detail::FreeSpaceForTesting space([&](const fs::path&) { return free; });
    struct Case {
        int bits;
        std::int64_t rendered;
        std::optional<std::int64_t> free;
        std::string refusal;  // empty: accepted
    };
    for (const Case& c : std::vector<Case>{
             // 388,008 bytes to come, and the mark's 44.
             {32, 48000, 388051, "needs 388052 bytes and its disk has 388051 bytes free."},
             {32, 48000, 388052, ""},
             // A 24-bit file of one frame: 50 bytes and the mark, more than its floats.
             {24, 1, 93, "needs 94 bytes and its disk has 93 bytes free."},
             {24, 1, 94, ""},
             // Floats larger than the file and its mark: the mark needs no more.
             {16, 48000, 384000, ""},
             // A 32-bit file just within a WAV file's sizes, but for the mark.
             {32, (std::int64_t{1} << 29) - 512, std::nullopt, "more than a WAV file can hold"},
         }) {
        const std::string name = std::to_string(c.bits) + " bits, " + std::to_string(c.rendered) + " frames";
        free = c.free;
        auto stream = StreamedWAVExport::start(out, 48000, c.bits, 0, noEnd, {});
        expectBegun(*stream, c.rendered, c.refusal, name);
    }

    ASSERT_NO_THROW(AudioFileFace::writeWAV(song(100), out, 24));
    const std::uintmax_t written = fs::file_size(out);
    const FileDescriptor file(::open(out.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(file.fd, 0);
    const std::string mark = agent_export_detail::markPlacedFile(file.fd, false);
    EXPECT_EQ(fs::file_size(out), written + agent_export_detail::placementMarkChunkBytes);
    EXPECT_TRUE(agent_export_detail::carriesPlacementMark(file.fd, mark));
}

}  // namespace
}  // namespace qarn
