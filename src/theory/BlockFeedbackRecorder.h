#pragma once
// Counts what happens to blocks and whether annotated blocks were involved; each event is also
// one line of the assistant debug log. Counts live in memory only. Any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qarn::BlockFeedbackRecorder {

enum class Action : uint8_t { created, deleted, edited, versioned, exported };

inline constexpr Action allActions[] = {Action::created, Action::deleted, Action::edited, Action::versioned,
                                        Action::exported};

// The case name.
std::string_view toString(Action action);
std::optional<Action> actionFromString(std::string_view text);

void record(Action action, bool hasAnnotation);
int64_t count(Action action);
void reset();

}  // namespace qarn::BlockFeedbackRecorder
