/*
 * Checks the agent's MIDI export, project file and snapshot methods against real files in a
 * temporary folder. `ProjectFixture` holds what the executor works on; a test that needs a project
 * host sets `lifecycle` first, then calls `make()`, and after that sends requests through `run` or
 * `refusal`. `RecordingLifecycle` plays the host: it notes each file operation and answers with
 * fixed figures or a chosen error, so effects on disk come from the executor or the test itself.
 * The project root and the client's permission may be changed between requests.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "platform/Files.h"
#include "platform/NotificationCenter.h"
#include "platform/Unicode.h"
#include "storage/AlternateTakeStore.h"
#include "support/OrdinaryUser.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Value = AgentJSONValue;
using M = AgentAPIMethod;

// Catches just `AgentAPIError`; another exception type passes through to the test framework. If
// nothing is thrown, the failure is recorded and an ordinary error returned, so the caller's
// checks still run.
AgentAPIError projectErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const AgentAPIError& error) {
        return error;
    }
    ADD_FAILURE() << "no AgentAPIError";
    return AgentAPIError::appState("none");
}

class RecordingLifecycle : public AgentProjectLifecycleHost {
public:
    std::shared_ptr<Arranger> arranger_;
    std::vector<std::string> calls;
    // While set, it is thrown by the file operations after they have recorded their call, so
    // `calls` also contains the attempts that failed.
    std::optional<AgentProjectFileError> failure;
    explicit RecordingLifecycle(std::shared_ptr<Arranger> arranger) : arranger_(std::move(arranger)) {}

    std::shared_ptr<Arranger> arranger() const override { return arranger_; }
    std::shared_ptr<AgentPlaybackEngine> player() const override { return nullptr; }
    // Shared ending of the operations that answer with a project. The figures are fixed and do not
    // follow the arranger: they come back as 2 tracks, 1 audio track and 0 threads.
    AgentProjectSnapshot snapshot(std::optional<fs::path> root) {
        if (failure) throw *failure;
        return {std::move(root), "Song", 2, 1, 0};
    }
    AgentProjectSnapshot openProject(const fs::path& at) override {
        calls.push_back("open " + at.string());
        return snapshot(at);
    }
    AgentProjectSnapshot saveProject(const fs::path& to) override {
        calls.push_back("save " + to.string());
        return snapshot(to);
    }
    AgentProjectSnapshot newProject() override {
        calls.push_back("new");
        return snapshot(std::nullopt);
    }
    AgentProjectPackageSummary exportPackage(const fs::path& to, bool includeSounds) override {
        calls.push_back("package " + to.string());
        if (failure) throw *failure;
        // No package is written. The size 123 is reported so that a test can tell the host's
        // figure from one read off the disk.
        return {to, 123, includeSounds};
    }
    AgentProjectSnapshot restoreBackup(const fs::path& from) override {
        calls.push_back("restore " + from.string());
        return snapshot(fs::path("/r"));
    }
};

struct ProjectFixture {
    testing::SoundLibraryHome home;
    testing::TempDir dir;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    // Left null unless a test sets it, in which case `make()` builds an executor without a host.
    // It must be set before `make()`, which hands the pointer over.
    std::shared_ptr<RecordingLifecycle> lifecycle;
    std::optional<fs::path> root;
    AgentClient client;
    std::unique_ptr<AgentCommandExecutor> executor;
    // Each clock reading a minute later, so snapshots have distinct times.
    int ticks = 0;

    // Overwriting is allowed by default, so a test of the guard has to switch the permission off
    // itself.
    ProjectFixture() { client.allowsDestructive = true; }
    // Root and clock are passed as callbacks on `this`, so later changes to `root` are seen
    // without building again. The clock starts at exactly 760000000 and adds 60 per reading. A
    // second call replaces the earlier executor.
    AgentCommandExecutor& make() {
        executor = std::make_unique<AgentCommandExecutor>(
            arranger, nullptr, [this] { return root; }, [this] { return Date(760000000 + 60.0 * ticks++); },
            [] { return uint64_t{1}; }, AgentCommandExecutor::TransportBridgeProvider{}, lifecycle);
        return *executor;
    }
    AgentCommandExecutor::Outcome run(M method, Value params = Value::object({})) {
        return executor->execute(method, std::optional<Value>(std::move(params)), client);
    }
    AgentAPIError refusal(M method, Value params = Value::object({})) {
        return projectErrorOf([&] { run(method, std::move(params)); });
    }
    // Makes a four-bar block of 1920 ticks per bar with one note in bar 0 and one at tick 3840,
    // the start of bar 2. Exporting bars 0 to 1 therefore drops the second note.
    void addNotes() {
        const Track track = arranger->addTrackWithSound("gm-0", "Piano");
        arranger->mutateTrack(track.id.string(), false, [&](Track& t) {
            Block block;
            block.lengthTicks = 1920 * 4;
            block.notes = std::vector<MIDINote>{MIDINote(60, 100, 0, 480), MIDINote(64, 90, 1920 * 2, 480)};
            t.blocks = {block};
        });
    }
};

// Matches the JSON encoder, which writes a slash as a backslash and a slash. The step of 2 jumps
// over both: in `/a` the slash moves from 0 to 1 and the search goes on at 2. A step of 1 would
// find the same slash again without end.
std::string escapedSlashes(std::string text) {
    for (size_t at = 0; (at = text.find('/', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\/");
    return text;
}

Value pathParams(const fs::path& path) { return Value::object({{"path", Value::string(path.string())}}); }

TEST(AgentExportMethodsTest, ExportMidiWritesAndGuardsExistingFiles) {
    ProjectFixture f;
    f.make();
    const fs::path target = f.dir / "song.mid";
    const auto empty = f.refusal(M::exportMidi, pathParams(target));
    EXPECT_EQ(empty.code(), AgentAPIErrorCode::appState);
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(empty.message().rfind("Nothing to export: ", 0), 0u) << empty.message();
    EXPECT_FALSE(fs::exists(target));

    f.addNotes();
    // Taken after the notes are added, to show below that an export leaves no undo step.
    const size_t depth = f.arranger->undoStack().depth();
    const auto written = f.run(M::exportMidi, pathParams(target));
    EXPECT_EQ(written.auditObject, "file:" + target.string());
    EXPECT_EQ(written.result["path"]->stringValue(), target.string());
    EXPECT_EQ(written.result["bytes"]->intValue(), static_cast<int64_t>(fs::file_size(target)));
    // `MThd` is the chunk name that opens a Standard MIDI File.
    EXPECT_EQ(readFile(target).substr(0, 4), "MThd");
    EXPECT_EQ(f.arranger->undoStack().depth(), depth);

    const std::string before = readFile(target);
    // The target exists by now, so the same request has become an overwrite. Without the
    // permission it must be refused with the file's content untouched.
    f.client.allowsDestructive = false;
    EXPECT_EQ(f.refusal(M::exportMidi, pathParams(target)).code(), AgentAPIErrorCode::destructiveDenied);
    EXPECT_EQ(readFile(target), before);

    // Only the first bar: the second note is left out.
    f.client.allowsDestructive = true;
    const fs::path part = f.dir / "part.mid";
    f.run(M::exportMidi, Value::object({{"path", Value::string(part.string())},
                                        {"range", Value::array({Value::number(0), Value::number(1)})}}));
    EXPECT_LT(fs::file_size(part), fs::file_size(target));
    // A range that is no array is refused and leaves the file alone; null counts as absent.
    const std::string partBefore = readFile(part);
    EXPECT_EQ(f.refusal(M::exportMidi,
                        Value::object({{"path", Value::string(part.string())}, {"range", Value::string("1-3")}}))
                  .message(),
              "'range' must be an array.");
    EXPECT_EQ(readFile(part), partBefore);
    f.run(M::exportMidi, Value::object({{"path", Value::string(part.string())}, {"range", Value::null()}}));
    // Null exports the whole song, and the bytes equal the first export: the same arrangement has
    // to give the same file each time.
    EXPECT_EQ(readFile(part), before);

    // In turn an empty range, a negative start, a single element and an end that is text. They are
    // arrays, so they get past the check above and share this second message.
    for (const Value& range :
         {Value::array({Value::number(2), Value::number(2)}), Value::array({Value::number(-1), Value::number(2)}),
          Value::array({Value::number(1)}), Value::array({Value::number(0), Value::string("2")})}) {
        const auto error = f.refusal(M::exportMidi,
                                     Value::object({{"path", Value::string(part.string())}, {"range", range}}));
        EXPECT_EQ(error.message(), "'range' must be [start_bar, end_bar] with end > start.") << range.encodedString();
    }
    EXPECT_EQ(f.refusal(M::exportMidi, pathParams("relative.mid")).code(), AgentAPIErrorCode::invalidPath);
}

TEST(AgentExportMethodsTest, AFailedMidiWriteIsAnIOFailureAndKeepsTheOldFile) {
    // Permission bits do not hold back a superuser, so the test has to run as an ordinary user.
    // When the helper returns true, this process has nothing left to check.
    if (testing::rerunAsOrdinaryUser()) return;
    ProjectFixture f;
    f.make();
    f.addNotes();
    // The temporary file beside the target cannot be made in a folder without write permission.
    const fs::path folder = f.dir / "ro";
    fs::create_directory(folder);
    const fs::path target = folder / "song.mid";
    // The old file must be in place before the folder loses its write permission.
    writeFileAtomically(target, "old");
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(folder.c_str(), W_OK) == 0) GTEST_SKIP() << "running with rights that ignore permissions";
    const auto error = f.refusal(M::exportMidi, pathParams(target));
    // Write permission is given back before the checks, so that the temporary folder can be
    // cleared away whatever they find.
    fs::permissions(folder, fs::perms::owner_all);
    // Either code is accepted, since an unwritable folder may be noticed while the path is checked
    // or during the write.
    EXPECT_TRUE(error.code() == AgentAPIErrorCode::ioFailure || error.code() == AgentAPIErrorCode::invalidPath)
        << error.message();
    // Notes were added, so a refusal for an empty song would mean that the write was never tried.
    EXPECT_EQ(error.message().find("Nothing to export"), std::string::npos);
    EXPECT_EQ(readFile(target), "old");
}

TEST(AgentProjectMethodsTest, WithoutAHostEveryFileOperationIsUnsupported) {
    ProjectFixture f;
    f.make();
    const fs::path package = f.dir / "song.qarnzip";
    // The package and the backup must exist, or the path checks would refuse them before the
    // missing host is noticed. Their content is not reached.
    writeFileAtomically(package, "PK");
    const fs::path backup = f.dir / "b.json";
    writeFileAtomically(backup, "{}");
    const std::pair<M, Value> calls[] = {
        {M::saveProjectAs, pathParams(f.dir / "saved")},
        {M::exportPackage, pathParams(f.dir / "out.qarnzip")},
        {M::newProject, Value::object({})},
        {M::openProject, pathParams(f.dir.path())},
        {M::openPackage, pathParams(package)},
        {M::restoreBackup, pathParams(backup)},
    };
    // Code and message are the same for the six methods, so an agent can recognise a missing host
    // without knowing which operation it asked for.
    for (const auto& [method, params] : calls) {
        const auto error = f.refusal(method, params);
        EXPECT_EQ(error.code(), AgentAPIErrorCode::unsupported) << toString(method);
        EXPECT_EQ(error.message(), "Project file operations are not available in this host.");
    }
    // Paths are checked first: a missing folder never reaches the host test.
    EXPECT_EQ(f.refusal(M::openProject, pathParams(f.dir / "missing")).code(), AgentAPIErrorCode::notFound);
}

TEST(AgentProjectMethodsTest, SaveExportOpenNewAndRestoreThroughTheHost) {
    ProjectFixture f;
    f.lifecycle = std::make_shared<RecordingLifecycle>(f.arranger);
    f.make();
    const fs::path folder = f.dir / "saved";
    const auto saved = f.run(M::saveProjectAs, pathParams(folder));
    // The recording host does not touch the disk, so the folder was created by the executor.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(saved.result["overwritten"]->boolValue(), false);
    EXPECT_EQ(saved.result["arrangement_path"]->stringValue(), (folder / "arrangement.json").string());
    EXPECT_EQ(saved.auditObject, "file:" + (folder / "arrangement.json").string());
    // The encoder sorts the keys, so `audio_track_count` comes first although the snapshot lists
    // the root first. The path has to be escaped to match.
    EXPECT_EQ(saved.result["project"]->encodedString(), R"({"audio_track_count":1,"name":"Song","root":")" +
                                                            escapedSlashes(folder.string()) +
                                                            R"(","thread_count":0,"track_count":2})");

    // The host saved nothing, so the test puts the file there. Its presence is what turns the next
    // save into an overwrite, first denied and then reported as `overwritten`.
    writeFileAtomically(folder / "arrangement.json", "{}");
    f.client.allowsDestructive = false;
    EXPECT_EQ(f.refusal(M::saveProjectAs, pathParams(folder)).code(), AgentAPIErrorCode::destructiveDenied);
    f.client.allowsDestructive = true;
    EXPECT_EQ(f.run(M::saveProjectAs, pathParams(folder)).result["overwritten"]->boolValue(), true);

    // A flag of another kind is refused before the host is asked; null counts as not given.
    EXPECT_EQ(f.refusal(M::exportPackage, Value::object({{"path", Value::string((f.dir / "song.zip").string())},
                                                         {"include_sounds", Value::string("yes")}}))
                  .message(),
              "'include_sounds' must be a boolean.");
    const auto package = f.run(M::exportPackage, Value::object({{"path", Value::string((f.dir / "song.zip").string())},
                                                                {"include_sounds", Value::null()}}));
    // The requested ending `.zip` was replaced by `.qarnzip` before the host was called.
    EXPECT_EQ(f.lifecycle->calls.back(), "package " + (f.dir / "song.qarnzip").string());
    EXPECT_EQ(package.result["include_sounds"]->boolValue(), false);
    EXPECT_EQ(package.result["bytes"]->intValue(), 123);

    // Set long after `make()`, yet reported as the previous root, because the executor asks for
    // the root through its callback.
    f.root = folder;
    const auto fresh = f.run(M::newProject);
    EXPECT_EQ(fresh.result["previous_root"]->stringValue(), folder.string());
    // The new project has no folder yet, so its root is an explicit null and not a missing member.
    EXPECT_EQ((*fresh.result["project"])["root"]->isNull(), true);
    EXPECT_EQ(fresh.auditObject, "project:new");
    f.root.reset();
    EXPECT_TRUE(f.run(M::newProject).result["previous_root"]->isNull());

    const auto opened = f.run(M::openProject, pathParams(folder));
    EXPECT_EQ(opened.auditObject, "project:" + folder.string());
    EXPECT_EQ(f.lifecycle->calls.back(), "open " + folder.string());

    const fs::path backup = f.dir / "backup.json";
    writeFileAtomically(backup, "{}");
    EXPECT_EQ(f.run(M::restoreBackup, pathParams(backup)).auditObject, "backup:" + backup.string());
    writeFileAtomically(f.dir / "backup.txt", "{}");
    // The file exists and has the same content as the accepted backup, so the ending alone
    // decides.
    EXPECT_EQ(f.refusal(M::restoreBackup, pathParams(f.dir / "backup.txt")).code(), AgentAPIErrorCode::invalidPath);

    // Host failures reach the agent mapped.
    f.lifecycle->failure = AgentProjectFileError(AgentProjectFileError::Kind::noProjectOpen);
    EXPECT_EQ(f.refusal(M::exportPackage, pathParams(f.dir / "x.qarnzip")).code(), AgentAPIErrorCode::appState);
    f.lifecycle->failure = AgentProjectFileError(AgentProjectFileError::Kind::openFailed, "bad");
    EXPECT_EQ(f.refusal(M::openProject, pathParams(folder)).message(), "Cannot open project: bad");
}

TEST(AgentProjectMethodsTest, OpenPackageRefusesAnOccupiedDestinationBeforeInstalling) {
    ProjectFixture f;
    f.lifecycle = std::make_shared<RecordingLifecycle>(f.arranger);
    f.make();
    const fs::path package = f.dir / "song.qarnzip";
    writeFileAtomically(package, "not a zip");
    // With no destination given, the folder is the package's path without its ending:
    // `song.qarnzip` goes to `song`. The package is no archive, so an error about the destination
    // shows that the folder is checked before the package is opened.
    fs::create_directory(f.dir / "song");
    writeFileAtomically(f.dir / "song" / "arrangement.json", "{}");
    const auto occupied = f.refusal(M::openPackage, pathParams(package));
    EXPECT_EQ(occupied.code(), AgentAPIErrorCode::ioFailure);
    EXPECT_EQ(occupied.message(), "Destination already contains a project: '" + (f.dir / "song").string() +
                                      "'. Choose another destination (or delete it first).");
    // A damaged package installs nothing and never reaches the host.
    const auto damaged = f.refusal(M::openPackage,
                                   Value::object({{"path", Value::string(package.string())},
                                                  {"destination", Value::string((f.dir / "d").string())}}));
    EXPECT_EQ(damaged.code(), AgentAPIErrorCode::ioFailure);
    EXPECT_EQ(damaged.message().rfind("Cannot install package: ", 0), 0u);
    EXPECT_FALSE(fs::exists(f.dir / "d" / "arrangement.json"));
    // Neither attempt may ask the host to open anything, the occupied folder as little as the
    // damaged package.
    EXPECT_TRUE(f.lifecycle->calls.empty());
    // Opening insists on the ending `.qarnzip`, whereas the export above corrects `.zip` by
    // itself.
    writeFileAtomically(f.dir / "song.zip", "PK");
    EXPECT_EQ(f.refusal(M::openPackage, pathParams(f.dir / "song.zip")).code(), AgentAPIErrorCode::invalidPath);
}

TEST(AgentSnapshotMethodsTest, SaveListRestoreAndDelete) {
    ProjectFixture f;
    f.make();
    for (M method : {M::saveSnapshot, M::listSnapshots, M::restoreSnapshot, M::deleteSnapshot}) {
        // Restore and delete need an id. `abc` is not a valid one, yet the error is about the
        // missing project, so the project is checked before the id.
        const bool named = method == M::restoreSnapshot || method == M::deleteSnapshot;
        const auto error = f.refusal(
            method, named ? Value::object({{"snapshot", Value::string("abc")}}) : Value::object(Value::Object{}));
        EXPECT_EQ(error.code(), AgentAPIErrorCode::appState);
        EXPECT_EQ(error.message(), "No project is open \u2014 create or open a project before using snapshots.");
    }
    f.root = f.dir.path();
    int announced = 0;
    auto observer = NotificationCenter::defaultCenter().addObserver(AlternateTakeStore::takeSavedNotification,
                                                                    [&](const Notification&) { ++announced; });

    // 121 characters, one above the limit.
    EXPECT_EQ(f.refusal(M::saveSnapshot, Value::object({{"name", Value::string(std::string(121, 'n'))}})).message(),
              "'name' exceeds 120 characters.");
    const auto first = f.run(M::saveSnapshot,
                             Value::object({{"name", Value::string("   ")}, {"summary", Value::string("s")}}));
    EXPECT_EQ(first.result["skipped"]->boolValue(), false);
    // A name of blanks is trimmed to nothing and accepted, not refused.
    EXPECT_EQ(first.result["name"]->stringValue(), "");
    EXPECT_EQ(first.result["origin"]->stringValue(), "manual");
    // This is the clock's first reading, so the refused requests before it did not use up a tick.
    EXPECT_EQ(first.result["created_at"]->stringValue(), Date(760000000).iso8601());
    EXPECT_EQ(first.result["snapshot_count"]->intValue(), 1);
    const std::string id = *first.result["id"]->stringValue();
    EXPECT_EQ(first.auditObject, "snapshot:" + id);
    EXPECT_EQ(announced, 1);

    // Sameness is judged by the content, not the name: `B` is not stored, and the result points to
    // the existing snapshot with the count still 1.
    const auto again = f.run(M::saveSnapshot, Value::object({{"name", Value::string("B")}}));
    EXPECT_EQ(again.result["skipped"]->boolValue(), true);
    EXPECT_EQ(again.result["reason"]->stringValue(), "identical_to_latest");
    EXPECT_EQ(again.result["id"]->stringValue(), id);
    EXPECT_EQ(again.result["snapshot_count"]->intValue(), 1);
    EXPECT_EQ(again.auditObject, "snapshot:duplicate");

    f.addNotes();
    const std::string second =
        *f.run(M::saveSnapshot, Value::object({{"name", Value::string("With notes")}})).result["id"]->stringValue();
    const Value list = f.run(M::listSnapshots).result;
    EXPECT_EQ(list["count"]->intValue(), 2);
    EXPECT_EQ(list["project_root"]->stringValue(), f.dir.path().string());
    // The summary belongs to the first snapshot, so the list runs from oldest to newest.
    EXPECT_EQ((*list["snapshots"]->arrayValue())[0]["summary"]->stringValue(), "s");

    // Restore the empty project, then undo it.
    EXPECT_EQ(f.refusal(M::restoreSnapshot, Value::object({{"snapshot", Value::string("abc")}})).message(),
              "'snapshot' must be a version id (UUID string).");
    const int64_t depth = static_cast<int64_t>(f.arranger->undoStack().depth());
    // The id is sent in lower case and must still be found, while the audit object keeps the
    // stored spelling.
    const auto restored = f.run(M::restoreSnapshot,
                                Value::object({{"snapshot", Value::string(unicode::lowercased(id))}}));
    EXPECT_EQ(restored.auditObject, "snapshot:" + id);
    // The first snapshot was saved before `addNotes`, so it holds no tracks. Restoring is one
    // undoable edit, and the undo below brings the piano track back.
    EXPECT_EQ(restored.result["track_count"]->intValue(), 0);
    EXPECT_EQ(restored.result["undo_depth"]->intValue(), depth + 1);
    EXPECT_EQ(f.arranger->arrangement().tracks.size(), 0u);
    f.run(M::undo);
    EXPECT_EQ(f.arranger->arrangement().tracks.size(), 1u);

    // A well-formed id passes the format check that stopped `abc`, so this reaches the lookup and
    // gets the other message.
    const std::string unknown = UUID::random().string();
    EXPECT_EQ(f.refusal(M::deleteSnapshot, Value::object({{"snapshot", Value::string(unknown)}})).message(),
              "Unknown snapshot id '" + unknown + "'.");
    const auto deleted = f.run(M::deleteSnapshot, Value::object({{"snapshot", Value::string(second)}}));
    EXPECT_EQ(deleted.result["deleted"]->boolValue(), true);
    EXPECT_EQ(deleted.result["snapshot_count"]->intValue(), 1);
    EXPECT_EQ(f.run(M::listSnapshots).result["count"]->intValue(), 1);
    // Two more since the first save, over a skipped save, a stored one, a list, a restore and a
    // delete, so not every snapshot request announces a change.
    EXPECT_EQ(announced, 3);
}

}  // namespace
}  // namespace qarn
