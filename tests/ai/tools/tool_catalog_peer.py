#!/usr/bin/env python3
"""An independent writer of the assistant's tool list, for the catalogue tests.

The tools are written out here from their tables, and serialised the way the model receives them:
compact JSON, keys sorted by code point, non-ASCII raw, "/" escaped. Usage:
tool_catalog_peer.py OUT writes one line per tool ("name<TAB>bytes") and a last line "*<TAB>bytes"
with the whole list.
"""
import json
import sys

# (name, description, [(parameter, schema)], required). None for required means every parameter,
# in code-point order (the tempo, key and time-signature change tools).
TOOLS = [
    ('getInfo', "查询", [
        ('info', {"type": "array", "description": "key/tempo/timeSignature/trackList[:N]/trackGroup/chordChanges/notes:N:起-止/cc/sectionTracks/soundList/snapshots/full", "items": {"type": "string"}}),
    ], ['info']),
    ('searchWeb', "联网搜索", [
        ('query', {"type": "string", "description": "搜索词"}),
    ], ['query']),
    ('fetchURL', "抓取网页", [
        ('url', {"type": "string", "description": "网址"}),
    ], ['url']),
    ('readExternalFile', "读本地文件", [
        ('path', {"type": "string", "description": "绝对路径"}),
        ('maxBytes', {"type": "integer", "description": "字节上限(缺省256KB)"}),
    ], ['path']),
    ('analyzeMix', "混音分析", [
        ('track', {"type": "string", "description": "轨道"}),
        ('bars', {"type": "string", "description": "起-止"}),
        ('compare', {"type": "boolean", "description": "对比"}),
    ], []),
    ('shapeToEQ', "EQ整形", [
        ('track', {"type": "string", "description": "轨道"}),
        ('anchors', {"type": "array", "description": "锚点[{freq,gainDb}]间隔≥1/4倍频程", "items": {"type": "object"}}),
        ('mode', {"type": "string", "description": "模式", "enum": ["add", "replace"]}),
    ], ['track', 'anchors']),
    ('writeAutomation', "画车道", [
        ('track', {"type": "string", "description": "轨道"}),
        ('target', {"type": "string", "description": "目标", "enum": ["volume", "pan", "effectParam", "effectMix"]}),
        ('span', {"type": "string", "description": "小节"}),
        ('shape', {"type": "string", "description": "形状", "enum": ["constant", "linear", "ease", "oscillation"]}),
        ('points', {"type": "array", "description": "锚点[{bar,value}]（volume 目标 value=dB）", "items": {"type": "object"}}),
        ('value', {"type": "number", "description": "值（volume=dB）"}),
        ('paramKey', {"type": "string", "description": "参数key"}),
        ('moduleIndex', {"type": "integer", "description": "效果序号"}),
        ('rate', {"type": "number", "description": "周期小节"}),
    ], ['track', 'target', 'span', 'shape']),
    ('deleteAutomation', "删车道", [
        ('track', {"type": "string", "description": "轨道"}),
        ('target', {"type": "string", "description": "目标", "enum": ["volume", "pan", "effectParam", "effectMix"]}),
        ('span', {"type": "string", "description": "小节(缺省整道删)"}),
        ('paramKey', {"type": "string", "description": "参数key"}),
        ('moduleIndex', {"type": "integer", "description": "效果序号"}),
    ], ['track', 'target']),
    ('askClarification', "提问", [
        ('question', {"type": "string", "description": "问题"}),
        ('type', {"type": "string", "description": "类型", "enum": ["text", "single", "multi"]}),
        ('options', {"type": "array", "description": "选项", "items": {"type": "string"}}),
        ('allowCustom', {"type": "boolean", "description": "自定义"}),
    ], ['question']),
    ('addCustomTrack', "加音符轨", [
        ('track', {"type": "string", "description": "轨道"}),
        ('name', {"type": "string", "description": "名称"}),
        ('sound', {"type": "string", "description": "音色名如'失真吉他'（缺省钢琴/鼓组）"}),
        ('drum', {"type": "boolean", "description": "鼓轨"}),
        ('plain', {"type": "boolean", "description": "裸音色轨（跳过乐器优选）"}),
    ], ['track', 'name']),
    ('createTrackVersion', "存版本", [
        ('track', {"type": "string", "description": "轨道"}),
        ('name', {"type": "string", "description": "版本"}),
    ], ['track']),
    ('switchTrackVersion', "换版本", [
        ('track', {"type": "string", "description": "轨道"}),
        ('name', {"type": "string", "description": "版本"}),
    ], ['track', 'name']),
    ('saveSnapshot', "存快照", [
        ('name', {"type": "string", "description": "快照名"}),
    ], ['name']),
    ('getCapabilities', "能力清单", [

    ], []),
    ('listSnapshots', "列快照", [

    ], []),
    ('restoreSnapshot', "恢复快照", [
        ('name', {"type": "string", "description": "快照名"}),
    ], ['name']),
    ('addNotes', "加音符", [
        ('track', {"type": "string", "description": "轨道"}),
        ('notes', {"type": "array", "description": "音符[{tick,dur,note}]", "items": {"type": "object"}}),
    ], ['track', 'notes']),
    ('beginNoteStream', "流式定轨", [
        ('track', {"type": "string", "description": "轨道"}),
    ], ['track']),
    ('updateNotes', "改音符", [
        ('track', {"type": "string", "description": "轨道"}),
        ('ids', {"type": "array", "description": "id/filter", "items": {"type": "string"}}),
        ('filter', {"type": "object", "description": "区间{bar/note/vel/tick}"}),
        ('changes', {"type": "object", "description": "改{note,vel,tick,dur}"}),
    ], ['track', 'changes']),
    ('deleteNotes', "删音符", [
        ('track', {"type": "string", "description": "轨道"}),
        ('ids', {"type": "array", "description": "id/filter", "items": {"type": "string"}}),
        ('filter', {"type": "object", "description": "区间{bar/note/vel/tick}"}),
    ], ['track']),
    ('clearNotes', "清音符", [
        ('track', {"type": "string", "description": "轨道"}),
    ], ['track']),
    ('writeCC', "写CC", [
        ('track', {"type": "string", "description": "轨道"}),
        ('controller', {"type": "string", "description": "名称/编号"}),
        ('bars', {"type": "string", "description": "小节"}),
        ('pattern', {"type": "string", "description": "粒度", "enum": ["hold", "bar", "beat", "chord", "phrase", "off"]}),
        ('value', {"type": "integer", "description": "0-127"}),
        ('events', {"type": "array", "description": "[{tick,value}]", "items": {"type": "object"}}),
        ('curve', {"type": "string", "description": "曲线", "enum": ["linear", "step", "easeIn", "easeOut", "easeInOut"]}),
        ('points', {"type": "array", "description": "[{bar,value}]", "items": {"type": "object"}}),
        ('waveform', {"type": "string", "description": "波形", "enum": ["sine", "square", "sawtooth", "triangle", "linear", "easeIn", "easeOut", "easeInOut", "step", "noise"]}),
        ('periodBars', {"type": "number", "description": "周期"}),
        ('min', {"type": "integer", "description": "最小0-127"}),
        ('max', {"type": "integer", "description": "最大0-127"}),
        ('mode', {"type": "string", "description": "模式", "enum": ["merge", "replace"]}),
    ], ['track', 'controller']),
    ('goalComplete', "目标完成", [

    ], []),
    ('enterPlanMode', "进计划模式（探索后 submitPlan 提交计划）", [

    ], []),
    ('updateGoalTasks', "任务清单", [
        ('tasks', {"type": "array", "description": "任务", "items": {"type": "object"}}),
    ], ['tasks']),
    ('submitPlan', "提交计划", [
        ('title', {"type": "string", "description": "标题"}),
        ('summary', {"type": "string", "description": "摘要"}),
        ('steps', {"type": "array", "description": "步骤[{title}]", "items": {"type": "object"}}),
    ], ['title', 'steps']),
    ('setBrief', "落盘简报(批准后,增量)", [
        ('vibe', {"type": "string", "description": "气质"}),
        ('intent', {"type": "object", "description": "{rhythm 律动,melody 旋律,harmony 和声,layering 分层}"}),
        ('narrative', {"type": "string", "description": "段落剧本"}),
        ('boundary', {"type": "string", "description": "边界(正向)"}),
        ('mix', {"type": "string", "description": "混音"}),
    ], []),
    ('addVocalSynthTrack', "人声轨", [
        ('name', {"type": "string", "description": "名称"}),
        ('track', {"type": "string", "description": "轨道"}),
    ], []),
    ('renderVocal', "渲染人声", [
        ('track', {"type": "string", "description": "轨道"}),
        ('lyrics', {"type": "string", "description": "歌词"}),
    ], ['track']),
    ('addAudioTrack', "加音频轨", [
        ('name', {"type": "string", "description": "轨道名"}),
    ], []),
    ('generateAudio', "生成音频（非音符）", [
        ('track', {"type": "string", "description": "轨道"}),
        ('style', {"type": "string", "description": "drums/synth/fm/pluck"}),
        ('bars', {"type": "string", "description": "小节"}),
        ('waveform', {"type": "string", "description": "波形"}),
        ('notes', {"type": "array", "description": "音符名", "items": {"type": "string"}}),
        ('voices', {"type": "array", "description": "鼓点[{voice,beats}]", "items": {"type": "object"}}),
        ('opts', {"type": "object", "description": "选项"}),
    ], ['track', 'style', 'bars']),
    ('removeTrack', "删轨道", [
        ('track', {"type": "string", "description": "轨道"}),
    ], ['track']),
    ('muteTrack', "静音", [
        ('track', {"type": "string", "description": "轨道或 FX 轨名（master=主输出）"}),
        ('muted', {"type": "boolean", "description": "静音"}),
    ], ['track', 'muted']),
    ('soloTrack', "独奏", [
        ('track', {"type": "string", "description": "轨道或 FX 轨名（master=主输出）"}),
        ('solo', {"type": "boolean", "description": "独奏"}),
    ], ['track', 'solo']),
    ('setInstrument', "换音色", [
        ('track', {"type": "string", "description": "轨道"}),
        ('sound', {"type": "string", "description": "音色名如'失真吉他'"}),
    ], ['track', 'sound']),
    ('removeTrackLayer', "删聚合层", [
        ('track', {"type": "string", "description": "轨道"}),
    ], ['track']),
    ('convertTrackSound', "散层/换主音色（聚合散为单音色，内容不动）", [
        ('track', {"type": "string", "description": "轨道"}),
        ('sound', {"type": "string", "description": "音色名如'指弹贝斯'"}),
    ], ['track', 'sound']),
    ('rename', "命名轨道或块（必须给新名字）", [
        ('track', {"type": "string", "description": "轨道"}),
        ('bars', {"type": "string", "description": "块小节起止如4-8；省略=改轨道名"}),
        ('name', {"type": "string", "description": "新名（必填）"}),
    ], ['track', 'name']),
    ('setBlockTranspose', "块变调", [
        ('track', {"type": "string", "description": "轨道"}),
        ('bars', {"type": "string", "description": "块小节起止如4-8"}),
        ('semitones', {"type": "integer", "description": "半音变化量（升为正）", "minimum": -24, "maximum": 24}),
    ], ['track', 'bars', 'semitones']),
    ('setVolume', "音量", [
        ('track', {"type": "string", "description": "轨道或 FX 轨名（master=主输出）"}),
        ('volume', {"type": "number", "description": "-60~6 dB（0=原样，-6≈减半，+3 明显变响；TD-939）"}),
    ], ['track', 'volume']),
    ('setPan', "声像", [
        ('track', {"type": "string", "description": "轨道或 FX 轨名（master=主输出）"}),
        ('pan', {"type": "number", "description": "-100~100（0=中，负=左 L，正=右 R；TD-940）"}),
    ], ['track', 'pan']),
    ('addBus', "建 FX 轨（旧称总线）", [
        ('name', {"type": "string", "description": "唯一 FX 轨名"}),
    ], ['name']),
    ('removeBus', "删 FX 轨", [
        ('name', {"type": "string", "description": "FX 轨名（旧称总线名）"}),
    ], ['name']),
    ('setTrackOutput', "轨道输出路由", [
        ('track', {"type": "string", "description": "轨道"}),
        ('bus', {"type": "string", "description": "FX 轨名或 master（主输出）"}),
    ], ['track', 'bus']),
    ('setSend', "设send量", [
        ('track', {"type": "string", "description": "轨道"}),
        ('bus', {"type": "string", "description": "FX 轨名（旧称总线名）"}),
        ('amount', {"type": "number", "description": "-60~6 dB（0=原样，-∞=关）"}),
    ], ['track', 'bus', 'amount']),
    ('removeSend', "删send", [
        ('track', {"type": "string", "description": "轨道"}),
        ('bus', {"type": "string", "description": "FX 轨名（旧称总线名）"}),
    ], ['track', 'bus']),
    ('setTempo', "速度", [
        ('tempo', {"type": "number", "description": "BPM"}),
    ], []),
    ('setKey', "调性", [
        ('key', {"type": "string", "description": "调名"}),
    ], []),
    ('setMode', "调式", [
        ('mode', {"type": "string", "description": "调式"}),
    ], []),
    ('setTimeSignature', "拍号", [
        ('beatsPerBar', {"type": "integer", "description": "拍数"}),
        ('beatUnit', {"type": "integer", "description": "单位"}),
    ], ['beatsPerBar', 'beatUnit']),
    ('setChords', "和弦", [
        ('chords', {"type": "array", "description": "和弦", "items": {"type": "object"}}),
    ], []),
    ('addEffect', "加效果器", [
        ('track', {"type": "string", "description": "轨道或 FX 轨名（master=主输出）"}),
        ('type', {"type": "string", "description": "效果器类型", "enum": ["Gain", "EQ", "Compressor", "Limiter", "OptoCompressor", "Reverb", "Delay", "Distortion", "Chorus", "Flanger", "Phaser", "Tremolo", "StereoWiden"]}),
    ], ['track', 'type']),
    ('clearEffects', "清效果", [
        ('track', {"type": "string", "description": "轨道"}),
    ], ['track']),
    ('applyEffectPreset', "套链预设", [
        ('track', {"type": "string", "description": "轨道或 FX 轨名（master=主输出）"}),
        ('preset', {"type": "string", "description": "预设名", "enum": ["人声增亮", "人声总线", "主总线母带", "极光空间"]}),
    ], ['track', 'preset']),
    ('listTrackPresets', "查乐器", [
        ('query', {"type": "string", "description": "关键词"}),
        ('category', {"type": "string", "description": "分类"}),
        ('source', {"type": "string", "description": "来源", "enum": ["factory", "user", "cloud"]}),
    ], []),
    ('applyTrackPreset', "用乐器建轨", [
        ('preset', {"type": "string", "description": "名称或id"}),
        ('target', {"type": "string", "description": "selected=替换选中聚合轨", "enum": ["new_aggregate", "selected"]}),
    ], ['preset']),
    ('listPresetSets', "查乐器组", [

    ], []),
    ('applyPresetSet', "换音色", [
        ('set', {"type": "string", "description": "套名或id"}),
        ('scope', {"type": "string", "description": "范围", "enum": ["all", "selected"]}),
    ], ['set']),
    ('setEffectParam', "效果参数", [
        ('track', {"type": "string", "description": "轨道"}),
        ('moduleIndex', {"type": "integer", "description": "序号"}),
        ('key', {"type": "string", "description": "key"}),
        ('value', {"type": "number", "description": "值"}),
    ], ['track', 'moduleIndex', 'key', 'value']),
    ('setEffectBypass', "旁通", [
        ('track', {"type": "string", "description": "轨道"}),
        ('moduleIndex', {"type": "integer", "description": "序号"}),
        ('bypassed', {"type": "boolean", "description": "旁通"}),
    ], ['track', 'moduleIndex', 'bypassed']),
    ('setEffectMix', "干湿比", [
        ('track', {"type": "string", "description": "轨道"}),
        ('moduleIndex', {"type": "integer", "description": "序号"}),
        ('mix', {"type": "number", "description": "0-1"}),
    ], ['track', 'moduleIndex', 'mix']),
    ('setSectionLength', "调段长", [
        ('section', {"type": "string", "description": "段名"}),
        ('lengthBars', {"type": "number", "description": "小节"}),
        ('moveContent', {"type": "boolean", "description": "联动"}),
    ], ['section', 'lengthBars']),
    ('addSection', "加结构", [
        ('name', {"type": "string", "description": "段名"}),
        ('startBar', {"type": "number", "description": "起始"}),
        ('lengthBars', {"type": "number", "description": "长度"}),
        ('planText', {"type": "string", "description": "构思"}),
    ], ['name']),
    ('updateSection', "改段", [
        ('section', {"type": "string", "description": "段名"}),
        ('newName', {"type": "string", "description": "段名"}),
        ('planText', {"type": "string", "description": "构思"}),
        ('colorIndex', {"type": "number", "description": "颜色"}),
        ('plan', {"type": "object", "description": "树"}),
    ], ['section']),
    ('removeSection', "删段", [
        ('section', {"type": "string", "description": "段名"}),
    ], ['section']),
    ('clearSections', "清段", [

    ], []),
    ('removeFromSection', "删段内块", [
        ('track', {"type": "string", "description": "轨道"}),
        ('startBar', {"type": "number", "description": "起始"}),
        ('endBar', {"type": "number", "description": "结束"}),
    ], ['track', 'startBar']),
    ('reset', "清空", [

    ], []),
    ('undo', "撤销", [

    ], []),
    ('redo', "重做", [

    ], []),
    ('addTimeSignatureChange', "插拍", [
        ('atBar', {"type": "number", "description": "小节"}),
        ('beatsPerBar', {"type": "integer", "description": "拍数"}),
        ('beatUnit', {"type": "integer", "description": "单位"}),
    ], None),
    ('removeTimeSignatureChange', "删拍", [
        ('atBar', {"type": "number", "description": "小节"}),
    ], None),
    ('updateTimeSignatureChange', "改拍", [
        ('atBar', {"type": "number", "description": "小节"}),
        ('beatsPerBar', {"type": "integer", "description": "拍数"}),
        ('beatUnit', {"type": "integer", "description": "单位"}),
    ], None),
    ('moveTimeSignatureChange', "移拍", [
        ('atBar', {"type": "number", "description": "小节"}),
        ('toBar', {"type": "number", "description": "目标"}),
    ], None),
    ('addTempoChange', "插速", [
        ('atBar', {"type": "number", "description": "小节"}),
        ('tempo', {"type": "number", "description": "BPM"}),
    ], None),
    ('removeTempoChange', "删速", [
        ('atBar', {"type": "number", "description": "小节"}),
    ], None),
    ('updateTempoChange', "改速", [
        ('atBar', {"type": "number", "description": "小节"}),
        ('tempo', {"type": "number", "description": "BPM"}),
    ], None),
    ('moveTempoChange', "移速", [
        ('atBar', {"type": "number", "description": "小节"}),
        ('toBar', {"type": "number", "description": "目标"}),
    ], None),
    ('addKeyChange', "插调", [
        ('atBar', {"type": "number", "description": "小节"}),
        ('key', {"type": "string", "description": "调名"}),
    ], None),
    ('removeKeyChange', "删调", [
        ('atBar', {"type": "number", "description": "小节"}),
    ], None),
    ('updateKeyChange', "改调", [
        ('atBar', {"type": "number", "description": "小节"}),
        ('key', {"type": "string", "description": "调名"}),
    ], None),
    ('moveKeyChange', "移调", [
        ('atBar', {"type": "number", "description": "小节"}),
        ('toBar', {"type": "number", "description": "目标"}),
    ], None),
]


def tool_object(name, description, params, required):
    parameters = {"type": "object"}
    if params:
        parameters["properties"] = dict(params)
    if required is None:
        required = sorted(name for name, _ in params)
    if required:
        parameters["required"] = list(required)
    return {"type": "function", "function": {"name": name, "description": description, "parameters": parameters}}


def dumps(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return text.replace("/", "\\/")


def main():
    objects = [tool_object(*tool) for tool in TOOLS]
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        for tool, obj in zip(TOOLS, objects):
            out.write(tool[0] + "\t" + dumps(obj) + "\n")
        out.write("*\t" + dumps(objects) + "\n")


if __name__ == "__main__":
    main()
