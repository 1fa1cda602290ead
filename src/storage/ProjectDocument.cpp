/*
 * Turns an arrangement into the project's "arrangement.json" and back, and repairs the folder
 * after a save that was cut short. Loading tries a quick decoder first and falls back to the JSON
 * tree, whose errors decide what the caller is told. Saving works on a copy: it gathers the
 * embedded sounds, collects external audio into the project, streams the text to a temporary file,
 * archives the previous document and then commits. Recovery renames a finished temporary file to
 * the document's name if the document is missing, and clears other leftovers once a document
 * exists. The path helpers at the end compare paths by component, without following links.
 */
#include "storage/ProjectDocument.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "library/TrackSoundResolver.h"
#include "platform/FileBuffer.h"
#include "platform/Files.h"
#include "platform/JsonStream.h"
#include "platform/Unicode.h"
#include "storage/AlternateTakeStore.h"
#include "storage/AssetRepository.h"
#include "storage/LegacyThreadMigrator.h"
#include "storage/ProjectDocumentFastDecode.h"
#include "storage/ThreadStore.h"

namespace qarn {

namespace fs = std::filesystem;

// --- Snapshot ------------------------------------------------------------------------------

Json ProjectDocument::Snapshot::toJson() const {
    return Json{{"projectVersion", projectVersion}, {"arrangement", arrangement.toJson()}};
}

// The tree route, and the one that names errors: the reader's key path is handed on to the
// arrangement, so a failure deep inside it still tells where it lies.
ProjectDocument::Snapshot ProjectDocument::Snapshot::fromJson(const Json& value) {
    const JsonReader reader(value);
    const auto version = reader.require<int64_t>("projectVersion");
    const Json* arrangement = reader.find("arrangement");
    // A null pointer means the key is absent; fail has to leave by throwing, since the pointer is
    // dereferenced on the next line.
    if (!arrangement) reader.fail("arrangement", "missing");
    return Snapshot(version, Arrangement::fromJson(*arrangement, reader.pathOf("arrangement")));
}

ProjectDocument::Snapshot ProjectDocument::Snapshot::decodeThroughTree(std::string_view bytes) {
    return fromJson(json::parse(bytes));
}

// An empty result from the quick decoder is no verdict on the text. It only sends the same bytes
// through the tree, which either accepts them or throws the error the caller sees.
ProjectDocument::Snapshot ProjectDocument::Snapshot::decode(std::string_view bytes) {
    if (auto snapshot = decodeQuickly(bytes, bytes.size())) return std::move(*snapshot);
    return decodeThroughTree(bytes);
}

// --- Errors --------------------------------------------------------------------------------

ProjectDocument::LoadError::LoadError(Case c, std::string message, int64_t version)
    : Error(std::move(message)), case_(c), version_(version) {}

ProjectDocument::LoadError ProjectDocument::LoadError::unsupportedFutureVersion(int64_t version) {
    return LoadError(Case::unsupportedFutureVersion,
                     "工程由更新版本创建，请升级 Qarn 后再打开（档 projectVersion=" + std::to_string(version) +
                         "，本版支持 ≤" + std::to_string(currentVersion) + "）",
                     version);
}

// No version is known for this case, so 0 fills the field; describe() leaves it out.
ProjectDocument::LoadError ProjectDocument::LoadError::legacyAbsoluteFormat() {
    return LoadError(Case::legacyAbsoluteFormat,
                     "旧格式工程（绝对路径音频时代，2026-10 前）——本版不支持，请新建工程后重新导入音频", 0);
}

std::string ProjectDocument::LoadError::describe() const {
    if (case_ == Case::unsupportedFutureVersion) return "unsupportedFutureVersion(" + std::to_string(version_) + ")";
    return "legacyAbsoluteFormat";
}

ProjectDocument::SaveError::SaveError(std::string message, std::string path)
    : Error(std::move(message)), path_(std::move(path)) {}

// The message is built in its own statement because the path is moved afterwards. Doing both
// within one call would leave the order of the two open.
ProjectDocument::SaveError ProjectDocument::SaveError::externalSourceMissing(std::string path) {
    std::string message = "音频源文件缺失，无法收编进工程：" + path + "——请移除缺失片段后重试";
    return SaveError(std::move(message), std::move(path));
}

std::string ProjectDocument::SaveError::describe() const { return "externalSourceMissing(path: \"" + path_ + "\")"; }

// --- Loading and saving ----------------------------------------------------------------------

namespace project_document_save {

// The notes and controller events of the arrangement's blocks are written straight from the
// records, byte for byte as the tree writer writes their JSON forms (pretty, keys sorted); the
// rest of the document goes through the tree.
struct Unwritable {};

// Writes one array of flat objects in the layout of the pretty tree writer, two spaces a level. It
// keeps a reference to the output, so the string must outlive it. The depth is that of the array
// itself: at depth 5 the closing bracket is indented by 10 spaces, each object's braces by 12 and
// its keys by 14.
class RecordWriter {
public:
    RecordWriter(std::string& out, int depth) : out_(out), depth_(depth) {}

