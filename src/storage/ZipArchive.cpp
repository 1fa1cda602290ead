/*
 * Writes and reads zip archives whose entries are stored without compression. Writing lays out a
 * local header and contents for each entry, then the central directory, then the end record;
 * writeData does so in memory, Writer piece by piece into a file. Reader goes the other way: it
 * finds the end record from the back, walks the directory into items_ and checks each range before
 * stream or content fetches the bytes. Damage met on that walk is held in failure_, so entries
 * ahead of it stay readable. CRCs are checked when contents are read, not during the walk.
 */
#include "storage/ZipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <map>

#include <unistd.h>

#include "platform/Files.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

constexpr uint32_t localSignature = 0x04034B50;
constexpr uint32_t centralSignature = 0x02014B50;
constexpr uint32_t endSignature = 0x06054B50;
// The fixed part of each record, without name, extra field or comment. These must equal what the
// put functions below emit: a local header is 4 + 5 * 2 + 3 * 4 + 2 * 2 = 30 bytes.
constexpr uint64_t localHeaderSize = 30;
constexpr uint64_t centralHeaderSize = 46;
constexpr uint64_t endRecordSize = 22;
constexpr uint64_t maxCommentSize = 65535;
constexpr uint16_t versionNeeded = 20;
// A constant timestamp makes the output depend on the entries alone, so equal input gives equal
// bytes.
constexpr uint16_t fixedTime = 0;       // 00:00:00
// The DOS date packs years since 1980 from bit 9, the month from bit 5 and the day below: 0 << 9 |
// 1 << 5 | 1 = 0x21.
constexpr uint16_t fixedDate = 0x0021;  // 1980-01-01

void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// Lowest byte first, so localSignature comes out as 50 4B 03 04.
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Does no range check, so the caller makes sure that at + 1 lies inside the view. The casts to
// uint8_t stop a char of 0x80 or more from being sign-extended into the high bits.
uint16_t get16(std::string_view b, uint64_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

uint32_t get32(std::string_view b, uint64_t at) {
    return static_cast<uint32_t>(get16(b, at)) | static_cast<uint32_t>(get16(b, at + 2)) << 16;
}

std::string decimal(uint64_t v) { return std::to_string(v); }

// The size is written twice because stored contents have equal compressed and uncompressed sizes.
// The caller has already held the name to maxNameBytes, ahead of the 16-bit cast.
void putLocalHeader(std::string& out, std::string_view path, uint32_t crc, uint32_t size) {
    put32(out, localSignature);
    put16(out, versionNeeded);
    put16(out, 0);  // flags
    put16(out, 0);  // stored
    put16(out, fixedTime);
    put16(out, fixedDate);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<uint16_t>(path.size()));
    put16(out, 0);  // extra field
    out += path;
}

// The CRC and both sizes of a local header, which a streamed entry fills in once written.
constexpr uint64_t localHeaderCrcAt = 14;

// Repeats the local header's values and adds `offset`, where that local header begins. A reader
// finds the entry through this number.
void putCentralHeader(std::string& out, std::string_view path, uint32_t crc, uint32_t size, uint32_t offset) {
    put32(out, centralSignature);
    put16(out, versionNeeded);  // made by
    put16(out, versionNeeded);
    put16(out, 0);  // flags
    put16(out, 0);  // stored
    put16(out, fixedTime);
    put16(out, fixedDate);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<uint16_t>(path.size()));
    put16(out, 0);  // extra field
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, offset);
    out += path;
}

// The first two zeros are disk numbers. The count then appears twice, for this disk and in total,
// which are the same in an archive of one part.
void putEndRecord(std::string& out, size_t count, uint32_t centralLength, uint32_t centralOffset) {
    put32(out, endSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint16_t>(count));
    put16(out, static_cast<uint16_t>(count));
    put32(out, centralLength);
    put32(out, centralOffset);
    put16(out, 0);  // comment
}

constexpr size_t zipChunkBytes = 1 << 20;
constexpr size_t zipWindowBytes = 256 << 10;

}  // namespace

// --- Errors --------------------------------------------------------------------------------

