/*
 * Packs a matrix into one binary string and unpacks it again. A header of fixed fields comes
 * first, then the version tag, the key text, the band edges as doubles and the cells as floats,
 * column after column. `encode` refuses a matrix this layout cannot hold. `decode` returns a
 * matrix only when the total length, the tag, the key and the magic all match, so a file for
 * another key or version counts as absent. The two must agree on every offset.
 */
#include "analysis/display/AnalysisMatrixFileCodec.h"

#include <bit>
#include <cstring>
#include <limits>

namespace qarn::AnalysisMatrixFileCodec {

namespace {

// `put` and `read` copy values in native byte order without swapping.
static_assert(std::endian::native == std::endian::little, "matrix files are read and written in place");

template <class T> void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// Does no bounds check: the caller must know that sizeof(T) bytes exist at `offset`. memcpy makes
// any alignment acceptable.
template <class T> T read(std::string_view data, std::size_t offset) {
    T value;
    std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
}

// Compared as a whole in `decode`, never split back into its parts.
std::string keyText(const AnalysisCacheKey& key) { return key.scope + "#" + key.fingerprint; }

bool fits32(std::uint64_t value) { return value <= std::numeric_limits<std::uint32_t>::max(); }

// a · b + c without wrapping; nothing when it would.
std::optional<std::uint64_t> mulAdd(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t product = 0;
    std::uint64_t sum = 0;
    // The builtins return true on overflow.
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) return std::nullopt;
    return sum;
}

}  // namespace

std::optional<std::string> encode(const TimeFrequencyMatrix& matrix, const AnalysisCacheKey& key,
                                  std::string_view versionTag) {
    const std::uint64_t edges = matrix.bandEdges.size();
    // A single edge bounds no band; 65 edges bound 64.
    if (edges < 2) return std::nullopt;
    const std::uint64_t bands = edges - 1;
    // Columns must be equally long because the file records one band count and no length per
    // column.
    for (const auto& column : matrix.frames)
        if (column.size() != bands) return std::nullopt;
    const std::string keyBytes = keyText(key);
    const std::uint64_t frames = matrix.frames.size();
    // The header stores these as 32-bit unsigned numbers, so a larger count would be cut off and a
    // negative size would turn into a huge one.
    if (!fits32(edges) || !fits32(frames) || !fits32(versionTag.size()) || !fits32(keyBytes.size()) ||
        matrix.windowSize < 0 || matrix.hop < 0)
        return std::nullopt;
    // Used to reserve the string once. With 65 edges and 100 columns of 64 bands, the edges take
    // 520 bytes and the cells 25600.
    const std::uint64_t size = headerSize + versionTag.size() + keyBytes.size() + 8 * edges + 4 * frames * bands;

    std::string out;
    out.reserve(size);
    out.append(magic);
    // The order and width of these writes fix the offsets `decode` reads: edges at 8, frames at
    // 12, bands at 16, and so on up to the key length at 48. A change here needs the same change
    // there.
    put<std::uint32_t>(out, std::uint32_t(edges));
    put<std::uint32_t>(out, std::uint32_t(frames));
    put<std::uint32_t>(out, std::uint32_t(bands));
    put<std::uint32_t>(out, std::uint32_t(matrix.windowSize));
    put<std::uint32_t>(out, std::uint32_t(matrix.hop));
    put<std::uint32_t>(out, std::uint32_t(versionTag.size()));
    put<double>(out, matrix.sampleRate);
    put<double>(out, matrix.durationSec);
    put<std::uint32_t>(out, std::uint32_t(keyBytes.size()));
    // Fills bytes 52 to 55, which `decode` does not read; headerSize has to include them.
    put<std::uint32_t>(out, 0);
    out.append(versionTag);
    out.append(keyBytes);
    for (const double edge : matrix.bandEdges) put<double>(out, edge);
    for (const auto& column : matrix.frames) {
        const std::size_t at = out.size();
        out.resize(at + column.size() * sizeof(float));
        std::memcpy(out.data() + at, column.data(), column.size() * sizeof(float));
    }
    return out;
}

std::optional<TimeFrequencyMatrix> decode(std::string_view data, const AnalysisCacheKey& key,
                                          std::string_view versionTag) {
    // Must come before the reads below, which all lie within the header.
    if (data.size() < headerSize) return std::nullopt;
    const std::uint64_t edges = read<std::uint32_t>(data, 8);
    const std::uint64_t frames = read<std::uint32_t>(data, 12);
    const std::uint64_t bands = read<std::uint32_t>(data, 16);
    const std::uint32_t windowSize = read<std::uint32_t>(data, 20);
    const std::uint32_t hop = read<std::uint32_t>(data, 24);
    const std::uint64_t versionLength = read<std::uint32_t>(data, 28);
    const double sampleRate = read<double>(data, 32);
    const double durationSec = read<double>(data, 40);
    const std::uint64_t keyLength = read<std::uint32_t>(data, 48);
    if (edges < 2 || bands != edges - 1) return std::nullopt;
    // Every product and sum checked: hostile counts must fail here, not wrap into a small length.
    const std::optional<std::uint64_t> cells = mulAdd(frames, bands, 0);
    if (!cells) return std::nullopt;
    const std::optional<std::uint64_t> valueBytes = mulAdd(*cells, 4, 0);
    if (!valueBytes) return std::nullopt;
    const std::optional<std::uint64_t> withEdges = mulAdd(edges, 8, *valueBytes);
    if (!withEdges) return std::nullopt;
    // Multiplying by 1 makes this a checked addition. The two lengths are below 2^32, so their
    // plain sum with the header size cannot wrap.
    const std::optional<std::uint64_t> total = mulAdd(1, *withEdges, headerSize + versionLength + keyLength);
    // Exact equality rejects both truncated files and trailing bytes. It also keeps every `substr`
    // and memcpy below inside the data, and limits the allocations to what the file really holds.
    if (!total || *total != data.size()) return std::nullopt;
    // Byte equality with valid UTF-8 texts: a match is valid UTF-8 exactly when they are.
    if (data.substr(headerSize, versionLength) != versionTag) return std::nullopt;
    if (data.substr(headerSize + versionLength, keyLength) != keyText(key)) return std::nullopt;
    if (data.substr(0, magic.size()) != magic) return std::nullopt;
    // `encode` starts from non-negative ints, so larger values cannot be its output and would not
    // fit the fields.
    if (windowSize > std::uint32_t(std::numeric_limits<int>::max()) ||
        hop > std::uint32_t(std::numeric_limits<int>::max()))
        return std::nullopt;

    TimeFrequencyMatrix matrix;
    // `at` moves through the edges and then the columns, in the order `encode` wrote them.
    std::size_t at = headerSize + versionLength + keyLength;
    matrix.bandEdges.resize(edges);
    std::memcpy(matrix.bandEdges.data(), data.data() + at, edges * sizeof(double));
    at += edges * sizeof(double);
    matrix.frames.resize(frames);
    for (auto& column : matrix.frames) {
        column.resize(bands);
        std::memcpy(column.data(), data.data() + at, bands * sizeof(float));
        at += bands * sizeof(float);
    }
    matrix.windowSize = int(windowSize);
    matrix.hop = int(hop);
    matrix.sampleRate = sampleRate;
    matrix.durationSec = durationSec;
    return matrix;
}

}  // namespace qarn::AnalysisMatrixFileCodec