    // The callback writes one item's keys through key() and the typed helpers; this method
    // supplies the brackets, braces and commas between items.
    template <class T, class Fn> void list(const std::vector<T>& items, Fn&& item) {
        // An empty list is two characters on the same line, with no line break inside.
        if (items.empty()) {
            out_.append("[]", 2);
            return;
        }
        out_.push_back('[');
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out_.push_back(',');
            newline(depth_ + 1);
            // Reset for each object, so that its first key gets no comma in front.
            first_ = true;
            out_.push_back('{');
            item(items[i]);
            newline(depth_ + 1);
            out_.push_back('}');
        }
        newline(depth_);
        out_.push_back(']');
    }

    // Expects the key with its quotes already on and nothing in it that needs escaping. Order is
    // the caller's duty: keys appear in the order of the calls.
    void key(std::string_view quotedKey) {
        if (!first_) out_.push_back(',');
        first_ = false;
        newline(depth_ + 2);
        out_.append(quotedKey);
        out_.append(": ", 2);
    }
    template <class I> void integer(std::string_view quotedKey, I value) {
        key(quotedKey);
        // Room for any 64-bit value, which takes at most 20 characters with its sign. to_chars
        // adds no terminator, so the length comes from the returned pointer.
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, value);
        out_.append(buf, r.ptr);
    }
    void boolean(std::string_view quotedKey, bool value) {
        key(quotedKey);
        if (value) out_.append("true", 4);
        else out_.append("false", 5);
    }
    // Leaves by exception when the text cannot be written. The key is in the output by then, so
    // whoever catches it must discard what was produced so far.
    void text(std::string_view quotedKey, const std::string& value) {
        key(quotedKey);
        if (!json::appendString(out_, value)) throw Unwritable{};
    }
    void id(const UUID& value) {
        key("\"id\"");
        // The identifier's characters plus the two quotes, with no terminator: the array is
        // appended by its full size.
        char text[UUID::textLength + 2];
        text[0] = '"';
        value.write(text + 1);
        text[UUID::textLength + 1] = '"';
        out_.append(text, sizeof text);
    }

private:
    void newline(int depth) {
        out_.push_back('\n');
        out_.append(static_cast<size_t>(depth) * 2, ' ');
    }

    std::string& out_;
    int depth_;
    bool first_ = true;
};

// The calls stand in alphabetical order of their keys, because the writer does not sort. A new
// field must be put in its sorted place, and an absent optional is left out rather than written as
// null.
void writeNotes(const std::vector<MIDINote>& notes, std::string& out, int depth) {
    RecordWriter w(out, depth);
    w.list(notes, [&](const MIDINote& n) {
        w.integer("\"durationTicks\"", n.durationTicks);
        w.id(n.id);
        w.boolean("\"isMuted\"", n.isMuted);
        if (n.lapGroupID) w.text("\"lapGroupID\"", *n.lapGroupID);
        if (n.lapIndex) w.integer("\"lapIndex\"", *n.lapIndex);
        if (n.lyrics) w.text("\"lyrics\"", *n.lyrics);
        w.integer("\"note\"", n.note);
        w.integer("\"startTick\"", n.startTick);
        w.integer("\"velocity\"", n.velocity);
    });
}

