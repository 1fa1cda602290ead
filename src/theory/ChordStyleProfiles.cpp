/*
 * Holds the fixed data for three chord styles and hands it out as one table keyed by style id.
 * Each style has its own builder that fills a profile from literal rows, and bySection attaches
 * section names to the values that vary by section. The table is put together on the first request
 * and only read afterwards.
 */
#include "theory/ChordProgressionGenerator.h"

namespace qarn::ChordProgressionGenerator {

namespace {

// Section roles in the order of the per-section rows below.
constexpr const char* sectionRoles[6] = {"intro", "verse", "prechorus", "chorus", "bridge", "outro"};

// Values are matched to roles by position alone, so the third value belongs to "prechorus". A
// seventh value does not compile, but a short row does: the missing places silently become zero or
// an empty string.
template <class Value> std::map<std::string, Value, std::less<>> bySection(const Value (&values)[6]) {
    std::map<std::string, Value, std::less<>> out;
    for (size_t i = 0; i < 6; ++i) out.emplace(sectionRoles[i], values[i]);
    return out;
}

ChordStyleProfile kpopProfile() {
    ChordStyleProfile p;
    p.id = "kpop";
    // Each number used in the idioms has a row here. The number beside a type need not be unique
    // within its row: 7 and 7sus4 on row 5 both have 1.
    p.vocab = {
        {1, {{"", 0}, {"maj7", 1}, {"add9", 2}, {"maj9", 3}}},
        {2, {{"m", 0}, {"m7", 1}, {"m9", 2}, {"m11", 3}}},
        {3, {{"m", 0}, {"m7", 1}, {"7", 2}}},
        {4, {{"", 0}, {"maj7", 1}, {"maj9", 2}, {"#11", 3}}},
        {5, {{"", 0}, {"7", 1}, {"7sus4", 1}, {"9", 2}, {"13", 3}}},
        {6, {{"m", 0}, {"m7", 1}, {"m9", 2}}},
        {7, {{"dim", 0}, {"m7b5", 1}, {"dim7", 2}}},
    };
    p.idioms = {{{1, 5, 6, 4}, 10}, {{4, 5, 3, 6}, 8}, {{6, 4, 1, 5}, 9}, {{4, 3, 2, 1}, 7},
                {{2, 5, 1, 6}, 6},  {{1, 3, 4, 5}, 5}, {{6, 5, 4, 3}, 6}, {{1, 7, 6, 5}, 5},
                {{1, 4, 6, 5}, 7},  {{4, 5, 1, 6}, 4}, {{2, 5, 3, 6}, 5}, {{1, 5, 4, 6}, 4}};
    p.complexity = bySection<int64_t>({1, 2, 3, 2, 3, 1});
    p.density = bySection<double>({0.6, 1.0, 1.4, 1.0, 1.2, 0.5});
    p.cadence = bySection<std::string>({"deceptive", "half", "half", "perfect", "deceptive", "plagal"});
    // The two borrow lists are separate, and the same text can carry a different number in each:
    // b7 has 7 here and 5 below.
    p.borrowMajor = {{"b7", 7}, {"b3", 5}, {"b6", 6}, {"4m", 8}, {"#4dim7", 3}};
    p.borrowMinor = {{"4", 6}, {"5", 8}, {"b7", 5}, {"b2", 4}};
    p.extLevel = 0.7;
    return p;
}

ChordStyleProfile jazzProfile() {
    ChordStyleProfile p;
    p.id = "jazz";
    // Unlike the other two styles, no row offers a plain major or minor triad; each starts from a
    // sixth or seventh chord.
    p.vocab = {
        {1, {{"maj7", 0}, {"6", 1}, {"maj9", 2}, {"6/9", 3}}},
        {2, {{"m7", 0}, {"m9", 1}, {"m11", 2}}},
        {3, {{"m7", 0}, {"m9", 1}}},
        {4, {{"maj7", 0}, {"6", 1}, {"maj9", 2}, {"#11", 3}}},
        {5, {{"7", 0}, {"9", 1}, {"13", 2}, {"7b9", 3}, {"7#11", 3}, {"alt", 3}}},
        {6, {{"m7", 0}, {"m9", 1}}},
        {7, {{"m7b5", 0}, {"dim7", 1}}},
    };
    // Idioms differ in length here, from three to five entries, so code that walks them must take
    // the length from the list.
    p.idioms = {{{2, 5, 1}, 12},   {{2, 5, 1, 6}, 8},    {{1, 6, 2, 5}, 10}, {{3, 6, 2, 5}, 7},
                {{2, 5, 1, 4}, 6}, {{1, 6, 2, 5, 1}, 5}, {{1, 1, 2, 5}, 4},  {{1, 2, 3, 4}, 3}};
    p.complexity = bySection<int64_t>({1, 3, 3, 3, 3, 2});
    p.density = bySection<double>({0.8, 1.2, 1.5, 1.0, 1.5, 0.6});
    p.cadence = bySection<std::string>({"half", "half", "half", "perfect", "half", "perfect"});
    p.borrowMajor = {{"b3", 6}, {"b6", 7}, {"b2", 8}, {"#4dim7", 5}, {"b7", 9}};
    p.borrowMinor = {{"b2", 7}, {"4", 5}, {"b6", 6}, {"b7", 5}};
    p.extLevel = 0.9;
    return p;
}

ChordStyleProfile poprockProfile() {
    ChordStyleProfile p;
    p.id = "poprock";
    p.vocab = {
        {1, {{"", 0}, {"5", 0}, {"maj7", 1}, {"sus2", 1}}},
        {2, {{"m", 0}, {"m7", 1}}},
        {3, {{"m", 0}, {"m7", 1}}},
        {4, {{"", 0}, {"maj7", 1}, {"5", 0}, {"sus2", 1}}},
        {5, {{"", 0}, {"7", 1}, {"7sus4", 1}}},
        {6, {{"m", 0}, {"m7", 1}}},
        {7, {{"dim", 0}}},
    };
    p.idioms = {{{1, 5, 6, 4}, 10}, {{1, 4, 5, 4}, 8}, {{1, 5, 4, 5}, 7}, {{6, 4, 1, 5}, 9},
                {{1, 4, 1, 5}, 6},  {{1, 6, 4, 5}, 7}, {{4, 5, 1, 1}, 5}, {{1, 5, 2, 4}, 4}};
    // Intro and outro are 0 here, a value the other two styles do not use.
    p.complexity = bySection<int64_t>({0, 1, 2, 2, 2, 0});
    p.density = bySection<double>({0.5, 1.0, 1.3, 1.0, 1.0, 0.4});
    p.cadence = bySection<std::string>({"half", "half", "half", "perfect", "half", "plagal"});
    p.borrowMajor = {{"b7", 6}, {"b3", 4}, {"4m", 5}};
    p.borrowMinor = {{"b7", 5}, {"4", 6}, {"5", 7}};
    p.extLevel = 0.35;
    return p;
}

}  // namespace

const std::map<std::string, ChordStyleProfile, std::less<>>& styleProfiles() {
    // The static table is built once, even if several threads ask first, and the returned
    // reference stays valid until the program shuts down.
    static const std::map<std::string, ChordStyleProfile, std::less<>> table = [] {
        std::map<std::string, ChordStyleProfile, std::less<>> t;
        // The key is copied from the id before the profile is moved into the map. Ids must differ,
        // because emplace ignores a second profile with the same key.
        for (ChordStyleProfile p : {kpopProfile(), jazzProfile(), poprockProfile()}) t.emplace(p.id, std::move(p));
        return t;
    }();
    return table;
}

}  // namespace qarn::ChordProgressionGenerator
