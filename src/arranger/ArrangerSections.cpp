/*
 * Adds, edits and removes the section markers of the arrangement without touching the music
 * beneath them. Each public method validates its input and works out the new values against the
 * current state, then hands a change to sectionEdit, the shared path for undo, notification and
 * optional sorting. Because sectionEdit records an undo step unconditionally, refusals and
 * requests that change nothing have to return before it is called. Names are checked for
 * duplicates without regard to case, and bar positions are converted to ticks through the time
 * signatures.
 */
#include <cmath>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/ArrangerSectionSupport.h"
#include "model/document/AppConstants.h"
#include "model/document/RecordName.h"
#include "platform/Unicode.h"

namespace qarn {

namespace arranger_sections_detail {

// "段1", "段2", ...: the first that no section is named; gaps are reused.
std::string nextDefaultName(const std::vector<SectionMarker>& sections) {
    // The loop ends because a section can take at most one candidate, so n sections leave a free
    // name by n + 1 at the latest. With 段1 and 段3 present, the result is 段2.
    for (size_t n = 1;; ++n) {
        std::string candidate = "段" + std::to_string(n);
        if (!section_support::indexByName(sections, candidate)) return candidate;
    }
}

// Whether some section already has the name, ignoring case.
bool hasSectionName(const std::vector<SectionMarker>& sections, std::string_view name) {
    // This is stricter than indexByName, where case counts: "Verse" blocks adding "verse" here,
    // although a look-up for "verse" would not find it.
    const std::string folded = unicode::lowercased(name);
    for (const auto& section : sections) {
        if (unicode::canonicallyEquivalent(unicode::lowercased(section.name), folded)) return true;
    }
    return false;
}

int64_t normalizedColor(int64_t colorIndex) {
    const int64_t remainder = colorIndex % 12;
    // The remainder of a negative number is negative or zero in C++, so 12 is added: -1 becomes
    // 11, while 14 becomes 2.
    return remainder < 0 ? remainder + 12 : remainder;
}

struct TickSpan {
    double start;
    double length;
};

// Bars to a span whose length follows the time signatures over it; none when not finite.
std::optional<TickSpan> spanOfBars(double startBar, double lengthBars, const Arrangement& arrangement) {
    // Both ends are converted separately because a bar's length depends on its time signature:
    // start 2 and length 4 convert bars 2 and 6 and take the difference, which is raised to 1 tick
    // if smaller.
    const double start = AppConstants::barToTick(startBar, arrangement.timeSignatures);
    const double end = AppConstants::barToTick(startBar + lengthBars, arrangement.timeSignatures);
    if (!std::isfinite(start) || !std::isfinite(end)) return std::nullopt;
    return TickSpan{start, end - start > 1 ? end - start : 1};
}

bool usableStartAndLength(double startBar, double lengthBars) {
    return std::isfinite(startBar) && std::isfinite(lengthBars) && startBar >= 0 && lengthBars > 0;
}

}  // namespace arranger_sections_detail

void Arranger::sectionEdit(const std::string& label, bool resort, const std::function<void(Arrangement&)>& change) {
    // The undo step must be recorded before the change for it to capture the earlier state.
    recordUndo(label);
    notifyMutation(label);
    assign(change);
    // Sorting is a step of its own after the change, so indices a caller has captured still fit
    // while its change runs. Callers ask for it when a start may have changed or a section was
    // added.
    if (resort) assign([](Arrangement& a) { section_support::sortByTick(a.sections); });
    stampModified();
    notifyMutation(label);
}

bool Arranger::addSection(double startBar, double lengthBars, const std::string& name, const std::string& planText,
                          std::optional<int64_t> colorIndex) {
    std::string trimmedName = RecordName::cleaned(name);
    if (!arranger_sections_detail::usableStartAndLength(startBar, lengthBars)) return false;
    // An empty name is filled in before the duplicate check, so generated and given names go
    // through the same test.
    if (trimmedName.empty()) trimmedName = arranger_sections_detail::nextDefaultName(arrangement_.sections);
    if (arranger_sections_detail::hasSectionName(arrangement_.sections, trimmedName)) return false;
    const auto span = arranger_sections_detail::spanOfBars(startBar, lengthBars, arrangement_);
    if (!span) return false;
    const int64_t color = colorIndex ? arranger_sections_detail::normalizedColor(*colorIndex) : autoSectionColorIndex();
    SectionMarker section(UUID::random(), span->start, span->length, std::move(trimmedName),
                          SectionPlanNode(UUID::random(), planText), color);
    // The section is moved out of the local variable, so the change relies on being applied just
    // once.
    sectionEdit("addSection(startBar:lengthBars:name:planText:colorIndex:)", true,
                [&](Arrangement& a) { a.sections.push_back(std::move(section)); });
    return true;
}

bool Arranger::addDrawnSection(double startBar, double lengthBars) {
    if (!arranger_sections_detail::usableStartAndLength(startBar, lengthBars)) return false;
    const double start = AppConstants::barToTick(startBar, arrangement_.timeSignatures);
    const double end = AppConstants::barToTick(startBar + lengthBars, arrangement_.timeSignatures);
    if (!std::isfinite(start) || !std::isfinite(end)) return false;
    for (const auto& section : arrangement_.sections) {
        // Unlike addSection, a drawn section may not overlap another. Ranges are half-open, so
        // touching is allowed: a new one from 100 to 200 fits directly after one from 0 to 100.
        if (start < section.endTick() && section.startTick < end) return false;
    }
    SectionMarker section(UUID::random(), start, end - start > 1 ? end - start : 1,
                          arranger_sections_detail::nextDefaultName(arrangement_.sections),
                          SectionPlanNode(UUID::random(), ""), autoSectionColorIndex());
    sectionEdit("addDrawnSection(startBar:lengthBars:)", true,
                [&](Arrangement& a) { a.sections.push_back(std::move(section)); });
    return true;
}

void Arranger::addSection(double atBar) {
    if (!std::isfinite(atBar) || !(atBar >= 0)) return;
    const auto& signatures = arrangement_.timeSignatures;
    const double tick = AppConstants::barToTick(atBar, signatures);
    if (!std::isfinite(tick)) return;
    // The tolerance in ticks is measured at the start of the song, so the signature there decides
    // its size.
    const double threshold = AppConstants::barToTick(AppConstants::barEpsilon, signatures);
    const auto& sections = arrangement_.sections;
    std::optional<size_t> holder;
    for (size_t i = 0; i < sections.size(); ++i) {
        // If sections overlap, the first in the list that contains the tick is the one considered
        // for splitting.
        if (sections[i].startTick <= tick && tick < sections[i].endTick()) {
            holder = i;
            break;
        }
    }
    SectionMarker added(UUID::random(), tick, 1, arranger_sections_detail::nextDefaultName(sections),
                        SectionPlanNode(UUID::random(), ""), autoSectionColorIndex());
    const bool split = holder && tick - sections[*holder].startTick > threshold;
    if (split) {
        // Takes the rest of the holder, which must be read before the holder is shortened. Adding
        // at 400 in a section from 0 to 1000 leaves it 400 long, and the new one gets 600.
        added.lengthTicks = sections[*holder].endTick() - tick;
    } else {
        // Without a split, which includes a tick practically on the holder's start, the new
        // section runs for four bars, counted through the signatures.
        const double fourBarsOn = AppConstants::barToTick(AppConstants::tickToBar(tick, signatures) + 4, signatures);
        added.lengthTicks = fourBarsOn - tick > 1 ? fourBarsOn - tick : 1;
    }
    sectionEdit("addSection(atBar:)", true, [&](Arrangement& a) {
        if (split) {
            auto& cut = a.sections[*holder];
            // The holder is shortened before the insert, because inserting may reallocate the list
            // and leave `cut` dangling.
            cut.lengthTicks = tick - cut.startTick;
            a.sections.insert(a.sections.begin() + static_cast<std::ptrdiff_t>(*holder + 1), std::move(added));
        } else {
            a.sections.push_back(std::move(added));
        }
    });
}

std::optional<Arranger::SectionMarkerEditError> Arranger::updateSectionMarker(const std::string& name,
                                                                              const std::optional<std::string>& newName,
                                                                              std::optional<double> startBar,
                                                                              std::optional<double> lengthBars) {
    const auto& sections = arrangement_.sections;
    const auto index = section_support::indexByName(sections, unicode::trimmed(name));
    // Errors are returned as values before any edit begins; an empty result means success,
    // including the case where nothing needed changing.
    if (!index) return SectionMarkerEditError::notFound;
    const SectionMarker& current = sections[*index];

    std::string nextName = current.name;
    if (newName) {
        nextName = RecordName::cleaned(*newName);
        if (nextName.empty()) return SectionMarkerEditError::emptyName;
        // Changing just the case, such as "verse" to "Verse", must skip the duplicate check, since
        // that check would find the section itself.
        const bool onlyCase = unicode::canonicallyEquivalent(unicode::lowercased(nextName),
                                                             unicode::lowercased(current.name));
        if (!onlyCase && arranger_sections_detail::hasSectionName(sections, nextName)) {
            return SectionMarkerEditError::duplicateName;
        }
    }
    if (startBar && !(std::isfinite(*startBar) && *startBar >= 0)) return SectionMarkerEditError::invalidRange;
    if (lengthBars && !(std::isfinite(*lengthBars) && *lengthBars > 0)) return SectionMarkerEditError::invalidRange;

    const auto& signatures = arrangement_.timeSignatures;
    const double start = startBar ? AppConstants::barToTick(*startBar, signatures) : current.startTick;
    double length = current.lengthTicks;
    if (lengthBars) {
        // The bar count runs from the new start, so a section moved and resized in one call is
        // measured where it will lie. Without lengthBars the length stays the same in ticks, even
        // if that is a different number of bars there.
        const double end = AppConstants::barToTick(AppConstants::tickToBar(start, signatures) + *lengthBars,
                                                   signatures);
        length = end - start > 1 ? end - start : 1;
    }
    if (!std::isfinite(start) || !std::isfinite(length)) return SectionMarkerEditError::invalidRange;

    // Case counts in this comparison, so a change of case alone is still written.
    const bool renamed = !unicode::canonicallyEquivalent(nextName, current.name);
    if (!renamed && std::abs(start - current.startTick) <= 0.5 && std::abs(length - current.lengthTicks) <= 0.5) {
        return std::nullopt;
    }
    const size_t position = *index;
    sectionEdit("updateSectionMarker(name:newName:startBar:lengthBars:)", true, [&](Arrangement& a) {
        auto& section = a.sections[position];
        section.name = std::move(nextName);
        section.startTick = start;
        section.lengthTicks = length;
    });
    return std::nullopt;
}

bool Arranger::updateSectionMetadata(const std::string& id, const std::optional<std::string>& name,
                                     std::optional<int64_t> colorIndex, const std::optional<SectionPlanNode>& plan) {
    const auto& sections = arrangement_.sections;
    const auto index = section_support::indexByID(sections, id);
    if (!index) return false;
    const SectionMarker& current = sections[*index];

    std::optional<std::string> nextName;
    if (name) {
        std::string trimmedName = RecordName::cleaned(*name);
        // A name that is empty after cleaning, or equal to the current one, is ignored here and
        // does not stop the colour or plan from being updated.
        if (!trimmedName.empty() && !unicode::canonicallyEquivalent(trimmedName, current.name)) {
            if (arranger_sections_detail::hasSectionName(sections, trimmedName)) return false;
            nextName = std::move(trimmedName);
        }
    }
    // Normalised before the comparison below, so a request for 14 on a section with colour 2
    // counts as no change.
    const std::optional<int64_t> color =
        colorIndex ? std::optional<int64_t>(arranger_sections_detail::normalizedColor(*colorIndex)) : std::nullopt;
    const bool planChanges = plan && !(*plan == current.plan);
    if (!nextName && !planChanges && !(color && *color != current.colorIndex)) return true;

    const size_t position = *index;
    // Name, colour and plan have no bearing on the start tick, so no sorting is requested.
    sectionEdit("updateSectionMetadata(id:name:colorIndex:plan:)", false, [&](Arrangement& a) {
        auto& section = a.sections[position];
        if (nextName) section.name = std::move(*nextName);
        if (planChanges) section.plan = *plan;
        if (color) section.colorIndex = *color;
    });
    return true;
}

void Arranger::removeSection(const std::string& id) {
    const auto index = section_support::indexByID(arrangement_.sections, id);
    if (!index) return;
    sectionEdit("removeSection(id:)", false,
                [&](Arrangement& a) { a.sections.erase(a.sections.begin() + static_cast<std::ptrdiff_t>(*index)); });
}

void Arranger::removeSections(const std::set<std::string>& ids) {
    if (ids.empty()) return;
    std::vector<SectionMarker> kept;
    for (const auto& section : arrangement_.sections) {
        if (!ids.count(section.id.string())) kept.push_back(section);
    }
    // Equal sizes mean that none of the identifiers matched. Otherwise the whole set is removed in
    // a single edit, with one undo step for all of it.
    if (kept.size() == arrangement_.sections.size()) return;
    sectionEdit("removeSections(ids:)", false, [&](Arrangement& a) { a.sections = std::move(kept); });
}

void Arranger::clearSections() {
    if (arrangement_.sections.empty()) return;
    sectionEdit("clearSections()", false, [](Arrangement& a) { a.sections.clear(); });
}

}  // namespace qarn
