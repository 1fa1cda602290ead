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

// Returns at once; the turn and the report run on the main loop. `onFinished` (optional) is
// called after the result card.
void run(const std::shared_ptr<AISession>& session, double timeout, std::function<void()> onFinished = {});

}  // namespace AISessionSmokeRunner

}  // namespace qarn
