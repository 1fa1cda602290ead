// Agent parameters of the track, note, track-version, controller-data and automation methods, run against a small
// project whose identifiers are fixed (tracks ...0001 to ...0003, audio track ...0004, blocks ...0011 and ...0012,
// notes ...0021 to ...0023, version ...0031): only agent errors escape; a refused call leaves the
// project as it was; every answer encodes; a write makes at most one undo step, whose undo gives
// the project back; version lists stay within the limit plus the newest rollback.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "AgentMethodFuzz.h"
#include "FuzzSupport.h"
#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"

namespace {

qarn::UUID fixedID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *qarn::UUID::fromString(text);
}

qarn::Arrangement trackEditProject() {
    using namespace qarn;
    Arrangement doc;
    Track keys(fixedID(1));
    keys.soundID = "gm-0";
    MIDINote low(fixedID(21)), mid(fixedID(22)), high(fixedID(23));
    low.note = 60, low.velocity = 90, low.startTick = 0, low.durationTicks = 480;
    mid.note = 64, mid.velocity = 100, mid.startTick = 960, mid.durationTicks = 480;
    high.note = 67, high.velocity = 110, high.startTick = 0, high.durationTicks = 240;
    Block first(0, 1920, {low, mid});
    first.id = fixedID(11);
    Block second(3840, 1920, {high});
    second.id = fixedID(12);
    keys.blocks = {first, second};
    keys.versions.emplace_back(fixedID(31), Date(0), TrackVersion::Source::user, std::string("A"),
                               TrackSnapshot::capture(keys, {}));
    Track parent(fixedID(2)), layer(fixedID(3));
    parent.isAggregate = true;
    parent.layerIDs = {layer.id};
    layer.aggregateID = parent.id;
    AudioTrackItem audio;
    audio.id = fixedID(4);
    doc.tracks = {keys, parent, layer};
    doc.audioTracks = {audio};
    for (const auto* id : {&keys.id, &parent.id, &layer.id, &audio.id}) doc.trackOrder.push_back(id->string());
    return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qarn::AgentAPIMethod;
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const std::uint8_t selector = input.byte();
    static const AgentAPIMethod methods[] = {
        AgentAPIMethod::deleteTrack,        AgentAPIMethod::deleteTracks,
        AgentAPIMethod::clearProject,       AgentAPIMethod::clearNotes,
        AgentAPIMethod::deleteNotes,        AgentAPIMethod::updateNotes,
        AgentAPIMethod::renameTrack,        AgentAPIMethod::setBlockMute,
        AgentAPIMethod::listTrackVersions,  AgentAPIMethod::createTrackVersion,
        AgentAPIMethod::switchTrackVersion, AgentAPIMethod::renameTrackVersion,
        AgentAPIMethod::deleteTrackVersion, AgentAPIMethod::writeCC,
        AgentAPIMethod::writeAutomation,    AgentAPIMethod::deleteAutomation,
    };
    auto arranger = std::make_shared<qarn::Arranger>();
    arranger->setArrangement(trackEditProject());
    const qarn::Arrangement before = arranger->arrangement();
    const auto run = qarn::fuzz::runAgentMethod(arranger, methods, selector, input.rest());
    if (!run || !run->outcome) return 0;
    for (const auto& track : arranger->arrangement().tracks)
        QARN_FUZZ_REQUIRE(track.versions.size() <= qarn::Arranger::trackVersionLimit + 1);
    if (run->undoPushes == 1) {
        arranger->undo();
        QARN_FUZZ_REQUIRE(arranger->arrangement().tracks == before.tracks);
        QARN_FUZZ_REQUIRE(arranger->arrangement().audioTracks == before.audioTracks);
        QARN_FUZZ_REQUIRE(arranger->arrangement().automation == before.automation);
    }
    return 0;
}
