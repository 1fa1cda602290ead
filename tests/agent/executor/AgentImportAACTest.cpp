/*
 * Writes a short stereo tone as an M4A file, sends it through the agent's audio import and checks
 * what comes of it. The fixture joins an arranger, a temporary project folder and a client that
 * holds the file import scope. The one test reads its results from three places: the outcome, the
 * arrangement and the asset repository.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "foundation/AudioFileFace.h"
#include "storage/AssetRepository.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace import_aac_test {

using Value = AgentJSONValue;

struct AACImportFixture {
    testing::SoundLibraryHome home;
    testing::TempDir dir;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::optional<std::filesystem::path> root = dir / "project";
    // The lambda captures this, so a fixture must stay where it was built; root is read when the
    // lambda is called.
    AgentCommandExecutor executor{arranger, nullptr, [this] { return root; }};
    AgentClient client;

    AACImportFixture() { client.scopes = {AgentAPIScope::importFiles}; }
};

TEST(AgentImportAACTest, ImportAudioPlacesAnM4AClipOfTheFilesLength) {
    AACImportFixture f;
    // 96700 frames are no multiple of AAC's 1024-sample frames (94 whole ones and 444 samples
    // over), so padding counted as audio would show in the duration of about 2.0146 s.
    constexpr std::size_t frames = 2 * 48000 + 700;
    std::vector<float> left(frames), right(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        right[i] = 0.25f * static_cast<float>(std::sin(0.11 * static_cast<double>(i)));
    }
    const auto path = f.dir / "Phone memo.m4a";
    AudioFileFace::writeAAC(PCMSampleBuffer({left, right}, 48000), path);

    const auto outcome = f.executor.execute(AgentAPIMethod::importAudio,
                                            Value::object({{"path", Value::string(path.string())}}), f.client);
    const Value& result = outcome.result;
    const double seconds = static_cast<double>(frames) / 48000;
    EXPECT_NEAR(*result["duration_sec"]->doubleValue(), seconds, 1e-9);
    EXPECT_EQ(result["sample_rate"]->doubleValue(), 48000);
    EXPECT_EQ(result["channels"]->intValue(), 2);

    const auto& tracks = f.arranger->arrangement().audioTracks;
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].clips.size(), 1u);
    const AudioClip& clip = tracks[0].clips[0];
    EXPECT_EQ(clip.name, "Phone memo");
    EXPECT_NEAR(clip.durationSec, seconds, 1e-9);
    // The waveform comes from the decoded audio: both sides, the louder on the left.
    ASSERT_FALSE(clip.waveformMax.empty());
    ASSERT_EQ(clip.waveformRightMax.size(), clip.waveformMax.size());
    const auto peak = [](const auto& values) {
        float top = 0;
        for (const float v : values.items()) top = std::max(top, v);
        return top;
    };
    EXPECT_GT(peak(clip.waveformRightMax), 0.0f);
    // The input peaks are 0.5 and 0.25, a ratio of 2; asking for 1.5 leaves room for lossy coding
    // while still catching swapped sides or a mono mix.
    EXPECT_GT(peak(clip.waveformMax), 1.5f * peak(clip.waveformRightMax));

    // The copied asset is the same file and reads the same.
    const auto entries = AssetRepository::loadEntries(*f.root);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].origName, "Phone memo.m4a");
    EXPECT_TRUE(AssetRepository::verify(entries[0], *f.root));
}

}  // namespace import_aac_test
}  // namespace qarn
