#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qarn::sfz {

// One decoded sample file, held whole in memory: frames of 32-bit floats at the file's own rate,
// one or two channels interleaved, followed by `padFrames` frames of silence so that an
// interpolating reader may look a few frames past the end.
struct SampleData {
    static constexpr std::int64_t padFrames = 4;
    // Longer files are cut here (about 93 minutes at 48 kHz), within the voice's position range.
    static constexpr std::int64_t maxFrames = std::int64_t{1} << 28;

    std::string path;
    int channels = 1;
    std::int64_t frames = 0;
    double sampleRate = 0;
    // The file's own loop (WAV `smpl`), end exclusive.
    std::optional<std::int64_t> loopStart;
    std::optional<std::int64_t> loopEnd;
    std::vector<float> data;

    // Decodes a file through libsndfile; channels beyond the second are left out. Nothing when the
    // file cannot be read.
    static std::shared_ptr<const SampleData> decode(const std::filesystem::path& path);
};

// The process-wide pool of decoded samples, keyed by absolute path and shared by every engine
// instance: the pool holds no sample itself, only the way to one that an instance still holds, so a
// sample lives as long as some instance uses it and is never decoded twice meanwhile.
class SamplePool {
public:
    static SamplePool& shared();

    // The samples for `paths` (absolute), in order; null where a file cannot be read. Files not
    // held yet are decoded on the platform worker pool, with the calling thread helping, so this
    // also completes when called from a worker. Two calls that want one file share one decode.
    std::vector<std::shared_ptr<const SampleData>> acquire(const std::vector<std::filesystem::path>& paths);

    // Decodes run since the process started: tests show that a second load decodes nothing.
    std::uint64_t decodeCount() const { return decodes_.load(); }
    // Samples some instance still holds.
    std::size_t residentCount();

private:
    struct Slot;
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
    std::atomic<std::uint64_t> decodes_{0};
};

}  // namespace qarn::sfz
