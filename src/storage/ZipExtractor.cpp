/*
 * Extraction starts from the central directory: readDirectory finds the end record, follows the
 * ZIP64 records when needed and returns one Entry per header, and extract walks those in order.
 * For an entry the caller listed, it finds the data through the local header, creates the file
 * with createConfined, and passes stored or inflated blocks to one lambda that counts, checksums
 * and writes them. Archive bytes are read through Archive::read, which checks the range first.
 * Failures leave as exceptions, and files created up to then stay in the destination.
 */
#include "storage/ZipExtractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/Files.h"

namespace qarn {

namespace zipextract {

// Size of the two blocks extract reuses for its entries. It must fit zlib's uInt, because block
// lengths are cast to that type.
constexpr size_t bufferBytes = 1 << 20;
constexpr uint64_t maxEntries = 10'000'000;

[[noreturn]] void fail(const std::string& text) { throw ZipExtractError(text); }

// Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so two objects
// never close the same descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // The swap hands the old descriptor to `other`, which closes it on destruction. In `dir =
    // Fd(next)` that is the temporary, so the parent folder is closed at the end of the statement.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// ZIP numbers are little-endian: the bytes 34 12 give 0x1234, whatever the host's byte order or
// the alignment of `p`.
uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) {
    // Each byte is widened before shifting, since an unsigned char would otherwise be promoted to
    // signed int and a shift by 24 could reach its sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t u64(const unsigned char* p) {
    return static_cast<uint64_t>(u32(p)) | (static_cast<uint64_t>(u32(p + 4)) << 32);
}

// Borrows the descriptor, so the Fd that owns it must outlive this object. `size` is the length
// taken once at opening, and the range checks rely on it.
struct Archive {
    int fd;
    uint64_t size;
    std::filesystem::path path;

