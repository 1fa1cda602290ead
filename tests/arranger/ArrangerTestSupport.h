#pragma once
// Shared helpers of the arranger tests: a fixed clock, publication counting, small documents.
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "support/ManualClock.h"

namespace qarn::testing {

// Counts publications and remembers, for each, how many log entries the arranger held when the
// value arrived (before it was stored).
class PublicationProbe {
public:
    explicit PublicationProbe(Arranger& arranger) : arranger_(arranger) {
        subscription_ = arranger.subscribeArrangement([this](const Arrangement& next) {
            values.push_back(next);
            logSizes.push_back(arranger_.mutationLog().size());
        });
    }
    size_t count() const { return values.size(); }

    std::vector<Arrangement> values;
    std::vector<size_t> logSizes;

private:
    Arranger& arranger_;
    Subscription subscription_;
};

// Date::now() stands still unless the test moves it.
class ArrangerClock {
public:
    ArrangerClock() : clock_(1000) { clock_.driveDateNow(); }
    void advance(double seconds) { clock_.advance(seconds); }
    Date now() const { return Date(clock_.now()); }

private:
    ManualClock clock_;
};

inline Block blockAt(double startTick, double lengthTicks = 1920) {
    Block block;
    block.startTick = startTick;
    block.lengthTicks = lengthTicks;
    return block;
}

inline AudioTrackItem makeAudioTrack(const std::string& name = "Audio") {
    AudioTrackItem item;
    item.name = name;
    return item;
}

inline std::vector<std::string> undoLabels(Arranger& arranger) {
    // Reads the undo labels, oldest first, by walking the stack down and back up again by as many
    // steps, so both stacks are left as they were; the arranger's own document is not touched.
    std::vector<std::string> labels;
    auto& stack = arranger.undoStack();
    Arrangement cursor = arranger.arrangement();
    while (auto step = stack.undoWithLabel(cursor)) {
        labels.insert(labels.begin(), step->label);
        cursor = std::move(step->arrangement);
    }
    for (size_t i = 0; i < labels.size(); ++i) {
        auto step = stack.redoWithLabel(cursor);
        if (!step) break;
        cursor = std::move(step->arrangement);
    }
    return labels;
}

}  // namespace qarn::testing
