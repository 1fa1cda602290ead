/*
 * Applies one edit to a chosen region of an audio file and writes the result as a new WAV, or
 * hands out the region's samples without writing. Processing decodes the whole source, cuts it to
 * the region, changes the planes in place and writes them under a name that is not yet taken. Both
 * paths choose their frames through selectRegion, so the same seconds mean the same frames.
 * Unreadable sources, empty regions and failed writes leave as ProcessingError.
 */
#include "audio/sources/AudioFileProcessor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <random>
#include <system_error>

#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "platform/Files.h"

namespace qarn {

namespace AudioFileMetadata {

std::optional<Info> read(const std::filesystem::path& url) {
    auto metadata = AudioFileFace::readMetadata(url);
    if (!metadata) return std::nullopt;
    return Info{metadata->sampleRate, metadata->channelCount, metadata->bitDepth, metadata->frameCount};
}

}  // namespace AudioFileMetadata

namespace AudioFileProcessor {

namespace {

using Planes = std::vector<std::vector<float>>;

// Frames at or beyond a region's length clamp to it, so any huge finite value acts as "all".
std::int64_t clampedFrames(double seconds, double rate, std::int64_t frames) {
    const double value = std::trunc(seconds * rate);
    // NaN would fail both comparisons below and reach the integer cast, which is undefined for it.
    // The upper bound is compared as a double for the same reason: a huge value must not be cast.
    if (std::isnan(value)) return 0;
    if (value <= 0) return 0;
    if (value >= static_cast<double>(frames)) return frames;
    return static_cast<std::int64_t>(value);
}

// Divides by 20 because the gain is an amplitude ratio: -20 dB gives 0.1 and 0 dB gives 1.
float linearGain(float db) { return std::pow(10.0f, db / 20.0f); }

// Frames from start up to, but not including, start + length. A region returned by selectRegion
// lies inside the file and holds at least one frame.
struct Region {
    std::int64_t start = 0;
    std::int64_t length = 0;
};

// Clamps the start into the file and the length to what remains after it. At 48000 Hz with 48000
// frames, a start of 0.75 s and a length of 0.5 s give start 36000 and length 12000, not 24000. A
// length of zero or less means "to the end".
Region selectRegion(double startSec, double lengthSec, double rate, std::int64_t n) {
    const auto start = frameIndex(startSec, rate);
    if (!start || !std::isfinite(lengthSec)) throw ProcessingError(ProcessingError::Kind::invalidRegion);
    Region region;
    region.start = std::clamp<std::int64_t>(*start, 0, n);
    region.length = n - region.start;
    if (lengthSec > 0) {
        const auto length = frameIndex(lengthSec, rate);
        // A finite length too large for a frame index keeps the whole rest of the file.
        if (length) region.length = std::min(region.length, *length);
    }
    // Reached when the start is at or past the end, or when a positive length is shorter than one
    // frame.
    if (region.length <= 0) throw ProcessingError(ProcessingError::Kind::invalidRegion);
    return region;
}

PCMSampleBuffer decodeWhole(const std::filesystem::path& source) {
    std::string refusal;
    auto buffer = AudioFileFace::readWholeFile(source, AudioFileFace::maxDecodeBytes, &refusal);
    // The channel count is tested before front(), which is undefined on an empty vector. The
    // refusal text travels along as the error's detail.
    if (!buffer || buffer->channelCount() == 0 || buffer->channels.front().empty())
        throw ProcessingError(ProcessingError::Kind::unreadableSource, refusal);
    return std::move(*buffer);
}

void cut(Planes& planes, const Region& region) {
    for (auto& plane : planes) {
        // A plane that already matches the region is left alone, which saves a copy when the whole
        // file is selected.
        if (region.start == 0 && static_cast<std::int64_t>(plane.size()) == region.length) continue;
        // Planes are of equal length; a short one is padded rather than read past its end.
        std::vector<float> part(static_cast<std::size_t>(region.length), 0.0f);
        const auto size = static_cast<std::int64_t>(plane.size());
        const std::int64_t available = std::clamp<std::int64_t>(size - region.start, 0, region.length);
        // The source iterator is held at the plane's end when the region starts beyond it; nothing
        // is copied then and the part stays silent.
        std::copy_n(plane.begin() + std::min(region.start, size), available, part.begin());
        plane = std::move(part);
    }
}

// Reads the first `frames` samples of each plane without a bounds check, so no plane may be
// shorter. The same holds for rmsLevel and scale; in process, cut has made the lengths equal.
float maxAbs(const Planes& planes, std::int64_t frames) {
    float peak = 0;
    for (const auto& plane : planes)
        for (std::int64_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(plane[i]));
    return peak;
}

// One level over all channels together, so a single gain keeps their balance. A left plane full of
// 1 and a silent right one give sqrt(0.5), about 0.707.
double rmsLevel(const Planes& planes, std::int64_t frames) {
    if (frames <= 0 || planes.empty()) return 0;
    double sum = 0;
    for (const auto& plane : planes)
        for (std::int64_t i = 0; i < frames; ++i) sum += static_cast<double>(plane[i]) * plane[i];
    return std::sqrt(sum / (static_cast<double>(frames) * static_cast<double>(planes.size())));
}

void scale(Planes& planes, std::int64_t frames, float gain) {
    for (auto& plane : planes)
        for (std::int64_t i = 0; i < frames; ++i) plane[i] *= gain;
}

std::filesystem::path outputDirectory(const std::filesystem::path& projectRoot) {
    const auto folder = projectRoot.empty() ? AppPaths::appSupportRoot() / "Processed"
                                            : projectRoot / "assets" / "processed";
    std::error_code ignored;
    // The error is dropped here; a folder that could not be made shows up when the file is
    // written.
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

// "<base>_<tag>_<ms>.wav" with the millisecond one later; any other name gains "_1".
std::filesystem::path nextMillisecondName(const std::filesystem::path& url) {
    const std::string stem = url.stem().string();
    const auto cut = stem.find_last_of('_');
    std::string head = stem + "_";
    std::uint64_t number = 1;
    // Accepts a tail of 1 to 18 digits, which stoull can hold even after adding one. "kick_rev_41"
    // becomes "kick_rev_42", while "kick" becomes "kick_1".
    if (cut != std::string::npos && cut + 1 < stem.size() && cut + 20 > stem.size() &&
        stem.find_first_not_of("0123456789", cut + 1) == std::string::npos) {
        head = stem.substr(0, cut + 1);
        number = std::stoull(stem.substr(cut + 1)) + 1;
    }
    return url.parent_path() / (head + std::to_string(number) + url.extension().string());
}

// The float WAV writer writes in place; a temporary file beside the target, renamed over it,
// keeps a failed or interrupted write from leaving a partial file under the final name.
std::filesystem::path writeAtomically(const PCMSampleBuffer& buffer, const std::filesystem::path& url) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // One generator for each thread, so concurrent writes need no lock around it.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string suffix(6, 'a');
    for (auto& c : suffix) c = letters[random() % (sizeof(letters) - 1)];
    // Kept in the target's folder because a rename works within one file system.
    const auto temporary = url.parent_path() / (temporaryFileStem(url.filename().string()) + suffix);
    try {
        AudioFileFace::writeWAV(buffer, temporary, 32);
    } catch (...) {
        // The removal reports into an ignored code so that the writer's own exception is the one
        // that goes on.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
    // Two files of one source and operation in one millisecond would share a name: the later one
    // takes the next free millisecond instead of replacing a file a clip may already play.
    std::filesystem::path target = url;
    // Only an existing name leads to another try, at most 1000 times; other errors end the loop at
    // once. The temporary file is removed before throwing.
    for (int attempt = 0;; ++attempt) {
        const int code = renameWithoutReplacing(temporary, target);
        if (code == 0) return target;
        if (code != EEXIST || attempt >= 1000) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw AudioFileError(AudioFileError::Code::writeFailed,
                                 target.string() + ": " + std::generic_category().message(code));
        }
        target = nextMillisecondName(target);
    }
}

}  // namespace

// The message depends on the kind alone; the detail is kept apart and appears in describe.
ProcessingError::ProcessingError(Kind kind, std::string detail)
    : Error(kind == Kind::writeFailed        ? "The processed audio file could not be written."
            : kind == Kind::unreadableSource ? "The audio file could not be read."
                                             : "The selected region holds no audio."),
      kind_(kind), detail_(std::move(detail)) {}

std::string ProcessingError::describe() const {
    switch (kind_) {
        case Kind::writeFailed: return "writeFailed(underlying: \"" + detail_ + "\")";
        case Kind::unreadableSource:
            return detail_.empty() ? "unreadableSource" : "unreadableSource(\"" + detail_ + "\")";
        case Kind::invalidRegion: return "invalidRegion";
    }
    return "invalidRegion";
}

// Returns the path really used, which differs from `url` when that name was taken. Callers must
// keep the returned one.
std::filesystem::path writeProcessedFile(const PCMSampleBuffer& buffer, const std::filesystem::path& url) {
    try {
        return writeAtomically(buffer, url);
    } catch (const std::exception& error) {
        throw ProcessingError(ProcessingError::Kind::writeFailed, describeError(error));
    }
}

std::optional<std::int64_t> frameIndex(double seconds, double sampleRate) {
    const double frames = std::trunc(seconds * sampleRate);
    // The limits lie just inside the 64-bit range, about 9.22e18, so the cast below is defined.
    // Truncation goes toward zero: 0.5 s at 44100 gives 22050, and -0.00001 s gives 0 rather than
    // -1.
    if (!std::isfinite(frames) || frames >= 9.2e18 || frames <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(frames);
}

std::string tag(const Operation& operation) {
    // Picked by the variant's index, so the entries must stay in the order of the Operation
    // alternatives; a new alternative needs its tag at the same place.
    static const char* const tags[] = {"norm", "normrms", "gain", "sil", "fade", "rev", "dcc"};
    return tags[operation.index()];
}

// Changes the first `frames` samples of each plane in place, so no plane may hold fewer.
void apply(const Operation& operation, Planes& planes, std::int64_t frames, double sampleRate) {
    if (frames <= 0) return;
    if (const auto* op = std::get_if<NormalizePeak>(&operation)) {
        const float peak = maxAbs(planes, frames);
        // Silence has no peak to divide by and stays as it is. A peak of 0.5 with a target of -20
        // dB gives 0.1 / 0.5 = 0.2.
        if (peak > 0) scale(planes, frames, linearGain(op->targetDb) / peak);
    } else if (const auto* op = std::get_if<NormalizeRMS>(&operation)) {
        const auto rms = static_cast<float>(rmsLevel(planes, frames));
        if (!(rms > 0)) return;
        float gain = linearGain(op->targetDb) / rms;
        const float peak = maxAbs(planes, frames);
        // Full scale wins over the target level. RMS 0.1, peak 0.8 and a target of 0 dB ask for
        // gain 10, which would lift the peak to 8; the gain becomes 1 / 0.8 = 1.25 and the RMS
        // ends at 0.125.
        if (peak * gain > 1) gain = peak > 0 ? 1 / peak : 1;
        scale(planes, frames, gain);
    } else if (const auto* op = std::get_if<GainDb>(&operation)) {
        scale(planes, frames, linearGain(op->db));
    } else if (const auto* op = std::get_if<Silence>(&operation)) {
        // A negative start clamps to 0 without shortening the length: start -1 s with length 2 s
        // silences the first 2 s.
        const std::int64_t s = clampedFrames(op->startSec, sampleRate, frames);
        const std::int64_t e = std::min(frames, s + clampedFrames(op->lengthSec, sampleRate, frames));
        for (auto& plane : planes) std::fill(plane.begin() + s, plane.begin() + std::max(s, e), 0.0f);
    } else if (const auto* op = std::get_if<FadeBake>(&operation)) {
        const std::int64_t fi = clampedFrames(op->fadeInSec, sampleRate, frames);
        const std::int64_t fo = clampedFrames(op->fadeOutSec, sampleRate, frames);
        for (std::int64_t i = 0; i < frames; ++i) {
            float g = fi >= 1 && i < fi ? static_cast<float>(i) / static_cast<float>(fi) : 1.0f;
            // Counts the frames left including this one, so the last frame is quiet but not zero.
            // Over 8 frames with a 4-frame fade-out, frames 4 to 7 get 1, 0.75, 0.5 and 0.25.
            // Overlapping fades multiply.
            if (fo >= 1 && i >= frames - fo) g *= static_cast<float>(frames - i) / static_cast<float>(fo);
            if (g == 1.0f) continue;
            for (auto& plane : planes) plane[i] *= g;
        }
    } else if (std::holds_alternative<Reverse>(operation)) {
        if (frames < 2) return;
        for (auto& plane : planes) std::reverse(plane.begin(), plane.begin() + frames);
    } else if (std::holds_alternative<RemoveDC>(operation)) {
        // Each channel loses its own mean, as offsets can differ between channels. Samples 0.5 and
        // 0.1 have mean 0.3 and become 0.2 and -0.2.
        for (auto& plane : planes) {
            double sum = 0;
            for (std::int64_t i = 0; i < frames; ++i) sum += plane[i];
            const auto mean = static_cast<float>(sum / static_cast<double>(frames));
            if (mean == 0) continue;
            for (std::int64_t i = 0; i < frames; ++i) plane[i] -= mean;
        }
    }
}

// Creates the output folder as a side effect but does not reserve the name; a clash is settled
// when the file is written.
std::filesystem::path processedOutputURL(const std::filesystem::path& source, const std::string& tag,
                                         const std::filesystem::path& projectRoot) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return outputDirectory(projectRoot) / (source.stem().string() + "_" + tag + "_" + std::to_string(ms) + ".wav");
}

Result process(const std::filesystem::path& source, const Operation& operation, double audibleStartSec,
               double audibleLengthSec, const std::filesystem::path& projectRoot) {
    PCMSampleBuffer buffer = decodeWhole(source);
    const double rate = buffer.sampleRate();
    // Uses the frame count of the decoded buffer, so the region fits the samples actually present.
    const Region region = selectRegion(audibleStartSec, audibleLengthSec, rate,
                                       static_cast<std::int64_t>(buffer.frameCount()));
    // Must come before apply, which works from frame 0: peaks, levels and fades then refer to the
    // region alone, and the new file starts at the region's first frame.
    cut(buffer.channels, region);
    apply(operation, buffer.channels, region.length, rate);

    const auto url = writeProcessedFile(buffer, processedOutputURL(source, tag(operation), projectRoot));
    Result result;
    result.url = url;
    result.durationSec = static_cast<double>(region.length) / rate;
    result.peaks = WaveformExtractor::peaks(buffer, WaveformExtractor::defaultBuckets, false);
    return result;
}

// Copies the region out of the first two channels; further ones are ignored. For a one-channel
// source, right stays empty and mono equals left.
DecodedRegion decodeRegion(const std::filesystem::path& source, double startSec, double lengthSec) {
    PCMSampleBuffer buffer = decodeWhole(source);
    const Region region = selectRegion(startSec, lengthSec, buffer.sampleRate(),
                                       static_cast<std::int64_t>(buffer.frameCount()));
    const auto first = static_cast<std::size_t>(region.start);
    const auto count = static_cast<std::size_t>(region.length);
    auto slice = [&](const std::vector<float>& plane) {
        // Starts as silence, so a plane that ends early still yields `count` samples and the mix
        // below can index both sides.
        std::vector<float> part(count, 0.0f);
        if (first < plane.size())
            std::copy_n(plane.begin() + first, std::min(count, plane.size() - first), part.begin());
        return part;
    };
    DecodedRegion out;
    out.sampleRate = buffer.sampleRate();
    out.left = slice(buffer.channels[0]);
    if (buffer.channelCount() >= 2) {
        out.right = slice(buffer.channels[1]);
        out.mono.resize(count);
        // The average keeps the mix within the range of its inputs: 0.8 and 0.2 give 0.5, and two
        // full-scale samples give 1 rather than 2.
        for (std::size_t i = 0; i < count; ++i) out.mono[i] = (out.left[i] + out.right[i]) * 0.5f;
    } else {
        out.mono = out.left;
    }
    return out;
}

}  // namespace AudioFileProcessor

}  // namespace qarn
