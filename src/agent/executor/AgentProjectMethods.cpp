/*
 * Runs the agent's commands that save, export, create, open and restore projects. A command with a
 * path checks that path first, then that a host is present, and only then lets the host act, so a
 * bad path is reported even where there is no host. Calls into the host go through viaHost, which
 * turns their failures into errors the agent understands. The result pairs a JSON payload with a
 * tagged string, such as file: or backup:, that names what the command worked on.
 */
#include <system_error>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentMethodSupport.h"
#include "agent/executor/AgentPathPolicy.h"
#include "storage/ProjectPackage.h"

namespace qarn {

namespace agent_project_detail {

namespace fs = std::filesystem;

// 2 GiB, which is one more than a signed 32-bit integer can hold, so the limit has to stay a
// 64-bit value.
constexpr int64_t maxPackageBytes = 2147483648LL;
// 64 MiB (64 * 1024 * 1024).
constexpr int64_t maxBackupBytes = 67108864LL;
constexpr const char* projectDocumentName = "arrangement.json";

bool holdsProjectDocument(const fs::path& folder) {
    std::error_code error;
    return fs::exists(fs::symlink_status(folder / projectDocumentName, error));
}

// Has to run before projectLifecycle_ is dereferenced, since the pointer may be null; the agent
// then gets an unsupported error instead of a crash.
void requireHost(const std::shared_ptr<AgentProjectLifecycleHost>& host) {
    if (!host) throw AgentAPIError::unsupported("Project file operations are not available in this host.");
}

// A host call whose failures the agent sees as project-file errors.
template <class Call> auto viaHost(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const AgentAPIError&) {
        // Rethrown as it is, so that an error already meant for the agent keeps its own code and
        // message; the handler below would wrap it in a second one.
        throw;
    } catch (const std::exception& error) {
        throw AgentCommandExecutor::projectFileError(error);
    }
}

}  // namespace agent_project_detail

AgentJSONValue AgentCommandExecutor::projectSnapshotPayload(const AgentProjectSnapshot& snapshot) {
    using Value = AgentJSONValue;
    // A project without a folder still gets the root key, with null as its value, so a reader
    // finds the same five keys in each snapshot.
    return Value::object({{"root", snapshot.root ? Value::string(snapshot.root->string()) : Value::null()},
                          {"name", Value::string(snapshot.name)},
                          {"track_count", Value::int_(snapshot.trackCount)},
                          {"audio_track_count", Value::int_(snapshot.audioTrackCount)},
                          {"thread_count", Value::int_(snapshot.threadCount)}});
}

