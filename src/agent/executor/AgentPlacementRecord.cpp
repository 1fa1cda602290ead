/*
 * Writes, reads and updates the record that a placement leaves on disk, a run of text fields each
 * ended by a NUL byte. New records are written in the fifth form, while the parser takes all five.
 * A record is written whole under a temporary name, locked and renamed into place; after that it
 * is changed only through its open descriptor, by overwriting fields of fixed width or appending
 * lines at the end. Those overwrites rely on byte offsets that the text builder, the parser or the
 * append hands out, so field order and widths have to agree between them.
 */
#include "agent/executor/AgentPlacementRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "foundation/AppPaths.h"

namespace qarn::agent_export_detail {

namespace fs = std::filesystem;

namespace {

// The first field of a placement's record; an older host's note of folders has none. The second
// form's next field is its state, one byte rewritten in place at the commit, so that the record
// stays the file its placement holds locked; then how its files are known ("inode" and content,
// or "content" alone where the disk's inode numbers change). The third form then names the folder:
// its device, inode and birth time. The fourth then counts its files, notes each file's last change
// once it has its name (a field of fixed width, rewritten in place), and ends with the lines a
// start is to say, each with a state byte rewritten in place once said. The fifth adds, after the
// folder's birth time, the mount it was placed in.
constexpr std::string_view placementRecordHeader = "qarn-placement 1";
constexpr std::string_view placementRecordHeader2 = "qarn-placement 2";
constexpr std::string_view placementRecordHeader3 = "qarn-placement 3";
constexpr std::string_view placementRecordHeader4 = "qarn-placement 4";
constexpr std::string_view placementRecordHeader5 = "qarn-placement 5";
constexpr std::string_view lineField = "line";
constexpr char lineWaiting = '0';
constexpr char lineSaid = '1';
// The largest 64-bit value, 18446744073709551615, has 20 digits, so the padding count in
// changeField cannot go below zero.
constexpr std::size_t changeWidth = 20;
constexpr char placementPlacing = '0';
constexpr char placementCommitted = '1';
// The header is 16 bytes and its NUL one more, so the state is byte 17. The headers of the third
// to fifth forms are as long, so the offset holds for them too.
constexpr std::size_t placementStateOffset = placementRecordHeader2.size() + 1;
constexpr std::string_view knownByInode = "inode";
constexpr std::string_view knownByContent = "content";

std::optional<std::uint64_t> recordNumber(const std::string& text) {
    // strtoull by itself would also take leading spaces and signs, and would turn "-1" into a huge
    // number.
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // strtoull leaves errno alone when it succeeds, so an old error would otherwise reject a good
    // number. Twenty digits can still overflow, as 18446744073709551616 does, and that is refused.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0) return std::nullopt;
    return value;
}

bool isDigest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The change time's field: always as wide, so that it can be rewritten in place.
std::string changeField(std::uint64_t changed) {
    std::string digits = std::to_string(changed);
    // 1500 becomes sixteen zeros and "1500"; recordNumber reads it back as decimal, whatever the
    // zeros.
    return std::string(changeWidth - digits.size(), '0') + digits;
}

std::string lineBlock(const PlacementLine& line) {
    std::string text(lineField);
    // Added as a char: a string literal "\0" would append nothing, and the fields would run
    // together.
    text += '\0';
    text += line.said ? lineSaid : lineWaiting;
    text += '\0';
    return text + line.from.string() + '\0' + line.text + '\0';
}

}  // namespace

fs::path placementNotesFolder() { return AppPaths::appSupportRoot() / ".qarn-placing"; }

std::string placementRecordText(const PlacementRecord& record, std::vector<std::size_t>* changeOffsets) {
    const std::vector<PlacementEntry>& entries = record.entries;
    std::string text(placementRecordHeader5);
    text += '\0';
    text += record.committed ? placementCommitted : placementPlacing;
    text += '\0';
    // One word serves the whole record and is taken from the first entry, so entries are expected
    // to agree. A record without entries says "inode".
    text += !entries.empty() && entries.front().contentOnly ? knownByContent : knownByInode;
    text += '\0';
    // A missing folder is written as zeros, and the parser turns an inode of 0 back into no
    // folder.
    const FolderIdentity folder = record.folder.value_or(FolderIdentity{});
    for (const std::uint64_t number : {folder.device, folder.inode, folder.birth})
        text += std::to_string(number) + '\0';
    text += folder.mount + '\0' + std::to_string(entries.size()) + '\0';
    for (const PlacementEntry& entry : entries) {
        for (const std::string& field :
             {entry.destination.string(), entry.kept.string(), entry.staged.string(), std::to_string(entry.device),
              std::to_string(entry.inode), std::to_string(entry.size), std::to_string(entry.modified), entry.mark})
            text += field + '\0';
        // Taken just before the field is added, so it is the offset of the field's first digit, in
        // the text and in a file that holds just this text.
        if (changeOffsets) changeOffsets->push_back(text.size());
        text += changeField(entry.changed) + '\0';
    }
    // Lines come last so that notePlacementLine can add more at the end of the file without moving
    // anything.
    for (const PlacementLine& line : record.lines) text += lineBlock(line);
    return text;
}

std::optional<PlacementRecord> parsePlacementRecord(const std::string& text) {
    std::vector<std::string> fields;
    std::vector<std::size_t> starts;
    // Only text ended by a NUL becomes a field; a tail cut off before its NUL is dropped. The
    // starts are kept because lines need the offset of their state byte.
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        fields.push_back(text.substr(start, end - start));
        starts.push_back(start);
    }
    if (fields.empty()) return std::nullopt;
    PlacementRecord record;
    // These are the first form's values: files follow the header directly, with five fields each
    // (destination, kept, staged, device, inode). Later forms overwrite them.
    size_t first = 1;
    size_t width = 5;
    // Where the files' fields end (the fourth form's lines follow them).
    size_t last = fields.size();
    if (fields.front() == placementRecordHeader) {
        record.form = 1;
    } else if ((fields.front() == placementRecordHeader2 || fields.front() == placementRecordHeader3 ||
                fields.front() == placementRecordHeader4 || fields.front() == placementRecordHeader5) &&
               fields.size() >= 3 && fields[1].size() == 1 &&
               (fields[1][0] == placementPlacing || fields[1][0] == placementCommitted) &&
               (fields[2] == knownByInode || fields[2] == knownByContent)) {
        record.committed = fields[1][0] == placementCommitted;
        record.form = fields.front() == placementRecordHeader5   ? 5
                      : fields.front() == placementRecordHeader4 ? 4
                      : fields.front() == placementRecordHeader3 ? 3
                                                                 : 2;
        first = 3;
        // The second form adds size and digest to the five fields. The third has size,
        // modification time and mark instead, which makes eight, and the fourth adds the change
        // time as a ninth.
        width = 7;
        if (record.form >= 3) {
            if (fields.size() < 6) return std::nullopt;
            const std::optional<std::uint64_t> device = recordNumber(fields[3]);
            const std::optional<std::uint64_t> inode = recordNumber(fields[4]);
            const std::optional<std::uint64_t> birth = recordNumber(fields[5]);
            if (!device || !inode || !birth) return std::nullopt;
            // A folder that could not be looked at when placed into is known by its path alone.
            if (*inode != 0) record.folder = FolderIdentity{*device, *inode, *birth, {}};
            first = 6;
            width = 8;
        }
        if (record.form >= 4) {
            // The fifth form's mount comes before the count.
            const size_t countAt = record.form == 5 ? 7 : 6;
            // The mount is dropped when the record has no folder to attach it to.
            if (record.form == 5 && fields.size() > 6 && record.folder) record.folder->mount = fields[6];
            const std::optional<std::uint64_t> count = fields.size() > countAt ? recordNumber(fields[countAt])
                                                                               : std::nullopt;
            width = 9;
            first = countAt + 1;
            // Dividing, rather than multiplying the count, keeps a huge number from overflowing
            // and holds `last` within the fields. In the fifth form, two files and one line make 8
            // + 18 + 4 = 30 fields: `first` is 8, 22 / 9 allows 2 files, `last` is 26, and 4
            // fields remain for the line.
            if (!count || *count > (fields.size() - first) / width) return std::nullopt;
            last = first + static_cast<size_t>(*count) * width;
        }
    } else {
        return std::nullopt;
    }
    // Matters for the first three forms, which carry no count: their files must fill the fields
    // exactly.
    if ((last - first) % width != 0) return std::nullopt;
    for (size_t i = first; i < last; i += width) {
        const std::optional<std::uint64_t> device = recordNumber(fields[i + 3]);
        const std::optional<std::uint64_t> inode = recordNumber(fields[i + 4]);
        // `kept` may be empty, but destination and staged may not. One bad entry refuses the whole
        // record, so a caller never gets part of one.
        if (fields[i].empty() || fields[i + 2].empty() || !device || !inode) return std::nullopt;
        PlacementEntry entry;
        entry.destination = fields[i];
        entry.kept = fields[i + 1];
        entry.staged = fields[i + 2];
        entry.device = *device;
        entry.inode = *inode;
        if (record.form == 2) {
            const std::optional<std::uint64_t> size = recordNumber(fields[i + 5]);
            if (!size || !isDigest(fields[i + 6])) return std::nullopt;
            entry.size = *size;
            entry.digest = fields[i + 6];
            // The word in the header is copied to each entry, which is where placementRecordText
            // looks for it.
            entry.contentOnly = fields[2] == knownByContent;
        } else if (record.form >= 3) {
            const std::optional<std::uint64_t> size = recordNumber(fields[i + 5]);
            const std::optional<std::uint64_t> modified = recordNumber(fields[i + 6]);
            if (!size || !modified || fields[i + 7].empty()) return std::nullopt;
            entry.size = *size;
            entry.modified = *modified;
            entry.mark = fields[i + 7];
            entry.contentOnly = fields[2] == knownByContent;
            if (record.form >= 4) {
                const std::optional<std::uint64_t> changed = recordNumber(fields[i + 8]);
                // notePlacedChange overwrites exactly 20 bytes, so a field of another width cannot
                // be one it may rewrite.
                if (!changed || fields[i + 8].size() != changeWidth) return std::nullopt;
                entry.changed = *changed;
            }
        }
        record.entries.push_back(std::move(entry));
    }
    // In the first three forms `last` is the end of the fields, so nothing is left here and they
    // have no lines.
    if ((fields.size() - last) % 4 != 0) return std::nullopt;
    for (size_t i = last; i < fields.size(); i += 4) {
        if (fields[i] != lineField || fields[i + 1].size() != 1 ||
            (fields[i + 1][0] != lineWaiting && fields[i + 1][0] != lineSaid) || fields[i + 2].empty())
            return std::nullopt;
        PlacementLine& line = record.lines.emplace_back();
        line.said = fields[i + 1][0] == lineSaid;
        line.from = fields[i + 2];
        line.text = fields[i + 3];
        // The offset in `text`, which is also the offset in the file when `text` is the file's
        // whole content; markPlacementLineSaid writes there.
        line.stateOffset = starts[i + 1];
    }
    return record;
}

