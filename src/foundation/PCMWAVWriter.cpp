/*
 * Turns planar float audio into WAV bytes, in memory or on disk. Both paths first call
 * `layoutFor`, which refuses unsuitable input and builds the header, and then `encodeBuffer`,
 * which puts each channel's samples at their interleaved positions. `write` opens its destination
 * only after both steps, so a refused buffer leaves an existing file untouched. Numbers are stored
 * byte by byte, lowest first as RIFF demands, whatever the host's byte order.
 */
#include "foundation/PCMWAVWriter.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace qarn::PCMWAVWriter {

namespace {

// Bits above the lowest 16 are dropped, so the value has to fit beforehand; `layoutFor` ensures
// this for the block size by limiting c * b to 0xFFFF.
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
void tag(std::uint8_t* p, const char* fourcc) { std::memcpy(p, fourcc, 4); }

// round(v * scale) for v limited to -1...1; NaN and anything >= 1 count as 1. The product of a
// float and a 24-bit scale is exact in double, so adding a signed half and truncating rounds
// halves away from zero exactly.
inline std::int32_t quantise(float s, double scale) {
    // NaN fails `s < 1.0f` and so takes the 1.0 branch; the reversed test, `s >= 1.0f`, would let
    // it through to the integer cast, which is undefined for NaN.
    const double v = s < 1.0f ? std::max(static_cast<double>(s), -1.0) : 1.0;
    const double x = v * scale;
    // At 16 bits 0.5 scales to 16383.5 and becomes 16384, and -0.5 becomes -16384. The lowest
    // result is -32767, so -32768 is not produced.
    return static_cast<std::int32_t>(x + (x < 0 ? -0.5 : 0.5));
}

// Header and samples leave in one write call (writev), retried only for what a signal or a
// short write left over.
void writeAll(const std::filesystem::path& url, const std::vector<std::uint8_t>& head, const std::uint8_t* data,
              std::size_t dataSize) {
    int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + url.string());
    // `iovec` has no const form; writev only reads from these blocks, so the casts do not lead to
    // a change of the caller's data.
    iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                      {const_cast<std::uint8_t*>(data), dataSize}};
    int first = 0;
    while (first < 2) {
        ssize_t n = ::writev(fd, parts + first, 2 - first);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before `close`, which may overwrite errno.
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "write " + url.string());
        }
        // Steps over the finished parts, then moves the partly written one forward. With a 44-byte
        // header and 100 data bytes, a result of 60 leaves `first` at 1 and `done` at 16, so the
        // next call sends the remaining 84 bytes.
        auto done = static_cast<std::size_t>(n);
        while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
        if (first < 2) {
            parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    // Some file systems report a failed write only at close, so an error here counts as a failed
    // write. The close is not repeated after EINTR, since the descriptor may already be released
    // and its number reused by another thread.
    if (::close(fd) != 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "close " + url.string());
}

inline void encodeOne(float s, int bitDepth, std::uint8_t* out) {
    if (bitDepth == 16) {
        // The unsigned cast keeps the two's complement pattern, so -1 is stored as FF FF.
        const auto v = static_cast<std::uint32_t>(quantise(s, 32767.0));
        out[0] = static_cast<std::uint8_t>(v);
        out[1] = static_cast<std::uint8_t>(v >> 8);
    } else if (bitDepth == 24) {
        const auto v = static_cast<std::uint32_t>(quantise(s, 8388607.0));
        out[0] = static_cast<std::uint8_t>(v);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v >> 16);
    } else {
        // memcpy takes the bit pattern without breaking the aliasing rules. No limit applies here:
        // values beyond -1...1 and NaN pass unchanged.
        std::uint32_t bits;
        std::memcpy(&bits, &s, 4);
        put32(out, bits);
    }
}

