/*
 * Adds plain audio tracks through the arranger and refuses generation; a refusal is marked by the
 * shared text prefix, which is what isRefusal tests.
 */
#include "ai/chat/AICommandApplication.h"

#include "arranger/Arranger.h"

namespace qarn {

std::string AIAudioGeneration::addAudioTrack(Arranger& arranger, const std::optional<std::string>& name,
                                             std::optional<bool> mono) {
    AudioTrackItem item;
    // An absent or empty name leaves the name AudioTrackItem starts with.
    if (name && !name->empty()) item.name = *name;
    item.isMono = mono.value_or(false);
    if (!arranger.addAudioTrack(item)) return std::string(refusalPrefix) + "音频轨创建失败";
    return "已添加音频轨「" + item.name + "」";
}

std::string AIAudioGeneration::generateAudio(Arranger&, const AICommand&) {
    return std::string(refusalPrefix) + "本机未提供音频生成";
}

bool AIAudioGeneration::isRefusal(std::string_view text) { return text.starts_with(refusalPrefix); }

}  // namespace qarn