ZipArchive::ZipError::ZipError(Kind kind, std::string message, std::string path, uint16_t method)
    : Error(std::move(message)), kind_(kind), path_(std::move(path)), method_(method) {}

ZipArchive::ZipError ZipArchive::ZipError::unsupportedCompressionMethod(std::string path, uint16_t method) {
    // Built before `path` is moved into the error, since the text needs it too.
    std::string message = "zip 条目使用不支持的压缩方式（method " + decimal(method) + "）：" + path;
    return ZipError(Kind::unsupportedCompressionMethod, std::move(message), std::move(path), method);
}

ZipArchive::ZipError ZipArchive::ZipError::corruptEntry(std::string path) {
    std::string message = "zip 条目损坏：" + path;
    return ZipError(Kind::corruptEntry, std::move(message), std::move(path), 0);
}

ZipArchive::ZipError ZipArchive::ZipError::crcMismatch(std::string path) {
    std::string message = "zip 条目校验失败（CRC 不匹配）：" + path;
    return ZipError(Kind::crcMismatch, std::move(message), std::move(path), 0);
}

ZipArchive::ZipError ZipArchive::ZipError::notAZipFile() {
    return ZipError(Kind::notAZipFile, "文件不是有效的 zip 归档", {}, 0);
}

// There is no entry to name here, so `what` takes the path slot, and describe() prints it from
// there.
ZipArchive::ZipError ZipArchive::ZipError::tooLarge(std::string what) {
    std::string message = "zip 归档超出格式上限：" + what;
    return ZipError(Kind::tooLarge, std::move(message), std::move(what), 0);
}

std::string ZipArchive::ZipError::describe() const {
    switch (kind_) {
        case Kind::unsupportedCompressionMethod:
            return "unsupportedCompressionMethod(path: \"" + path_ + "\", method: " + decimal(method_) + ")";
        case Kind::corruptEntry: return "corruptEntry(path: \"" + path_ + "\")";
        case Kind::crcMismatch: return "crcMismatch(path: \"" + path_ + "\")";
        case Kind::notAZipFile: return "notAZipFile";
        case Kind::tooLarge: return "tooLarge(\"" + path_ + "\")";
    }
    return "unknown";
}

// --- CRC -----------------------------------------------------------------------------------

uint32_t ZipArchive::crc32(std::string_view bytes) {
    // zlib returns its starting value when given a null buffer; the CRC of empty input is that
    // value, 0.
    return crc32(bytes, static_cast<uint32_t>(::crc32(0L, Z_NULL, 0)));
}

// Continues from `start`, so contents can be fed in pieces: crc32("b", crc32("a")) equals
// crc32("ab").
uint32_t ZipArchive::crc32(std::string_view bytes, uint32_t start) {
    uLong crc = start;
    const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
    size_t left = bytes.size();
    // zlib takes 32-bit lengths.
    while (left > 0) {
        // At most 1 GiB a call: 2.5 GiB takes three calls, of 1, 1 and 0.5 GiB.
        const uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        crc = ::crc32(crc, p, chunk);
        p += chunk;
        left -= chunk;
    }
    return static_cast<uint32_t>(crc);
}

// --- Writing -------------------------------------------------------------------------------

bool ZipArchive::fitsFormat(size_t entryCount, uint64_t nameBytes, uint64_t dataBytes, std::string* reason) {
    if (entryCount > maxEntries) {
        if (reason) *reason = decimal(entryCount) + " 个条目（上限 " + decimal(maxEntries) + "）";
        return false;
    }
    // Each name appears twice (local and central header). The totals are bounded by memory, far
    // below 2^64, so the sum cannot wrap.
    const uint64_t total = entryCount * (localHeaderSize + centralHeaderSize) + 2 * nameBytes + dataBytes +
                           endRecordSize;
    // Two entries with 10 name bytes and 100 data bytes in all need 2 * 76 + 2 * 10 + 100 + 22 =
    // 294 bytes. `reason` may be null when the caller wants only the answer.
    if (nameBytes > maxArchiveBytes || dataBytes > maxArchiveBytes || total > maxArchiveBytes) {
        if (reason) *reason = "归档需 " + decimal(total) + " 字节（上限 " + decimal(maxArchiveBytes) + "）";
        return false;
    }
    return true;
}

