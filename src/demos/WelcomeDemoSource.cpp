/*
 * Builds the welcome demo's source tree in the form the demo tool validates: a one-entry manifest
 * and a project document in a folder named after the entry's id. write calls the other two methods
 * and stores their results; nothing is kept between calls.
 */
#include "demos/WelcomeDemoSource.h"

#include <nlohmann/json.hpp>

#include "demos/DemoProjectFactory.h"
#include "foundation/AtomicJSONFile.h"
#include "platform/Files.h"
#include "storage/ProjectDocument.h"

namespace qarn {

DemoManifest WelcomeDemoSource::manifest() {
    DemoManifest manifest;
    manifest.projects.emplace_back(demoID, nameKey, summaryKey, "pop", "1", 0, true);
    auto& entry = manifest.projects.back();
    entry.name = InlineLocalizedText{"欢迎曲", "Welcome Song"};
    entry.summary = InlineLocalizedText{"四轨流行小品：钢琴、贝斯、主旋律与鼓，C 大调 120 BPM。",
                                        "A short pop song for piano, bass, lead and drums in C major at 120 BPM."};
    return manifest;
}

Arrangement WelcomeDemoSource::arrangement() {
    Arrangement song = DemoProjectFactory::makeArrangement("welcome-loop", 4.0);
    // validateArrangement reports audio tracks in a demo source as an error. The order list is
    // then rebuilt from the remaining tracks, so that it cannot name a removed one.
    song.audioTracks.clear();
    song.trackOrder.clear();
    for (const auto& track : std::as_const(song.tracks)) song.trackOrder.push_back(track.id.string());
    return song;
}

void WelcomeDemoSource::write(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::create_directories(root / demoID, ec);
    if (ec) throw FileError(root / demoID, "create the folder", ec.value());
    AtomicJSONFile::write(AtomicJSONFile::encode(manifest().toJson()), root / "manifest.json");
    AtomicJSONFile::write(ProjectDocument::Snapshot(ProjectDocument::currentVersion, arrangement()).encode(),
                          root / demoID / "project.json");
}

}  // namespace qarn
