/*
 * Keeps the names of the commands the chat page may send and tests a name against them. isKnown
 * asks the set that productCommands returns, so listing and checking cannot drift apart. The type
 * cannot be constructed, and the set is constant once built.
 */
#include "ui/chat/ChatWebWire.h"

namespace qarn {

const std::set<std::string, std::less<>>& ChatWebWire::productCommands() {
    // Built on the first call; if several threads arrive together, one builds it and the others
    // wait. Later calls return the same object, so a caller may keep the reference until static
    // destruction. The transparent std::less<> lets a lookup take a string_view without making a
    // std::string first. A name added here passes isKnown at once, and the count given in the
    // header has to follow.
    static const std::set<std::string, std::less<>> commands{"send",
                                                             "stop",
                                                             "steerEnqueue",
                                                             "steerPromote",
                                                             "steerReorder",
                                                             "steerEdit",
                                                             "steerDelete",
                                                             "rewind",
                                                             "switchModel",
                                                             "setReasoning",
                                                             "switchPlanMode",
                                                             "openSettings",
                                                             "requestResync",
                                                             "provider.add",
                                                             "provider.update",
                                                             "provider.remove",
                                                             "provider.activate",
                                                             "model.override",
                                                             "connectivity.test",
                                                             "usage.query",
                                                             "localEngine.update",
                                                             "aiBehavior.update",
                                                             "resolveInteraction",
                                                             "provider.reorder",
                                                             "model.lookup",
                                                             "aiSupply.set",
                                                             "account.logout",
                                                             "appearance.update",
                                                             "skill.create",
                                                             "skill.update",
                                                             "skill.delete",
                                                             "skill.forcedInvoke",
                                                             "brief.update",
                                                             "continueTurn",
                                                             "account.openLogin"};
    return commands;
}

// Whole names are compared: "provider.add" is known, while "provider", "Provider.add" and an empty
// text are not. True says only that the name is listed; the command's arguments are not looked at
// here.
bool ChatWebWire::isKnown(std::string_view command) { return productCommands().contains(command); }

}  // namespace qarn
