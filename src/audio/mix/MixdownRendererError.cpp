/*
 * Builds each failure of an offline render from a kind, an optional payload and a Chinese user
 * text handed to the base class, while `describe` gives the English case name.
 */
#include "audio/mix/MixdownRendererError.h"

namespace qarn {

MixdownRendererError::MixdownRendererError(Kind kind, std::string message, const std::string& userMessage)
    : Error(userMessage), kind_(kind), message_(std::move(message)) {}

MixdownRendererError MixdownRendererError::renderFailed(std::string message) {
    // The text is composed before `message` is moved: in one call the argument order is
    // unspecified and it could read an emptied string.
    std::string text = "离线渲染失败：" + message;
    return MixdownRendererError(Kind::renderFailed, std::move(message), text);
}

MixdownRendererError MixdownRendererError::noContent() {
    return MixdownRendererError(Kind::noContent, {}, "没有可渲染的内容（无 MIDI 音符/控制器事件，也无音频片段）");
}

MixdownRendererError MixdownRendererError::bufferAllocationFailed() {
    return MixdownRendererError(Kind::bufferAllocationFailed, {}, "渲染缓冲分配失败");
}

std::string MixdownRendererError::describe() const {
    switch (kind_) {
        case Kind::renderFailed: return "renderFailed(\"" + message_ + "\")";
        case Kind::noContent: return "noContent";
        case Kind::bufferAllocationFailed: return "bufferAllocationFailed";
    }
    return "noContent";
}

}  // namespace qarn
