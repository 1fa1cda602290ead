/*
 * Drives the settings panel of one track layer without any view. A test opens a model on a layer,
 * edits its draft values, and reads back previews, trial results or error texts; the arrangement
 * changes only when the draft is applied. Applying and cancelling both report to a callback that
 * the fixture counts. The language pack, the main loop and the allowance cache are shared by the
 * whole process, so they are reset around every test. The last tests cover the message texts and
 * the script manual, which are built from the same pack.
 */
#include <gtest/gtest.h>

#include "arranger/Arranger.h"
#include "foundation/L10n.h"
#include "model/layers/MidiExpression.h"
#include "platform/MainLoop.h"
#include "ui/LayerSettingsModel.h"

namespace qarn {
namespace {

// A layered strings track: the parent, a layer with a note script, a filter and a name, and a plain
// layer. The texts come from the English pack.
class LayerSettingsModelTest : public ::testing::Test {
protected:
    // The resets come before anything that reads the pack or the cache, so a test never sees the
    // language or the cached summaries left by another one.
    void SetUp() override {
        MainLoop::resetForTesting();
        L10n::resetForTesting();
        L10n::shared().setPreferredLanguage("en");
        LayerSettingsModel::resetForTesting();
        Arrangement doc;
        Track parent("gm-48");
        parent.isAggregate = true;
        Track scripted("gm-48");
        scripted.aggregateID = parent.id;
        // The fields are lowest and highest key, lowest and highest velocity, and transpose: keys
        // 36 to 96, velocities 20 to 127, up 12 semitones.
        scripted.layerFilter = LayerFilter{36, 96, 20, 127, 12};
        scripted.layerScript = "pitch < 72";
        scripted.layerCCScript = "cc != 64";
        // Deliberately outside the pan range, so that seeding the draft has to clamp it to -100.
        scripted.panPos = -250;
        scripted.customName = "Low strings";
        Track plain("gm-49");
        plain.aggregateID = parent.id;
        // Only white space, which has to count as no script at all.
        plain.layerScript = " \n\t ";
        // The link runs both ways: each layer names its parent and the parent lists its layers.
        // Both sides must be filled in before the tracks are copied into the document.
        parent.layerIDs = {scripted.id, plain.id};
        doc.tracks = {parent, scripted, plain};
        arranger.setArrangement(doc);
        parentID = parent.id.string();
        scriptedID = scripted.id.string();
        plainID = plain.id.string();
    }
    void TearDown() override {
        LayerSettingsModel::resetForTesting();
        L10n::resetForTesting();
        MainLoop::resetForTesting();
    }

    // The callback captures the fixture and only counts. Since the counter is shared by all the
    // models a test opens, later expectations on it are running totals.
    std::unique_ptr<LayerSettingsModel> open(const std::string& id) {
        return std::make_unique<LayerSettingsModel>(arranger, id, [this] { ++finished; });
    }
    // Looks the track up afresh by its identifier text and throws when it is absent, so a wrong
    // identifier ends the test instead of yielding a default track.
    const Track& track(const std::string& id) const {
        for (const Track& t : arranger.arrangement().tracks)
            if (t.id.string() == id) return t;
        throw std::runtime_error("no track " + id);
    }

