#include "storage/ZipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "platform/Files.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

constexpr uint32_t localSignature = 0x04034B50;
constexpr uint32_t centralSignature = 0x02014B50;
constexpr uint32_t endSignature = 0x06054B50;
constexpr uint64_t localHeaderSize = 30;
constexpr uint64_t centralHeaderSize = 46;
constexpr uint64_t endRecordSize = 22;
constexpr uint64_t maxCommentSize = 65535;
constexpr uint16_t versionNeeded = 20;
constexpr uint16_t fixedTime = 0;       // 00:00:00
constexpr uint16_t fixedDate = 0x0021;  // 1980-01-01

void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint16_t get16(std::string_view b, uint64_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

uint32_t get32(std::string_view b, uint64_t at) {
    return static_cast<uint32_t>(get16(b, at)) | static_cast<uint32_t>(get16(b, at + 2)) << 16;
}

std::string decimal(uint64_t v) { return std::to_string(v); }

}  // namespace

// --- Errors --------------------------------------------------------------------------------

ZipArchive::ZipError::ZipError(Kind kind, std::string message, std::string path, uint16_t method)
    : Error(std::move(message)), kind_(kind), path_(std::move(path)), method_(method) {}

ZipArchive::ZipError ZipArchive::ZipError::unsupportedCompressionMethod(std::string path, uint16_t method) {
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
    uLong crc = ::crc32(0L, Z_NULL, 0);
    const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
    size_t left = bytes.size();
    // zlib takes 32-bit lengths.
    while (left > 0) {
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
    const uint64_t total = entryCount * (localHeaderSize + centralHeaderSize) + 2 * nameBytes + dataBytes + endRecordSize;
    if (nameBytes > maxArchiveBytes || dataBytes > maxArchiveBytes || total > maxArchiveBytes) {
        if (reason) *reason = "归档需 " + decimal(total) + " 字节（上限 " + decimal(maxArchiveBytes) + "）";
        return false;
    }
    return true;
}

std::string ZipArchive::writeData(const std::vector<Entry>& entries) {
    uint64_t nameBytes = 0;
    uint64_t dataBytes = 0;
    for (const Entry& e : entries) {
        if (e.path.size() > maxNameBytes)
            throw ZipError::tooLarge("条目名 " + decimal(e.path.size()) + " 字节（上限 " + decimal(maxNameBytes) + "）");
        nameBytes += e.path.size();
        dataBytes += e.data.size();
    }
    std::string reason;
    if (!fitsFormat(entries.size(), nameBytes, dataBytes, &reason)) throw ZipError::tooLarge(reason);

    const uint64_t bodySize = entries.size() * localHeaderSize + nameBytes + dataBytes;
    const uint64_t centralSize = entries.size() * centralHeaderSize + nameBytes;
    std::string out;
    out.reserve(static_cast<size_t>(bodySize + centralSize + endRecordSize));
    std::vector<uint32_t> crcs;
    std::vector<uint32_t> offsets;
    crcs.reserve(entries.size());
    offsets.reserve(entries.size());

    for (const Entry& e : entries) {
        const uint32_t crc = crc32(e.data);
        const auto size = static_cast<uint32_t>(e.data.size());
        crcs.push_back(crc);
        offsets.push_back(static_cast<uint32_t>(out.size()));
        put32(out, localSignature);
        put16(out, versionNeeded);
        put16(out, 0);  // flags
        put16(out, 0);  // stored
        put16(out, fixedTime);
        put16(out, fixedDate);
        put32(out, crc);
        put32(out, size);
        put32(out, size);
        put16(out, static_cast<uint16_t>(e.path.size()));
        put16(out, 0);  // extra field
        out += e.path;
        out += e.data;
    }
    const auto centralOffset = static_cast<uint32_t>(out.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const auto size = static_cast<uint32_t>(e.data.size());
        put32(out, centralSignature);
        put16(out, versionNeeded);  // made by
        put16(out, versionNeeded);
        put16(out, 0);  // flags
        put16(out, 0);  // stored
        put16(out, fixedTime);
        put16(out, fixedDate);
        put32(out, crcs[i]);
        put32(out, size);
        put32(out, size);
        put16(out, static_cast<uint16_t>(e.path.size()));
        put16(out, 0);  // extra field
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, 0);  // external attributes
        put32(out, offsets[i]);
        out += e.path;
    }
    const auto centralLength = static_cast<uint32_t>(out.size() - centralOffset);
    put32(out, endSignature);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint16_t>(entries.size()));
    put16(out, static_cast<uint16_t>(entries.size()));
    put32(out, centralLength);
    put32(out, centralOffset);
    put16(out, 0);  // comment
    return out;
}