// All limits are checked before a byte is laid out, which is what makes the 32-bit casts of sizes
// and offsets further down fit.
std::string ZipArchive::writeData(const std::vector<Entry>& entries) {
    uint64_t nameBytes = 0;
    uint64_t dataBytes = 0;
    for (const Entry& e : entries) {
        if (e.path.size() > maxNameBytes)
            throw ZipError::tooLarge("条目名 " + decimal(e.path.size()) + " 字节（上限 " + decimal(maxNameBytes) +
                                     "）");
        nameBytes += e.path.size();
        dataBytes += e.data.size();
    }
    std::string reason;
    if (!fitsFormat(entries.size(), nameBytes, dataBytes, &reason)) throw ZipError::tooLarge(reason);

    const uint64_t bodySize = entries.size() * localHeaderSize + nameBytes + dataBytes;
    const uint64_t centralSize = entries.size() * centralHeaderSize + nameBytes;
    std::string out;
    // Body, directory and end record add up to the total that fitsFormat computed, so the string
    // is allocated once.
    out.reserve(static_cast<size_t>(bodySize + centralSize + endRecordSize));
    std::vector<uint32_t> crcs;
    std::vector<uint32_t> offsets;
    crcs.reserve(entries.size());
    offsets.reserve(entries.size());

    for (const Entry& e : entries) {
        const uint32_t crc = crc32(e.data);
        crcs.push_back(crc);
        // Taken before the header is appended, because the directory must point at the header and
        // not at the contents.
        offsets.push_back(static_cast<uint32_t>(out.size()));
        putLocalHeader(out, e.path, crc, static_cast<uint32_t>(e.data.size()));
        out += e.data;
    }
    const auto centralOffset = static_cast<uint32_t>(out.size());
    for (size_t i = 0; i < entries.size(); ++i)
        putCentralHeader(out, entries[i].path, crcs[i], static_cast<uint32_t>(entries[i].data.size()), offsets[i]);
    putEndRecord(out, entries.size(), static_cast<uint32_t>(out.size() - centralOffset), centralOffset);
    return out;
}

void ZipArchive::write(const std::vector<Entry>& entries, const std::filesystem::path& url) {
    writeFileAtomically(url, writeData(entries));
}

// --- Streamed writing ----------------------------------------------------------------------

ZipArchive::Writer::Writer(const std::filesystem::path& url) : file_(std::make_unique<AtomicFileWriter>(url)) {}

// Does not finish the archive: the directory and end record are written by commit() alone.
ZipArchive::Writer::~Writer() = default;

// `more` is what is about to be written. directoryBytes_ must already include the entry under way,
// which is why beginEntry raises it before calling here.
void ZipArchive::Writer::checkRoom(uint64_t more) const {
    if (written_.size() + 1 > maxEntries)
        throw ZipError::tooLarge(decimal(written_.size() + 1) + " 个条目（上限 " + decimal(maxEntries) + "）");
    // What is written, what comes, the directory with the entry under way, the end record.
    const uint64_t total = file_->size() + more + directoryBytes_ + endRecordSize;
    if (total > maxArchiveBytes)
        throw ZipError::tooLarge("归档需 " + decimal(total) + " 字节（上限 " + decimal(maxArchiveBytes) + "）");
}

// Writes a header with zero CRC and sizes, which endEntry fills in once the contents are known.
// The returned offset ties the two calls together.
uint32_t ZipArchive::Writer::beginEntry(std::string_view path) {
    if (path.size() > maxNameBytes)
        throw ZipError::tooLarge("条目名 " + decimal(path.size()) + " 字节（上限 " + decimal(maxNameBytes) + "）");
    directoryBytes_ += centralHeaderSize + path.size();
    try {
        checkRoom(localHeaderSize + path.size());
    } catch (...) {
        // The refused entry has written nothing yet, so taking back its directory share leaves the
        // writer as it was.
        directoryBytes_ -= centralHeaderSize + path.size();
        throw;
    }
    const auto offset = static_cast<uint32_t>(file_->size());
    std::string header;
    putLocalHeader(header, path, 0, 0);
    file_->write(header);
    return offset;
}

