/*
 * Moves a project from one document per chat thread to a single document. The retained thread
 * lives on as the project itself, the documents of other threads become alternate takes, and the
 * threads folder then goes to the archive. migrateIfNeeded decides whether there is nothing to do,
 * only the archiving to finish, or a full run; run handles the content and hands over to finalize.
 * A plan file carries the progress from one call to the next, so a stopped migration is continued.
 * The thread folder and list are not touched until the content is complete.
 */
#include "storage/LegacyThreadMigrator.h"

#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "foundation/PathComponent.h"
#include "model/document/AlternateTake.h"
#include "model/document/Arrangement.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"
#include "storage/AlternateTakeStore.h"
#include "storage/ProjectDocument.h"
#include "storage/ThreadStore.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

using Plan = LegacyThreadMigrator::Plan;
using Report = LegacyThreadMigrator::Report;
using Meta = ThreadStore::Meta;

// This text tells the user that threads.json and threads/ are as they were, so it fits only
// failures before finalize. The next one promises no more than the list, because the folder may
// have been moved by then.
constexpr const char* abortPrefix = "[LegacyThreadMigrator] 迁移中止（threads.json 与 threads/ 原样保留）：";
constexpr const char* finalizeLogPrefix = "[LegacyThreadMigrator] 归档收尾失败（threads.json 保留，下次续跑）：";
constexpr const char* finalizeReasonPrefix = "归档收尾失败：";
constexpr const char* backupFolderName = "root-before-migration";
constexpr const char* takeSummary = "迁移自对话";

// What a user reads of any error.
std::string localizedDescription(const std::exception& e) { return e.what(); }

fs::path threadsFolder(const fs::path& root) { return ThreadStore::appDataDirectory(root) / "threads"; }

