/*
 * Guards the texts of the edit action names, which are plain string constants and not an enum, so
 * the compiler would not notice a misspelt or repeated value. A table pairs each constant with a
 * literal written out by hand, and one test walks it to compare the texts and count the distinct
 * ones. Adding an action means adding a row here and raising both counts; renaming one means
 * changing the constant and its literal together.
 */
#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <utility>

#include "model/settings/AIEditAction.h"

namespace qarn {
namespace {

// Every constant beside the text it must hold, in declaration order.
const std::pair<std::string_view, std::string_view> allActions[] = {
    {AIEditAction::muteTrack, "muteTrack"},
    {AIEditAction::soloTrack, "soloTrack"},
    {AIEditAction::setVolume, "setVolume"},
    {AIEditAction::setPan, "setPan"},
    {AIEditAction::addBus, "addBus"},
    {AIEditAction::removeBus, "removeBus"},
    {AIEditAction::setTrackOutput, "setTrackOutput"},
    {AIEditAction::setSend, "setSend"},
    {AIEditAction::removeSend, "removeSend"},
    {AIEditAction::setInstrument, "setInstrument"},
    {AIEditAction::createTrackVersion, "createTrackVersion"},
    {AIEditAction::switchTrackVersion, "switchTrackVersion"},
    {AIEditAction::saveSnapshot, "saveSnapshot"},
    {AIEditAction::getCapabilities, "getCapabilities"},
    {AIEditAction::listSnapshots, "listSnapshots"},
    {AIEditAction::restoreSnapshot, "restoreSnapshot"},
    {AIEditAction::rename, "rename"},
    {AIEditAction::setBlockTranspose, "setBlockTranspose"},
    {AIEditAction::setChords, "setChords"},
    {AIEditAction::setKey, "setKey"},
    {AIEditAction::setMode, "setMode"},
    {AIEditAction::setTempo, "setTempo"},
    {AIEditAction::setTimeSignature, "setTimeSignature"},
    {AIEditAction::undo, "undo"},
    {AIEditAction::redo, "redo"},
    {AIEditAction::writeNotes, "writeNotes"},
    {AIEditAction::writeCC, "writeCC"},
    {AIEditAction::addCustomTrack, "addCustomTrack"},
    {AIEditAction::addNotes, "addNotes"},
    {AIEditAction::updateNotes, "updateNotes"},
    {AIEditAction::deleteNotes, "deleteNotes"},
    {AIEditAction::clearNotes, "clearNotes"},
    {AIEditAction::goalComplete, "goalComplete"},
    {AIEditAction::setBrief, "setBrief"},
    {AIEditAction::enterPlanMode, "enterPlanMode"},
    {AIEditAction::addVocalSynthTrack, "addVocalSynthTrack"},
    {AIEditAction::renderVocal, "renderVocal"},
    {AIEditAction::addAudioTrack, "addAudioTrack"},
    {AIEditAction::generateAudio, "generateAudio"},
    {AIEditAction::addEffect, "addEffect"},
    {AIEditAction::applyEffectPreset, "applyEffectPreset"},
    {AIEditAction::listTrackPresets, "listTrackPresets"},
    {AIEditAction::applyTrackPreset, "applyTrackPreset"},
    {AIEditAction::listPresetSets, "listPresetSets"},
    {AIEditAction::applyPresetSet, "applyPresetSet"},
    {AIEditAction::addTimeSignatureChange, "addTimeSignatureChange"},
    {AIEditAction::addTempoChange, "addTempoChange"},
    {AIEditAction::addSection, "addSection"},
    {AIEditAction::updateSection, "updateSection"},
    {AIEditAction::removeSection, "removeSection"},
    {AIEditAction::clearSections, "clearSections"},
    {AIEditAction::addKeyChange, "addKeyChange"},
    {AIEditAction::clearEffects, "clearEffects"},
    {AIEditAction::getInfo, "getInfo"},
    {AIEditAction::analyzeMix, "analyzeMix"},
    {AIEditAction::searchWeb, "searchWeb"},
    {AIEditAction::fetchURL, "fetchURL"},
    {AIEditAction::readExternalFile, "readExternalFile"},
    {AIEditAction::shapeToEQ, "shapeToEQ"},
    {AIEditAction::writeAutomation, "writeAutomation"},
    {AIEditAction::deleteAutomation, "deleteAutomation"},
    {AIEditAction::askClarification, "askClarification"},
    {AIEditAction::beginNoteStream, "beginNoteStream"},
    {AIEditAction::updateGoalTasks, "updateGoalTasks"},
    {AIEditAction::submitPlan, "submitPlan"},
    {AIEditAction::moveTimeSignatureChange, "moveTimeSignatureChange"},
    {AIEditAction::moveTempoChange, "moveTempoChange"},
    {AIEditAction::moveKeyChange, "moveKeyChange"},
    {AIEditAction::removeFromSection, "removeFromSection"},
    {AIEditAction::removeTimeSignatureChange, "removeTimeSignatureChange"},
    {AIEditAction::removeTempoChange, "removeTempoChange"},
    {AIEditAction::removeKeyChange, "removeKeyChange"},
    {AIEditAction::removeTrack, "removeTrack"},
    {AIEditAction::removeTrackLayer, "removeTrackLayer"},
    {AIEditAction::convertTrackSound, "convertTrackSound"},
    {AIEditAction::reset, "reset"},
    {AIEditAction::setEffectBypass, "setEffectBypass"},
    {AIEditAction::setEffectMix, "setEffectMix"},
    {AIEditAction::setEffectParam, "setEffectParam"},
    {AIEditAction::setSectionLength, "setSectionLength"},
    {AIEditAction::updateTimeSignatureChange, "updateTimeSignatureChange"},
    {AIEditAction::updateTempoChange, "updateTempoChange"},
    {AIEditAction::updateKeyChange, "updateKeyChange"},
};

// The literals are typed separately from the constants, so a slip in either shows up as a
// mismatch. Were muteTrack to hold "soloTrack", for instance, its row would fail and the distinct
// count would drop to 82.
TEST(AIEditAction, EveryConstantHoldsItsOwnName) {
    // Storing views is enough, because the set does not outlive the table it is filled from.
    std::set<std::string_view> distinct;
    for (const auto& [constant, name] : allActions) {
        EXPECT_EQ(constant, name);
        // Inserts the constant's own text, not the expected literal, so that two constants sharing
        // a value collapse into one entry.
        distinct.insert(constant);
    }
    // Catches a row lost or added by accident. The number is written out, not derived from the
    // table, since a derived number would shrink along with it.
    EXPECT_EQ(std::size(allActions), 83u);
    // Fewer distinct texts than rows would mean that two actions cannot be told apart by name.
    EXPECT_EQ(distinct.size(), 83u);
}

// Actions are matched by their exact characters, so text that differs only in case is another
// name, whether the change is inside the word or at its first letter.
TEST(AIEditAction, ComparisonIsExact) {
    // The explicit string_view makes this a comparison of contents whatever string type the
    // constant has; two bare char pointers would be compared by address.
    EXPECT_NE(AIEditAction::setTempo, std::string_view("settempo"));
    EXPECT_NE(AIEditAction::updateTimeSignatureChange, std::string_view("UpdateTimeSignatureChange"));
    // The acronym stays in capitals, so "fetchUrl" would not match.
    EXPECT_EQ(AIEditAction::fetchURL, std::string_view("fetchURL"));
}

}  // namespace
}  // namespace qarn
