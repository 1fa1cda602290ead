/*
 * Ranks sounds against free text, treating Chinese instrument words and their English names as
 * equals. One set of tables, built on first use, works in both directions: queryTerms rewrites
 * Chinese keys in the query to English terms, and soundResolverVariants turns each term back into
 * the Chinese keys that stand for it. matchScore rates the variants against name, tags and summary
 * and adds up the best rating per term. resolve scores the whole library, drops sounds at 0, sorts
 * the rest and cuts the list at the limit.
 */
#include "library/SoundResolver.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/Unicode.h"

namespace qarn::SoundResolver {

namespace {

struct SoundResolverTables {
    std::map<std::string, std::string> aliases;
    // Keys by length in characters, longest first; equal lengths in ascending order.
    std::vector<std::string> keysLongestFirst;
    // English word -> the keys whose value holds it.
    std::map<std::string, std::vector<std::string>, std::less<>> keysByWord;
};

const SoundResolverTables& soundResolverTables() {
    static const SoundResolverTables tables = [] {
        SoundResolverTables t;
        t.aliases = {
            // clang-format off
            {"失真", "distortion"}, {"过载", "overdriven"}, {"清音", "clean"}, {"闷音", "muted"},
            {"泛音", "harmonics"}, {"尼龙", "nylon"}, {"钢弦", "steel"}, {"爵士", "jazz"},
            {"指弹", "finger"}, {"拨片", "pick"}, {"无品", "fretless"}, {"拍弦", "slap"},
            {"吉他", "guitar"}, {"贝斯", "bass"}, {"钢琴", "piano"}, {"电钢", "electric piano"},
            {"风琴", "organ"}, {"弦乐", "strings"}, {"小提琴", "violin"}, {"中提琴", "viola"},
            {"大提琴", "cello"}, {"低音提琴", "contrabass"}, {"铜管", "brass"}, {"小号", "trumpet"},
            {"长号", "trombone"}, {"法国号", "french horn"}, {"圆号", "french horn"}, {"萨克斯", "sax"},
            {"双簧管", "oboe"}, {"单簧管", "clarinet"}, {"长笛", "flute"}, {"短笛", "piccolo"},
            {"排箫", "pan flute"}, {"口琴", "harmonica"}, {"手风琴", "accordion"}, {"竖琴", "harp"},
            {"定音鼓", "timpani"}, {"木琴", "xylophone"}, {"马林巴", "marimba"}, {"颤音琴", "vibraphone"},
            {"钟琴", "glockenspiel"}, {"钢片琴", "celesta"}, {"合成", "synth"}, {"垫", "pad"},
            {"主音", "lead"}, {"人声", "voice"}, {"合唱", "choir"}, {"鼓", "drum"},
            {"铃", "bell"}, {"口哨", "whistle"}, {"八音盒", "music box"}, {"扬琴", "dulcimer"},
            {"管风琴", "church organ"}, {"摇滚风琴", "rock organ"}, {"大钢琴", "grand"}, {"电钢琴", "electric piano"},
            {"电吉他", "electric guitar"}, {"电贝斯", "electric bass"}, {"合奏", "ensemble"}, {"温暖", "warm"},
            {"明亮", "bright"}, {"合唱人声", "choir"}, {"铜管组", "brass"}, {"合成垫", "pad"},
            {"合成主音", "lead"}, {"弦乐合奏", "string ensemble"}, {"尼龙弦吉他", "nylon guitar"},
            // clang-format on
        };
        std::vector<std::pair<size_t, std::string>> sized;
        for (const auto& [key, words] : t.aliases) {
            sized.emplace_back(unicode::characterCount(key), key);
            size_t start = 0;
            // The last word ends at words.size(), which puts start one past the size and ends the
            // loop. A value such as "french horn" files its key under both "french" and "horn".
            while (start <= words.size()) {
                size_t end = words.find(' ', start);
                if (end == std::string::npos) end = words.size();
                if (end > start) {
                    std::vector<std::string>& keys = t.keysByWord[words.substr(start, end - start)];
                    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
                }
                start = end + 1;
            }
        }
        std::sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        for (auto& entry : sized) t.keysLongestFirst.push_back(std::move(entry.second));
        return t;
    }();
    return tables;
}

// The term itself comes first, then the Chinese keys whose English value contains it as a whole
// word. "guitar" gives "guitar", "吉他", "尼龙弦吉他" and "电吉他", which lets an English query, or a
// Chinese one already rewritten by queryTerms, find sounds with Chinese names.
std::vector<std::string> soundResolverVariants(const std::string& term) {
    std::vector<std::string> variants{term};
    const auto& byWord = soundResolverTables().keysByWord;
    if (auto it = byWord.find(term); it != byWord.end())
        variants.insert(variants.end(), it->second.begin(), it->second.end());
    return variants;
}

bool soundResolverContains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

const std::map<std::string, std::string>& aliases() { return soundResolverTables().aliases; }

std::vector<std::string> queryTerms(std::string_view query) {
    const std::string lowered = unicode::lowercased(query);
    std::string text = lowered;
    const SoundResolverTables& tables = soundResolverTables();
    // Longer keys must go first, or a short key would break up a longer one: "大钢琴" has to become
    // "grand" before "钢琴" can turn its tail into "piano". The inserted text is English, so no
    // later key matches inside it.
    for (const std::string& key : tables.keysLongestFirst) {
        if (text.find(key) == std::string::npos) continue;
        // The spaces keep adjacent words apart: "失真吉他" becomes " distortion  guitar ", which
        // splits into two terms.
        const std::string replacement = " " + tables.aliases.at(key) + " ";
        std::string out;
        out.reserve(text.size() + replacement.size());
        size_t from = 0;
        // The step expression runs after from has moved past the match, so matches never overlap
        // and inserted text isn't searched again in this pass.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, from)) {
            out.append(text, from, at - from);
            out += replacement;
            from = at + key.size();
        }
        out.append(text, from, std::string::npos);
        text = std::move(out);
    }