// Same rule as for the notes: sorted keys, with the two lap fields present only when set.
void writeEvents(const std::vector<MIDICCEvent>& events, std::string& out, int depth) {
    RecordWriter w(out, depth);
    w.list(events, [&](const MIDICCEvent& e) {
        w.integer("\"controller\"", e.controller);
        w.id(e.id);
        if (e.lapGroupID) w.text("\"lapGroupID\"", *e.lapGroupID);
        if (e.lapIndex) w.integer("\"lapIndex\"", *e.lapIndex);
        w.integer("\"startTick\"", e.startTick);
        w.integer("\"value\"", e.value);
    });
}

// The snapshot's stored form, written to `sink` piece by piece. Throws Unwritable when a note or
// event holds text that is not valid UTF-8 (the tree writer then names the error).
void writeSnapshot(int64_t version, const Arrangement& arrangement, const json::Sink& sink) {
    // The tree without the blocks' lists: copies share them, and emptying a copy's is cheap.
    Arrangement skeleton = arrangement;
    // The skeleton's blocks stay in place with empty lists, so that tracks and blocks in the tree
    // keep the same indexes as in the arrangement.
    for (Track& track : skeleton.tracks) {
        for (Block& block : track.blocks) {
            block.notes.clear();
            block.ccEvents.clear();
        }
    }
    Json tree = ProjectDocument::Snapshot(version, std::move(skeleton)).toJson();
    // Points into the caller's arrangement, not into the skeleton, whose lists are empty. The
    // arrangement must therefore stay unchanged until the stream has been written.
    std::vector<const Block*> blocks;
    auto& tracks = tree["arrangement"]["tracks"];
    for (size_t t = 0; t < arrangement.tracks.size(); ++t) {
        auto& blockForms = tracks[t]["blocks"];
        for (size_t b = 0; b < arrangement.tracks[t].blocks.size(); ++b) {
            // Each block takes two placeholder numbers, an even one for its notes and the
            // following odd one for its events. The third block, added when two are already in the
            // list, gets 4 and 5.
            blockForms[b]["notes"] = json::splicePlaceholder(2 * blocks.size());
            blockForms[b]["ccEvents"] = json::splicePlaceholder(2 * blocks.size() + 1);
            blocks.push_back(&arrangement.tracks[t].blocks[b]);
        }
    }
    // Called back for each placeholder with the depth it stands at, so the spliced text is
    // indented to fit its surroundings.
    json::writeStream(tree, json::Style::pretty, sink, [&](uint64_t index, std::string& out, int depth) {
        // Undoes the numbering above: 5 / 2 gives block 2, and the odd remainder selects its
        // events.
        const Block& block = *blocks[index / 2];
        if (index % 2 == 0) writeNotes(block.notes, out, depth);
        else writeEvents(block.ccEvents, out, depth);
    });
}

}  // namespace project_document_save

// Yields the same form that save streams to disk, but in memory.
std::string ProjectDocument::Snapshot::encode() const {
    std::string out;
    try {
        project_document_save::writeSnapshot(projectVersion, arrangement,
                                             [&](std::string_view piece) { out.append(piece); });
    } catch (const project_document_save::Unwritable&) {
        // The partly filled string is dropped and the whole snapshot goes through the tree, which
        // reports the offending text.
        return AtomicJSONFile::encode(toJson());
    }
    return out;
}

// Throws a file error, a JSON error or a LoadError; a snapshot that is returned has a version this
// build supports.
ProjectDocument::Snapshot ProjectDocument::load(const fs::path& projectRoot) {
    const fs::path file = arrangementFileURL(projectRoot);
    // Read straight into a buffer that is not zero-filled first, with the parser's room past the
    // text; the quick decode lets it go once parsed.
    constexpr size_t parserPadding = 64;
    FileBuffer bytes = readFileBuffer(file, maxDocumentBytes, parserPadding);
    std::optional<Snapshot> snapshot = decodeProjectQuicklyReleasing(bytes);
    if (!snapshot) {
        std::string reread;
        // The quick decode may have let the buffer go before giving up, so the tree needs the text
        // from disk again. The string is declared outside the condition because the view below may
        // point into it.
        if (bytes.isReleased()) reread = readFile(file, maxDocumentBytes);
        const std::string_view text = bytes.isReleased() ? std::string_view(reread) : bytes.view();
        try {
            snapshot.emplace(Snapshot::decodeThroughTree(text));
        } catch (const JsonError&) {
            // Asked only after decoding has failed, so a document that decodes is not taken for
            // the old format whatever text it holds. Other errors pass on unchanged.
            if (isLegacyAbsoluteFormat(text)) throw LoadError::legacyAbsoluteFormat();
            throw;
        }
    }
    // Applies to both decoding routes. A version equal to the current one or lower is accepted.
    if (snapshot->projectVersion > currentVersion) throw LoadError::unsupportedFutureVersion(snapshot->projectVersion);
    return std::move(*snapshot);
}

