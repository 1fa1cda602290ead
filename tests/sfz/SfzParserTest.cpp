// Reading instrument text: headers and inheritance, the value rules, note names, aliases,
// clamping and the counts of what was left out.
#include <gtest/gtest.h>

#include "sfz/Parser.h"

namespace qarn::sfz {
namespace {

// The levels nest as global, master, group and region, and the nearest one wins. Volume shows
// this: the first region takes -6 from the global, the second uses its own -3, and the third is
// back at -6, so a region's opcode does not leak into the next region.
TEST(SfzParser, HeadersInheritAndANewHeaderStartsItsLevelAfresh) {
    const auto parsed = Parser::parse(
        "<global> volume=-6\n"
        "<master> pan=20\n"
        "<group> lovel=10 hivel=90\n"
        "<region> sample=a.wav key=60\n"
        "<region> sample=b.wav key=62 volume=-3\n"
        "<group> tune=5\n"  // a new group drops lovel/hivel, keeps master and global
        "<region> sample=c.wav\n"
        "<master>\n"  // a new master drops pan and the group
        "<region> sample=d.wav\n"
        "<global>\n"  // a new global drops everything
        "<region> sample=e.wav\n");
    ASSERT_EQ(parsed.regions.size(), 5u);
    const auto& r = parsed.regions;
    EXPECT_EQ(r[0].sample, "a.wav");
    EXPECT_FLOAT_EQ(r[0].volume, -6);
    EXPECT_FLOAT_EQ(r[0].pan, 20);
    EXPECT_EQ(r[0].lovel, 10);
    EXPECT_EQ(r[0].hivel, 90);
    // key=60 sets three fields at once: both ends of the key range and the pitch centre.
    EXPECT_EQ(r[0].lokey, 60);
    EXPECT_EQ(r[0].hikey, 60);
    EXPECT_EQ(r[0].pitchKeycenter, 60);
    EXPECT_FLOAT_EQ(r[1].volume, -3);
    EXPECT_EQ(r[2].lovel, 0);
    EXPECT_FLOAT_EQ(r[2].tune, 5);
    EXPECT_FLOAT_EQ(r[2].pan, 20);
    EXPECT_FLOAT_EQ(r[2].volume, -6);
    EXPECT_FLOAT_EQ(r[3].pan, 0);
    EXPECT_FLOAT_EQ(r[3].tune, 0);
    EXPECT_FLOAT_EQ(r[3].volume, -6);
    EXPECT_FLOAT_EQ(r[4].volume, 0);
    EXPECT_EQ(parsed.report.regions, 5u);
}

// Values may hold spaces, so a name ends where the next word with an equals sign begins, at a
// header's bracket or at the line end. The first name stops before lokey= and keeps its inner
// spaces; trailing blanks and the carriage return are cut.
TEST(SfzParser, SampleNamesRunToTheNextOpcode) {
    const auto parsed = Parser::parse(
        "<region> sample=Grand Piano C4 soft.wav lokey=60 hikey=61\r\n"
        "<region>sample=samples\\Kit Snare.flac\tvolume=-1<region> sample=x.wav   \r\n"
        "<control> default_path=Piano Samples\\\n"
        "<region> sample=a b.wav pitch_keycenter=c4\n"
        "<region> sample=*saw\n");
    ASSERT_EQ(parsed.regions.size(), 5u);
    EXPECT_EQ(parsed.regions[0].sample, "Grand Piano C4 soft.wav");
    EXPECT_EQ(parsed.regions[0].hikey, 61);
    EXPECT_EQ(parsed.regions[1].sample, "samples/Kit Snare.flac");
    EXPECT_FLOAT_EQ(parsed.regions[1].volume, -1);
    EXPECT_EQ(parsed.regions[2].sample, "x.wav");
    // The path's own trailing backslash, turned into a forward slash, is what separates folder and
    // file name here.
    EXPECT_EQ(parsed.regions[3].sample, "Piano Samples/a b.wav");
    EXPECT_EQ(parsed.regions[4].sample, "*saw");  // generators take no default path
}

// A note name gives (octave + 1) * 12 plus the semitone: c4 is 5 * 12 = 60, c-1 is 0 and g9 is 10
// * 12 + 7 = 127. Letter case does not matter, and plain numbers are rounded, so 60.6 becomes 61.
TEST(SfzParser, KeysReadAsNumbersOrNoteNamesWithTheControlOffsets) {
    struct Case {
        const char* text;
        int key;
    };
    const Case cases[] = {
        {"c4", 60}, {"C4", 60},  {"c#4", 61}, {"db4", 61},  {"a4", 69},  {"b3", 59},
        {"c-1", 0}, {"g9", 127}, {"60", 60},  {"60.6", 61}, {"+12", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto key = Parser::keyNumber(c.text);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(*key, c.key);
    }
    // Rejected text yields an empty optional, not a clamped key. c10 would be 132, past 127, and
    // nan and inf are floating-point values that name no key.
    for (const char* bad : {"h4", "c", "c10", "c#x", "", "nan", "inf"}) EXPECT_FALSE(Parser::keyNumber(bad)) << bad;

    const auto parsed = Parser::parse("<control> note_offset=2 octave_offset=-1\n<region> sample=a.wav key=c4\n");
    ASSERT_EQ(parsed.regions.size(), 1u);
    // c4 is 60, plus 2 for note_offset, minus 12 for one octave down: 50.
    EXPECT_EQ(parsed.regions[0].lokey, 50);
}

// A number outside its range moves to the nearest limit, while text that is no finite number
// leaves the field at its default. tune=nan and transpose=x are of the second kind, so both read
// 0.
TEST(SfzParser, NumbersAreClampedAndBadNumbersKeepTheDefault) {
    const auto parsed = Parser::parse(
        "<region> sample=a.wav volume=99 pan=-400 amplitude=250 tune=nan ampeg_attack=-3 ampeg_release=1e9\n"
        "  lokey=-20 hikey=300 lovel=200 pitch_keytrack=5000 transpose=x seq_length=0 lorand=2 loop_end=-5\n");
    ASSERT_EQ(parsed.regions.size(), 1u);
    const Region& r = parsed.regions[0];
    EXPECT_FLOAT_EQ(r.volume, 48);
    EXPECT_FLOAT_EQ(r.pan, -100);
    EXPECT_FLOAT_EQ(r.amplitude, 100);
    EXPECT_FLOAT_EQ(r.tune, 0);
    EXPECT_FLOAT_EQ(r.ampeg.attack, 0);
    EXPECT_FLOAT_EQ(r.ampeg.release, 100);
    EXPECT_EQ(r.lokey, -1);
    EXPECT_EQ(r.hikey, 127);
    EXPECT_EQ(r.lovel, 127);
    EXPECT_EQ(r.pitchKeytrack, 1200);
    EXPECT_EQ(r.transpose, 0);
    EXPECT_EQ(r.seqLength, 1);
    // hirand is not in the text, so this 1 is its default; lorand=2 clamps to the same value.
    EXPECT_FLOAT_EQ(r.hirand, 1);
    EXPECT_FLOAT_EQ(r.lorand, 1);
    EXPECT_EQ(r.loopEnd, 0);
}

// An alias must land in the field of the opcode it stands for, such as pitch in tune and gain in
// volume. The zero count at the end shows that none was passed over.
TEST(SfzParser, OldAliasesReadAsTheirOpcodes) {
    const auto parsed = Parser::parse(
        "<region> sample=a.wav loopmode=loop_continuous loopstart=100 loopend=200 bendup=1200 benddown=-1200 "
        "pitch=7 gain=-2 offby=3 polyphony_group=4\n");
    ASSERT_EQ(parsed.regions.size(), 1u);
    const Region& r = parsed.regions[0];
    EXPECT_EQ(r.loopMode, LoopMode::loopContinuous);
    EXPECT_EQ(r.loopStart, 100);
    EXPECT_EQ(r.loopEnd, 200);
    EXPECT_EQ(r.bendUp, 1200);
    EXPECT_EQ(r.bendDown, -1200);
    EXPECT_FLOAT_EQ(r.tune, 7);
    EXPECT_FLOAT_EQ(r.volume, -2);
    EXPECT_EQ(r.offBy, 3);
    EXPECT_EQ(r.group, 4);
    EXPECT_EQ(parsed.report.unknownOpcodes, 0u);
}

TEST(SfzParser, GlobalAndMasterOpcodesReachRegionsWithoutAGroup) {
    const auto parsed = Parser::parse(
        "<global> volume=-6 locc64=64\n<region> sample=a.wav\n<master> pan=20\n<region> sample=b.wav\n");
    ASSERT_EQ(parsed.regions.size(), 2u);
    EXPECT_FLOAT_EQ(parsed.regions[0].volume, -6);
    // An entry reads controller, low, high; locc64 alone leaves the high end at 127.
    EXPECT_EQ(parsed.regions[0].ccRange, (std::vector<ControllerRange>{{64, 64, 127}}));
    EXPECT_FLOAT_EQ(parsed.regions[1].volume, -6);
    EXPECT_FLOAT_EQ(parsed.regions[1].pan, 20);
}

TEST(SfzParser, SwitchTriggerCrossfadeAndControllerOpcodes) {
    const auto parsed = Parser::parse(
        "<group> sw_lokey=c1 sw_hikey=36 sw_last=c#1 sw_default=24 sw_down=40 sw_up=41 off_mode=normal "
        "polyphony=4 note_polyphony=99999 rt_decay=3 bend_smooth=20 width=-300 position=40\n"
        "<region> sample=a.wav amp_velcurve_127=0.8 amp_velcurve_64=0.25 amp_velcurve_64=0.3 amp_velcurve_128=1 "
        "xfin_lovel=10 xfin_hivel=20 xfout_lovel=100 xfout_hivel=300 xf_velcurve=gain xf_cccurve=bogus "
        "xfin_locc1=10 xfin_hicc1=50 xfout_hicc7=90 locc64=64 hicc2=-5 amplitude_oncc11=50 volume_oncc7=-500 "
        "gain_oncc7=-12 pan_oncc10=150 volume_oncc1234=3 locc=2\n");
    ASSERT_EQ(parsed.regions.size(), 1u);
    const Region& r = parsed.regions[0];
    EXPECT_EQ(r.swLokey, 24);
    EXPECT_EQ(r.swHikey, 36);
    EXPECT_EQ(r.swLast, 25);
    EXPECT_EQ(r.swDefault, 24);
    EXPECT_EQ(r.swDown, 40);
    EXPECT_EQ(r.swUp, 41);
    EXPECT_EQ(r.offMode, OffMode::normal);
    EXPECT_EQ(r.polyphony, 4);
    EXPECT_EQ(r.notePolyphony, Parser::maxPolyphony);
    EXPECT_FLOAT_EQ(r.rtDecay, 3);
    EXPECT_FLOAT_EQ(r.bendSmooth, 20);
    EXPECT_FLOAT_EQ(r.width, -100);
    EXPECT_FLOAT_EQ(r.position, 40);
    // The points are kept in velocity order whatever the order of the text, and a repeated
    // velocity replaces the earlier point, so 64 holds 0.3 and not 0.25.
    EXPECT_EQ(r.ampVelcurve, (std::vector<VelocityPoint>{{64, 0.3f}, {127, 0.8f}}));
    EXPECT_EQ(r.xfinLovel, 10);
    EXPECT_EQ(r.xfinHivel, 20);
    EXPECT_EQ(r.xfoutLovel, 100);
    EXPECT_EQ(r.xfoutHivel, 127);
    EXPECT_EQ(r.xfVelcurve, CrossfadeCurve::gain);
    EXPECT_EQ(r.xfCccurve, CrossfadeCurve::power);
    EXPECT_EQ(r.xfinCc, (std::vector<ControllerRange>{{1, 10, 50}}));
    // The text gives just the high end, so the low end takes 127 here, unlike the 0 that fills a
    // plain range in ccRange. The entry keeps low above high and is not reordered.
    EXPECT_EQ(r.xfoutCc, (std::vector<ControllerRange>{{7, 127, 90}}));
    EXPECT_EQ(r.ccRange, (std::vector<ControllerRange>{{2, 0, 0}, {64, 64, 127}}));
    EXPECT_EQ(r.amplitudeOncc, (std::vector<ControllerAmount>{{11, 50}}));
    // gain_oncc7 and volume_oncc7 write the same entry, so controller 7 appears once, with the
    // later value.
    EXPECT_EQ(r.volumeOncc, (std::vector<ControllerAmount>{{7, -12}}));
    // The amount may pass 100, although pan itself is clamped there.
    EXPECT_EQ(r.panOncc, (std::vector<ControllerAmount>{{10, 150}}));
    // Numbers past the controller range, and a missing one, are not opcodes.
    EXPECT_EQ(parsed.report.unknownOpcodes, 3u);
    EXPECT_EQ(parsed.report.unknownOpcodeNames,
              (std::vector<std::string>{"amp_velcurve_128", "volume_oncc1234", "locc"}));
}

TEST(SfzParser, TriggersLoopModesAndDirections) {
    struct Case {
        const char* text;
        Trigger trigger;
        LoopMode loopMode;
        Direction direction;
    };
    // The last row gives each opcode an invalid word and expects the defaults. LoopMode::unset is
    // distinct from noLoop: it means the text chose nothing, which lets a loop stored in the
    // sample play.
    const Case cases[] = {
        {"trigger=release loop_mode=one_shot", Trigger::release, LoopMode::oneShot, Direction::forward},
        {"trigger=first loop_mode=loop_sustain direction=reverse", Trigger::first, LoopMode::loopSustain,
         Direction::reverse},
        {"trigger=legato loop_mode=no_loop", Trigger::legato, LoopMode::noLoop, Direction::forward},
        {"trigger=release_key loop_mode=loop_continuous", Trigger::releaseKey, LoopMode::loopContinuous,
         Direction::forward},
        {"trigger=bogus loop_mode=bogus direction=bogus", Trigger::attack, LoopMode::unset, Direction::forward},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = Parser::parse(std::string("<region> ") + c.text + "\n");
        ASSERT_EQ(parsed.regions.size(), 1u);
        EXPECT_EQ(parsed.regions[0].trigger, c.trigger);
        EXPECT_EQ(parsed.regions[0].loopMode, c.loopMode);
        EXPECT_EQ(parsed.regions[0].direction, c.direction);
    }
}

TEST(SfzParser, UnknownOpcodesAndHeadersAreCountedAndIgnored) {
    const auto parsed = Parser::parse(
        "<control> set_cc1=20\n"
        "<global> fil_type=lpf_2p cutoff=500\n"
        "<curve> v000=0 v127=1\n"  // known header, skipped with its opcodes
        "<effect> type=reverb\n"
        "<bogus> whatever=1\n"  // unknown header; its opcodes are not counted again
        "<region> sample=a.wav cutoff=800 lokey=1\n"
        "stray words <> <region sample=b.wav\n");
    // A region header without its closing bracket starts no region, so b.wav adds none, and the
    // stray words are not counted as opcodes.
    EXPECT_EQ(parsed.regions.size(), 1u);
    // set_cc1, fil_type and two uses of cutoff make 4; the opcodes under curve, effect and bogus
    // do not count.
    EXPECT_EQ(parsed.report.unknownOpcodes, 4u);
    EXPECT_EQ(parsed.report.unknownHeaders, 2u);  // <bogus> and the empty one
    // A name is listed once, in order of first appearance, even when it counts twice as cutoff
    // does.
    EXPECT_EQ(parsed.report.unknownOpcodeNames, (std::vector<std::string>{"set_cc1", "fil_type", "cutoff"}));
    EXPECT_EQ(parsed.regions[0].lokey, 1);
    EXPECT_NE(parsed.report.describe().find("unknownOpcodes=4 (set_cc1, fil_type, cutoff, ...)"), std::string::npos)
        << parsed.report.describe();
}

TEST(SfzParser, RegionsBeyondTheLimitAreCountedNotKept) {
    std::string text;
    for (std::size_t i = 0; i < Parser::maxRegions + 3; ++i) text += "<region>";
    const auto parsed = Parser::parse(text);
    EXPECT_EQ(parsed.regions.size(), Parser::maxRegions);
    EXPECT_EQ(parsed.report.skippedRegions, 3u);

    // A long inherited sample name copied into every region stops at the name budget.
    const std::string name(4000, 'n');
    // A region header is 8 characters, so the cut leaves 10000 whole headers. This needs
    // maxRegions + 3 to be at least 10000, and the name budget has to run out before the region
    // limit does.
    const auto shared = Parser::parse("<group> sample=" + name + "\n" + text.substr(0, 8 * 10000));
    // The integer division matches the rule that a region is kept when its whole 4000-byte name
    // still fits.
    EXPECT_EQ(shared.regions.size(), Parser::maxSampleNameBytes / name.size());
    EXPECT_EQ(shared.report.skippedRegions, 10000 - Parser::maxSampleNameBytes / name.size());

    // So do controller lists copied into every region.
    std::string lists = "<group>";
    // 128 locc and 128 pan_oncc entries make the 256 list entries per region that the divisor
    // below uses.
    for (int c = 0; c < 128; ++c) lists += " locc" + std::to_string(c) + "=1 pan_oncc" + std::to_string(c) + "=1";
    const auto listed = Parser::parse(lists + "\n" + text.substr(0, 8 * 10000));
    EXPECT_EQ(listed.regions.size(), Parser::maxListEntries / 256);
    EXPECT_EQ(listed.report.skippedRegions, 10000 - Parser::maxListEntries / 256);
}

}  // namespace
}  // namespace qarn::sfz