// Only here does an entry join written_, and so the directory that commit() writes.
void ZipArchive::Writer::endEntry(std::string_view path, uint32_t offset, uint32_t crc, uint64_t size) {
    std::string fields;
    put32(fields, crc);
    put32(fields, static_cast<uint32_t>(size));
    put32(fields, static_cast<uint32_t>(size));
    // CRC and both sizes are adjacent, so one 12-byte write covers them: for a header at 100,
    // bytes 114 to 125. The name length follows at 126.
    file_->writeAt(offset + localHeaderCrcAt, fields);
    written_.push_back(Written{std::string(path), crc, static_cast<uint32_t>(size), offset});
}

void ZipArchive::Writer::add(std::string_view path, std::string_view data) {
    const uint32_t offset = beginEntry(path);
    checkRoom(data.size());
    file_->write(data);
    endEntry(path, offset, crc32(data), data.size());
}

bool ZipArchive::Writer::addFile(std::string_view path, const std::filesystem::path& source) {
    uint64_t expected = 0;
    int opened = -1;
    try {
        // Opened before beginEntry, so a source that cannot be opened returns false with the
        // archive untouched.
        opened = openRegularFile(source, maxArchiveBytes, expected).release();
    } catch (const FileError&) {
        return false;
    }
    const FileDescriptor in(opened);
    const uint32_t offset = beginEntry(path);
    uint32_t crc = crc32({});
    uint64_t size = 0;
    // The buffer is a member and keeps its size, so later files reuse it.
    if (chunk_.size() < zipChunkBytes) chunk_.resize(zipChunkBytes);
    for (;;) {
        const ssize_t n = ::read(in.fd, chunk_.data(), chunk_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // An unreadable file is left out, as when it cannot be opened.
            file_->truncate(offset);
            directoryBytes_ -= centralHeaderSize + path.size();
            return false;
        }
        if (n == 0) break;
        const std::string_view piece(chunk_.data(), static_cast<size_t>(n));
        // The size recorded is the number of bytes actually read, not the one reported at opening,
        // so a file that grows meanwhile still gets a matching header.
        size += piece.size();
        checkRoom(piece.size());
        crc = crc32(piece, crc);
        file_->write(piece);
    }
    endEntry(path, offset, crc, size);
    return true;
}

// Must come after the last entry. Room for the directory and end record was counted in every
// checkRoom call, so no limit is tested again.
void ZipArchive::Writer::commit() {
    const auto centralOffset = static_cast<uint32_t>(file_->size());
    std::string directory;
    for (const Written& w : written_) {
        putCentralHeader(directory, w.path, w.crc, w.size, w.offset);
        // Flushed at 1 MiB or more, so a long directory is never held whole in memory.
        if (directory.size() >= zipChunkBytes) {
            file_->write(directory);
            directory.clear();
        }
    }
    // Part of the directory may be in the file and the rest still in the buffer. With the
    // directory starting at 1,000, 1,048,600 bytes flushed and 500 pending, the length is
    // 1,049,600 + 500 - 1,000 = 1,049,100.
    const auto centralLength = static_cast<uint32_t>(file_->size() + directory.size() - centralOffset);
    putEndRecord(directory, written_.size(), centralLength, centralOffset);
    file_->write(directory);
    file_->commit();
}

// --- Reading -------------------------------------------------------------------------------

std::vector<ZipArchive::Entry> ZipArchive::read(const std::filesystem::path& url, uint64_t maxBytes) {
    Reader reader(url, maxBytes);
    std::vector<Entry> entries;
    entries.reserve(reader.items().size());
    for (const Reader::Item& item : reader.items()) entries.emplace_back(item.path, reader.content(item));
    // Comes after the loop, so a bad CRC in an earlier entry is reported ahead of damage found
    // further on in the directory.
    reader.throwIfFailed();
    return entries;
}

std::vector<ZipArchive::Entry> ZipArchive::readData(std::string_view bytes) {
    Reader reader(bytes);
    std::vector<Entry> entries;
    entries.reserve(reader.items().size());
    for (const Reader::Item& item : reader.items()) entries.emplace_back(item.path, reader.content(item));
    reader.throwIfFailed();
    return entries;
}

