// Agent parameters of the song-structure, marker and loop methods, run against a small project,
// and chord names: only agent errors escape; a refused call leaves the project as it was; every
// answer encodes; a write makes at most one undo step; a chord that reads has a note-name root and bass and a known
// type.
#include <cstdint>
#include <memory>

#include "AgentMethodFuzz.h"
#include "FuzzSupport.h"
#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "model/document/AppConstants.h"
#include "model/document/Chord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qarn::AgentAPIMethod;
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const std::uint8_t selector = input.byte();
    const std::string_view rest = input.rest();

    if (const auto chord = qarn::AgentCommandExecutor::parseChordName(rest)) {
        const auto& notes = qarn::AppConstants::noteMap();
        QARN_FUZZ_REQUIRE(notes.count(chord->root) == 1);
        QARN_FUZZ_REQUIRE(!chord->bass || notes.count(*chord->bass) == 1);
        QARN_FUZZ_REQUIRE(qarn::ChordVoicing::intervals().count(chord->type) == 1);
    }

    static const AgentAPIMethod methods[] = {
        AgentAPIMethod::setChords,     AgentAPIMethod::addSection, AgentAPIMethod::updateSection,
        AgentAPIMethod::removeSection, AgentAPIMethod::addMarker,  AgentAPIMethod::renameMarker,
        AgentAPIMethod::deleteMarker,  AgentAPIMethod::setLoop,    AgentAPIMethod::clearSections,
    };
    auto arranger = std::make_shared<qarn::Arranger>();
    arranger->addSection(0, 4, "Verse", "", std::nullopt);
    arranger->addTimelineMarker(960, "Drop");
    qarn::fuzz::runAgentMethod(arranger, methods, selector, rest);
    return 0;
}