void ZipArchive::write(const std::vector<Entry>& entries, const std::filesystem::path& url) {
    writeFileAtomically(url, writeData(entries));
}

// --- Reading -------------------------------------------------------------------------------

std::vector<ZipArchive::Entry> ZipArchive::read(const std::filesystem::path& url, uint64_t maxBytes) {
    return readData(readFile(url, maxBytes));
}

std::vector<ZipArchive::Entry> ZipArchive::readData(std::string_view bytes) {
    const uint64_t size = bytes.size();
    if (size < endRecordSize) throw ZipError::notAZipFile();

    // The end record is found from the back; a comment of up to 65,535 bytes may follow it.
    const uint64_t lowest = size > endRecordSize + maxCommentSize ? size - endRecordSize - maxCommentSize : 0;
    uint64_t endAt = size - endRecordSize;
    for (;;) {
        if (get32(bytes, endAt) == endSignature) break;
        if (endAt == lowest) throw ZipError::notAZipFile();
        --endAt;
    }

    const uint16_t count = get16(bytes, endAt + 10);
    const uint64_t centralOffset = get32(bytes, endAt + 16);
    std::vector<Entry> entries;
    if (count == 0) return entries;
    // Every header needs 46 bytes, so a count larger than the directory can hold fails on the
    // way; reserve only what the bytes before the end record could describe.
    if (centralOffset < endAt) entries.reserve(std::min<uint64_t>(count, (endAt - centralOffset) / centralHeaderSize));

    struct Range {
        uint64_t begin, end;  // local header to end of content
        uint64_t index;       // position in the central directory
    };
    std::map<uint64_t, uint64_t> claimed;  // begin -> end of every entry range accepted so far
    std::vector<Range> ranges;

    uint64_t pos = centralOffset;
    for (uint64_t i = 0; i < count; ++i) {
        // The directory lies between its offset and the end record.
        if (pos + centralHeaderSize > endAt || get32(bytes, pos) != centralSignature) throw ZipError::notAZipFile();
        const uint16_t method = get16(bytes, pos + 10);
        const uint32_t crc = get32(bytes, pos + 16);
        const uint64_t compressedSize = get32(bytes, pos + 20);
        const uint64_t nameLength = get16(bytes, pos + 28);
        const uint64_t extraLength = get16(bytes, pos + 30);
        const uint64_t commentLength = get16(bytes, pos + 32);
        const uint64_t localOffset = get32(bytes, pos + 42);

        const uint64_t nameAt = pos + centralHeaderSize;
        if (nameAt + nameLength > size) throw ZipError::notAZipFile();
        std::string name(bytes.substr(nameAt, nameLength));
        if (!unicode::isValidUTF8(name)) name.clear();
        pos = nameAt + nameLength + extraLength + commentLength;
        if (pos > endAt) throw ZipError::notAZipFile();

        if (!name.empty() && name.back() == '/') continue;

        if (localOffset + localHeaderSize > size || get32(bytes, localOffset) != localSignature)
            throw ZipError::corruptEntry(name);
        const uint64_t dataAt =
            localOffset + localHeaderSize + get16(bytes, localOffset + 26) + get16(bytes, localOffset + 28);
        const uint64_t dataEnd = dataAt + compressedSize;
        // Contents lie before the central directory and never share bytes with another entry:
        // otherwise a small file could expand into many copies of itself.
        if (dataEnd > size || dataEnd > centralOffset) throw ZipError::corruptEntry(name);
        auto next = claimed.lower_bound(localOffset);
        if (next != claimed.end() && next->first < dataEnd) throw ZipError::corruptEntry(name);
        if (next != claimed.begin() && std::prev(next)->second > localOffset) throw ZipError::corruptEntry(name);
        claimed.emplace(localOffset, dataEnd);

        if (method != 0) throw ZipError::unsupportedCompressionMethod(name, method);
        const std::string_view content = bytes.substr(dataAt, compressedSize);
        if (crc32(content) != crc) throw ZipError::crcMismatch(name);
        entries.emplace_back(std::move(name), std::string(content));
    }
    return entries;
}

}  // namespace qarn
