#pragma once
// What the assistant's edit handlers share: the answer of one applied command, the declared note
// targets the note writes consume, and the audio generation the audio tools go through.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

class AICommand;
class Arranger;

// The answer of one edit handler. A success carries at most `feedback`, a failure at most
// `message`; callers put in their own short texts when the one they need is absent.
struct ApplyOutcome {
    bool success = false;
    std::optional<std::string> feedback;
    std::optional<std::string> message;

    static ApplyOutcome succeeded(std::optional<std::string> feedback = std::nullopt) {
        return {true, std::move(feedback), std::nullopt};
    }
    static ApplyOutcome failed(std::optional<std::string> message = std::nullopt) {
        return {false, std::nullopt, std::move(message)};
    }
    bool operator==(const ApplyOutcome&) const = default;
};

// Audio tracks and generated audio for the assistant. The null form adds plain audio tracks
// through the arranger and generates nothing.
class AIAudioGeneration {
public:
    virtual ~AIAudioGeneration() = default;
    // "已添加音频轨「" + name + "」" on success; a refusal begins with "错误：".
    virtual std::string addAudioTrack(Arranger& arranger, const std::optional<std::string>& name,
                                      std::optional<bool> mono);
    // Starts the rendering and answers at once; a refusal begins with "错误：".
    virtual std::string generateAudio(Arranger& arranger, const AICommand& command);

    static constexpr const char* refusalPrefix = "错误：";
    static bool isRefusal(std::string_view text);
};

}  // namespace qarn