    Arranger arranger;
    std::string parentID, scriptedID, plainID;
    int finished = 0;
};

TEST_F(LayerSettingsModelTest, TheDraftIsSeededFromTheLayer) {
    auto model = open(scriptedID);
    EXPECT_EQ(model->draft.get(), (LayerFilter{36, 96, 20, 127, 12}));
    EXPECT_EQ(model->draftPan.get(), -100);
    EXPECT_EQ(model->mode.get(), LayerNoteRuleMode::script);
    EXPECT_EQ(model->noteText.get(), "pitch < 72");
    EXPECT_EQ(model->ccText.get(), "cc != 64");
    EXPECT_EQ(model->layerName(), "Low strings");
    EXPECT_EQ(model->previewSummary(), L10n::shared().t("layerScript.badge"));

    // A blank script opens in filter mode; the name comes from the sound.
    auto plain = open(plainID);
    EXPECT_EQ(plain->mode.get(), LayerNoteRuleMode::filter);
    EXPECT_FALSE(plain->layerName().empty());
    EXPECT_FALSE(plain->previewSummary());

    // Identifiers are compared as canonical upper-case text.
    std::string lower = scriptedID;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lower-casing a valid identifier makes it as foreign as the word "unknown". Both open a
    // neutral draft, and apply() refuses to write but still ends the panel, hence a count of 2
    // after two passes.
    for (const std::string& id : {lower, std::string("unknown")}) {
        auto unknown = open(id);
        EXPECT_EQ(unknown->draft.get(), LayerFilter());
        EXPECT_EQ(unknown->draftPan.get(), 0);
        EXPECT_EQ(unknown->mode.get(), LayerNoteRuleMode::filter);
        EXPECT_EQ(unknown->noteText.get(), "");
        EXPECT_EQ(unknown->layerName(), "");
        EXPECT_FALSE(unknown->apply());
    }
    EXPECT_EQ(finished, 2);
}

TEST_F(LayerSettingsModelTest, DraftEditsStayWithinTheirRanges) {
    auto model = open(plainID);
    LayerFilter d;
    // One step short of the limit on purpose: 47 + 5 would be 52 and stops at 48, and -46 - 5
    // would be -51 and stops at -48.
    d.transpose = 47;
    model->draft.set(d);
    model->nudgeTranspose(5);
    EXPECT_EQ(model->draft.get().transpose, 48);
    d.transpose = -46;
    model->draft.set(d);
    model->nudgeTranspose(-5);
    EXPECT_EQ(model->draft.get().transpose, -48);

    d = LayerFilter();
    // The bounds are the wrong way round, and settle() swaps them to 20 and 100 rather than
    // clamping one to the other. A draft already in order passes through it unchanged.
    d.keyLow = 100;
    d.keyHigh = 20;
    model->draft.set(d);
    model->settle();
    EXPECT_EQ(model->draft.get().keyLow, 20);
    EXPECT_EQ(model->draft.get().keyHigh, 100);
    model->draft.set(LayerFilter());
    model->settle();
    EXPECT_EQ(model->draft.get(), LayerFilter());

    model->draft.set(LayerFilter{0, 60, 1, 127, 0});
    model->draftPan.set(40);
    model->mode.set(LayerNoteRuleMode::script);
    model->noteText.set("pitch > 3");
    // Reset covers the filter window and the pan only. The rule mode and the typed script survive,
    // so a user doesn't lose written text by resetting the sliders.
    model->reset();
    EXPECT_EQ(model->draft.get(), LayerFilter());
    EXPECT_EQ(model->draftPan.get(), 0);
    EXPECT_EQ(model->mode.get(), LayerNoteRuleMode::script);
    EXPECT_EQ(model->noteText.get(), "pitch > 3");
}

TEST_F(LayerSettingsModelTest, AppendedControllerRulesKeepTheirMeaning) {
    auto model = open(plainID);
    struct Case {
        std::string script, rule, expected;
    };
    // In order: a rule that is already the script isn't added twice; an expression is joined with
    // "&&"; a script of statements can't be joined, so the rule replaces it; an empty script
    // becomes the rule; the old text is trimmed first. The brackets matter in the last case,
    // because "&&" binds tighter than "||": without them, controller 64 would still pass through
    // the left side.
    const std::vector<Case> cases{
        {"cc != 64", "cc != 64", "cc != 64"},
        {"cc != 64", "cc != 1", "(cc != 64) && cc != 1"},
        {"if cc == 1 { block }", "cc != 64", "cc != 64"},
        {"", "cc != 64", "cc != 64"},
        {"  cc == 64 || cc == 1 \n", "cc != 64", "(cc == 64 || cc == 1) && cc != 64"},
    };
    for (const Case& c : cases) {
        model->ccText.set(c.script);
        model->appendControlRule(c.rule);
        EXPECT_EQ(model->ccText.get(), c.expected) << c.script;
    }
    // Through the evaluator: with "||" in the script, controller 64 no longer passes once the rule
    // that drops it is added; controller 1 still does, and 7 never did.
    EXPECT_FALSE(model->trialControl(64, 100).passed);
    // The script is still the one from the last case. For controller 1 the bracket holds and 1 !=
    // 64, so it passes; for 7 the bracket itself is false.
    EXPECT_TRUE(model->trialControl(1, 100).passed);
    EXPECT_FALSE(model->trialControl(7, 100).passed);
}

TEST_F(LayerSettingsModelTest, TrialsRunTheScriptsOnSampleInput) {
    auto model = open(scriptedID);
    model->noteText.set("if velocity < 80 { block } else if pitch > 84 { pitch = 84 }");
    using Trial = LayerSettingsModel::TrialResult;
    // The draft transposes by 12 where the script sets no pitch.
    EXPECT_EQ(model->trialNote(60, 100), (Trial{true, 72, std::nullopt, std::nullopt}));
    // Pitch 90 is above 84, so the script sets 84 and the transpose of 12 isn't added to it. At
    // velocity 50 the first branch blocks the note, and the result then carries no pitch or
    // velocity.
    EXPECT_EQ(model->trialNote(90, 100), (Trial{true, 84, std::nullopt, std::nullopt}));
    EXPECT_EQ(model->trialNote(60, 50), (Trial{false, std::nullopt, std::nullopt, std::nullopt}));
    model->noteText.set("velocity > 100 ? velocity = 100 : pass");
    // 120 + 12 is 132, which is held at 127. The velocity is reported only because the script
    // changed it, from 127 to 100.
    EXPECT_EQ(model->trialNote(120, 127), (Trial{true, 127, 100, std::nullopt}));  // clamped after transposing
    model->noteText.set("pitch <");
    const Trial broken = model->trialNote(60, 100);
    EXPECT_FALSE(broken.passed);
    EXPECT_TRUE(broken.error);
    // A script that doesn't compile blocks the trial note and passes on the same error the panel
    // shows for the text.
    EXPECT_EQ(broken.error, model->noteError());

    // Filter mode lets every note through as it is, whatever the window says.
    model->mode.set(LayerNoteRuleMode::filter);
    // Key 10 and velocity 5 both lie below the draft's window, which starts at 36 and 20. The
    // transpose isn't applied here either.
    EXPECT_EQ(model->trialNote(10, 5), (Trial{true, 10, 5, std::nullopt}));

    // The controller trial ignores the mode.
    EXPECT_FALSE(model->trialControl(64, 127).passed);
    EXPECT_TRUE(model->trialControl(1, 127).passed);
    model->ccText.set("  ");
    // A blank controller script is no rule: everything passes, no value is reported and there is
    // no error.
    EXPECT_EQ(model->trialControl(64, 127), (Trial{true, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_FALSE(model->ccError());
    model->ccText.set("pitch > 3");
    EXPECT_TRUE(model->ccError());
    // The text is well formed, but pitch belongs to the note domain, so the error is about the
    // domain and not about the syntax.
    EXPECT_EQ(model->ccError()->kind, MidiExpressionError::Kind::variableNotInDomain);
}

TEST_F(LayerSettingsModelTest, AllowanceSummariesAreSharedAndBounded) {
    auto model = open(scriptedID);
    // Drops the layer's transpose of 12. The summary is cached by transpose and script, so this
    // also lets the second model further down hit the same entry.
    model->draft.set(LayerFilter());
    // A plain number counts as a pass when it isn't zero. The smallest value here is 12, at pitch
    // 0, so all 128 pitches pass.
    model->noteText.set("pitch + 12");
    auto summary = model->allowanceSummary();
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->isAllPassed());
    EXPECT_EQ(summary->total, 128);

    model->noteText.set("pitch == 0 || pitch == 61 || pitch == 127");
    summary = model->allowanceSummary();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->allowedCount, 3);
    // Octaves are numbered from -2: pitch 61 is 5 * 12 + 1, so it is a C# in octave 5 - 2 = 3.
    EXPECT_EQ(summary->allowedNames(), (std::vector<std::string>{"C-2", "C#3", "G8"}));
    // Two distinct scripts have been evaluated so far. The counter is static, so it also shows
    // whether another model reused a result.
    EXPECT_EQ(LayerSettingsModel::allowanceEvaluations, 2);

    // Another model with the same transpose and script, apart from white space, shares the summary.
    auto other = open(plainID);
    other->mode.set(LayerNoteRuleMode::script);
    other->noteText.set("\n pitch == 0 || pitch == 61 || pitch == 127  ");
    EXPECT_EQ(other->allowanceSummary(), summary);
    EXPECT_EQ(LayerSettingsModel::allowanceEvaluations, 2);
    // A different transpose is another key.
    other->draft.set(LayerFilter{0, 127, 1, 127, 5});
    other->noteText.set("block");
    EXPECT_TRUE(other->allowanceSummary()->isAllBlocked());
    EXPECT_EQ(LayerSettingsModel::allowanceEvaluations, 3);

    // Nothing in filter mode, for a blank script or one that does not compile (and nothing cached).
    other->noteText.set("pitch <");
    EXPECT_FALSE(other->allowanceSummary());
    other->mode.set(LayerNoteRuleMode::filter);
    other->noteText.set("pitch > 3");
    EXPECT_FALSE(other->allowanceSummary());
    EXPECT_EQ(LayerSettingsModel::allowanceCacheCount(), 3u);

    other->mode.set(LayerNoteRuleMode::script);
    // Three summaries are cached by now, and the 29 scripts from "pitch > 3" to "pitch > 31" bring
    // the count to 32. The earlier "pitch > 3" was typed in filter mode and left no entry.
    for (int i = 3; i < 32; ++i) {
        other->noteText.set("pitch > " + std::to_string(i));
        ASSERT_TRUE(other->allowanceSummary());
    }
    EXPECT_EQ(LayerSettingsModel::allowanceCacheCount(), 32u);
    other->noteText.set("pitch > 100");
    ASSERT_TRUE(other->allowanceSummary());
    EXPECT_EQ(LayerSettingsModel::allowanceCacheCount(), 1u);  // emptied before the new key
}

TEST_F(LayerSettingsModelTest, ApplyWritesTheDraftBackInOneStep) {
    auto model = open(scriptedID);
    model->draft.set(LayerFilter{0, 60, 1, 127, 3});
    model->ccText.set("  value > 10 \n");
    model->draftPan.set(25);
    model->mode.set(LayerNoteRuleMode::filter);  // leaving script mode drops the note script
    const auto steps = arranger.undoPushCount();
    EXPECT_TRUE(model->apply());
    EXPECT_EQ(finished, 1);
    // The filter, both scripts and the pan change together as a single undo step, so one undo
    // takes the whole panel edit back.
    EXPECT_EQ(arranger.undoPushCount(), steps + 1);
    const Track& stored = track(scriptedID);
    EXPECT_EQ(stored.layerFilter, (LayerFilter{0, 60, 1, 127, 3}));
    EXPECT_FALSE(stored.layerScript);
    // The controller script is kept although the note rule is in filter mode, and it is stored
    // without its surrounding white space.
    EXPECT_EQ(stored.layerCCScript, "value > 10");
    EXPECT_EQ(stored.panPos, 25);

    // Nothing to change, or no layer: false, and the panel still ends.
    EXPECT_FALSE(open(scriptedID)->apply());
    // The parent is a track of the arrangement but not a layer, so there is nothing to write. With
    // the unchanged layer just before, this makes three finished panels and still only one undo
    // step.
    EXPECT_FALSE(open(parentID)->apply());
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(arranger.undoPushCount(), steps + 1);

    auto cancelled = open(scriptedID);
    cancelled->draftPan.set(-5);
    // Cancelling ends the panel too, so the count goes up, but the draft pan of -5 never reaches
    // the track.
    cancelled->cancel();
    EXPECT_EQ(finished, 4);
    EXPECT_EQ(track(scriptedID).panPos, 25);
}

TEST_F(LayerSettingsModelTest, ErrorMessagesNameTheSpotAndTheRule) {
    // The last two values are the line and the column of the error, which the message must show as
    // 2 and 5.
    const MidiExpressionError outOfDomain{MidiExpressionError::Kind::variableNotInDomain, "value", 2, 5};
    const L10n& l10n = L10n::shared();
    const std::string body = l10n.t("layerScript.err.variableNotInDomain", L10n::Values{{"name", "value"}});
    EXPECT_EQ(
        LayerSettingsModel::message(outOfDomain, LayerRule::note),
        l10n.t("layerScript.errorAt",
               L10n::Values{
                   {"line", "2"}, {"column", "5"}, {"message", body + l10n.t("layerScript.err.hintSwitchToCC")}}));
    // The hint depends on the panel that shows the error: a note rule is pointed to the controller
    // script, a controller rule to the note script.
    EXPECT_NE(
        LayerSettingsModel::message(outOfDomain, LayerRule::control).find(l10n.t("layerScript.err.hintSwitchToNote")),
        std::string::npos);
    const std::string unknown = LayerSettingsModel::message({MidiExpressionError::Kind::unknownVariable, "foo", 1, 3},
                                                            LayerRule::note);
    EXPECT_NE(unknown.find("foo"), std::string::npos);
    EXPECT_EQ(unknown.find("{"), std::string::npos);  // every placeholder filled
    // A raw pack key in the text would mean that a lookup found no translation.
    EXPECT_EQ(unknown.find("layerScript."), std::string::npos);

    // Every kind has its own text in both packs.
    for (const char* language : {"en", "zh"}) {
        L10n::shared().setPreferredLanguage(language);
        // Walks the enumeration by number and takes nestingTooDeep as its last value. A kind
        // declared after it would not be visited until this bound is moved.
        for (int kind = 0; kind <= static_cast<int>(MidiExpressionError::Kind::nestingTooDeep); ++kind) {
            const MidiExpressionError error{static_cast<MidiExpressionError::Kind>(kind), "x", 1, 1};
            const std::string text = LayerSettingsModel::message(error, LayerRule::control);
            EXPECT_EQ(text.find("layerScript."), std::string::npos) << language << kind;
        }
    }
}

TEST_F(LayerSettingsModelTest, TheManualIsAssembledFromThePack) {
    const auto sections = LayerScriptDocumentation::sections();
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0].second, L10n::shared().t("layerScript.manual.varsNote") + "\n" +
                                      L10n::shared().t("layerScript.manual.varsControl"));
    const std::string manual = LayerScriptDocumentation::markdown();
    // Searching backwards from position 0 can only match at the very start, so this tests a
    // prefix: the title, a blank line, then the first section heading.
    EXPECT_EQ(manual.rfind("# " + L10n::shared().t("layerScript.manual.docTitle") + "\n\n## ", 0), 0u);
    EXPECT_NE(manual.find("### " + L10n::shared().t("layerScript.rule.control") +
                          "\n- `cc != bendWheel`\n- `cc != 64`\n- `if cc == 1 { block }`\n"),
              std::string::npos);
    EXPECT_EQ(manual.find("layerScript."), std::string::npos);
    // The examples compile in their own domain.
    for (LayerRule rule : {LayerRule::note, LayerRule::control})
        for (const std::string& example : LayerScriptDocumentation::examples(rule))
            EXPECT_TRUE(MidiExpression::compile(
                example, rule == LayerRule::note ? MidiExpressionDomain::note : MidiExpressionDomain::control))
                << example;
}

}  // namespace
}  // namespace qarn