AgentCommandExecutor::Outcome AgentCommandExecutor::saveProjectAs(const AgentParams& params,
                                                                  const AgentClient& client) {
    using Value = AgentJSONValue;
    namespace d = agent_project_detail;
    const std::string given = params.string("path");
    const auto folder = agent_executor_detail::checkedAgentPath(
        given, [&] { return AgentPathPolicy::validateDirectory(given, true); });
    d::requireHost(projectLifecycle_);
    // Has to be asked before the save: afterwards the folder holds the saved document, and a fresh
    // save could no longer be told from an overwrite.
    const bool overwritten = d::holdsProjectDocument(folder);
    // Only replacing an existing project needs the destructive permission; a client without it can
    // still save into a folder that holds no project document.
    if (overwritten && !client.allowsDestructive) throw AgentAPIError::destructiveDenied();
    const auto snapshot = d::viaHost([&] { return projectLifecycle_->saveProject(folder); });
    const std::string documentPath = (folder / d::projectDocumentName).string();
    return {Value::object({{"path", Value::string(folder.string())},
                           {"arrangement_path", Value::string(documentPath)},
                           {"overwritten", Value::bool_(overwritten)},
                           {"project", projectSnapshotPayload(snapshot)}}),
            "file:" + documentPath};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::exportPackage(const AgentParams& params,
                                                                  const AgentClient& client) {
    using Value = AgentJSONValue;
    namespace d = agent_project_detail;
    const std::string given = params.string("path");
    const auto target = agent_executor_detail::checkedAgentPath(
        given, [&] { return AgentPathPolicy::validateOutput(given, ProjectPackage::fileExtension); });
    // An existing file at the target counts as destructive to replace, so it is refused here,
    // before the host is asked to write anything.
    if (target.existed && !client.allowsDestructive) throw AgentAPIError::destructiveDenied();
    const bool includeSounds = params.optionalBool("include_sounds").value_or(false);
    d::requireHost(projectLifecycle_);
    const auto summary = d::viaHost([&] { return projectLifecycle_->exportPackage(target.url, includeSounds); });
    // The reply takes path, size and sound flag from the host's summary, not from the request, so
    // it tells what the host says it wrote.
    const std::string path = summary.path.string();
    return {Value::object({{"path", Value::string(path)},
                           {"bytes", Value::int_(summary.bytes)},
                           {"include_sounds", Value::bool_(summary.includeSounds)}}),
            "file:" + path};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::newProject() {
    using Value = AgentJSONValue;
    namespace d = agent_project_detail;
    d::requireHost(projectLifecycle_);
    // Read while the old project is still the open one; after the host's newProject() its root
    // could no longer be reported as previous_root.
    const auto previous = openProjectRoot();
    const auto snapshot = d::viaHost([&] { return projectLifecycle_->newProject(); });
    return {Value::object({{"project", projectSnapshotPayload(snapshot)},
                           {"previous_root", previous ? Value::string(previous->string()) : Value::null()}}),
            std::string("project:new")};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::openProject(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_project_detail;
    const std::string given = params.string("path");
    const auto folder = agent_executor_detail::checkedAgentPath(
        given, [&] { return AgentPathPolicy::validateDirectory(given, false); });
    d::requireHost(projectLifecycle_);
    const auto snapshot = d::viaHost([&] { return projectLifecycle_->openProject(folder); });
    return {Value::object({{"path", Value::string(folder.string())}, {"project", projectSnapshotPayload(snapshot)}}),
            "project:" + folder.string()};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::openPackage(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_project_detail;
    const std::string given = params.string("path");
    const auto package = agent_executor_detail::checkedAgentPath(given, [&] {
        return AgentPathPolicy::validateInput(given, {ProjectPackage::fileExtension}, d::maxPackageBytes);
    });
    std::filesystem::path destination;
    if (const auto requested = params.optionalString("destination")) {
        destination = agent_executor_detail::checkedAgentPath(
            *requested, [&] { return AgentPathPolicy::validateDirectory(*requested, true); });
    } else {
        // Without a destination the package goes into a folder beside it, named after the file
        // without its last extension: a package in /music whose stem is Demo.v2 is installed into
        // /music/Demo.v2.
        destination = package.url.parent_path() / package.url.stem();
    }
    // Applies to a requested and to a derived destination alike. The destructive permission does
    // not lift it: an existing project is never installed over from here.
    if (d::holdsProjectDocument(destination))
        throw AgentAPIError::ioFailure("Destination already contains a project: '" + destination.string() +
                                       "'. Choose another destination (or delete it first).");
    // Has to come before the install, or a package would be unpacked to disk with no host there to
    // open it.
    d::requireHost(projectLifecycle_);
    ProjectPackage::InstallResult installed;
    // The install does not go through viaHost: it is not a host call, and its failures are
    // reported as I/O errors that name the install step.
    try {
        installed = ProjectPackage::install(package.url, destination);
    } catch (const std::exception& error) {
        throw AgentAPIError::ioFailure("Cannot install package: " + describeError(error));
    }
    // Opens the root that the install reports, not the destination passed in, so the opened
    // project and project_root in the reply agree.
    const auto snapshot = d::viaHost([&] { return projectLifecycle_->openProject(installed.projectRoot); });
    const std::string path = package.url.string();
    return {Value::object({{"path", Value::string(path)},
                           {"project_root", Value::string(installed.projectRoot.string())},
                           {"imported_sounds", Value::int_(installed.importedSounds)},
                           {"skipped_sounds", Value::int_(installed.skippedSounds)},
                           {"project", projectSnapshotPayload(snapshot)}}),
            "package:" + path};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::restoreBackup(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_project_detail;
    const std::string given = params.string("path");
    const auto archive = agent_executor_detail::checkedAgentPath(
        given, [&] { return AgentPathPolicy::validateInput(given, {"json"}, d::maxBackupBytes); });
    // The archive has already passed the extension and size checks, so the host is not handed a
    // file above maxBackupBytes.
    d::requireHost(projectLifecycle_);
    const auto snapshot = d::viaHost([&] { return projectLifecycle_->restoreBackup(archive.url); });
    const std::string path = archive.url.string();
    return {Value::object({{"path", Value::string(path)}, {"project", projectSnapshotPayload(snapshot)}}),
            "backup:" + path};
}

}  // namespace qarn