// A missing file, text that does not decode and a different version all give nothing, and the
// migration then proceeds as if there had never been a plan. The read itself is outside the try,
// so a file that is there but cannot be read throws to the caller.
std::optional<Plan> readPlan(const fs::path& root) {
    const std::optional<std::string> bytes = ThreadStore::readStoreFile(LegacyThreadMigrator::migrationFileURL(root));
    if (!bytes) return std::nullopt;
    try {
        Plan plan = Plan::fromJson(json::parse(*bytes));
        if (plan.version != LegacyThreadMigrator::migrationVersion) return std::nullopt;
        return plan;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void writePlan(const Plan& plan, const fs::path& root) {
    // Encoding comes first, so a plan that cannot be encoded fails before the disk is touched.
    const std::string bytes = AtomicJSONFile::encode(plan.toJson());
    fs::create_directories(LegacyThreadMigrator::archiveDirectory(root));
    AtomicJSONFile::write(bytes, LegacyThreadMigrator::migrationFileURL(root));
}

// Nothing means that the list is missing or does not decode; a list that decodes but has no
// entries comes back as an empty vector.
std::optional<std::vector<Meta>> readThreadList(const fs::path& root) {
    const std::optional<std::string> bytes = ThreadStore::readStoreFile(ThreadStore::metasFileURL(root));
    if (!bytes) return std::nullopt;
    std::vector<Meta> metas;
    try {
        metas = ThreadStore::decodeMetas(*bytes, Date::now());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::set<std::string> seen;
    std::vector<Meta> unique;
    // The first entry of an identifier wins and the order is kept: A, B, A gives A, B. Without
    // this, a thread listed twice could become two takes in one run.
    for (Meta& meta : metas)
        if (seen.insert(meta.id).second) unique.push_back(std::move(meta));
    return unique;
}

// A thread's state read without a log line; nothing for an identifier that names no folder. A
// file that is there but cannot be read throws FileError.
std::optional<ThreadStore::State> readThreadState(const fs::path& root, const std::string& id) {
    // The identifier comes from a file and is about to become part of a path, so it is checked
    // before stateFileURL sees it.
    if (!ThreadStore::isValidThreadID(id)) return std::nullopt;
    const std::optional<std::string> bytes = ThreadStore::readStoreFile(ThreadStore::stateFileURL(root, id));
    if (!bytes) return std::nullopt;
    try {
        return ThreadStore::decodeState(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// No state, no document in it and a document that does not decode all look the same here. The
// caller decides what that means: run skips another thread but aborts for the retained one.
std::optional<Arrangement> arrangementOf(const std::optional<ThreadStore::State>& state) {
    if (!state || !state->arrangementData) return std::nullopt;
    const auto& data = *state->arrangementData;
    try {
        return Arrangement::fromJson(
            json::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The older layout kept a document per thread; the thread store never writes one.
bool hasPerThreadDocuments(const std::vector<Meta>& metas, const fs::path& root) {
    // One thread with document data is enough. Only its presence is tested, not whether it
    // decodes, so a project whose thread documents are damaged still enters the migration, where
    // those threads are recorded as skipped.
    for (const Meta& meta : metas) {
        const auto state = readThreadState(root, meta.id);
        if (state && state->arrangementData) return true;
    }
    return false;
}

// The list must not be empty, and the result refers into it, so it has to outlive the reference.
// The main thread wins whatever its date. Otherwise the latest update wins, and the strict
// comparison keeps the earlier entry on a tie: with times 5, 9, 9 the second one is retained.
const Meta& retainedMeta(const std::vector<Meta>& metas) {
    for (const Meta& meta : metas)
        if (meta.id == ThreadStore::mainThreadID) return meta;
    const Meta* latest = &metas.front();
    for (const Meta& meta : metas)
        if (meta.updatedAt > latest->updatedAt) latest = &meta;
    return *latest;
}

// A custom title made only of white space counts as none.
std::string takeName(const Meta& meta) {
    if (meta.customTitle) {
        std::string trimmed = unicode::trimmed(*meta.customTitle);
        if (!trimmed.empty()) return trimmed;
    }
    return meta.title;
}

// Either leftover is enough. finalize moves the folder before it removes the list, so a stop
// between the two leaves the list alone.
bool needsArchiveWork(const fs::path& root) {
    return existsNoFollow(threadsFolder(root)) || existsNoFollow(ThreadStore::metasFileURL(root));
}

std::optional<Arrangement> snapshotArrangement(const fs::path& file) {
    const std::optional<std::string> bytes = ThreadStore::readStoreFile(file);
    if (!bytes) return std::nullopt;
    try {
        return ProjectDocument::Snapshot::decode(*bytes).arrangement;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Maps a thread to the first of its listed takes whose document reads. This lets a repeated run
// avoid making a second take for the same thread, even when the earlier run ended before its plan
// was written.
std::map<std::string, std::string> existingTakeIDsByThread(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const AlternateTake& take : AlternateTakeStore::listTakes(root)) {
        if (!take.threadID || out.count(*take.threadID)) continue;
        // A take whose document does not read leaves the thread open for a later take.
        if (snapshotArrangement(AlternateTakeStore::takeDirectory(take.id, root) /
                                AlternateTakeStore::documentFileName))
            out.emplace(*take.threadID, take.id.string());
    }
    return out;
}

// Has to run before writeRootProject and copyThreadChatFilesToRoot, which replace these files. The
// backup folder is made only once there is a file to put in it. A failed copy throws, which stops
// the promotion while the root files are still unchanged.
void backupRootFiles(const fs::path& root) {
    const fs::path backup = LegacyThreadMigrator::archiveDirectory(root) / backupFolderName;
    bool created = false;
    for (const char* name : {"arrangement.json", "ai_history.json", "ai_memory.json"}) {
        const fs::path file = root / name;
        if (!fs::exists(file)) continue;
        if (!created) {
            fs::create_directories(backup);
            created = true;
        }
        // The first run's copy is the one from before the migration: never replaced.
        if (existsNoFollow(backup / name)) continue;
        fs::copy_file(file, backup / name);
    }
}

void writeRootProject(const Arrangement& arrangement, const fs::path& root) {
    const ProjectDocument::Snapshot snapshot(1, arrangement);
    AtomicJSONFile::writeJSON(snapshot.toJson(), ProjectDocument::arrangementFileURL(root));
}

// A chat file that the thread does not have is passed over, so the root's own file of that name
// stays.
void copyThreadChatFilesToRoot(const fs::path& root, const std::string& id) {
    for (const char* name : {"ai_history.json", "ai_memory.json"}) {
        const fs::path source = ThreadStore::threadDirectory(root, id) / name;
        if (!fs::exists(source)) continue;
        // Copied beside the target and renamed over it, so the project's file is never missing.
        const fs::path temporary = root / (temporaryFileStem(name) + UUID::random().string().substr(0, 8));
        try {
            fs::copy_file(source, temporary);
            fs::rename(temporary, root / name);
        } catch (...) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw;
        }
    }
}

// Records the stop in the plan and reports the reason. A failure to write the plan is swallowed,
// since the caller should learn why the run stopped, not that the note about it failed too.
Report abortRun(Plan& plan, const fs::path& root, const std::string& detail) {
    Logger::warn(abortPrefix + detail);
    plan.state = "partial";
    try {
        writePlan(plan, root);
    } catch (const std::exception&) {}
    return Report{static_cast<int64_t>(plan.takes.size()),
                  plan.skipped,
                  plan.retainedThreadID,
                  Report::State::partial,
                  std::nullopt,
                  detail};
}

// Can be repeated: each step first looks whether its source is still there. When a step throws,
// the plan on disk still says content complete and not archived, which sends the next
// migrateIfNeeded straight back here. `migratedTakeCount` is only passed on to the report.
Report finalize(Plan plan, const fs::path& root, int64_t migratedTakeCount) {
    std::optional<fs::path> destination;
    try {
        const fs::path threads = threadsFolder(root);
        if (existsNoFollow(threads)) {
            const fs::path archive = LegacyThreadMigrator::archiveDirectory(root);
            fs::create_directories(archive);
            // The name comes from a file: one that would leave the archive folder is replaced.
            if (!pathcomponent::isPlain(plan.archiveSubdirectory))
                plan.archiveSubdirectory = "threads-" + pathcomponent::utcStamp();
            fs::path target = archive / plan.archiveSubdirectory;
            // A folder already in the archive is neither merged with nor replaced; the moved one
            // gets a random suffix, and the report carries the path really used.
            if (existsNoFollow(target))
                target = archive / (plan.archiveSubdirectory + "-" + UUID::random().string().substr(0, 8));
            fs::rename(threads, target);
            destination = target;
        }
        // The list goes last. If the move above fails, it is still in place beside the threads it
        // describes.
        const fs::path list = ThreadStore::metasFileURL(root);
        if (existsNoFollow(list)) fs::remove(list);
    } catch (const std::exception& e) {
        Logger::warn(finalizeLogPrefix + describeError(e));
        return Report{migratedTakeCount,      plan.skipped, plan.retainedThreadID,
                      Report::State::partial, destination,  finalizeReasonPrefix + localizedDescription(e)};
    }
    plan.contentComplete = true;
    plan.archived = true;
    plan.state = "done";
    // The archiving has happened by now, so failing to note it does not turn the report into a
    // partial one.
    try {
        writePlan(plan, root);
    } catch (const std::exception&) {}
    return Report{migratedTakeCount,   plan.skipped, plan.retainedThreadID,
                  Report::State::done, destination,  std::nullopt};
}

Plan newPlan(const std::string& retainedThreadID) {
    Plan plan;
    plan.migratedAt = Date::now();
    plan.retainedThreadID = retainedThreadID;
    // The archive name is fixed when the plan is made, so a run that continues the plan archives
    // under the same name.
    plan.archiveSubdirectory = "threads-" + pathcomponent::utcStamp();
    return plan;
}

// Moves the plan of a finished migration aside before a new one is written.
void keepFinishedPlan(const Plan& oldPlan, const fs::path& root) {
    const fs::path current = LegacyThreadMigrator::migrationFileURL(root);
    if (!existsNoFollow(current)) return;
    // An old archive folder "threads-S" gives "migration-threads-S.json". When a file of that name
    // exists it is kept, and the current plan is simply overwritten by the write that follows in
    // run.
    const std::string name = "migration-" + oldPlan.archiveSubdirectory + ".json";
    // A name from the file that is not one plain file name is not used: the plan is overwritten.
    if (!pathcomponent::isPlain(name)) return;
    const fs::path target = LegacyThreadMigrator::archiveDirectory(root) / name;
    if (existsNoFollow(target)) return;
    fs::rename(current, target);
}

// Carries out the content steps in a fixed order: store the plan, make the takes, promote the
// retained thread, save the session state, mark the content complete, then archive. `metas` must
// not be empty. `oldPlan` matters only for setting a finished plan aside; `plan` is the record
// that is filled in, and a failure hands it to abortRun with what was reached so far.
Report run(const fs::path& root, const std::optional<Plan>& oldPlan, Plan& plan, const std::vector<Meta>& metas) {
    const Meta& retained = retainedMeta(metas);

    try {
        fs::create_directories(LegacyThreadMigrator::archiveDirectory(root));
        if (oldPlan && oldPlan->archived) keepFinishedPlan(*oldPlan, root);
        // Stored before any take is made, so a project that cannot be written to stops here, with
        // no content copied.
        writePlan(plan, root);
    } catch (const std::exception& e) {
        return abortRun(plan, root, localizedDescription(e));
    }

    int64_t made = 0;
    try {
        // The takes found on disk, not those in the plan, decide which threads are done, because
        // the plan is not written after each capture.
        const std::map<std::string, std::string> existing = existingTakeIDsByThread(root);
        for (const Meta& meta : metas) {
            if (meta.id == retained.id || existing.count(meta.id)) continue;
            const std::optional<Arrangement> arrangement = arrangementOf(readThreadState(root, meta.id));
            // A thread without a usable document does not hold up the others; its files go to the
            // archive with the whole folder. A state file that cannot be read at all throws
            // instead and aborts the run.
            if (!arrangement) {
                bool listed = false;
                // A continued plan may already list this thread from the run before, so it is not
                // added twice.
                for (const auto& s : plan.skipped) listed = listed || s.threadID == meta.id;
                if (!listed) plan.skipped.push_back({meta.id, LegacyThreadMigrator::skippedReason});
                continue;
            }
            AlternateTake record;
            record.id = UUID::random();
            record.name = takeName(meta);
            record.createdAt = Date::now();
            record.origin = AlternateTake::TakeOrigin::manual;
            record.threadID = meta.id;
            record.summary = takeSummary;
            const AlternateTake saved = AlternateTakeStore::capture(*arrangement, root, record);
            plan.takes.push_back({meta.id, saved.id.string()});
            ++made;
        }
    } catch (const std::exception& e) {
        return abortRun(plan, root, localizedDescription(e));
    }

    std::optional<ThreadStore::State> retainedState;
    try {
        retainedState = readThreadState(root, retained.id);
    } catch (const std::exception& e) {
        // Its undo history would be lost with the thread folder's archiving.
        return abortRun(plan, root, localizedDescription(e));
    }
    // The main thread needs no promotion: the project files at the root are left as they are.
    if (retained.id != ThreadStore::mainThreadID) {
        const std::optional<Arrangement> arrangement = arrangementOf(retainedState);
        // The retained thread cannot be skipped like the others, since its document is to become
        // the project.
        if (!arrangement) return abortRun(plan, root, "保留对话 " + retained.id + " 的 state.json 不可解码，迁移中止");
        // Once promoted, the root files may have been edited, and copying the thread over them
        // again would undo that. The flag is set only after all three steps, so a failure in
        // between repeats them; the backup keeps its first copies meanwhile.
        if (!plan.rootPromoted) {
            try {
                backupRootFiles(root);
                writeRootProject(*arrangement, root);
                copyThreadChatFilesToRoot(root, retained.id);
                plan.rootPromoted = true;
            } catch (const std::exception& e) {
                return abortRun(plan, root, localizedDescription(e));
            }
        }
    }

    try {
        // The document as it now stands, with the retained thread's undo history; the thread's own
        // state when the document cannot be read or encoded.
        ThreadStore::State session = retainedState.value_or(ThreadStore::State{});
        if (const auto document = snapshotArrangement(ProjectDocument::arrangementFileURL(root))) {
            try {
                const std::string text = json::write(document->toJson());
                session.arrangementData = std::vector<uint8_t>(text.begin(), text.end());
            } catch (const std::exception&) {}
        }
        // Gives the undo history a place outside the thread folder before finalize moves that
        // folder away.
        ThreadStore::saveSessionState(session, root);
    } catch (const std::exception& e) {
        return abortRun(plan, root, localizedDescription(e));
    }

    // From the moment this is on disk, later calls only finish the archiving and make no more
    // takes. It must therefore not be set before the takes, the root files and the session state
    // are written.
    plan.contentComplete = true;
    try {
        writePlan(plan, root);
    } catch (const std::exception& e) {
        return abortRun(plan, root, localizedDescription(e));
    }
    return finalize(plan, root, made);
}

}  // namespace

// --- Records -----------------------------------------------------------------------------------

Json LegacyThreadMigrator::TakePlan::toJson() const { return Json{{"threadID", threadID}, {"takeID", takeID}}; }

LegacyThreadMigrator::TakePlan LegacyThreadMigrator::TakePlan::fromJson(const Json& json, const std::string& path) {
    const JsonReader reader(json, path);
    return {reader.require<std::string>("threadID"), reader.require<std::string>("takeID")};
}

Json LegacyThreadMigrator::Skipped::toJson() const { return Json{{"threadID", threadID}, {"reason", reason}}; }

LegacyThreadMigrator::Skipped LegacyThreadMigrator::Skipped::fromJson(const Json& json, const std::string& path) {
    const JsonReader reader(json, path);
    return {reader.require<std::string>("threadID"), reader.require<std::string>("reason")};
}

Json LegacyThreadMigrator::Plan::toJson() const {
    Json out = Json::object();
    out["version"] = version;
    out["migratedAt"] = AtomicJSONFile::encodeDate(migratedAt, true);
    out["retainedThreadID"] = retainedThreadID;
    out["rootPromoted"] = rootPromoted;
    out["contentComplete"] = contentComplete;
    out["archived"] = archived;
    out["archiveSubdirectory"] = archiveSubdirectory;
    // Both arrays are created before their loops, so an empty list is written as [] and its key is
    // still there to read back.
    out["takes"] = Json::array();
    for (const TakePlan& take : takes) out["takes"].push_back(take.toJson());
    out["skipped"] = Json::array();
    for (const Skipped& entry : skipped) out["skipped"].push_back(entry.toJson());
    out["state"] = state;
    return out;
}

LegacyThreadMigrator::Plan LegacyThreadMigrator::Plan::fromJson(const Json& json) {
    const JsonReader reader(json);
    Plan plan;
    plan.version = reader.require<int64_t>("version");
    const std::string date = reader.require<std::string>("migratedAt");
    const std::optional<Date> migratedAt = Date::fromISO8601(date);
    // A date that does not parse rejects the whole plan; readPlan then answers with nothing.
    if (!migratedAt) reader.fail("migratedAt", "expected an ISO-8601 date, found \"" + date + "\"");
    plan.migratedAt = *migratedAt;
    plan.retainedThreadID = reader.require<std::string>("retainedThreadID");
    plan.rootPromoted = reader.require<bool>("rootPromoted");
    plan.contentComplete = reader.require<bool>("contentComplete");
    plan.archived = reader.require<bool>("archived");
    plan.archiveSubdirectory = reader.require<std::string>("archiveSubdirectory");
    plan.takes = reader.objects(
        "takes", [](const JsonReader& r) { return TakePlan::fromJson(r.json(), r.path()); }, true);
    plan.skipped = reader.objects(
        "skipped", [](const JsonReader& r) { return Skipped::fromJson(r.json(), r.path()); }, true);
    plan.state = reader.require<std::string>("state");
    return plan;
}

const char* toString(LegacyThreadMigrator::Report::State state) {
    return state == LegacyThreadMigrator::Report::State::done ? "done" : "partial";
}

// Accepts exactly the two spellings that toString gives, which are also the ones stored in the
// plan's state; other text gives nothing.
std::optional<LegacyThreadMigrator::Report::State> reportStateFromString(std::string_view text) {
    if (text == "done") return LegacyThreadMigrator::Report::State::done;
    if (text == "partial") return LegacyThreadMigrator::Report::State::partial;
    return std::nullopt;
}

// --- Paths -------------------------------------------------------------------------------------

fs::path LegacyThreadMigrator::archiveDirectory(const fs::path& projectRoot) {
    return ThreadStore::appDataDirectory(projectRoot) / archiveDirectoryName;
}

fs::path LegacyThreadMigrator::migrationFileURL(const fs::path& projectRoot) {
    return archiveDirectory(projectRoot) / migrationFileName;
}

fs::path LegacyThreadMigrator::sessionStateFileURL(const fs::path& projectRoot) {
    return ThreadStore::sessionStateFileURL(projectRoot);
}

// --- Migration ---------------------------------------------------------------------------------

std::optional<LegacyThreadMigrator::Report> LegacyThreadMigrator::migrateIfNeeded(const fs::path& projectRoot) {
    try {
        const std::optional<Plan> oldPlan = readPlan(projectRoot);
        // An earlier run finished the content but not the archiving. Only that part is repeated,
        // and the report counts 0 takes because none are made now.
        if (oldPlan && oldPlan->contentComplete && !oldPlan->archived) {
            if (!needsArchiveWork(projectRoot)) return std::nullopt;
            return finalize(*oldPlan, projectRoot, 0);
        }

        const std::optional<std::vector<Meta>> metas = readThreadList(projectRoot);
        // Besides ending the call for a missing or undecodable list, this guarantees the entry
        // that retainedMeta needs.
        if (!metas || metas->empty()) return std::nullopt;
        // A list of live threads only: nothing of the older layout to migrate.
        if (!hasPerThreadDocuments(*metas, projectRoot)) return std::nullopt;

        const std::string retainedID = retainedMeta(*metas).id;
        Plan plan;
        // The branch above has already dealt with complete but unarchived plans, so what is
        // continued here is a plan with unfinished content. It keeps its skipped threads, its
        // takes, its archive name and the promotion flag.
        if (!oldPlan || oldPlan->archived || oldPlan->contentComplete) {
            plan = newPlan(retainedID);
        } else {
            plan = *oldPlan;
            // Chosen anew, because the thread list may have changed since the plan was written.
            plan.retainedThreadID = retainedID;
        }
        return run(projectRoot, oldPlan, plan, *metas);
    } catch (const std::exception& e) {
        // A file of the thread store that is there but cannot be read, or an allocation failure:
        // nothing was done, and the threads stay as they are.
        Logger::warn(std::string(abortPrefix) + e.what());
        return std::nullopt;
    }
}

}  // namespace qarn
