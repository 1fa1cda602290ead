/*
 * Each indexed instrument file is checked twice, first for its place in the tree and then for its
 * content, and what is found becomes a finding that can phrase itself. `review` fills only the
 * fields its reason needs, and `sentence` reads only those, so the two must be changed together.
 * The place check uses the asset's indexed values alone; the content check opens the file.
 */
#include "library/SFZTreeReview.h"

#include "foundation/L10n.h"
#include "sfz/Parser.h"
#include "sfz/SampleCheck.h"

namespace qarn {

namespace fs = std::filesystem;

std::string SFZTreeFinding::sentence() const {
    const L10n& l10n = L10n::shared();
    switch (reason) {
        case Reason::otherFamily: {
            const std::string family(toString(programFamily));
            // The suggested folder ends in "/0" because `review` raises this finding for bank 0
            // only.
            return l10n.t("sfzLibrary.finding.otherFamily", L10n::Values{{"file", file},
                                                                         {"program", std::to_string(program)},
                                                                         {"family", family},
                                                                         {"folder", family + "/0"}});
        }
        case Reason::unreadable: return l10n.t("sfzLibrary.finding.unreadable", L10n::Values{{"file", file}});
        case Reason::noRegion: return l10n.t("sfzLibrary.finding.noRegion", L10n::Values{{"file", file}});
        case Reason::missingSamples: {
            // The names are joined with commas, as in "a.wav, b.wav". The trailing dots need both
            // a full list of names and more missing regions than names, because several regions
            // may lack the same sample.
            std::string listed;
            for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
            // Names are listed once each, up to the reader's few.
            if (names.size() >= sfz::Parser::reportedNames && missing > names.size()) listed += ", ...";
            return l10n.t("sfzLibrary.finding.missingSamples", L10n::Values{{"file", file},
                                                                            {"missing", std::to_string(missing)},
                                                                            {"regions", std::to_string(regions)},
                                                                            {"names", listed}});
        }
    }
    // Every reason returns above; this is reached only by a value outside the enumeration.
    return file;
}

std::vector<SFZTreeFinding> SFZTreeReview::review(const std::vector<SFZAsset>& assets, const fs::path& root,
                                                  const std::atomic<bool>* stop) {
    std::vector<SFZTreeFinding> out;
    for (const SFZAsset& asset : assets) {
        // Relaxed order is enough, as the flag only asks for an end and no other data is read on
        // the strength of it. A null `stop` means the review runs to completion.
        if (stop && stop->load(std::memory_order_relaxed)) break;
        SFZTreeFinding finding;
        finding.file = asset.fileURL.lexically_relative(root).generic_string();
        // `lexically_relative` gives an empty path when no relative form exists, for example under
        // a different root name; the full path then keeps the finding identifiable.
        if (finding.file.empty()) finding.file = asset.fileURL.string();
        const InstrumentFamily programFamily = instrument_family::family(asset.program, false);
        // Drums and the other banks are played only by the sounds that name them.
        if (asset.family != InstrumentFamily::drum && asset.bank == 0 && programFamily != asset.family) {
            // A copy is stored so that `finding` stays free for the content check below. A
            // misplaced file with missing samples thus yields two findings, the misplacement
            // first.
            SFZTreeFinding other = finding;
            other.reason = SFZTreeFinding::Reason::otherFamily;
            other.program = asset.program;
            other.programFamily = programFamily;
            out.push_back(std::move(other));
        }
        // The order of the tests matters: the report may be read only once it is known to exist,
        // and a file without regions is reported as that before samples are considered.
        const std::optional<sfz::LoadReport> report = sfz::checkInstrumentFile(asset.fileURL);
        if (!report) {
            finding.reason = SFZTreeFinding::Reason::unreadable;
        } else if (report->regions == 0) {
            finding.reason = SFZTreeFinding::Reason::noRegion;
        } else if (report->missingSamples > 0) {
            finding.reason = SFZTreeFinding::Reason::missingSamples;
            finding.missing = report->missingSamples;
            finding.regions = report->regions;
            finding.names = report->missingSampleNames;
        } else {
            // Nothing is wrong with the content, so the prepared finding is dropped; one about the
            // place has already been stored.
            continue;
        }
        out.push_back(std::move(finding));
    }
    return out;
}

}  // namespace qarn
