/*
 * Converts the mix analysis report and its nested records to JSON and back. The report delegates
 * to its domains, which in turn convert their own lists, so a call on the top record walks the
 * whole tree. Key names are spelled out separately in the writing and reading method of a record
 * and have to match; a key renamed in one alone breaks the round trip. Only stereo and section
 * loudness may be missing from a report, and their absence is kept by leaving the key out.
 */
#include "analysis/MixAnalysisReport.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

namespace {
template <class T> Json mixReportList(const std::vector<T>& items) {
    // Starts as an array because a default Json value is null, so an empty list is written as []
    // and not as null.
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item.toJson());
    return out;
}
// Nested records read with the reader's path so errors name where they are.
template <class T> T mixReportObject(const JsonReader& r, std::string_view key) {
    return r.object(key, [](const JsonReader& inner) { return T::fromJson(inner.json()); });
}
template <class T> std::vector<T> mixReportObjects(const JsonReader& r, std::string_view key) {
    return r.objects(
        key, [](const JsonReader& inner) { return T::fromJson(inner.json()); }, true);
}
}  // namespace

Json LoudnessDomain::toJson() const {
    // nlohmann turns a braced list into an object when its elements are all pairs starting with a
    // string; one element of another shape would make the whole an array.
    return Json{{"integratedLUFS", integratedLUFS},
                {"truePeakDb", truePeakDb},
                {"shortTermContour", shortTermContour},
                {"lra", lra}};
}

LoudnessDomain LoudnessDomain::fromJson(const Json& j) {
    JsonReader r(j);
    // Values are matched to members by position, not by name. Three of the four are doubles, so
    // swapping two would still compile and put numbers in the wrong fields. The same holds for the
    // other records returned as a braced list.
    return {r.require<double>("integratedLUFS"), r.require<double>("truePeakDb"),
            r.list<double>("shortTermContour", true), r.require<double>("lra")};
}

Json SpectrumDomain::OctaveBand::toJson() const { return Json{{"centerHz", centerHz}, {"sharePct", sharePct}}; }

SpectrumDomain::OctaveBand SpectrumDomain::OctaveBand::fromJson(const Json& j) {
    JsonReader r(j);
    return {r.require<double>("centerHz"), r.require<double>("sharePct")};
}

Json SpectrumDomain::toJson() const {
    return Json{{"octaveBands", mixReportList(octaveBands)},
                {"lowSharePct", lowSharePct},
                {"midSharePct", midSharePct},
                {"highSharePct", highSharePct},
                {"spectralCentroidHz", spectralCentroidHz}};
}

SpectrumDomain SpectrumDomain::fromJson(const Json& j) {
    JsonReader r(j);
    // Filled by member name, so the order of these reads does not decide which field gets which
    // value.
    SpectrumDomain s;
    s.octaveBands = mixReportObjects<OctaveBand>(r, "octaveBands");
    s.lowSharePct = r.require<double>("lowSharePct");
    s.midSharePct = r.require<double>("midSharePct");
    s.highSharePct = r.require<double>("highSharePct");
    s.spectralCentroidHz = r.require<double>("spectralCentroidHz");
    return s;
}

Json DynamicsDomain::toJson() const { return Json{{"crestDb", crestDb}, {"onsetDensityPerSec", onsetDensityPerSec}}; }

DynamicsDomain DynamicsDomain::fromJson(const Json& j) {
    JsonReader r(j);
    // Both values are doubles matched by position: crest first, then onset density.
    return {r.require<double>("crestDb"), r.require<double>("onsetDensityPerSec")};
}

Json StereoDomain::toJson() const {
    return Json{{"lrBalanceDb", lrBalanceDb}, {"midSideRatioDb", midSideRatioDb}, {"correlation", correlation}};
}

StereoDomain StereoDomain::fromJson(const Json& j) {
    JsonReader r(j);
    // Three doubles in a row, so the order here has to follow the struct: balance, mid-side ratio,
    // correlation.
    return {r.require<double>("lrBalanceDb"), r.require<double>("midSideRatioDb"), r.require<double>("correlation")};
}

Json TimeDomain::Segment::toJson() const {
    return Json{{"startSec", startSec}, {"endSec", endSec}, {"silent", silent}};
}

TimeDomain::Segment TimeDomain::Segment::fromJson(const Json& j) {
    JsonReader r(j);
    return {r.require<double>("startSec"), r.require<double>("endSec"), r.require<bool>("silent")};
}

Json TimeDomain::toJson() const { return Json{{"segments", mixReportList(segments)}, {"activeRatio", activeRatio}}; }

TimeDomain TimeDomain::fromJson(const Json& j) {
    JsonReader r(j);
    TimeDomain t;
    // Segments go through their own fromJson, while the active ratio is read as stored and not
    // recomputed from them.
    t.segments = mixReportObjects<Segment>(r, "segments");
    t.activeRatio = r.require<double>("activeRatio");
    return t;
}

Json SectionLoudness::toJson() const {
    return Json{{"name", name}, {"startSec", startSec}, {"endSec", endSec}, {"lufs", lufs}};
}

SectionLoudness SectionLoudness::fromJson(const Json& j) {
    JsonReader r(j);
    return {r.require<std::string>("name"), r.require<double>("startSec"), r.require<double>("endSec"),
            r.require<double>("lufs")};
}

Json MixAnalysisReport::toJson() const {
    Json j{{"loudness", loudness.toJson()}, {"spectrum", spectrum.toJson()}, {"dynamics", dynamics.toJson()},
           {"time", time.toJson()},         {"sampleRate", sampleRate},      {"durationSec", durationSec}};
    // Without stereo data the key is left out instead of being written as null.
    if (stereo) j["stereo"] = stereo->toJson();
    // Tests for presence, not for content: an empty list is still written as [], which keeps it
    // distinct from a report that has no section loudness.
    if (sectionLoudness) j["sectionLoudness"] = mixReportList(*sectionLoudness);
    return j;
}

MixAnalysisReport MixAnalysisReport::fromJson(const Json& j) {
    JsonReader r(j);
    MixAnalysisReport report;
    report.loudness = mixReportObject<LoudnessDomain>(r, "loudness");
    report.spectrum = mixReportObject<SpectrumDomain>(r, "spectrum");
    report.dynamics = mixReportObject<DynamicsDomain>(r, "dynamics");
    // Gives no value when the key is absent, which the formatter shows as a mono report.
    report.stereo = r.optionalObject("stereo",
                                     [](const JsonReader& inner) { return StereoDomain::fromJson(inner.json()); });
    report.time = mixReportObject<TimeDomain>(r, "time");
    // The key is checked first because the list helper returns a plain vector and could not
    // express absence. Without the key the optional stays unset.
    if (r.has("sectionLoudness")) report.sectionLoudness = mixReportObjects<SectionLoudness>(r, "sectionLoudness");
    report.sampleRate = r.require<double>("sampleRate");
    report.durationSec = r.require<double>("durationSec");
    return report;
}

}  // namespace qarn
