/*
 * Subscribes on construction and adds one entry to both vectors for each notification, so equal
 * indexes describe the same one.
 */
#pragma once
// Records the track-structure notifications the arranger posts while it lives.
#include <any>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "platform/NotificationCenter.h"

namespace qarn::testing {

class StructureChangeRecorder {
public:
    StructureChangeRecorder() {
        // The handler captures `this`, so the recorder must stay at its address while subscribed.
        subscription_ = NotificationCenter::defaultCenter().addObserver(
            std::string(Arranger::trackStructureChangedNotification), [this](const Notification& note) {
                // A missing key gives a placeholder, but a value of another type makes any_cast
                // throw.
                const auto found = note.userInfo.find("trackID");
                trackIDs.push_back(found == note.userInfo.end() ? std::string("<none>")
                                                                : std::any_cast<std::string>(found->second));
                const auto object = note.userInfo.find("object");
                senders.push_back(object == note.userInfo.end() ? nullptr : std::any_cast<Arranger*>(object->second));
            });
    }

    std::vector<std::string> trackIDs;
    std::vector<Arranger*> senders;

private:
    // Declared last, hence destroyed first, before the vectors its handler writes to.
    Subscription subscription_;
};

}  // namespace qarn::testing