ZipArchive::Reader::Reader(const std::filesystem::path& url, uint64_t maxBytes) : url_(url) {
    fd_ = openRegularFile(url, maxBytes, size_).release();
    parse();
}

// No descriptor is opened; bytesAt and stream take a negative fd_ to mean that the bytes are in
// memory_.
ZipArchive::Reader::Reader(std::string_view bytes) : memory_(bytes), size_(bytes.size()) { parse(); }

ZipArchive::Reader::~Reader() {
    if (fd_ >= 0) ::close(fd_);
}

// For a file, the view points into window_ and holds only until the next call, which may refill
// it. Callers copy what they need first.
std::string_view ZipArchive::Reader::bytesAt(uint64_t offset, uint64_t length) {
    // Callers check every range against the size first.
    if (fd_ < 0) return memory_.substr(offset, length);
    if (offset >= windowAt_ && offset + length <= windowAt_ + window_.size())
        return std::string_view(window_).substr(offset - windowAt_, length);
    // Reads at least 256 KiB where the file has that much left, so neighbouring headers share one
    // read. In a file of 1,000,000 bytes, 46 bytes at 900,000 load the last 100,000.
    const uint64_t want = std::min<uint64_t>(std::max<uint64_t>(length, zipWindowBytes), size_ - offset);
    window_.resize(static_cast<size_t>(want));
    windowAt_ = offset;
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd_, window_.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError(url_, "Could not read", errno);
        if (n == 0) break;  // the file shrank while being read
        got += static_cast<size_t>(n);
    }
    // Shrunk to what arrived, so the range test above never serves bytes that were not read.
    window_.resize(got);
    if (got < length) throw ZipError::notAZipFile();
    return std::string_view(window_).substr(0, length);
}