void ProjectDocument::save(const Arrangement& arrangement, const fs::path& projectRoot,
                           const SoundLibraryStore& embeddedSoundLibrary) {
    // All changes below are made to this copy; the caller's arrangement keeps its external
    // references even after a successful save.
    Arrangement copy = storedForm(arrangement, embeddedSoundLibrary);

    std::error_code ec;
    fs::create_directories(projectRoot, ec);
    // An existing folder is no error for create_directories, so this is reached only when the
    // folder could not be made.
    if (ec) throw FileError(projectRoot, "Could not create the folder", ec.value());

    // Must come before the writer is opened and the text is encoded: it swaps external paths for
    // project identifiers, which are what gets stored. If a source is missing it throws here, with
    // the existing document still in place.
    collectExternalAssets(copy, projectRoot);
    // Encoded straight into the temporary file; the previous document is archived only once the
    // new one is complete, and replaced after that.
    AtomicFileWriter file(arrangementFileURL(projectRoot));
    try {
        project_document_save::writeSnapshot(currentVersion, copy, [&](std::string_view piece) { file.write(piece); });
    } catch (const project_document_save::Unwritable&) {
        // Gives up the half-written temporary file before the second attempt, which encodes
        // completely in memory before it opens a writer of its own.
        file.abandon();
        // Throws the tree writer's error, with its key path.
        const std::string bytes = AtomicJSONFile::encode(Snapshot(currentVersion, std::move(copy)).toJson());
        AtomicFileWriter again(arrangementFileURL(projectRoot));
        again.write(bytes);
        ProjectHistory::archiveCurrentIfNeeded(projectRoot, ProjectHistory::minInterval, ProjectHistory::keep);
        again.commit();
        return;
    }
    // Between the last write and the commit: archived earlier, a failed encoding would already
    // have touched the history; archived later, the previous document would be gone.
    ProjectHistory::archiveCurrentIfNeeded(projectRoot, ProjectHistory::minInterval, ProjectHistory::keep);
    file.commit();
}

// The form of an arrangement that goes to disk, with both sound lists derived afresh from the
// arrangement and the library. Whatever usedUserSounds held before is discarded.
Arrangement ProjectDocument::storedForm(const Arrangement& arrangement, const SoundLibraryStore& embeddedSoundLibrary) {
    Arrangement copy = arrangement;
    copy.embeddedSounds = TrackSoundResolver::collectEmbeddedSounds(copy, embeddedSoundLibrary);
    copy.usedUserSounds.clear();
    // One identifier for each embedded sound, in the same order, so the two lists always agree.
    for (const Sound& sound : copy.embeddedSounds) copy.usedUserSounds.push_back(sound.id);
    return copy;
}

void ProjectDocument::collectExternalAssets(Arrangement& arrangement, const fs::path& projectRoot) {
    collectExternalAssets(arrangement, [&](const fs::path& path, AssetRepository::Kind kind, const std::string& name) {
        return AssetRepository::collect(path, kind, name, projectRoot);
    });
}

