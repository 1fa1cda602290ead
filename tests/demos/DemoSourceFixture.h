#pragma once
// Demo source trees built by the tests: a manifest and one project.json per demo, whose track
// objects may carry the source-only keys "preset", "layerFx" and "bus".
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "demos/DemoManifest.h"
#include "model/document/Arrangement.h"
#include "storage/ProjectDocument.h"
#include "support/FileText.h"

namespace qarn::testing {

struct DemoSourceTrack {
    Json extra = Json::object();  // keys merged into the track object
};

inline Track demoNoteTrack(const std::string& name, const std::string& soundID, bool drums = false) {
    Track track(soundID, {Block(0, 1920, {MIDINote()})});
    track.customName = name;
    track.isDrumTrack = drums;
    return track;
}

// Writes "<root>/<id>/project.json": the snapshot of `arrangement` with `trackExtras[i]` merged
// into track i and `arrangementExtra` into the arrangement object.
inline void writeDemoProject(const std::filesystem::path& root, const std::string& id, const Arrangement& arrangement,
                             const std::map<size_t, Json>& trackExtras = {},
                             const Json& arrangementExtra = Json::object()) {
    Json document = ProjectDocument::Snapshot(1, arrangement).toJson();
    for (const auto& [index, extra] : trackExtras) document["arrangement"]["tracks"][index].update(extra);
    document["arrangement"].update(arrangementExtra);
    writeText(root / id / "project.json", document.dump(2));
}

inline void writeDemoManifest(const std::filesystem::path& root, const DemoManifest& manifest) {
    writeText(root / "manifest.json", manifest.toJson().dump(2));
}

inline Json reverbDeclaration(double mix) { return Json{{"kind", {{"builtin", {{"_0", "Reverb"}}}}}, {"mix", mix}}; }

inline Json declarationOf(const std::string& type) { return Json{{"kind", {{"builtin", {{"_0", type}}}}}}; }

}  // namespace qarn::testing