void ZipArchive::Reader::parse() {
    try {
        const uint64_t size = size_;
        if (size < endRecordSize) throw ZipError::notAZipFile();

        // The end record is found from the back; a comment of up to 65,535 bytes may follow it.
        const uint64_t lowest = size > endRecordSize + maxCommentSize ? size - endRecordSize - maxCommentSize : 0;
        // Copied, as the walk below calls bytesAt again. It holds at most 22 + 65,535 bytes.
        const std::string tail(bytesAt(lowest, size - lowest));
        uint64_t endAt = size - endRecordSize;
        for (;;) {
            // The match nearest the end of the file wins. Without a comment the first look, at
            // size - 22, finds it.
            if (get32(tail, endAt - lowest) == endSignature) break;
            if (endAt == lowest) throw ZipError::notAZipFile();
            --endAt;
        }

        const uint16_t count = get16(tail, endAt - lowest + 10);
        const uint64_t centralOffset = get32(tail, endAt - lowest + 16);
        // An empty archive is valid: no items and no failure.
        if (count == 0) return;
        // Every header needs 46 bytes, so a count larger than the directory can hold fails on the
        // way; reserve only what the bytes before the end record could describe.
        if (centralOffset < endAt)
            items_.reserve(std::min<uint64_t>(count, (endAt - centralOffset) / centralHeaderSize));

        std::map<uint64_t, uint64_t> claimed;  // begin -> end of every entry range accepted so far
        uint64_t pos = centralOffset;
        for (uint64_t i = 0; i < count; ++i) {
            // The directory lies between its offset and the end record.
            if (pos + centralHeaderSize > endAt) throw ZipError::notAZipFile();
            const std::string_view header = bytesAt(pos, centralHeaderSize);
            if (get32(header, 0) != centralSignature) throw ZipError::notAZipFile();
            // All fields are copied out now, because reading the name or the local header can
            // replace the window behind `header`.
            const uint16_t method = get16(header, 10);
            const uint32_t crc = get32(header, 16);
            const uint64_t compressedSize = get32(header, 20);
            const uint64_t nameLength = get16(header, 28);
            const uint64_t extraLength = get16(header, 30);
            const uint64_t commentLength = get16(header, 32);
            const uint64_t localOffset = get32(header, 42);

            const uint64_t nameAt = pos + centralHeaderSize;
            if (nameAt + nameLength > size) throw ZipError::notAZipFile();
            std::string name(bytesAt(nameAt, nameLength));
            // Such an entry is kept, under an empty path.
            if (!unicode::isValidUTF8(name)) name.clear();
            // Moved on before any skip, so the next pass starts at the following header whatever
            // becomes of this entry.
            pos = nameAt + nameLength + extraLength + commentLength;
            if (pos > endAt) throw ZipError::notAZipFile();

            // A name ending in a slash is a directory: it counts towards `count` but yields no
            // item.
            if (!name.empty() && name.back() == '/') continue;

            if (localOffset + localHeaderSize > size) throw ZipError::corruptEntry(name);
            const std::string_view local = bytesAt(localOffset, localHeaderSize);
            if (get32(local, 0) != localSignature) throw ZipError::corruptEntry(name);
            // Name and extra lengths come from the local header, since its extra field may differ
            // in length from the one in the directory.
            const uint64_t dataAt = localOffset + localHeaderSize + get16(local, 26) + get16(local, 28);
            const uint64_t dataEnd = dataAt + compressedSize;
            // Contents lie before the central directory and never share bytes with another entry:
            // otherwise a small file could expand into many copies of itself.
            if (dataEnd > size || dataEnd > centralOffset) throw ZipError::corruptEntry(name);
            // Two neighbours are enough, as accepted ranges never overlap. With 0 to 100 claimed,
            // an entry at 100 passes, while one at 90 fails because the range before it ends at
            // 100. A header takes at least 30 bytes, so a repeated offset also fails, even for
            // empty contents.
            auto next = claimed.lower_bound(localOffset);
            if (next != claimed.end() && next->first < dataEnd) throw ZipError::corruptEntry(name);
            if (next != claimed.begin() && std::prev(next)->second > localOffset) throw ZipError::corruptEntry(name);
            claimed.emplace(localOffset, dataEnd);

            // Only stored entries pass, so the compressed size kept in the item is also the size
            // of its contents.
            if (method != 0) throw ZipError::unsupportedCompressionMethod(name, method);
            items_.push_back(Item{std::move(name), dataAt, compressedSize, crc});
        }
    } catch (const ZipError&) {
        // Reported once the entries before the damage have been read, as a whole read would.
        failure_ = std::current_exception();
    }
}

// In memory the CRC is checked before `sink` sees anything. From a file, pieces reach `sink` first
// and a mismatch is thrown after the last one, so a caller must not rely on what it received until
// this returns.
void ZipArchive::Reader::stream(const Item& item, const std::function<void(std::string_view)>& sink) {
    uint32_t crc = crc32({});
    if (fd_ < 0) {
        const std::string_view content = memory_.substr(item.dataAt, item.size);
        crc = crc32(content, crc);
        if (crc != item.crc) throw ZipError::crcMismatch(item.path);
        sink(content);
        return;
    }
    std::string chunk(static_cast<size_t>(std::min<uint64_t>(item.size, zipChunkBytes)), '\0');
    uint64_t done = 0;
    while (done < item.size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(item.size - done, chunk.size()));
        // Reads at an explicit offset, so items can be streamed in any order without touching the
        // window.
        const ssize_t n = ::pread(fd_, chunk.data(), want, static_cast<off_t>(item.dataAt + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw FileError(url_, "Could not read", errno);
        if (n == 0) throw ZipError::corruptEntry(item.path);  // the file shrank while being read
        const std::string_view piece(chunk.data(), static_cast<size_t>(n));
        crc = crc32(piece, crc);
        sink(piece);
        done += piece.size();
    }
    if (crc != item.crc) throw ZipError::crcMismatch(item.path);
}

std::string ZipArchive::Reader::content(const Item& item) {
    std::string out;
    // parse() accepted the item only with its end inside the archive, so a forged size cannot ask
    // for more than the archive's own length.
    out.reserve(static_cast<size_t>(item.size));
    stream(item, [&](std::string_view piece) { out += piece; });
    return out;
}

}  // namespace qarn