// Looks at the header alone: a text can pass here and still be refused by parsePlacementRecord.
bool startsAsPlacementRecord(const std::string& text) {
    return text.starts_with(placementRecordHeader) || text.starts_with(placementRecordHeader2) ||
           text.starts_with(placementRecordHeader3) || text.starts_with(placementRecordHeader4) ||
           text.starts_with(placementRecordHeader5);
}

FileDescriptor writePlacementRecord(const fs::path& note, const std::string& text) {
    const fs::path folder = note.parent_path();
    std::error_code error;
    // A failure is not looked at here, since making the temporary file in a missing folder then
    // fails and reports it.
    fs::create_directories(folder, error);
    // The temporary file lies in the record's own folder, because a rename cannot cross file
    // systems.
    std::string temporary = (folder / (temporaryFileStem(note.filename().string()) + "XXXXXX")).string();
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.fd < 0) throw PlacementRecordError(errno, folder);
    int code = 0;
    // Content is synced before the rename, so the final name does not come to stand for a
    // half-written record. Each error is saved at once, as the unlink below may change errno.
    if (::fchmod(fd.fd, 0600) != 0 || !writeAll(fd.fd, text) || fsyncRetrying(fd.fd) != 0) code = errno;
    // flock belongs to the open file and not to its name, so a lock taken before the rename means
    // the record appears under its name already locked.
    if (code == 0 && ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) code = errno;
    if (code == 0 && ::rename(temporary.c_str(), note.c_str()) != 0) code = errno;
    if (code != 0) {
        ::unlink(temporary.c_str());
        throw PlacementRecordError(code, folder);
    }
    // Syncing the file does not cover its new name; that is kept in the folder.
    syncFolder(folder);
    return fd;
}