// `Bits` is a constant in each instance, so the compiler can settle the depth branches of
// `encodeOne` once instead of for each sample. `stride` is the distance in bytes between two
// successive samples of the same channel.
template <int Bits>
void encodePlane(const std::vector<float>& plane, std::size_t frames, std::size_t stride, std::uint8_t* out) {
    const std::size_t n = std::min(frames, plane.size());
    for (std::size_t j = 0; j < n; ++j) encodeOne(plane[j], Bits, out + j * stride);
    // A short plane is silence past its end.
    for (std::size_t j = n; j < frames; ++j) encodeOne(0.0f, Bits, out + j * stride);
}

// `dataSize` counts the sample bytes alone, without the header.
struct Layout {
    std::vector<std::uint8_t> header;
    std::size_t dataSize;
};

// Does all checks before anything is allocated or opened for the samples. An empty buffer is
// reported ahead of a bad depth when both apply. The negated comparison on the sample rate also
// catches NaN.
Layout layoutFor(const PCMSampleBuffer& buffer, int bitDepth) {
    if (buffer.channelCount() == 0 || buffer.channels.front().empty() || !(buffer.sampleRate() > 0))
        throw WriterError(WriterError::Case::emptyBuffer);
    if (bitDepth != 16 && bitDepth != 24 && bitDepth != 32) throw WriterError(WriterError::Case::unsupportedBitDepth);
    const std::uint64_t b = static_cast<std::uint64_t>(bitDepth) / 8;
    const std::uint64_t c = buffer.channelCount();
    const std::uint64_t frames = buffer.frameCount();
    // What the RIFF size field counts besides the samples: the header less its first 8 bytes, 44 -
    // 8 or 4096 - 8. It must agree with the sums in `header`.
    const std::uint64_t overhead = bitDepth == 32 ? 4088 : 36;
    const double rounded = std::round(buffer.sampleRate());
    // Header fields are 16 and 32 bits wide: refuse what they cannot describe.
    if (!(rounded < 4294967296.0) || c * b > 0xFFFF || static_cast<std::uint64_t>(rounded) * c * b > 0xFFFFFFFFu)
        throw std::system_error(EINVAL, std::generic_category(), "WAV format fields out of range");
    // Dividing the limit avoids a product that could overflow. For 16-bit stereo it is (4294967295
    // - 36) / 4, so at most 1073741814 frames pass. The divisor is at least 2, as empty buffers
    // and other depths are already refused.
    if (frames > (0xFFFFFFFFu - overhead) / (c * b))
        throw std::system_error(EFBIG, std::generic_category(), "WAV data too large");
    const std::uint64_t dataSize = frames * c * b;
    return Layout{header(static_cast<int>(c), static_cast<std::uint32_t>(rounded), bitDepth,
                         static_cast<std::uint32_t>(dataSize)),
                  static_cast<std::size_t>(dataSize)};
}

// Frame by frame, channel by channel, straight from the planes.
void encodeBuffer(const PCMSampleBuffer& buffer, int bitDepth, std::uint8_t* out) {
    const std::size_t b = static_cast<std::size_t>(bitDepth) / 8;
    const std::size_t stride = buffer.channelCount() * b;
    const std::size_t frames = buffer.frameCount();
    for (std::size_t c = 0; c < buffer.channelCount(); ++c) {
        // For 24-bit stereo the stride is 6 and channel 1 starts at byte 3, so its frame 2 begins
        // at byte 15.
        std::uint8_t* dst = out + c * b;
        switch (bitDepth) {
            case 16: encodePlane<16>(buffer.channels[c], frames, stride, dst); break;
            case 24: encodePlane<24>(buffer.channels[c], frames, stride, dst); break;
            // Stands for 32 bits alone, because both callers have been through `layoutFor`.
            default: encodePlane<32>(buffer.channels[c], frames, stride, dst); break;
        }
    }
}

}  // namespace

WriterError::WriterError(Case c) : Error(c == Case::emptyBuffer ? "emptyBuffer" : "unsupportedBitDepth"), case_(c) {}

std::string WriterError::describe() const { return what(); }