// Replaces each external reference by the identifier the collector returns. References of another
// kind are left alone, so a second run over the same arrangement finds nothing to do. The first
// missing source ends the run by an exception, with earlier references already replaced.
void ProjectDocument::collectExternalAssets(Arrangement& arrangement, const AssetCollector& collect) {
    std::error_code ec;
    auto requireSource = [&](const std::string& path) {
        // The error code overload returns false on an error too, so a path that cannot be examined
        // is reported as missing as well.
        if (!fs::exists(path, ec)) throw SaveError::externalSourceMissing(path);
    };
    for (AudioTrackItem& track : arrangement.audioTracks) {
        for (AudioClip& clip : track.clips) {
            if (clip.asset().kind != ClipAssetRef::Kind::external) continue;
            // Taken as a copy, since the clip's asset is replaced below.
            const std::string path = clip.asset().value;
            requireSource(path);
            // The clip's own name goes first, then the file name with its extension:
            // "/audio/kick.wav" gives "kick.wav".
            const std::string name = clip.name ? *clip.name : fs::path(path).filename().string();
            const std::string id = collect(path, AssetRepository::Kind::audio, name);
            // Re-keys a pitch edit made for "e:" + the old path to "p:" + the new identifier.
            clip.setAsset(ClipAssetRef::project(id));
        }
    }
    for (Track& track : arrangement.tracks) {
        // A track without a rendered vocal, or with one that is not external, needs no collecting.
        if (!track.vocalRender || track.vocalRender->kind != ClipAssetRef::Kind::external) continue;
        const std::string path = track.vocalRender->value;
        requireSource(path);
        const std::string name = track.customName ? *track.customName : "人声渲染";
        const std::string id = collect(path, AssetRepository::Kind::vocalRender, name);
        track.vocalRender = ClipAssetRef::project(id);
    }
}

// --- Paths ---------------------------------------------------------------------------------

fs::path ProjectDocument::arrangementFileURL(const fs::path& projectRoot) { return projectRoot / "arrangement.json"; }
fs::path ProjectDocument::processedDirectory(const fs::path& projectRoot) {
    return projectRoot / "assets" / "processed";
}
fs::path ProjectDocument::recordingsDirectory(const fs::path& projectRoot) {
    return projectRoot / "assets" / "recordings";
}
fs::path ProjectDocument::takesDirectory(const fs::path& projectRoot) { return projectRoot / "takes"; }

// A plain search for the quoted key names, without parsing, so it also works on text that is not
// complete JSON. Text that is not valid UTF-8 does not count as the old format.
bool ProjectDocument::isLegacyAbsoluteFormat(std::string_view bytes) {
    if (!unicode::isValidUTF8(bytes)) return false;
    return bytes.find("\"filePath\"") != std::string_view::npos ||
           bytes.find("\"vocalRenderPath\"") != std::string_view::npos;
}

