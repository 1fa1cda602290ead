/*
 * Makes file names for stems out of track names. Cleaning drops invisible characters, turns white
 * space into single blanks, then path and control characters into underscores, and last limits the
 * length; numbering afterwards separates names that are equal. The display names are the raw
 * input, keyed by track ID.
 */
#include "audio/mix/StemFileName.h"

#include "foundation/L10n.h"
#include "model/document/RecordName.h"
#include "platform/Unicode.h"

namespace qarn::StemFileName {
namespace {

constexpr std::size_t maxCharacters = 120;

bool isPathCharacter(char32_t c) {
    switch (c) {
        case U'/':
        case U'\\':
        case U':':
        case U'?':
        case U'%':
        case U'*':
        case U'|':
        case U'"':
        case U'<':
        case U'>': return true;
        default: return false;
    }
}

// Splits at code points matching `isSeparator`, drops empty pieces and joins with `joiner`.
// Ill-formed UTF-8 comes out as U+FFFD.
template <typename Predicate>
std::string splitJoin(std::string_view text, Predicate isSeparator, std::string_view joiner) {
    std::string out;
    std::string piece;
    auto flush = [&] {
        // Skipping empty pieces means that runs of separators, and those at either end, leave no
        // extra joiner: "/a//b/" joined with "_" gives "a_b".
        if (piece.empty()) return;
        if (!out.empty()) out += joiner;
        out += piece;
        piece.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = unicode::decodeUTF8(text, i);
        // Without progress i would stay in place and the loop would never end.
        if (cp.length == 0) break;
        i += cp.length;
        if (isSeparator(cp.value)) flush();
        else unicode::appendUTF8(piece, cp.value);
    }
    flush();
    return out;
}

std::string trimSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string unnamedTrackText() { return L10n::shared().t(unnamedTrackKey); }

std::string sanitize(std::string_view text) { return sanitize(text, unnamedTrackText()); }

std::string sanitize(std::string_view text, const std::string& unnamedText) {
    // Invisible characters go without a trace, also from names stored before names were cleaned of
    // them: a bidirectional control could make the name show another extension, and the others
    // would give files whose names look alike but are not.
    std::string name = RecordName::withoutInvisibles(text);
    // Runs before the next pass so that tabs and line breaks become blanks, not underscores.
    name = splitJoin(
        name, [](char32_t c) { return unicode::isWhiteSpace(c); }, " ");
    name = splitJoin(
        name,
        [](char32_t c) {
            return isPathCharacter(c) || (RecordName::isControlCharacter(c) && !unicode::isWhiteSpace(c));
        },
        "_");
    // Counts characters, not bytes, so the writer still applies its own byte limit. The cut can
    // expose a blank at the end, hence the trim.
    if (unicode::characterCount(name) > maxCharacters)
        name = trimSpacesAndTabs(unicode::truncated(name, maxCharacters));
    return name.empty() ? unnamedText : name;
}

std::vector<std::string> dedupe(const std::vector<std::string>& names, const std::set<std::string>& reserved) {
    std::set<std::string> taken = reserved;
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        std::string candidate = name;
        // Results count as taken too: "Kick", "Kick", "Kick 2" become "Kick", "Kick 2", "Kick 2
        // 2".
        for (int n = 2; taken.count(candidate) != 0; ++n) candidate = name + " " + std::to_string(n);
        taken.insert(candidate);
        out.push_back(std::move(candidate));
    }
    return out;
}

// A custom name wins over the one derived from the track's sound. Names are neither cleaned nor
// made unique here, so pass them through sanitize() and dedupe() before using them for files.
std::map<std::string, std::string> displayNames(const Arrangement& arrangement, const TrackSoundNaming& naming) {
    std::map<std::string, std::string> names;
    for (const auto& track : arrangement.tracks) {
        names[track.id.string()] = track.customName ? *track.customName : naming.soundName(track);
    }
    for (const auto& audio : arrangement.audioTracks) names[audio.id.string()] = audio.name;
    return names;
}

}  // namespace qarn::StemFileName