// The sums here are 32 bits wide and wrap silently. `layoutFor` checks the ranges before it calls;
// a caller that comes here directly has to keep within them itself.
std::vector<std::uint8_t> header(int channels, std::uint32_t sampleRate, int bitDepth, std::uint32_t dataSize) {
    const auto c = static_cast<std::uint32_t>(channels);
    if (bitDepth == 16 || bitDepth == 24) {
        const std::uint32_t b = static_cast<std::uint32_t>(bitDepth) / 8;
        std::vector<std::uint8_t> h(integerHeaderSize, 0);
        tag(&h[0], "RIFF");
        // The RIFF size leaves out its own field and the tag before it, 8 bytes together.
        put32(&h[4], dataSize + 36);
        tag(&h[8], "WAVE");
        tag(&h[12], "fmt ");
        put32(&h[16], 16);
        // Format code 1 is integer PCM; the float layout uses 3, IEEE float.
        put16(&h[20], 1);
        put16(&h[22], c);
        put32(&h[24], sampleRate);
        // Bytes per second, followed by bytes per frame: 48000 Hz stereo at 24 bits gives 288000
        // and 6.
        put32(&h[28], sampleRate * c * b);
        put16(&h[32], c * b);
        put16(&h[34], static_cast<std::uint32_t>(bitDepth));
        tag(&h[36], "data");
        put32(&h[40], dataSize);
        return h;
    }
    if (bitDepth == 32) {
        std::vector<std::uint8_t> h(floatHeaderSize, 0);
        tag(&h[0], "RIFF");
        put32(&h[4], dataSize + 4088);
        tag(&h[8], "WAVE");
        // A filler chunk that readers skip. Its 28 zero bytes end at 48, where the format chunk
        // begins.
        tag(&h[12], "JUNK");
        put32(&h[16], 28);
        tag(&h[48], "fmt ");
        put32(&h[52], 16);
        put16(&h[56], 3);
        put16(&h[58], c);
        put32(&h[60], sampleRate);
        put32(&h[64], sampleRate * c * 4);
        put16(&h[68], c * 4);
        put16(&h[70], 32);
        // The second filler pushes the samples to the 4096 boundary: 72 + 8 + 4008 = 4088, and the
        // data chunk's own 8 bytes complete it. Changing any chunk before it means changing this
        // length too.
        tag(&h[72], "FLLR");
        put32(&h[76], 4008);
        tag(&h[4088], "data");
        put32(&h[4092], dataSize);
        return h;
    }
    return {};
}

void encodeSamples(const float* in, std::size_t count, int bitDepth, std::uint8_t* out) {
    // An unsupported depth leaves `out` untouched. Otherwise `out` needs room for count * bitDepth
    // / 8 bytes.
    if (bitDepth != 16 && bitDepth != 24 && bitDepth != 32) return;
    const std::size_t b = static_cast<std::size_t>(bitDepth) / 8;
    for (std::size_t i = 0; i < count; ++i) encodeOne(in[i], bitDepth, out + i * b);
}

std::vector<std::uint8_t> encode(const PCMSampleBuffer& buffer, int bitDepth) {
    Layout layout = layoutFor(buffer, bitDepth);
    std::vector<std::uint8_t> file = std::move(layout.header);
    // Taken before the resize, which changes `size()` and may move the storage; the pointer for
    // the encoder is therefore fetched afterwards.
    const std::size_t headerSize = file.size();
    file.resize(headerSize + layout.dataSize);
    encodeBuffer(buffer, bitDepth, file.data() + headerSize);
    return file;
}

void write(const PCMSampleBuffer& buffer, const std::filesystem::path& url, int bitDepth) {
    Layout layout = layoutFor(buffer, bitDepth);
    // Left uninitialised: every byte is written by the encoder.
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[layout.dataSize]);
    encodeBuffer(buffer, bitDepth, data.get());
    writeAll(url, layout.header, data.get(), layout.dataSize);
}

}  // namespace qarn::PCMWAVWriter
