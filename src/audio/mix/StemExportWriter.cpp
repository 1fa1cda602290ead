/*
 * Encodes each track's float blocks to the chosen bit depth and places them by explicit file
 * offset, so the frame count decides where data lands. A write counts the frames fed, opens the
 * file on demand, fills any gap with silence and appends; closing pads to the same count, patches
 * the header sizes and throws the collected failures. Until then failures are only recorded, so
 * one bad stem does not stop the others. The fed count tells how long a stem should be, the frame
 * count how long it is.
 */
#include "audio/mix/StemExportWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "audio/mix/StemFileName.h"
#include "foundation/PCMWAVWriter.h"
#include "platform/Unicode.h"

namespace qarn {
namespace {

// Room for ".wav" and a " N" suffix within the usual 255-byte limit of a file name.
constexpr std::size_t maxNameBytes = 240;

// Returns 0 or an errno value. A call may write less than asked, so the loop goes on from where it
// stopped; an interrupted call is repeated, and a write of 0 bytes becomes EIO so that the loop
// cannot run for ever.
int pwriteAll(int fd, const std::uint8_t* data, std::size_t count, std::uint64_t offset) {
    while (count > 0) {
        const ssize_t n = ::pwrite(fd, data, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// Little-endian whatever the host's byte order, as WAV sizes need: 0x01020304 is stored as 04 03
// 02 01.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Cuts whole characters off the end until the UTF-8 form fits the file-name limit.
std::string fitFileName(std::string name) {
    if (name.size() <= maxNameBytes) return name;
    std::string out;
    for (auto c : unicode::characters(name)) {
        if (out.size() + c.size() > maxNameBytes) break;
        out += c;
    }
    // The cut may leave blanks at the end, or nothing at all when the first character alone
    // exceeds the limit; a name is still needed then.
    const auto last = out.find_last_not_of(" \t");
    return last == std::string::npos ? std::string("_") : out.substr(0, last + 1);
}

// Creates (or replaces) a regular file; never blocks on a FIFO and never writes through a link.
int createFile(const std::filesystem::path& url) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(url.c_str(), flags, 0644);
    // O_NOFOLLOW reports a link in the last path component as ELOOP. unlink removes the link
    // itself, not its target, and the second open can then create a file in its place.
    if (fd < 0 && errno == ELOOP) {
        ::unlink(url.c_str());
        fd = ::open(url.c_str(), flags, 0644);
    }
    if (fd < 0) return -1;
    // A device, or a FIFO that has a reader, can open without error. The type is checked on the
    // open descriptor because the path might name something else by now.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after close(), which may change errno; the caller builds its message from this
        // value.
        errno = EISDIR;
        return -1;
    }
    return fd;
}

const char* caseName(StemExportWriter::WriterError::Case c) {
    switch (c) {
        case StemExportWriter::WriterError::Case::openFailed: return "openFailed";
        case StemExportWriter::WriterError::Case::directoryCreateFailed: return "directoryCreateFailed";
        case StemExportWriter::WriterError::Case::writeFailed: return "writeFailed";
    }
    return "";
}

}  // namespace

// The base class is initialised before the members, so it has read the text before message is
// moved from.
StemExportWriter::WriterError::WriterError(Case c, std::string message)
    : Error(message.empty() ? caseName(c) : message), case_(c), message_(std::move(message)) {}

std::string StemExportWriter::WriterError::describe() const {
    if (case_ == Case::directoryCreateFailed) return caseName(case_);
    return std::string(caseName(case_)) + "(\"" + message_ + "\")";
}

StemExportWriter::StemExportWriter(std::filesystem::path directory, std::map<std::string, std::string> baseNames,
                                   std::set<std::string> reservedNames, double sampleRate, int bitDepth)
    : directory_(std::move(directory)), bitDepth_(bitDepth), bytesPerSample_(bitDepth / 8),
      baseNames_(std::move(baseNames)), usedNames_(std::move(reservedNames)), sampleRate_(sampleRate) {
    if (bitDepth != 16 && bitDepth != 24 && bitDepth != 32)
        throw WriterError(WriterError::Case::openFailed, "unsupported bitDepth " + std::to_string(bitDepth));
    unnamedText_ = StemFileName::unnamedTrackText();
    std::error_code ignored;
    std::filesystem::create_directories(directory_, ignored);
}

StemExportWriter::~StemExportWriter() {
    for (auto& entry : handles_) ::close(entry.second.fd);
}

std::vector<std::uint8_t> StemExportWriter::headerTemplate(double sampleRate, int channels, int bitDepth) {
    // Four bytes is the widest sample, so with up to 16383 channels the frame size fits its 16-bit
    // header field.
    if (channels < 1 || channels > 0xFFFF / 4) return {};
    // The byte rate must fit its 32-bit field too.
    const double limit = std::floor(4294967295.0 / (channels * 4));
    // Converting a NaN, infinite, negative or too large double to uint32_t is undefined, so the
    // rate is made finite and clamped first. Stereo allows at most 536870911.
    const double rounded = std::round(sampleRate);
    const double rate = std::isfinite(rounded) ? std::clamp(rounded, 0.0, limit) : 0.0;
    auto header = PCMWAVWriter::header(channels, static_cast<std::uint32_t>(rate), bitDepth, 0);
    if (!header.empty()) put32(&header[4], 0);  // both sizes stay 0 until close() patches them
    return header;
}

// Also the file offset of the first sample, so it must match the length of the header that
// openFileIfNeeded() writes.
std::size_t StemExportWriter::headerLength() const {
    return bitDepth_ == 32 ? PCMWAVWriter::floatHeaderSize : PCMWAVWriter::integerHeaderSize;
}

std::vector<std::string> StemExportWriter::writtenTrackIDs() const {
    std::vector<std::string> ids;
    for (const auto& entry : handles_) ids.push_back(entry.first);
    return ids;
}

void StemExportWriter::recordFailure(const std::string& trackID, const std::string& what) {
    failures_.emplace(trackID, what);  // the first loss of a track explains the rest
}

// Null means the failure is recorded and the track has no entry in handles_, so its next block
// tries again. The pointer stays valid while other stems are opened, because map nodes do not
// move.
StemExportWriter::Stem* StemExportWriter::openFileIfNeeded(const std::string& trackID) {
    if (auto it = handles_.find(trackID); it != handles_.end()) return &it->second;

    const auto base = baseNames_.find(trackID);
    const std::string baseName = base != baseNames_.end() ? base->second : unnamedText_ + "-" + trackID.substr(0, 4);
    // The name is shortened before dedupe() runs, so a suffix such as " 2" is added after the cut
    // and never lost to it.
    const std::string name =
        StemFileName::dedupe({fitFileName(StemFileName::sanitize(baseName, unnamedText_))}, usedNames_).front();
    const std::filesystem::path url = directory_ / (name + ".wav");

    const int fd = createFile(url);
    if (fd < 0) {
        recordFailure(trackID, url.filename().string() + ": " + systemErrorText(errno));
        return nullptr;
    }
    const auto header = headerTemplate(sampleRate_, channels_, bitDepth_);
    if (const int error = pwriteAll(fd, header.data(), header.size(), 0); error != 0) {
        ::close(fd);
        ::unlink(url.c_str());
        recordFailure(trackID, url.filename().string() + ": " + systemErrorText(error));
        return nullptr;
    }
    // The name is spent only once a file holds it, so a retry keeps the track's own name.
    if (base != baseNames_.end()) baseNames_.erase(base);
    usedNames_.insert(name);
    writtenURLs_.push_back(url);
    frameCounts_[trackID] = 0;
    return &handles_.emplace(trackID, Stem{fd, url}).first->second;
}

// Takes whole frames. The count moves on only after a complete write, so a failure leaves it at
// the last good frame and the next call writes from there.
bool StemExportWriter::append(const std::string& trackID, Stem& stem, const std::uint8_t* bytes, std::size_t count) {
    std::int64_t& frames = frameCounts_[trackID];
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(frames) * frameBytes();
    // The RIFF size field holds the file length less 8 bytes in 32 bits. Comparing with the room
    // left avoids an overflowing sum, and the subtraction cannot wrap because dataBytes grows only
    // past this check.
    const std::uint64_t maxDataBytes = 0xFFFFFFFFull - (headerLength() - 8);
    if (count > maxDataBytes - dataBytes) {
        recordFailure(trackID, stem.url.filename().string() + ": stem larger than 4 GiB");
        return false;
    }
    // Written at the end of the counted data: a partly written block is overwritten by the next
    // write and cut off at close, so the sizes in the header always match whole frames on disk.
    if (const int error = pwriteAll(stem.fd, bytes, count, headerLength() + dataBytes); error != 0) {
        recordFailure(trackID, stem.url.filename().string() + ": " + systemErrorText(error));
        return false;
    }
    frames += static_cast<std::int64_t>(count / frameBytes());
    return true;
}

bool StemExportWriter::padTo(const std::string& trackID, Stem& stem, std::int64_t frame) {
    static const std::uint8_t zeros[1 << 16] = {};  // silence in every layout
    // Rounds down to whole frames: 24-bit stereo takes 6 bytes a frame, so a chunk is 10922
    // frames, or 65532 bytes.
    const std::int64_t chunkFrames = static_cast<std::int64_t>(sizeof zeros / frameBytes());
    // append() advances the count that ends this loop. After a failure the chunks already written
    // stay counted, so a later call resumes behind them.
    while (frameCounts_[trackID] < frame) {
        const std::int64_t n = std::min(chunkFrames, frame - frameCounts_[trackID]);
        if (!append(trackID, stem, zeros, static_cast<std::size_t>(n) * frameBytes())) return false;
    }
    return true;
}

void StemExportWriter::write(const std::string& trackID, const float* left, const float* right, std::size_t frames) {
    if (frames == 0) return;
    // Counted before anything can fail, so a lost block still takes up its time: after 512 frames
    // written and 512 lost, the next block starts at 1024 and padTo() first adds 512 silent
    // frames.
    std::int64_t& fed = framesFed_[trackID];
    const std::int64_t start = fed;
    fed += static_cast<std::int64_t>(frames);

    Stem* stem = openFileIfNeeded(trackID);
    if (stem == nullptr) return;
    // The stem is already open here, so the next good block or close() can fill this block's time
    // with silence.
    if (left == nullptr || right == nullptr) {
        recordFailure(trackID, stem->url.filename().string() + ": block without samples");
        return;
    }
    if (!padTo(trackID, *stem, start)) return;

    // Tested before the buffer is sized: dividing the limit keeps frames * frameBytes() from
    // overflowing and avoids a huge allocation.
    if (frames > (0xFFFFFFFFull - (headerLength() - 8)) / frameBytes()) {
        recordFailure(trackID, stem->url.filename().string() + ": stem larger than 4 GiB");
        return;
    }
    const std::size_t b = static_cast<std::size_t>(bytesPerSample_);
    scratch_.resize(frames * frameBytes());
    std::uint8_t* out = scratch_.data();
    // Interleaves the channels: at 24 bits left goes to byte 0, right to byte 3, and the next
    // frame starts at byte 6.
    for (std::size_t i = 0; i < frames; ++i) {
        PCMWAVWriter::encodeSamples(left + i, 1, bitDepth_, out);
        PCMWAVWriter::encodeSamples(right + i, 1, bitDepth_, out + b);
        out += 2 * b;
    }
    append(trackID, *stem, scratch_.data(), scratch_.size());
}

void StemExportWriter::finalize(const std::string& trackID, Stem& stem) {
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(frameCounts_[trackID]) * frameBytes();
    const std::uint64_t header = headerLength();
    // Drops the tail of a block that failed half-way; harmless when it fails.
    [[maybe_unused]] const int truncated = ::ftruncate(stem.fd, static_cast<off_t>(header + dataBytes));
    std::uint8_t riff[4];
    std::uint8_t data[4];
    put32(riff, static_cast<std::uint32_t>(dataBytes + header - 8));
    put32(data, static_cast<std::uint32_t>(dataBytes));
    // The RIFF size follows the 4-byte tag at the start; the data size fills the last 4 header
    // bytes, right before the samples.
    int error = pwriteAll(stem.fd, riff, 4, 4);
    if (error == 0) error = pwriteAll(stem.fd, data, 4, header - 4);
    if (error != 0)
        recordFailure(trackID, stem.url.filename().string() + ": header not written: " + systemErrorText(error));
    // On Linux the descriptor is released even after EINTR, so the call is not repeated: the
    // number might already belong to another file.
    if (::close(stem.fd) != 0 && errno != EINTR)
        recordFailure(trackID, stem.url.filename().string() + ": " + systemErrorText(errno));
    stem.fd = -1;
}

void StemExportWriter::close() {
    for (auto& [trackID, stem] : handles_) {
        // The result can be ignored: a failed padding is already recorded, and finalize() sets the
        // sizes to what was written.
        padTo(trackID, stem, framesFed_[trackID]);
        finalize(trackID, stem);
    }
    handles_.clear();
    framesFed_.clear();
    if (failures_.empty()) return;
    std::string message = "stems incomplete:";
    for (const auto& entry : failures_) message += " " + entry.second + ";";
    message.pop_back();
    // Emptied before the throw, so a second close() does not report the same losses again.
    failures_.clear();
    throw WriterError(WriterError::Case::writeFailed, message);
}

void StemExportWriter::discardProducts() {
    for (auto& entry : handles_) ::close(entry.second.fd);
    handles_.clear();
    // Includes stems that an earlier close() finished, as their paths stay listed until here.
    for (const auto& url : writtenURLs_) ::unlink(url.c_str());
    writtenURLs_.clear();
    framesFed_.clear();
    failures_.clear();
}

}  // namespace qarn
