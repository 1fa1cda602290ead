/*
 * Imports in two passes over a sorted list of instrument files. The first reads bank, program and
 * name from each path, picks a family, rewrites the sample references and writes the instrument;
 * the second copies the samples that the written instruments named. SamplePlanner joins the
 * passes: it settles once per family and name where a sample goes, so the rewritten reference and
 * the later copy agree. A file that cannot be taken adds one issue and the loop moves on.
 */
#include "library/SFZLibraryImporter.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "foundation/PathComponent.h"
#include "library/SFZSampleReference.h"
#include "library/SFZTreeFiles.h"
#include "platform/Files.h"
#include "platform/Unicode.h"

namespace qarn::SFZLibraryImporter {

namespace fs = std::filesystem;

namespace {

// A whole decimal integer with an optional sign; `overflow` when it does not fit.
struct ImporterNumber {
    // Not meaningful once overflow is set; callers test overflow first.
    int64_t value = 0;
    bool overflow = false;
};

// "-07" gives -7, while "12a", "" and a lone "+" give nullopt.
std::optional<ImporterNumber> importerNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    ImporterNumber n;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tested before multiplying, because signed overflow is undefined. The scan goes on after
        // an overflow so that a later non-digit still turns the whole text down.
        if (n.value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) n.overflow = true;
        else n.value = n.value * 10 + (c - '0');
    }
    if (negative) n.value = -n.value;
    return n;
}

// An overflowing number is shown as it was written, since its value was never fully computed.
std::string importerNumberText(const ImporterNumber& n, std::string_view written) {
    return n.overflow ? std::string(written) : std::to_string(n.value);
}

// Three digits are a minimum, not a limit: 5 gives "005" and 1000 gives "1000".
std::string importerPadded(int64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%03lld", static_cast<long long>(value));
    return buffer;
}

// Code-point order of the composed form; text that is not UTF-8 sorts by its bytes.
std::string importerSortKey(const std::string& text) {
    return unicode::isValidUTF8(text) ? unicode::normalizedNFC(text) : text;
}

void importerSort(std::vector<std::string>& list) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(list.size());
    // The key is computed before the string is moved: std::move is only a cast here, and the move
    // itself happens inside emplace_back. Keys are built once per string instead of at each
    // comparison, and names with equal keys keep their incoming order.
    for (std::string& s : list) keyed.emplace_back(importerSortKey(s), std::move(s));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    list.clear();
    for (auto& [key, s] : keyed) list.push_back(std::move(s));
}

// Where one library sample goes in one family's samples folder.
struct ImportedSample {
    // File name inside the family's samples folder, which may differ from the library's name when
    // that one is taken.
    std::string target;
    bool missing = false;  // not in the library's samples folder
    bool copy = false;     // false: an equal file is already there
};

// Remembers each decision, so asking again for the same family and name returns the same target.
// The returned reference stays valid through later calls, because inserting into a std::map does
// not move its elements. It only plans; the copying is left to importLibrary.
class SamplePlanner {
public:
    SamplePlanner(fs::path from, fs::path into) : from_(std::move(from)), into_(std::move(into)) {}

    const ImportedSample& place(InstrumentFamily family, const std::string& name) {
        auto& placed = placements_[family];
        if (auto it = placed.find(name); it != placed.end()) return it->second;
        std::map<std::string, fs::path>& taken = taken_[family];
        ImportedSample p;
        const fs::path source = from_ / "samples" / name;
        std::error_code ec;
        if (!pathcomponent::isPlain(name) || !fs::is_regular_file(source, ec)) {
            // A missing sample keeps its own name, so the rewritten reference still shows which
            // file is wanted.
            p.target = name;
            p.missing = true;
        } else {
            const fs::path folder = into_ / std::string(toString(family)) / "samples";
            if (const auto placed = sfztree::placeSample(folder, name, source, taken)) {
                p.target = placed->target;
                p.copy = placed->copy;
            } else {
                // No free name: the copy is left out, as one that fails.
                p.target = name;
            }
        }
        // Every outcome is entered, missing names too, and handed to placeSample for the family's
        // later samples. If the target is already present, emplace leaves the earlier source. This
        // must precede the next line, which moves p away.
        taken.emplace(p.target, source);
        return placed.emplace(name, std::move(p)).first->second;
    }

private:
    fs::path from_;
    fs::path into_;
    std::map<InstrumentFamily, std::map<std::string, ImportedSample>> placements_;
    std::map<InstrumentFamily, std::map<std::string, fs::path>> taken_;
};