    static const std::string_view separators[] = {" ", ",", "、"};
    std::vector<std::string> terms;
    std::string piece;
    for (size_t i = 0; i < text.size();) {
        bool split = false;
        for (std::string_view sep : separators) {
            if (text.compare(i, sep.size(), sep) == 0) {
                if (!piece.empty()) terms.push_back(std::move(piece));
                // A moved-from string has an unspecified value, so it must be cleared before
                // reuse.
                piece.clear();
                i += sep.size();
                split = true;
                break;
            }
        }
        if (!split) piece += text[i++];
    }
    if (!piece.empty()) terms.push_back(std::move(piece));
    // A query of separators alone, such as ",", stays searchable as one literal term.
    if (terms.empty()) terms.push_back(lowered);
    return terms;
}

// For "电吉他" the terms are "electric" and "guitar"; a sound of that name equals a variant of each,
// so it scores 100 + 100 = 200.
int64_t matchScore(std::string_view query, const Sound& sound) {
    const std::vector<std::string> terms = queryTerms(query);
    if (terms.empty()) return 0;
    const std::string name = unicode::lowercased(sound.name);
    // One-character names are kept out of the reverse test: otherwise a sound named "鼓" would rate
    // 50 for "timpani", whose variant "定音鼓" contains it.
    const bool nameLongEnough = unicode::characterCount(name) >= 2;
    std::vector<std::string> tags;
    tags.reserve(sound.tags.size());
    for (const std::string& tag : sound.tags) tags.push_back(unicode::lowercased(tag));
    std::optional<std::string> summary;

    int64_t total = 0;
    for (const std::string& term : terms) {
        int64_t best = 0;
        for (const std::string& variant : soundResolverVariants(term)) {
            int64_t rating = 0;
            if (name == variant) {
                rating = 100;
            } else if (soundResolverContains(name, variant)) {
                rating = 60;
            } else if (nameLongEnough && soundResolverContains(variant, name)) {
                rating = 50;
            } else if (std::find(tags.begin(), tags.end(), variant) != tags.end()) {
                rating = 40;
            } else if (std::any_of(tags.begin(), tags.end(),
                                   [&](const std::string& tag) { return soundResolverContains(tag, variant); })) {
                rating = 20;
            } else {
                if (!summary) summary = unicode::lowercased(sound.summary);
                if (soundResolverContains(*summary, variant)) rating = 10;
            }
            // Variants are alternatives for one term, so the best one counts and synonyms don't
            // add up.
            best = std::max(best, rating);
        }
        // One term without a match rejects the sound, however well the others did.
        if (best == 0) return 0;
        total += best;
    }
    return total;
}

std::vector<Sound> resolve(std::string_view query, const std::vector<Sound>& library, size_t limit) {
    const std::string prepared = unicode::lowercased(unicode::trimmed(query));
    // An empty term is found in every name, so without this return a blank query would match the
    // whole library.
    if (prepared.empty()) return {};
    // Pointers into library avoid copying sounds while sorting; only those within the limit are
    // copied at the end.
    std::vector<std::pair<const Sound*, int64_t>> kept;
    for (const Sound& sound : library)
        if (int64_t score = matchScore(prepared, sound); score > 0) kept.emplace_back(&sound, score);
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        const bool aUser = a.first->origin == SoundOrigin::user;
        const bool bUser = b.first->origin == SoundOrigin::user;
        return aUser && !bUser;
    });
    std::vector<Sound> result;
    for (size_t i = 0; i < kept.size() && i < limit; ++i) result.push_back(*kept[i].first);
    return result;
}

}  // namespace qarn::SoundResolver
