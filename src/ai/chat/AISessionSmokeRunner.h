#pragma once
// A diagnostic that drives one real assistant turn through the whole chain, reports it as a card
// and puts the project back as it was.
#include <functional>
#include <memory>
#include <string>

namespace qarn {

class AISession;

namespace AISessionSmokeRunner {

inline constexpr const char* taskText =
    "如果工程还没有任何轨道，先用 addCustomTrack 建一条钢琴轨；然后在第 1 轨写 4 小节钢琴旋律（C 大调，每小节 4 "
    "个四分音符分解和弦 C-E-G-E），写完用 getInfo 确认覆盖范围。不要修改调性/速度/拍号。";

// A run under way. Main thread.
class Run {
public:
    struct State;
    explicit Run(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The result is reported and the project put back.
    bool isFinished() const;
    // Ends the run now, as a stop ends it: the turn is stopped, the project put back at once (a
    // stopped turn edits nothing more) and the result reported. Nothing when already finished.
    void finishNow();

private:
    std::shared_ptr<State> state_;
};

// Returns at once; the turn and the report run on the main loop. `onFinished` (optional) is
// called after the result card. The run, or none when it was refused (its card says why).
std::shared_ptr<Run> run(const std::shared_ptr<AISession>& session, double timeout,
                         std::function<void()> onFinished = {});

}  // namespace AISessionSmokeRunner

}  // namespace qarn