// Bank 128 is drum whatever exactMap says; then the first exact match of bank and program wins,
// and otherwise the program alone decides. The cast to uint8_t loses nothing because the caller
// has already limited program to 0-127.
InstrumentFamily importerResolveFamily(int64_t bank, int64_t program,
                                       const std::vector<std::tuple<int64_t, int64_t, InstrumentFamily>>& exactMap) {
    if (bank == 128) return InstrumentFamily::drum;
    for (const auto& [b, p, family] : exactMap)
        if (b == bank && p == program) return family;
    return instrument_family::family(static_cast<uint8_t>(program), false);
}

}  // namespace

ImportResult importLibrary(const fs::path& from, const fs::path& into, const MembersProvider& membersProvider) {
    ImportResult result;
    const std::optional<sfztree::Listing> listing = sfztree::listRecursively(from);
    if (!listing) {
        result.issues.push_back("无法读取目录：" + from.string());
        return result;
    }

    // Filled in the declared order of the families, so when two of them list the same bank and
    // program the earlier one wins. An empty provider leaves the list empty and the program
    // decides outside bank 128.
    std::vector<std::tuple<int64_t, int64_t, InstrumentFamily>> exactMap;
    for (const InstrumentFamily family : instrument_family::allCases)
        if (membersProvider)
            for (const InstrumentMember& m : membersProvider(family)) exactMap.emplace_back(m.bank, m.program, family);

    std::vector<std::string> paths;
    for (const std::string& p : listing->paths)
        if (sfztree::hasInstrumentExtension(p)) paths.push_back(p);
    // The order matters beyond looks: it decides which of two files with the same number is taken
    // and which of two samples gets a contested name first.
    importerSort(paths);

    std::set<std::string> usedKeys;
    std::map<InstrumentFamily, std::set<std::string>> sampleNames;
    SamplePlanner planner(from, into);

    for (const std::string& path : paths) {
        const std::string file = SFZSampleReference::lastPathComponent(path);
        std::optional<ImporterNumber> bank;
        std::string bankText;
        // The first path piece that is a whole number is the bank, so "Pads/008/012_Warm.sfz"
        // gives 8. Either slash separates pieces; npos is the largest size_t, so min picks
        // whichever separator comes first. The file name is tried last and fails because of its
        // extension.
        for (size_t start = 0; start < path.size() && !bank;) {
            const size_t stop = std::min(path.find('/', start), path.find('\\', start));
            const std::string_view piece = std::string_view(path).substr(
                start, stop == std::string::npos ? std::string::npos : stop - start);
            if (!piece.empty() && (bank = importerNumber(piece))) bankText = std::string(piece);
            if (stop == std::string::npos) break;
            start = stop + 1;
        }
        if (!bank) {
            result.issues.push_back(file + ": 路径无数字 bank 目录，跳过");
            continue;
        }
        // The tree holds banks 0 to 65535 only; a file outside would be written but never found.
        if (bank->overflow || bank->value < 0 || bank->value > 65535) {
            result.issues.push_back(file + ": bank=" + importerNumberText(*bank, bankText) + " 越界（0-65535），跳过");
            continue;
        }
        // Drops the four characters of ".sfz", which the extension filter on paths has ensured.
        const std::string_view stem = std::string_view(file).substr(0, file.size() - 4);
        const size_t underscore = stem.find('_');
        const std::optional<ImporterNumber> program = underscore == std::string_view::npos
                                                          ? std::nullopt
                                                          : importerNumber(stem.substr(0, underscore));
        if (!program) {
            result.issues.push_back(file + ": 文件名非 NNN_{名称}.sfz，跳过（不猜测）");
            continue;
        }
        if (program->overflow || program->value < 0 || program->value > 127) {
            result.issues.push_back(file + ": program=" + importerNumberText(*program, stem.substr(0, underscore)) +
                                    " 越界（0-127），跳过");
            continue;
        }
        // Only the first underscore separates: "012_Grand_Soft.sfz" is program 12 with the name
        // "Grand_Soft".
        const std::string name(stem.substr(underscore + 1));
        if (name.empty()) {
            result.issues.push_back(file + ": 名称为空，跳过");
            continue;
        }
        const InstrumentFamily family = importerResolveFamily(bank->value, program->value, exactMap);
        const std::string familyName(toString(family));
        // Built from the parsed numbers, so folders "8" and "008" collide. The key is claimed
        // before the file is read, and stays claimed if reading or writing then fails.
        const std::string key = familyName + ":" + std::to_string(bank->value) + ":" + std::to_string(program->value);
        if (!usedKeys.insert(key).second) {
            result.issues.push_back(file + ": (family=" + familyName + ", bank=" + std::to_string(bank->value) +
                                    ", program=" + std::to_string(program->value) + ") 重号，跳过");
            continue;
        }
        const std::optional<std::string> text = sfztree::readInstrumentText(from / path);
        if (!text) {
            result.issues.push_back(file + ": 读取失败，跳过");
            continue;
        }
        // Collects the name from every value, including those returned unchanged for lack of
        // "samples/", so their samples are looked up and copied too. The new path is relative to
        // the bank folder: from drum/128, "../samples/kick.wav" leads to drum/samples/kick.wav.
        std::set<std::string> names;
        const std::string rewritten = SFZSampleReference::rewrite(*text, [&](const std::string& value) {
            const std::string sample = SFZSampleReference::lastPathComponent(value);
            if (!sample.empty()) names.insert(sample);
            if (value.rfind("samples/") == std::string::npos) return value;
            // Where the flat copy puts the file, under the name it is stored as.
            return "../samples/" + planner.place(family, sample).target;
        });
        const fs::path bankFolder = into / familyName / importerPadded(bank->value);
        std::error_code ignored;
        fs::create_directories(bankFolder, ignored);
        const std::string outName = importerPadded(program->value) + "_" + name + ".sfz";
        try {
            writeFileAtomically(bankFolder / outName, rewritten);
        } catch (const FileError& e) {
            result.issues.push_back(file + ": 写入失败 " + e.describe());
            continue;
        }
        ++result.importedAssets;
        result.importedAssetPaths.push_back(familyName + "/" + importerPadded(bank->value) + "/" + outName);
        // Merged only after the write succeeded, so an instrument that was not written brings no
        // samples along.
        sampleNames[family].merge(names);
    }

    // Runs after all instruments are written; the sets make a sample used by several instruments
    // of one family count and copy once.
    for (auto& [family, names] : sampleNames) {
        const fs::path folder = into / std::string(toString(family)) / "samples";
        std::error_code ignored;
        fs::create_directories(folder, ignored);
        std::vector<std::string> sorted(names.begin(), names.end());
        importerSort(sorted);
        for (const std::string& name : sorted) {
            // Returns the decision made during rewriting; a name whose reference was left
            // unchanged is placed here for the first time, unless another instrument already had
            // it placed.
            const ImportedSample& p = planner.place(family, name);
            if (p.missing) {
                result.issues.push_back(std::string(toString(family)) + ": 样本缺失 samples/" + name);
                continue;
            }
            // With copy_options::none an existing target is an error, not overwritten. When copy
            // is false an equal file is already there, and it counts as well.
            if (p.copy) fs::copy_file(from / "samples" / name, folder / p.target, fs::copy_options::none, ignored);
            ++result.copiedSamples;
        }
    }
    return result;
}

}  // namespace qarn::SFZLibraryImporter
