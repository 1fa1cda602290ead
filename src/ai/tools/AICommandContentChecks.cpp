// The rule families of the validator that look inside a call's content: notes, controller data,
// generated audio and the batch edits, with the bar-range parser they share.
#include <nlohmann/json.hpp>

#include "ai/tools/AICommandValidator.h"
#include "audio/sources/synth/SynthSpec.h"
#include "edit/CCControllerCatalog.h"
#include "edit/CCInterpolator.h"
#include "edit/CCWaveform.h"
#include "edit/LooseJson.h"
#include "platform/Unicode.h"

namespace qarn {

namespace ai_content_checks_detail {

// 2^32 - 1, the largest unsigned 32-bit value; the upper limit for absolute ticks and for
// durations.
constexpr int64_t maxTick = 4294967295;
// Limit in either direction for the relative tick offset of updateNotes, which, unlike an absolute
// tick, may be negative.
constexpr int64_t maxShift = 100000000;

// A numeric value whose integer reading lies in [low, high]; a value without a reading (too
// large for 64 bits) lies outside every range.
bool readsWithin(const Json& value, int64_t low, int64_t high) {
    // The range is tested after cutting towards zero, so with 0 to 127 a value of 127.9 reads as
    // 127 and passes while 128 fails. Text has no reading and fails too, which is why callers that
    // want to ignore other classes ask isNumeric first.
    auto reading = ai_value::integerReading(&value);
    return reading && *reading >= low && *reading <= high;
}

// Compares the real itself without cutting it, so 0.89 fails a lower limit of 0.9.
bool realWithin(const Json& value, double low, double high) {
    auto reading = ai_value::floatNumber(&value);
    return reading && *reading >= low && *reading <= high;
}

const Json* member(const Json& object, std::string_view key) { return ai_value::find(object, key); }

// The list test comes first because it also rejects a null pointer, which the call to empty()
// could not take.
bool isNonEmptyObjectList(const Json* value) { return ai_value::isObjectList(value) && !value->empty(); }

}  // namespace ai_content_checks_detail

using namespace ai_content_checks_detail;

// Returns the message for the first offending note, or nothing when no field is out of range.
// Expects an array of objects, which validateNotes has established before calling.
AICommandValidator::Failure AICommandValidator::invalidNoteField(const Json& notes) {
    for (const Json& note : notes) {
        const Json* tick = member(note, "tick");
        // Only numeric values are range-checked; a missing or textual tick raises no objection
        // here.
        if (ai_value::isNumeric(tick) && !readsWithin(*tick, 0, maxTick))
            return "notes.tick 必须为 0~" + std::to_string(maxTick) + " 的绝对全局 tick，收到 " +
                   ai_value::quoted(*tick);
        const Json* dur = member(note, "dur");
        // The minimum is 1 after cutting, so a duration of 0.5 reads as 0 and is refused.
        if (ai_value::isNumeric(dur) && !readsWithin(*dur, 1, maxTick))
            return "notes.dur 必须为 1~" + std::to_string(maxTick) + "，收到 " + ai_value::quoted(*dur);
    }
    return std::nullopt;
}

AICommandValidator::Failure AICommandValidator::validateNotes(std::string_view action, const Json& params) {
    const std::string name(action);
    // Both actions return from inside this branch, so the track requirement below applies only to
    // the other note actions.
    if (action == "addNotes" || action == "writeNotes") {
        const Json* notes = member(params, "notes");
        if (!isNonEmptyObjectList(notes)) return name + " notes 需为非空数组";
        return invalidNoteField(*notes);
    }
    if (!ai_value::isNonEmptyText(member(params, "track"))) return name + " 缺少 track";
    if (action == "updateNotes") {
        const Json* changes = member(params, "changes");
        if (!ai_value::isObject(changes)) return std::string("updateNotes 缺少 changes");
        // One usable locator is enough: ids of the wrong class are tolerated when filter is an
        // object.
        if (!ai_value::isTextList(member(params, "ids")) && !ai_value::isObject(member(params, "filter")))
            return std::string("updateNotes 需要 ids 或 filter 定位音符");
        const Json* tick = member(*changes, "tick");
        // The range is symmetric because this tick shifts notes rather than placing them: -480 is
        // accepted here but refused as a tick in addNotes.
        if (ai_value::isNumeric(tick) && !readsWithin(*tick, -maxShift, maxShift))
            return "updateNotes changes.tick 是相对偏移（正=延后、负=提前），当前值 " + ai_value::quoted(*tick) +
                   " 超出合理范围（±100000000 tick）";
        const Json* dur = member(*changes, "dur");
        if (ai_value::isNumeric(dur) && !readsWithin(*dur, 1, maxTick))
            return "updateNotes changes.dur 必须为 1~" + std::to_string(maxTick);
    } else if (action == "deleteNotes") {
        if (!ai_value::isTextList(member(params, "ids")) && !ai_value::isObject(member(params, "filter")))
            return std::string("deleteNotes 需要 ids 或 filter 定位音符");
    }
    return std::nullopt;
}

// Yields either the parameters with a numeric controller or an error text. The order decides which
// error is reported: track and controller first, then the clash between modes, then each mode's
// own needs.
std::variant<Json, std::string> AICommandValidator::validateCC(const Json& params) {
    if (!ai_value::isNonEmptyText(member(params, "track"))) return std::string("writeCC 缺少 track");

    std::optional<int64_t> controller;
    const Json* given = member(params, "controller");
    // A number outside 0 to 127 leaves the controller empty and is not tried as a name; text goes
    // only through the catalogue. Both kinds of failure meet in the single check below.
    if (ai_value::isNumeric(given)) {
        if (readsWithin(*given, 0, 127)) controller = ai_value::integerReading(given);
    } else if (const std::string* name = ai_value::text(given)) {
        if (auto number = CCControllerCatalog::controllerNumber(*name)) controller = *number;
    }
    if (!controller)
        return std::string(
            "writeCC controller 无效：请输入 0-127 编号或常用名称（sustain/expression/volume/mod/soft 等）");
    // Works on a copy so the caller's arguments stay as they were. Whatever form the controller
    // came in, a name, 64.0 or 64, the copy holds a plain integer.
    Json normalised = params;
    normalised["controller"] = *controller;

    int modes = 0;
    // Counts keys that are present, whatever their value: a curve together with "events": null
    // makes two modes and is refused. The supporting keys bars, points and periodBars do not
    // count.
    for (const char* mode : {"pattern", "events", "curve", "waveform"})
        if (member(normalised, mode)) ++modes;
    if (modes > 1) return std::string("writeCC pattern / events / curve / waveform 只能选一种");

    if (member(normalised, "pattern") && !ai_value::isNonEmptyText(member(normalised, "bars")))
        return std::string("writeCC pattern 模式需要 bars 小节范围（如 \"0-8\"）");
    if (member(normalised, "curve")) {
        const Json* points = member(normalised, "points");
        // The class test must stay first, since points may be null or a value that is no array; a
        // single anchor is refused because the curve mode asks for at least two.
        if (!ai_value::isObjectList(points) || points->size() < 2)
            return std::string("writeCC curve 模式需要至少 2 个锚点 points");
        const std::string* curve = ai_value::text(member(normalised, "curve"));
        if (!curve || !fromString<CCInterpolator::Curve>(*curve))
            return std::string("writeCC curve 无效（linear/step/easeIn/easeOut/easeInOut）");
    }
    if (member(normalised, "waveform")) {
        const std::string* waveform = ai_value::text(member(normalised, "waveform"));
        // A missing waveform, a non-text one and an unknown word all end as an empty optional, so
        // one check covers them.
        auto shape = waveform ? fromString<CCWaveform::Shape>(*waveform) : std::nullopt;
        if (!shape) return std::string("writeCC waveform 无效（sine/square/sawtooth/triangle/linear/ease/noise/step）");
        if (!ai_value::isNonEmptyText(member(normalised, "bars")))
            return std::string("writeCC waveform 模式需要 bars 小节范围");
        // Only these four shapes repeat and so must say how long a period is; the other shapes
        // pass without periodBars. Only the key's presence is tested here.
        const bool periodic = *shape == CCWaveform::Shape::sine || *shape == CCWaveform::Shape::square ||
                              *shape == CCWaveform::Shape::sawtooth || *shape == CCWaveform::Shape::triangle;
        if (periodic && !member(normalised, "periodBars"))
            return std::string("writeCC 周期波形（sine/square/sawtooth/triangle）需要 periodBars（周期小节数）");
    }
    const Json* events = member(normalised, "events");
    if (ai_value::isObjectList(events)) {
        for (const Json& event : *events) {
            const Json* position = member(event, "tick");
            // startTick is consulted only when tick is not numeric: {"tick": "4", "startTick":
            // 480} is judged by 480. An event with neither as a number is skipped, not refused.
            if (!ai_value::isNumeric(position)) position = member(event, "startTick");
            if (!ai_value::isNumeric(position)) continue;
            if (!readsWithin(*position, 0, maxTick))
                return "writeCC events.tick 必须为 0~" + std::to_string(maxTick) + " 的绝对全局 tick，收到 " +
                       ai_value::quoted(*position);
        }
    }
    // With no mode the blocks above do nothing, so only a track or controller error can be
    // reported ahead of this one.
    if (modes == 0) return std::string("writeCC 需要 pattern / events / curve / waveform 之一");
    return normalised;
}

AICommandValidator::Failure AICommandValidator::validateGenerateAudio(const Json& params) {
    // A member of the map is used as given, whatever its class; the options object fills in only
    // members the map lacks.
    const Json* opts = member(params, "opts");
    // An options value that is no object is treated as absent, so the lookups below fall back to
    // the parameters alone.
    if (!ai_value::isObject(opts)) opts = nullptr;
    // The two names may differ, as with velocity outside and vel inside the options. Because a
    // JSON null counts as given, {"velocity": null, "opts": {"vel": 90}} yields the null, not 90.
    auto option = [&](std::string_view key, std::string_view fallback) -> const Json* {
        if (const Json* value = member(params, key)) return value;
        return opts ? member(*opts, fallback) : nullptr;
    };

    if (!ai_value::isNonEmptyText(member(params, "track"))) return std::string("generateAudio 缺少 track");
    const std::string* styleText = ai_value::text(member(params, "style"));
    auto style = styleText ? fromString<SynthStyle>(*styleText) : std::nullopt;
    if (!style) return std::string("generateAudio style 无效（drums/synth/fm/pluck）");
    const std::string* bars = ai_value::text(member(params, "bars"));
    if (!bars || !parseBars(*bars)) return std::string("generateAudio bars 需为 \"起-止\" 小节范围（如 0-16）");

    // Looked up once before the styles part, because both branches judge it by different rules.
    const Json* renderSource = option("renderSource", "source");
    if (*style != SynthStyle::drums) {
        const Json* notes = member(params, "notes");
        // Being a list of texts is what lets the loop take string references, which would throw on
        // another class. One unreadable note name rejects the whole list.
        bool notesOK = ai_value::isTextList(notes) && !notes->empty();
        if (notesOK)
            for (const Json& note : *notes)
                notesOK = notesOK && SynthNote::frequency(note.get_ref<const std::string&>());
        if (!notesOK) return std::string("generateAudio 合成器需要有效 notes 音符名数组（如 A2/C#4）");
        if (*style == SynthStyle::pluck) {
            // The limits apply only to a numeric value; an absent damping passes, so the parameter
            // is optional.
            const Json* damping = option("pluckDamping", "damping");
            if (ai_value::isNumeric(damping) && !realWithin(*damping, 0.9, 1.0))
                return std::string("pluckDamping 需 0.9-1");
        } else if (*style == SynthStyle::fm) {
            const Json* ratio = option("fmRatio", "fmRatio");
            if (ai_value::isNumeric(ratio) && !realWithin(*ratio, 0.01, 16.0)) return std::string("fmRatio 需 0.01-16");
            const Json* index = option("fmIndex", "fmIndex");
            if (ai_value::isNumeric(index) && !realWithin(*index, 0.0, 50.0)) return std::string("fmIndex 需 0-50");
        } else if (*style == SynthStyle::synth) {
            // Read straight from the parameters, not through the options fallback: a waveform
            // given only inside opts does not satisfy this.
            const std::string* waveform = ai_value::text(member(params, "waveform"));
            if (!waveform || !fromString<CCWaveform::Shape>(*waveform))
                return std::string("generateAudio synth 需要有效 waveform");
        }
        // Outside drums only the word "sfz" is refused; other texts pass here, whereas the drums
        // branch accepts just "math" and "sfz".
        const std::string* source = ai_value::text(renderSource);
        if (source && *source == "sfz") return std::string("renderSource=sfz 仅 drums 支持（鼓组真实渲染）");
    } else {
        const Json* voices = member(params, "voices");
        if (!isNonEmptyObjectList(voices)) return std::string("generateAudio drums 需要 voices 数组");
        for (const Json& voice : *voices) {
            const std::string* kind = ai_value::text(member(voice, "voice"));
            const Json* beats = member(voice, "beats");
            // The order of the tests matters: kind and beats are dereferenced only after they are
            // known to be a text and a list. An empty beat list is refused.
            bool ok = kind && fromString<DrumKind>(*kind) && ai_value::isNumericList(beats) && !beats->empty();
            // Skipped when the voice has already failed, since beats may then be null.
            if (ok)
                for (const Json& beat : *beats) ok = ok && readsWithin(beat, 0, 127);
            if (!ok) return std::string("voices 需要 voice(kick/snare/hihat/tom) + beats(0-127 拍位)");
        }
        const std::string* source = ai_value::text(renderSource);
        if (source && *source != "math" && *source != "sfz") return std::string("renderSource 无效（math/sfz）");
    }

    // Both style branches fall through to here, so envelope and velocity are checked for every
    // style. Values of another class, such as a numeric envelope, are ignored.
    const std::string* envelope = ai_value::text(option("envelope", "env"));
    if (envelope && !fromString<EnvelopePreset>(*envelope)) return std::string("envelope 无效（pluck/hit/pad/tone）");
    const Json* velocity = option("velocity", "vel");
    if (ai_value::isNumeric(velocity) && !readsWithin(*velocity, 1, 127)) return std::string("velocity 需 1-127");
    return std::nullopt;
}

AICommandValidator::Failure AICommandValidator::validateBatchTool(std::string_view action, const Json& params) {
    const std::string* track = ai_value::text(member(params, "track"));
    // Only an empty text is refused; a missing track passes this function.
    if (track && track->empty()) return std::string("track 不得为空");
    const std::string* bars = ai_value::text(member(params, "bars"));
    // Text bars must parse for every action handled here, even where bars are optional, so the
    // later presence tests need not look at their format.
    if (bars && !parseBars(*bars)) return std::string("bars 格式应为「起-止」（如 4-8）");
    if (action == "setBlockTranspose") {
        // Takes whole numbers only: 2.0 is accepted as 2, but 2.5 is refused instead of being cut
        // to 2.
        auto semitones = ai_value::wholeNumber(member(params, "semitones"));
        if (!semitones) return std::string("setBlockTranspose 需要 semitones（−24…+24）");
        if (*semitones < -24 || *semitones > 24) return std::string("semitones 需 −24…+24");
        if (!member(params, "bars")) return std::string("setBlockTranspose 需要 bars（如 4-8）");
        return std::nullopt;
    }
    // For the remaining actions the presence of bars ends the check, so a name is demanded only
    // when bars are absent.
    if (member(params, "bars")) return std::nullopt;
    if (!ai_value::isNonEmptyText(member(params, "name"))) return std::string("rename 需要 name（显式新名）");
    return std::nullopt;
}

}  // namespace qarn