void commitPlacementRecord(const FileDescriptor& record, const fs::path& note) {
    const char state = placementCommitted;
    // Turns byte 17 from '0' to '1' and syncs it, so the commit is on disk when this returns
    // without throwing.
    if (!writeAllAt(record.fd, &state, 1, placementStateOffset) || fsyncRetrying(record.fd) != 0)
        throw std::system_error(errno, std::generic_category(), "write " + note.string());
}

void notePlacedChange(const FileDescriptor& record, std::size_t offset, std::uint64_t changed) {
    const std::string field = changeField(changed);
    // Neither synced nor checked: if the write is lost, the record still parses, with the earlier
    // change time. The NUL after the field is not touched.
    writeAllAt(record.fd, field.data(), field.size(), offset);
}

std::optional<std::size_t> notePlacementLine(int record, const fs::path& from, const std::string& text) {
    struct stat info {};
    if (record < 0 || ::fstat(record, &info) != 0) return std::nullopt;
    PlacementLine line;
    line.from = from;
    line.text = text;
    const std::string block = lineBlock(line);
    // The current end of the file, which must be the end of the last complete field for the new
    // block to parse.
    const auto at = static_cast<std::uint64_t>(info.st_size);
    if (!writeAllAt(record, block.data(), block.size(), at) || fsyncRetrying(record) != 0) return std::nullopt;
    // Skips "line" and its NUL to reach the state byte: a block added at 500 has it at 505.
    return static_cast<std::size_t>(at) + lineField.size() + 1;
}

void markPlacementLineSaid(int record, std::size_t stateOffset) {
    const char state = lineSaid;
    // Not synced, so after a power loss the line may read as waiting again.
    writeAllAt(record, &state, 1, stateOffset);
}

// The base is built before `folder_`, so the message reads the path before it is moved from.
PlacementRecordError::PlacementRecordError(int code, fs::path folder)
    : std::system_error(code, std::generic_category(), "write a record in " + folder.string()),
      folder_(std::move(folder)) {}

}  // namespace qarn::agent_export_detail
