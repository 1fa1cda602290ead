/*
 * Holds the edits of one track's layer settings until they are applied or dropped. The constructor
 * copies the track's filter, pan and scripts into drafts, the editing methods change those drafts
 * only, and apply hands them to the arranger in one call. Scripts are compiled afresh for error
 * checks and trials, while the summary of allowed pitches goes through a cache shared by all
 * models. The rest builds the localised error messages and the script manual.
 */
#include "ui/LayerSettingsModel.h"

#include <algorithm>
#include <map>

#include "arranger/Arranger.h"
#include "foundation/L10n.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/layers/LayerFilterSummary.h"
#include "model/layers/MidiExpression.h"
#include "platform/Unicode.h"

namespace qarn {

const char* toString(LayerNoteRuleMode mode) { return mode == LayerNoteRuleMode::script ? "script" : "filter"; }

// The inverse of toString. Matching is exact, so "Script" or an empty text gives nothing.
std::optional<LayerNoteRuleMode> layerNoteRuleModeFromString(std::string_view text) {
    if (text == "filter") return LayerNoteRuleMode::filter;
    if (text == "script") return LayerNoteRuleMode::script;
    return std::nullopt;
}

const char* toString(LayerRule rule) { return rule == LayerRule::control ? "control" : "note"; }

std::optional<LayerRule> layerRuleFromString(std::string_view text) {
    if (text == "note") return LayerRule::note;
    if (text == "control") return LayerRule::control;
    return std::nullopt;
}

namespace {

// The middle of MIDI's 14-bit bend range, 0 to 16383, meaning a wheel at rest. Trials and
// summaries evaluate scripts as if the wheel were untouched.
constexpr std::int64_t centreBend = 8192;

// One cache for the whole process, created on first use. Its keys carry everything that varies
// between evaluations, so models of different tracks can share entries.
std::map<std::string, LayerSettingsModel::AllowanceSummary>& allowanceCache() {
    static std::map<std::string, LayerSettingsModel::AllowanceSummary> cache;
    return cache;
}

std::string text(const std::string& key) { return L10n::shared().t(key); }

// Makes a script of nothing but white space equal to no script, a rule the mode choice, the trials
// and apply all depend on.
std::optional<std::string> nonBlank(const std::string& script) {
    std::string trimmed = unicode::trimmed(script);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// A blank script is not an error: the editor may be empty while the user has yet to type.
std::optional<MidiExpressionError> compileError(const std::string& script, MidiExpressionDomain domain) {
    const std::optional<std::string> source = nonBlank(script);
    if (!source) return std::nullopt;
    auto outcome = MidiExpression::compile(*source, domain);
    if (outcome) return std::nullopt;
    return outcome.error();
}

// Stands for a track without a filter, so the draft always holds a filter to edit.
const LayerFilter passAll{};

}  // namespace

int LayerSettingsModel::allowanceEvaluations = 0;

std::size_t LayerSettingsModel::allowanceCacheCount() { return allowanceCache().size(); }

// The cache and the counter are static and outlive any model, so both are cleared together; a warm
// cache would otherwise keep the counter from rising.
void LayerSettingsModel::resetForTesting() {
    allowanceCache().clear();
    allowanceEvaluations = 0;
}

std::vector<std::string> LayerSettingsModel::AllowanceSummary::allowedNames() const {
    std::vector<std::string> names;
    names.reserve(allowedPitches.size());
    for (std::uint8_t pitch : allowedPitches) names.push_back(LayerFilterSummary::keyName(pitch));
    return names;
}

LayerSettingsModel::LayerSettingsModel(Arranger& arranger, std::string trackID, std::function<void()> onFinish)
    : arranger_(arranger), trackID_(std::move(trackID)), onFinish_(std::move(onFinish)) {
    // An id that matches no track is not reported; the drafts simply keep their initial values.
    for (const Track& track : arranger_.arrangement().tracks) {
        if (track.id.string() != trackID_) continue;
        draft.set(track.layerFilter.value_or(passAll));
        // A stored pan outside the range is pulled in at once, so 130 is edited, and later
        // applied, as 100.
        draftPan.set(std::clamp(track.panPos, -100.0f, 100.0f));
        noteText.set(track.layerScript.value_or(""));
        ccText.set(track.layerCCScript.value_or(""));
        // The mode is not read from the track but follows from its script: a script with any
        // visible text opens in script mode, a missing or blank one in filter mode.
        mode.set(track.layerScript && nonBlank(*track.layerScript) ? LayerNoteRuleMode::script
                                                                   : LayerNoteRuleMode::filter);
        layerName_ = track.customName ? *track.customName
                                      : TrackSoundResolver::name(track, SoundLibraryStore::shared());
        break;
    }
}

// The badge needs only some text in script mode, whether or not it compiles. With a blank script
// the filter is summarised instead.
std::optional<std::string> LayerSettingsModel::previewSummary() const {
    if (mode.get() == LayerNoteRuleMode::script && nonBlank(noteText.get())) return text("layerScript.badge");
    return LayerFilterSummary::text(draft.get(), std::nullopt);
}

// Replaces the draft by its normalised form; when normalising yields no filter, the draft becomes
// the one that passes everything.
void LayerSettingsModel::settle() { draft.set(LayerFilter::normalized(draft.get()).value_or(passAll)); }

void LayerSettingsModel::nudgeTranspose(std::int64_t step) {
    LayerFilter next = draft.get();
    // Saturating: a step far outside the range must not overflow on its way to the clamp.
    const std::int64_t stepped = std::clamp<std::int64_t>(step, -1000, 1000) + next.transpose;
    // A step of 5000 counts as 1000, so a transpose of 5 reaches 1005 before it is limited to the
    // permitted range.
    next.transpose = std::clamp<std::int64_t>(stepped, LayerFilter::transposeRange.lower,
                                              LayerFilter::transposeRange.upper);
    draft.set(next);
}

// Clears the filter and the pan but leaves the mode and both script texts. The track itself is
// unchanged until apply.
void LayerSettingsModel::reset() {
    draft.set(passAll);
    draftPan.set(0);
}

// Checks the text in either mode, so an error can be reported even while the filter is the active
// rule.
std::optional<MidiExpressionError> LayerSettingsModel::noteError() const {
    return compileError(noteText.get(), MidiExpressionDomain::note);
}

std::optional<MidiExpressionError> LayerSettingsModel::ccError() const {
    return compileError(ccText.get(), MidiExpressionDomain::control);
}

void LayerSettingsModel::appendControlRule(const std::string& rule) {
    const std::string current = unicode::trimmed(ccText.get());
    // A rule whose text is already present is not added twice.
    if (current.find(rule) != std::string::npos) return;
    // Only a single expression can be extended with "&&". A script with braces, a semicolon or an
    // "if" is replaced by the rule, and an empty one becomes the rule. For instance "cc != 64"
    // with the rule "cc != bendWheel" gives "(cc != 64) && cc != bendWheel".
    const bool plain = !current.empty() && current.find('{') == std::string::npos &&
                       current.find(';') == std::string::npos && current.find("if") == std::string::npos;
    // The parentheses keep an "||" in the script from taking the new rule into one of its sides.
    ccText.set(plain ? "(" + current + ") && " + rule : rule);
}

// Runs the note script on one imagined note. In filter mode, or with a blank script, the note is
// returned unchanged and the draft filter is not consulted. A script that does not compile gives a
// refusal together with its error.
LayerSettingsModel::TrialResult LayerSettingsModel::trialNote(std::uint8_t pitch, std::uint8_t velocity) const {
    const std::optional<std::string> source = nonBlank(noteText.get());
    if (mode.get() == LayerNoteRuleMode::filter || !source) return {true, pitch, velocity, std::nullopt};
    auto compiled = MidiExpression::compile(*source, MidiExpressionDomain::note);
    if (!compiled) return {false, std::nullopt, std::nullopt, compiled.error()};
    const std::int64_t transpose = draft.get().transpose;
    MidiEnv env;
    env.pitch = pitch;
    env.velocity = velocity;
    env.transpose = transpose;
    env.bend = centreBend;
    const MidiResult result = compiled.value()->evaluate(env);
    TrialResult trial{result.pass, result.pitch, result.velocity, std::nullopt};
    // A pitch set by the script wins. Otherwise a passing note is moved by the script's transpose
    // or, failing that, the draft's: pitch 60 with a draft transpose of 12 gives 72. A blocked
    // note gets no pitch from here.
    if (!trial.pitch && result.pass)
        trial.pitch = MidiExpression::clampedPitch(double(pitch) + double(result.transpose.value_or(transpose)));
    return trial;
}

LayerSettingsModel::TrialResult LayerSettingsModel::trialControl(std::uint8_t controller, std::uint8_t value) const {
    const std::optional<std::string> source = nonBlank(ccText.get());
    if (!source) return {true, std::nullopt, std::nullopt, std::nullopt};
    auto compiled = MidiExpression::compile(*source, MidiExpressionDomain::control);
    if (!compiled) return {false, std::nullopt, std::nullopt, compiled.error()};
    MidiEnv env;
    // A control event has no note of its own, so a fixed pitch and velocity fill the environment.
    env.pitch = 60;
    env.velocity = 100;
    env.controlNumber = controller;
    env.controlValue = value;
    env.bend = centreBend;
    return {compiled.value()->evaluate(env).pass, std::nullopt, std::nullopt, std::nullopt};
}

// Finds which of the 128 MIDI pitches the note script lets through, by evaluating it once for each
// at a fixed velocity. There is no summary in filter mode, for a blank script or for one that does
// not compile.
std::optional<LayerSettingsModel::AllowanceSummary> LayerSettingsModel::allowanceSummary() const {
    const std::optional<std::string> source = nonBlank(noteText.get());
    if (mode.get() == LayerNoteRuleMode::filter || !source) return std::nullopt;
    const std::int64_t transpose = draft.get().transpose;
    // The transpose belongs in the key because the script is evaluated with it. The separator
    // keeps the two parts distinct: without it, transpose 1 with a script starting "2" could equal
    // transpose 12 with the rest of that script.
    const std::string key = std::to_string(transpose) + '\x01' + *source;
    auto& cache = allowanceCache();
    if (auto hit = cache.find(key); hit != cache.end()) return hit->second;
    auto compiled = MidiExpression::compile(*source, MidiExpressionDomain::note);
    if (!compiled) return std::nullopt;
    AllowanceSummary summary;
    for (int pitch = 0; pitch <= 127; ++pitch) {
        MidiEnv env;
        env.pitch = static_cast<std::uint8_t>(pitch);
        env.velocity = allowanceVelocity;
        env.transpose = transpose;
        env.bend = centreBend;
        if (compiled.value()->evaluate(env).pass) summary.allowedPitches.push_back(static_cast<std::uint8_t>(pitch));
    }
    summary.allowedCount = static_cast<int>(summary.allowedPitches.size());
    // Counts full evaluations only; a cache hit returns earlier, and so does a failed compile,
    // which is not cached either.
    ++allowanceEvaluations;
    // A full cache is emptied whole rather than entry by entry. That costs a new evaluation at
    // most, since callers receive copies and hold nothing inside it.
    if (cache.size() >= allowanceCacheCapacity) cache.clear();
    cache.emplace(key, summary);
    return summary;
}

bool LayerSettingsModel::apply() {
    std::optional<std::string> script;
    // In filter mode no note script is handed over, even if the editor still holds one. The
    // control script is passed in both modes.
    if (mode.get() == LayerNoteRuleMode::script) script = nonBlank(noteText.get());
    const bool applied = arranger_.setLayerRouting(trackID_, draft.get(), script, nonBlank(ccText.get()),
                                                   draftPan.get());
    // The callback runs whether or not the arranger accepted the change, so the return value is
    // the caller's only sign of a refusal.
    if (onFinish_) onFinish_();
    return applied;
}

// Nothing has to be undone, because the edits live only in the drafts.
void LayerSettingsModel::cancel() {
    if (onFinish_) onFinish_();
}

// Builds the text in two stages: a body for the kind of error, then a frame adding its line and
// column.
std::string LayerSettingsModel::message(const MidiExpressionError& error, LayerRule rule) {
    using Kind = MidiExpressionError::Kind;
    const L10n& l10n = L10n::shared();
    std::string body;
    switch (error.kind) {
        case Kind::unexpectedCharacter:
            body = l10n.t("layerScript.err.unexpectedCharacter", L10n::Values{{"char", error.text}});
            break;
        case Kind::unknownVariable:
            body = l10n.t("layerScript.err.unknownVariable", L10n::Values{{"name", error.text}});
            break;
        case Kind::variableNotInDomain:
            // The variable exists but belongs to the other kind of script, so a hint pointing to
            // that editor is added, chosen by the rule being edited.
            body = l10n.t("layerScript.err.variableNotInDomain", L10n::Values{{"name", error.text}}) +
                   l10n.t(rule == LayerRule::note ? "layerScript.err.hintSwitchToCC"
                                                  : "layerScript.err.hintSwitchToNote");
            break;
        case Kind::readOnlyVariable:
            body = l10n.t("layerScript.err.readOnlyVariable", L10n::Values{{"name", error.text}});
            break;
        case Kind::expectedToken:
            body = l10n.t("layerScript.err.expectedToken", L10n::Values{{"token", error.text}});
            break;
        case Kind::unexpectedToken:
            body = l10n.t("layerScript.err.unexpectedToken", L10n::Values{{"token", error.text}});
            break;
        case Kind::trailingInput:
            body = l10n.t("layerScript.err.trailingInput", L10n::Values{{"token", error.text}});
            break;
        case Kind::emptyScript: body = l10n.t("layerScript.err.empty"); break;
        case Kind::expectedExpression: body = l10n.t("layerScript.err.expectedExpression"); break;
        case Kind::nestingTooDeep: body = l10n.t("layerScript.err.nestingTooDeep"); break;
    }
    return l10n.t("layerScript.errorAt", L10n::Values{{"line", std::to_string(error.line)},
                                                      {"column", std::to_string(error.column)},
                                                      {"message", body}});
}

// The texts are looked up on each call rather than kept.
std::vector<std::pair<std::string, std::string>> LayerScriptDocumentation::sections() {
    return {
        {text("layerScript.manual.varsTitle"),
         text("layerScript.manual.varsNote") + "\n" + text("layerScript.manual.varsControl")},
        {text("layerScript.manual.syntaxTitle"), text("layerScript.manual.syntax")},
        {text("layerScript.manual.resultTitle"), text("layerScript.manual.result")},
        {text("layerScript.manual.limitsTitle"), text("layerScript.manual.limits")},
    };
}

// These are script source, not prose, and so are not localised.
std::vector<std::string> LayerScriptDocumentation::examples(LayerRule rule) {
    if (rule == LayerRule::note)
        return {"if velocity < 80 { block } else if pitch > 84 { pitch = 84 }",
                "velocity > 100 ? velocity = 100 : pass", "pitch + 12"};
    return {"cc != bendWheel", "cc != 64", "if cc == 1 { block }"};
}

// Gathers the manual as lines and joins them at the end. Empty entries become the blank lines
// between blocks, and the last one makes the text end with a single line break.
std::string LayerScriptDocumentation::markdown() {
    std::vector<std::string> lines{"# " + text("layerScript.manual.docTitle"), ""};
    for (const auto& [title, body] : sections()) {
        lines.push_back("## " + title);
        lines.push_back(body);
        lines.push_back("");
    }
    lines.push_back("## " + text("layerScript.manual.examplesTitle"));
    lines.push_back("");
    for (LayerRule rule : {LayerRule::note, LayerRule::control}) {
        lines.push_back("### " + text(rule == LayerRule::note ? "layerScript.rule.note" : "layerScript.rule.control"));
        for (const std::string& example : examples(rule)) lines.push_back("- `" + example + "`");
        lines.push_back("");
    }
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    return joined;
}

}  // namespace qarn