namespace {

// The complete document among the atomic writer's temporary files for "arrangement.json": a save
// killed after its temporary file was flushed leaves one, a save killed earlier a part of one.
// The newest that decodes, or nothing.
std::optional<fs::path> writerLeftoverDocument(const fs::path& projectRoot) {
    std::optional<fs::path> best;
    fs::file_time_type bestTime;
    std::error_code ec;
    // A folder that cannot be read ends the loop at once and yields whatever was found until then.
    for (fs::directory_iterator it(projectRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Accepts both the current and the older form of temporary name, provided it belongs to
        // the document.
        if (atomicWriteTarget(name) != "arrangement.json" && legacyAtomicWriteTarget(name) != "arrangement.json")
            continue;
        std::error_code statusError;
        // Looks at the entry itself, so a symbolic link is skipped even when it leads to a regular
        // file.
        if (!fs::is_regular_file(it->symlink_status(statusError)) || statusError) continue;
        const fs::file_time_type time = it->last_write_time(statusError);
        if (statusError) continue;
        // Settled before decoding, so older candidates are not read at all once a good one is
        // known. With equal times the greater path wins, which makes the choice independent of the
        // folder's order.
        if (best && (time < bestTime || (time == bestTime && it->path() < *best))) continue;
        try {
            // Decoded only as a test, and the result is dropped. As the best entry changes only
            // after this succeeds, a newer but truncated file does not displace an older complete
            // one.
            ProjectDocument::Snapshot::decode(readFile(it->path(), ProjectDocument::maxDocumentBytes));
        } catch (const std::exception&) {
            continue;
        }
        best = it->path();
        bestTime = time;
    }
    return best;
}

bool writtenIsJSONNamed(std::string_view name, std::string_view prefix) {
    // The 5 is the length of ".json", and the strict comparison asks for at least one character
    // between prefix and extension: "arrangement-1.json" passes, "arrangement-.json" does not.
    return name.size() > prefix.size() + 5 && name.starts_with(prefix) && name.ends_with(".json");
}

bool writtenIsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// An asset file as the repository names it: the first twelve characters of an identifier
// ("0A1B2C3D-4E5"), then the source's last extension, if any.
bool writtenIsAssetFile(std::string_view name) {
    // Twelve characters alone, or followed by a dot. The next check refuses a second dot:
    // "0A1B2C3D-4E5.wav" passes, "0A1B2C3D-4E5.tar.gz" does not.
    if (name.size() < 12 || (name.size() > 12 && name[12] != '.')) return false;
    if (name.size() > 12 && name.find('.', 13) != std::string_view::npos) return false;
    for (size_t i = 0; i < 12; ++i) {
        const char c = name[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        // Position 8 must hold the hyphen, and the other eleven a hexadecimal digit in either
        // case.
        if (i == 8 ? c != '-' : !hex) return false;
    }
    return true;
}

// One to sixteen lowercase hexadecimal digits before ".json": "3f9a.json" passes, "3F9A.json" and
// a bare ".json" do not.
bool writtenIsPitchSidecar(std::string_view name) {
    if (!name.ends_with(".json")) return false;
    const std::string_view key = name.substr(0, name.size() - 5);
    return !key.empty() && key.size() <= 16 &&
           std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A folder of a project that the stores replace files in, and the names they write there: the
// older temporary form counts as a leftover only for those.
struct WriterFolder {
    fs::path path;
    std::function<bool(std::string_view)> writes;
};

// Lists the folders for the clean-up in recoverTmpIfNeeded. A store that starts replacing files
// under a new name or in a new folder needs its entry here, or its leftovers in the older form are
// not recognised.
std::vector<WriterFolder> writerFolders(const fs::path& projectRoot) {
    const fs::path appData = projectRoot / ".appdata";
    // For folders where no name counts in the older temporary form.
    const auto none = [](std::string_view) { return false; };
    std::vector<WriterFolder> out = {
        {projectRoot,
         [](std::string_view n) {
             return writtenIsOneOf(n, {"arrangement.json", "ai_history.json", "ai_memory.json"});
         }},
        {projectRoot / "history", [](std::string_view n) { return writtenIsJSONNamed(n, "arrangement-"); }},
        {AssetRepository::assetsDirectory(projectRoot),
         [](std::string_view n) { return n == "manifest.json" || writtenIsAssetFile(n); }},
        {ProjectDocument::processedDirectory(projectRoot), none},
        {ProjectDocument::recordingsDirectory(projectRoot), none},
        {appData,
         [](std::string_view n) {
             return writtenIsOneOf(n, {"threads.json", ThreadStore::sessionStateFileName}) ||
                    n.starts_with(ThreadStore::corruptMetasPrefix);
         }},
        {appData / LegacyThreadMigrator::archiveDirectoryName,
         [](std::string_view n) { return n == LegacyThreadMigrator::migrationFileName; }},
        {appData / "pitch", writtenIsPitchSidecar},
        // The project's own folder for exports: a killed export's files that never took their names.
        {projectRoot / "exports", none},
    };
    // Direct subfolders only, and no symbolic links, so the clean-up does not follow one out of
    // the project. A missing parent gives an empty list.
    const auto subfolders = [](const fs::path& parent) {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code statusError;
            if (fs::is_directory(it->symlink_status(statusError)) && !statusError) found.push_back(it->path());
        }
        return found;
    };
    for (const fs::path& thread : subfolders(appData / "threads"))
        out.push_back({thread, [](std::string_view n) {
                           return writtenIsOneOf(n, {"state.json", "ai_history.json", "ai_memory.json"});
                       }});
    for (const fs::path& take : subfolders(ProjectDocument::takesDirectory(projectRoot))) {
        out.push_back(
            {take, [](std::string_view n) {
                 return writtenIsOneOf(n, {AlternateTakeStore::recordFileName, AlternateTakeStore::documentFileName});
             }});
        out.push_back(
            {take / AlternateTakeStore::picturesDirectoryName, [](std::string_view n) { return n.ends_with(".png"); }});
    }
    return out;
}

}  // namespace

// Works in two steps, recovery and then clean-up, and that order matters: the clean-up could
// otherwise remove the very file the document is restored from. The result tells only whether a
// document was restored; removed leftovers do not make it true.
bool ProjectDocument::recoverTmpIfNeeded(const fs::path& projectRoot) {
    const fs::path document = arrangementFileURL(projectRoot);
    bool recovered = false;
    if (!existsNoFollow(document)) {
        const fs::path named = projectRoot / "arrangement.json.tmp";
        // The fixed name takes precedence, and the folder is searched for writer leftovers only
        // when that file is absent.
        const std::optional<fs::path> recovery = existsNoFollow(named) ? named : writerLeftoverDocument(projectRoot);
        if (recovery) {
            const std::string from = recovery->filename().string();
            // A failure is logged and not thrown. The document then still does not exist, so the
            // clean-up below is skipped and the candidate stays for another try.
            if (const int code = renameWithoutReplacing(*recovery, document); code != 0) {
                Logger::error(std::string("[ProjectDocument] 崩溃恢复失败: ") + systemErrorText(code));
            } else {
                // The rename changes the folder's entry, which is flushed here before success is
                // reported.
                syncFolder(projectRoot);
                Logger::info("[ProjectDocument] 崩溃恢复：" + from + " → arrangement.json");
                recovered = true;
            }
        }
    }
    // What killed saves left behind, up to a document's size each. A folder without a document
    // keeps them: they may be all there is of it.
    if (existsNoFollow(document)) {
        size_t removed = 0;
        for (const WriterFolder& folder : writerFolders(projectRoot)) {
            // Filled with the names of replaced files that were put back; these are logged one by
            // one and are not part of the removed count.
            std::vector<std::string> restored;
            removed += removeAtomicWriteLeftovers(folder.path, folder.writes, std::nullopt, &restored).size();
            for (const std::string& name : restored)
                Logger::info("[ProjectDocument] 导出中断，已放回被替换的文件：" + (folder.path / name).string());
        }
        if (removed > 0)
            Logger::info("[ProjectDocument] 已清理中断保存留下的临时文件：" + std::to_string(removed) + " 个");
        if (const size_t renamed = AssetRepository::repairTemporaryFileNames(projectRoot); renamed > 0)
            Logger::info("[ProjectDocument] 已为按临时文件命名的音频资产恢复扩展名：" + std::to_string(renamed) +
                         " 个");
    }
    return recovered;
}

// Splits a path into comparable parts after making it absolute and resolving "." and ".." by text
// alone: "/p/a/../b/" gives "/", "p" and "b". Symbolic links are not resolved, so two routes to
// one folder compare as different.
std::vector<std::string> ProjectDocument::standardizedComponents(const fs::path& url) {
    std::error_code ec;
    fs::path absolute = url.is_absolute() ? url : fs::absolute(url, ec);
    // Without a usable current folder the path is compared as it was given.
    if (ec) absolute = url;
    std::vector<std::string> out;
    for (const fs::path& part : absolute.lexically_normal()) {
        std::string text = part.string();
        // A trailing slash leaves an empty last part, which would otherwise make "/p/b/" one part
        // longer than "/p/b".
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

// Strictly inside: a folder is not inside itself. Comparing whole parts keeps "/p/song2/a.wav" out
// of "/p/song", which a comparison of text prefixes would let in.
bool ProjectDocument::isInside(const fs::path& url, const fs::path& directory) {
    const std::vector<std::string> inner = standardizedComponents(url);
    const std::vector<std::string> outer = standardizedComponents(directory);
    // The size check must come first, as it keeps std::equal from reading past the end of the
    // shorter inner list.
    return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// The parts below the root joined by "/": "/p/song/assets/kick.wav" under "/p/song" gives
// "assets/kick.wav". The root itself and paths outside it give nothing, so a returned text is not
// empty.
std::optional<std::string> ProjectDocument::relativeAssetPath(const fs::path& url, const fs::path& projectRoot) {
    const std::vector<std::string> inner = standardizedComponents(url);
    const std::vector<std::string> outer = standardizedComponents(projectRoot);
    if (!(inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin()))) return std::nullopt;
    std::string out;
    for (size_t i = outer.size(); i < inner.size(); ++i) {
        if (!out.empty()) out.push_back('/');
        out += inner[i];
    }
    return out;
}

}  // namespace qarn
