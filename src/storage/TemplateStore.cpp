/*
 * Treats each visible folder with an arrangement document under the templates root as a template,
 * so the disk itself is the list and no index has to be kept in step. Scanning and installing both
 * go through makeTemplate, which reads the document for its facts and falls back to a given name
 * when that fails. Installing unpacks into a hidden staging folder and renames it at the end, so a
 * scan does not list a half-unpacked package. File system errors are collected in error codes and
 * turned into FileError by throwIf, except in scan, which returns what it could read.
 */
#include "storage/TemplateStore.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "foundation/AppPaths.h"
#include "foundation/L10n.h"
#include "foundation/PathComponent.h"
#include "platform/Files.h"
#include "platform/Numeric.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"
#include "storage/ProjectDocument.h"
#include "storage/ProjectPackage.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// Gives nothing for a document that is missing, malformed, over the size limit or of a newer
// project version. Exceptions stop here so that one bad template does not end a whole scan.
std::optional<Arrangement> readableDocument(const fs::path& folder) {
    try {
        auto snapshot = ProjectDocument::Snapshot::decode(
            readFile(ProjectDocument::arrangementFileURL(folder), ProjectDocument::maxDocumentBytes));
        if (snapshot.projectVersion > ProjectDocument::currentVersion) return std::nullopt;
        return std::move(snapshot.arrangement);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The fallback name is set first and replaced only by a document name that is not blank, so a
// template with an unreadable document still has an id, a folder and a name to show.
TemplateStore::UserTemplate makeTemplate(const fs::path& folder, std::string id, const std::string& fallbackName) {
    TemplateStore::UserTemplate result;
    result.id = std::move(id);
    result.directory = folder;
    result.name = fallbackName;
    const std::optional<Arrangement> document = readableDocument(folder);
    if (!document) return result;

    std::string name = unicode::trimmed(document->name);
    if (!name.empty()) result.name = std::move(name);
    // std::round takes halves away from zero, so 97.5 becomes 98; without a tempo slot the value
    // is 120.
    result.bpm = int64FromWhole(std::round(document->tempos.empty() ? 120.0 : document->tempos.front().tempo));
    if (!document->timeSignatures.empty()) {
        const TimeSignatureSlot& slot = document->timeSignatures.front();
        // Either number being different is enough: 3/4 and 4/8 are both written out.
        if (slot.beatsPerBar != 4 || slot.beatUnit != 4)
            result.timeSignature = std::to_string(slot.beatsPerBar) + "/" + std::to_string(slot.beatUnit);
    }
    if (!document->keys.empty()) result.key = document->keys.front().key;
    result.mode = document->mode;
    return result;
}

void throwIf(const std::error_code& ec, const fs::path& path, const char* operation) {
    if (ec) throw FileError(path, operation, ec.value());
}

// Removes the staging folder however installation ends.
struct StagingCleanup {
    fs::path folder;
    ~StagingCleanup() {
        std::error_code ec;
        // After a successful rename the folder no longer exists and this does nothing. The
        // error-code form is used because a file system exception leaving a destructor would end
        // the program.
        fs::remove_all(folder, ec);
    }
};

}  // namespace

// --- Errors --------------------------------------------------------------------------------

TemplateStore::StoreError::StoreError(Case c, std::string message, std::string payload)
    : Error(std::move(message)), case_(c), payload_(std::move(payload)) {}

TemplateStore::StoreError TemplateStore::StoreError::notAPackage(std::string fileName) {
    // The message is built before the name is moved into the payload; the other order would quote
    // a moved-from string.
    std::string message = "「" + fileName + "」不是 .qarnzip 工程包";
    return StoreError(Case::notAPackage, std::move(message), std::move(fileName));
}

TemplateStore::StoreError TemplateStore::StoreError::templateNotFound(std::string id) {
    std::string message = "模板不存在（" + id + "）";
    return StoreError(Case::templateNotFound, std::move(message), std::move(id));
}

std::string TemplateStore::StoreError::describe() const {
    return std::string(case_ == Case::notAPackage ? "notAPackage" : "templateNotFound") + "(\"" + payload_ + "\")";
}

// --- Folders and listing ---------------------------------------------------------------------

fs::path TemplateStore::root(const std::optional<fs::path>& base) {
    // The argument of value_or is evaluated even when a base is given, so appSupportRoot() is
    // called either way.
    return base.value_or(AppPaths::appSupportRoot()) / templatesDirectoryName;
}

fs::path TemplateStore::projectsRoot(const std::optional<fs::path>& base) {
    return base.value_or(AppPaths::appSupportRoot()) / projectsDirectoryName;
}

std::vector<TemplateStore::UserTemplate> TemplateStore::scan(const std::optional<fs::path>& base) {
    const fs::path templates = root(base);
    std::vector<UserTemplate> result;
    std::error_code ec;
    fs::directory_iterator it(templates, ec);
    // A templates folder that does not exist yet is simply an empty list.
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while advancing ends the listing but keeps the templates found so far.
        if (ec) break;
        const std::string name = it->path().filename().string();
        // This also hides the ".staging-" folder of an installation under way.
        if (name.starts_with(".")) continue;
        std::error_code statusError;
        // A link is not a template folder: only what really lives here is listed.
        const fs::file_status status = it->symlink_status(statusError);
        if (statusError || !fs::is_directory(status)) continue;
        if (!existsNoFollow(ProjectDocument::arrangementFileURL(it->path()))) continue;
        result.push_back(makeTemplate(it->path(), name, name));
    }

    struct Keyed {
        std::string name;
        std::string id;
        UserTemplate value;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(result.size());
    for (UserTemplate& t : result) {
        // Braced initialisers are evaluated from left to right, so both sort keys are taken before
        // the template is moved. Normalising once here also spares doing it in every comparison.
        keyed.push_back({unicode::normalizedNFC(t.name), unicode::normalizedNFC(t.id), std::move(t)});
    }
    // UTF-8 byte order is code-point order; the canonical forms make equivalent texts equal.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
    result.clear();
    for (Keyed& k : keyed) result.push_back(std::move(k.value));
    return result;
}

// --- Installing, deleting, duplicating -------------------------------------------------------

TemplateStore::UserTemplate TemplateStore::installPackage(const fs::path& packageAt,
                                                          const std::optional<fs::path>& base) {
    // The extension includes its dot: "Song.QARNZIP" gives ".QARNZIP", compared as "qarnzip". The
    // empty test must come first, since substr(1) throws on an empty string.
    const std::string extension = packageAt.extension().string();
    if (extension.empty() || unicode::lowercased(extension.substr(1)) != ProjectPackage::fileExtension)
        throw StoreError::notAPackage(packageAt.filename().string());

    const fs::path templates = root(base);
    std::error_code ec;
    fs::create_directories(templates, ec);
    throwIf(ec, templates, "Could not create the folder");

    const std::string id = UUID::random().string();
    // Declared before the unpacking so that its destructor also runs when install throws. The
    // folder lies beside the final one, which lets the step below be a plain rename instead of a
    // copy.
    const StagingCleanup staging{templates / (".staging-" + id)};
    ProjectPackage::install(packageAt, staging.folder);

    const fs::path folder = templates / id;
    fs::rename(staging.folder, folder, ec);
    throwIf(ec, folder, "Could not move the template into place");
    return makeTemplate(folder, id, packageAt.stem().string());
}

void TemplateStore::deleteTemplate(const std::string& id, const std::optional<fs::path>& base) {
    // The leading-dot test also keeps a staging folder from being deleted through its name.
    if (!pathcomponent::isPlain(id) || id.starts_with(".") || id.find('\\') != std::string::npos)
        throw StoreError::templateNotFound(id);
    const fs::path folder = root(base) / id;
    // A folder without the arrangement document is not a template, so it is reported as not found
    // and left alone.
    if (!existsNoFollow(ProjectDocument::arrangementFileURL(folder))) throw StoreError::templateNotFound(id);
    std::error_code ec;
    fs::remove_all(folder, ec);
    throwIf(ec, folder, "Could not remove the template");
}

std::string TemplateStore::projectFolderName(const std::string& displayName) {
    // Trimming comes first and shortening last: "  A/B:C " becomes "A-B-C". The limit counts
    // characters, not bytes, so a multi-byte character is not split.
    std::string name = unicode::trimmed(displayName);
    // NUL would end the name early in every system call, so it is replaced like the separators.
    for (char& c : name)
        if (c == '/' || c == ':' || c == '\0') c = '-';
    // A name made of separators alone, such as "/", has become "-" by now and is kept; only a
    // blank one gets the untitled name.
    if (name.empty()) name = L10n::shared().t(untitledNameKey);
    if (unicode::characterCount(name) > maxProjectNameCharacters)
        name = unicode::truncated(name, maxProjectNameCharacters);
    return name;
}

fs::path TemplateStore::duplicate(const fs::path& templateDirectory, const std::string& displayName,
                                  const fs::path& toProjectsRoot) {
    std::error_code ec;
    fs::create_directories(toProjectsRoot, ec);
    throwIf(ec, toProjectsRoot, "Could not create the folder");

    const std::string name = projectFolderName(displayName);
    fs::path destination = toProjectsRoot / name;
    // The number is added after shortening, so a 60-character name that is taken becomes 62
    // characters with " 2".
    for (int suffix = 2; existsNoFollow(destination); ++suffix)
        destination = toProjectsRoot / (name + " " + std::to_string(suffix));

    // Links inside the template are copied as links, not as the files they point to. No overwrite
    // option is given, so a file already at the destination is an error.
    fs::copy(templateDirectory, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    throwIf(ec, destination, "Could not copy the template");
    return destination;
}

}  // namespace qarn