    void read(uint64_t offset, void* into, size_t length) const {
        // Comparing with `size - offset` avoids the overflow that `offset + length` could have
        // with numbers taken from the archive.
        if (offset > size || length > size - offset) fail("压缩包损坏：数据越界");
        auto* out = static_cast<char*>(into);
        size_t done = 0;
        // pread may return fewer bytes than asked, so the loop goes on until the range is filled.
        // A result of 0 inside the checked range means the file has become shorter since its size
        // was taken.
        while (done < length) {
            const ssize_t got = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw FileError(path, "read", errno);
            if (got == 0) fail("压缩包损坏：意外结束");
            done += static_cast<size_t>(got);
        }
    }
};

struct Entry {
    std::string name;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t localOffset = 0;
};

// Judges the name as text only. Empty and "." parts pass, as in "a/./b", because createConfined
// skips them when they stand for folders.
bool isSafeName(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    // The explicit length 3 keeps the NUL in the set; without it the string would end before that
    // character.
    if (name.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return false;
    size_t start = 0;
    while (true) {
        const size_t slash = name.find('/', start);
        const std::string_view part(name.data() + start, (slash == std::string::npos ? name.size() : slash) - start);
        if (part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

std::vector<Entry> readDirectory(const Archive& archive) {
    if (archive.size < 22) fail("不是 ZIP 压缩包");
    // The end record has 22 fixed bytes and a comment whose length is a 16-bit number, so it must
    // begin within this tail.
    const uint64_t tail = std::min<uint64_t>(archive.size, 22 + 65535);
    std::vector<unsigned char> end(tail);
    archive.read(archive.size - tail, end.data(), end.size());
    std::optional<size_t> at;
    // Searches backwards, so the last signature in the file wins. The first index tried is size -
    // 22; for a file of exactly 22 bytes that is 0, the only candidate.
    for (size_t i = end.size() - 22 + 1; i-- > 0;)
        if (u32(&end[i]) == 0x06054b50) {
            at = i;
            break;
        }
    if (!at) fail("不是 ZIP 压缩包");
    const unsigned char* e = &end[*at];
    uint64_t count = u16(e + 10);
    uint64_t directorySize = u32(e + 12);
    uint64_t directoryOffset = u32(e + 16);
    const uint64_t endOffset = archive.size - tail + *at;
    // A field filled with ones says that the real value is in the ZIP64 record. The 20-byte
    // locator directly before the end record holds that record's offset.
    if (count == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        if (endOffset < 20) fail("压缩包损坏：ZIP64 定位记录缺失");
        unsigned char locator[20];
        archive.read(endOffset - 20, locator, sizeof locator);
        if (u32(locator) != 0x07064b50) fail("压缩包损坏：ZIP64 定位记录缺失");
        unsigned char record[56];
        archive.read(u64(locator + 8), record, sizeof record);
        if (u32(record) != 0x06064b50) fail("压缩包损坏：ZIP64 目录记录缺失");
        count = u64(record + 32);
        directorySize = u64(record + 40);
        directoryOffset = u64(record + 48);
    }
    // The offset is tested first so that the subtraction cannot wrap. In a 1000-byte file, a
    // directory at 900 may claim at most 100 bytes.
    if (count > maxEntries || directoryOffset > archive.size || directorySize > archive.size - directoryOffset)
        fail("压缩包损坏：中央目录越界");
    std::vector<Entry> entries;
    std::vector<unsigned char> header(46);
    uint64_t position = directoryOffset;
    // `entries` grows only as headers are really read, so an exaggerated count ends in a failed
    // read and not in one huge allocation.
    for (uint64_t i = 0; i < count; ++i) {
        archive.read(position, header.data(), 46);
        if (u32(header.data()) != 0x02014b50) fail("压缩包损坏：中央目录项无效");
        Entry entry;
        entry.flags = u16(&header[8]);
        entry.method = u16(&header[10]);
        entry.crc = u32(&header[16]);
        entry.compressed = u32(&header[20]);
        entry.size = u32(&header[24]);
        const uint16_t nameLength = u16(&header[28]);
        const uint16_t extraLength = u16(&header[30]);
        const uint16_t commentLength = u16(&header[32]);
        entry.localOffset = u32(&header[42]);
        entry.name.resize(nameLength);
        archive.read(position + 46, entry.name.data(), nameLength);
        std::vector<unsigned char> extra(extraLength);
        archive.read(position + 46 + nameLength, extra.data(), extraLength);
        // The extra field is a chain of blocks, each with a 2-byte id, a 2-byte length and its
        // content. A block that runs past the end stops the walk without failing the archive.
        for (size_t p = 0; p + 4 <= extra.size();) {
            const uint16_t id = u16(&extra[p]);
            const uint16_t length = u16(&extra[p + 2]);
            if (p + 4 + length > extra.size()) break;
            if (id == 0x0001) {
                size_t q = p + 4;
                // ZIP64 stores a value only for a field that holds the marker, so `q` advances
                // only then and the order of the calls below matters. If just size and offset are
                // marked, size takes the first 8 bytes and offset the next 8.
                auto take = [&](uint64_t& field) {
                    if (field != 0xFFFFFFFF) return;
                    if (q + 8 > p + 4 + length) fail("压缩包损坏：ZIP64 扩展字段不完整");
                    field = u64(&extra[q]);
                    q += 8;
                };
                take(entry.size);
                take(entry.compressed);
                take(entry.localOffset);
            }
            p += 4 + length;
        }
        entries.push_back(std::move(entry));
        position += 46 + nameLength + extraLength + commentLength;
    }
    return entries;
}

// Opens root/components... for writing a new plain file, creating folders on the way, never
// following a link.
Fd createConfined(int rootFd, const std::string& name) {
    // Works on a duplicate, so that replacing `dir` on the way down leaves the caller's root
    // descriptor open. The name must have passed isSafeName, as ".." is not tested here.
    Fd dir(::dup(rootFd));
    size_t start = 0;
    while (true) {
        const size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) {
            // O_EXCL makes an existing file or link an error, so the destination must not already
            // hold a listed file.
            const int fd = ::openat(dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    0644);
            if (fd < 0) fail("无法写入条目（" + std::string(std::strerror(errno)) + "）：" + name);
            return Fd(fd);
        }
        if (!part.empty() && part != ".") {
            // EEXIST is accepted because earlier entries may have made the folder. If the name
            // belongs to a file or a link instead, the openat below refuses it.
            if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
                fail("无法创建目录（" + std::string(std::strerror(errno)) + "）：" + name);
            const int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) fail("目录不可用：" + name);
            dir = Fd(next);
        }
        start = slash + 1;
    }
}

}  // namespace zipextract

void ZipExtractor::extract(const std::filesystem::path& archivePath, const std::filesystem::path& destination,
                           const ZipExtractLimits& limits) {
    using namespace zipextract;
    Fd archiveFd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (archiveFd.get() < 0) throw FileError(archivePath, "open", errno);
    struct stat info {};
    if (::fstat(archiveFd.get(), &info) != 0) throw FileError(archivePath, "stat", errno);
    const Archive archive{archiveFd.get(), static_cast<uint64_t>(info.st_size), archivePath};
    Fd rootFd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.get() < 0) throw FileError(destination, "open", errno);

    const auto entries = readDirectory(archive);
    std::vector<char> input(bufferBytes);
    std::vector<char> output(bufferBytes);
    std::set<std::string> written;
    int64_t total = 0;
    for (const auto& entry : entries) {
        // "/" alone needs its own exception, since removing the slash leaves an empty name, which
        // isSafeName rejects.
        if (!entry.name.empty() && entry.name.back() == '/') {
            if (!isSafeName(entry.name.substr(0, entry.name.size() - 1)) && entry.name != "/")
                fail("条目路径非法：" + entry.name);
            continue;  // folders are made as files need them
        }
        // Comes before the lookup, so a bad name stops the extraction even when the caller never
        // listed it.
        if (!isSafeName(entry.name)) fail("条目路径非法：" + entry.name);
        const auto allowed = limits.allowed.find(entry.name);
        if (allowed == limits.allowed.end()) continue;  // not part of the library
        if (!written.insert(entry.name).second) fail("条目重复：" + entry.name);
        if (entry.size > static_cast<uint64_t>(allowed->second)) fail("条目超出清单大小：" + entry.name);
        if (entry.method != 0 && entry.method != 8)
            fail("不支持的压缩方式 " + std::to_string(entry.method) + "：" + entry.name);
        if (entry.flags & 0x1) fail("不支持加密条目：" + entry.name);
        unsigned char local[30];
        archive.read(entry.localOffset, local, sizeof local);
        if (u32(local) != 0x04034b50) fail("压缩包损坏：本地文件头无效：" + entry.name);
        // The name and extra lengths come from the local header because they may differ from the
        // central ones. Sizes and CRC stay those of the central directory, which are valid even
        // when a data descriptor follows the content.
        const uint64_t dataAt = entry.localOffset + 30 + u16(local + 26) + u16(local + 28);
        if (dataAt > archive.size || entry.compressed > archive.size - dataAt)
            fail("压缩包损坏：条目越界：" + entry.name);
        if (entry.method == 0 && entry.compressed != entry.size) fail("压缩包损坏：条目大小不符：" + entry.name);

        Fd out = createConfined(rootFd.get(), entry.name);
        uLong crc = crc32(0L, Z_NULL, 0);
        uint64_t produced = 0;
        // Both limits are tested before the write, so a block that would exceed the declared size
        // or the overall total never reaches the disk. `total` runs on across entries, `produced`
        // starts anew for each.
        auto emit = [&](const char* data, size_t length) {
            produced += length;
            if (produced > entry.size) fail("条目超出声明大小：" + entry.name);
            total += static_cast<int64_t>(length);
            if (total > limits.totalBytes) fail("解压总量超出清单：" + entry.name);
            crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length));
            if (!writeAll(out.get(), std::string_view(data, length)))
                fail("写入失败（" + std::string(std::strerror(errno)) + "）：" + entry.name);
        };
        uint64_t consumed = 0;
        if (entry.method == 0) {
            while (consumed < entry.compressed) {
                const size_t length = static_cast<size_t>(
                    std::min<uint64_t>(input.size(), entry.compressed - consumed));
                archive.read(dataAt + consumed, input.data(), length);
                consumed += length;
                emit(input.data(), length);
            }
        } else {
            // Negative window bits select raw deflate, as ZIP entries carry no zlib header or
            // trailer.
            z_stream stream{};
            if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) fail("解压器初始化失败");
            // Frees the inflater's state on the throwing paths as well as at the normal end.
            struct End {
                z_stream* s;
                ~End() { inflateEnd(s); }
            } end{&stream};
            int result = Z_OK;
            while (result != Z_STREAM_END) {
                if (stream.avail_in == 0) {
                    if (consumed >= entry.compressed) fail("压缩包损坏：压缩数据不完整：" + entry.name);
                    const size_t length = static_cast<size_t>(
                        std::min<uint64_t>(input.size(), entry.compressed - consumed));
                    archive.read(dataAt + consumed, input.data(), length);
                    consumed += length;
                    stream.next_in = reinterpret_cast<Bytef*>(input.data());
                    stream.avail_in = static_cast<uInt>(length);
                }
                stream.next_out = reinterpret_cast<Bytef*>(output.data());
                stream.avail_out = static_cast<uInt>(output.size());
                result = inflate(&stream, Z_NO_FLUSH);
                if (result != Z_OK && result != Z_STREAM_END) fail("压缩包损坏：压缩数据无效：" + entry.name);
                emit(output.data(), output.size() - stream.avail_out);
            }
        }
        // The lambda catches too much output; this catches too little. The CRC can only be
        // compared now, when the whole file has already been written.
        if (produced != entry.size) fail("压缩包损坏：条目大小不符：" + entry.name);
        if (static_cast<uint32_t>(crc) != entry.crc) fail("CRC 校验失败：" + entry.name);
    }
}

}  // namespace qarn
