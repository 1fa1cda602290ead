/*
 * Turns the JSON result of a method into one line of text for a person. summary looks the method
 * up in a table built on first use and hands the result to that method's function, which reads it
 * through AgentCLISummaryReader. The reader replaces missing or mistyped members with defaults, so
 * an unexpected result still gives a line. A method without an entry is shown as its JSON.
 */
#include "agent/client/AgentCLIFormatter.h"

#include <cmath>
#include <functional>
#include <map>

#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// Reads members of one result object; every read has its default for anything unexpected.
class AgentCLISummaryReader {
public:
    // Null is allowed and reads like an object without members.
    explicit AgentCLISummaryReader(const AgentJSONValue* value) : value_(value) {}

    const AgentJSONValue* member(std::string_view key) const { return value_ ? (*value_)[key] : nullptr; }
    // A missing member gives a reader over null, so chains such as nested("project").text("name")
    // need no checks in between.
    AgentCLISummaryReader nested(std::string_view key) const { return AgentCLISummaryReader(member(key)); }

    // The fallback stands in for a missing member or one that is not a string. An empty string is
    // a string and is printed as it is.
    std::string text(std::string_view key, std::string_view fallback = "?") const {
        if (const AgentJSONValue* v = member(key))
            if (auto s = v->stringValue()) return std::move(*s);
        return std::string(fallback);
    }
    // Rounded half away from zero; 0 for anything that is not a finite number in range or a bool.
    int64_t whole(std::string_view key) const {
        const AgentJSONValue* v = member(key);
        return v ? v->intValue().value_or(0) : 0;
    }
    std::string wholeText(std::string_view key) const { return std::to_string(whole(key)); }
    double real(std::string_view key) const {
        const AgentJSONValue* v = member(key);
        return v ? v->doubleValue().value_or(0.0) : 0.0;
    }
    // The qarn:: prefix is needed: inside the class the plain name finds this member and hides the
    // free function.
    std::string realText(std::string_view key) const { return qarn::realText(real(key)); }
    // A missing member, one that is not an array and an empty array all count as 0.
    std::size_t count(std::string_view key) const {
        const AgentJSONValue* v = member(key);
        const AgentJSONValue::Array* elements = v ? v->arrayValue() : nullptr;
        return elements ? elements->size() : 0;
    }
    std::string countText(std::string_view key) const { return std::to_string(count(key)); }
    // Missing reads as false, so each line has to be worded so that its false branch also suits an
    // absent member.
    bool flag(std::string_view key) const {
        const AgentJSONValue* v = member(key);
        return v && v->boolValue().value_or(false);
    }
    // Lets a caller tell an absent number from a real 0, which whole cannot do because it returns
    // 0 for both.
    bool isNumberOrBool(std::string_view key) const {
        const AgentJSONValue* v = member(key);
        return v && (v->kind() == AgentJSONValue::Kind::number || v->kind() == AgentJSONValue::Kind::bool_);
    }
    // Shows a tempo as a whole number: 119.6 gives "120" and 120.5 gives "121". A rounded value
    // that int64FromWhole cannot convert is printed as a real number instead.
    std::string tempoText(std::string_view key) const {
        const double rounded = std::round(real(key));
        if (auto whole = int64FromWhole(rounded)) return std::to_string(*whole);
        return qarn::realText(rounded);
    }
    // Adds one to the bar in the result, so 4 is shown as bar 5 and a missing bar as bar 1. Only
    // set_tempo and set_time_signature use it; the other lines print their bars as received.
    std::string barText(std::string_view key) const {
        const AgentJSONValue* v = member(key);
        const std::optional<double> bar = v ? v->doubleValue() : std::nullopt;
        return qarn::realText(bar ? *bar + 1.0 : 1.0);
    }
    std::string state() const { return flag("playing") ? "playing" : "stopped"; }

private:
    // Not owned: the JSON value must outlive the reader, as must any pointer that member returns.
    const AgentJSONValue* value_;
};

// A string_view cannot be added to a std::string with +, which is why users of these constants
// convert them first.
constexpr std::string_view agentCLIDash = " \u2014 ";
constexpr std::string_view agentCLIArrow = " \u2192 ";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Lists the member names of an object and ignores their values: {"pan": 0, "volume": 1} gives
// "pan, volume". A missing member, one that is not an object and an empty object give an empty
// string, which set_track_mixer takes as "unchanged".
std::string joinedKeys(const AgentCLISummaryReader& r, std::string_view key) {
    const AgentJSONValue* v = r.member(key);
    const AgentJSONValue::Object* members = v ? v->objectValue() : nullptr;
    if (!members || members->empty()) return {};
    std::string out;
    for (const auto& [name, _] : *members) {  // the map keeps its keys in ascending order
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

std::string fileSummary(const AgentCLISummaryReader& r) {
    return "wrote " + r.text("path") + " (" + r.wholeText("bytes") + " bytes)";
}

// A project without a root is shown as a draft: {"project": {"name": "Demo", "track_count": 3}}
// ends in "3 track(s) at (draft)".
std::string projectSummary(const AgentCLISummaryReader& r) {
    const AgentCLISummaryReader project = r.nested("project");
    return project.text("name") + std::string(agentCLIDash) + project.wholeText("track_count") + " track(s) at " +
           project.text("root", "(draft)");
}

// The number after the plus is a length, not an end bar: a section from bar 8 with length 4 reads
// as 8 + 4.
std::string sectionSummary(const AgentCLISummaryReader& r) {
    const AgentCLISummaryReader section = r.nested("section");
    return "section " + quoted(section.text("name")) + ": bar " + section.realText("start_bar") + " + " +
           section.realText("length_bars") + " bar(s)";
}

std::string historySummary(const AgentCLISummaryReader& r) {
    return r.text("action") + std::string(agentCLIDash) + r.wholeText("remaining_depth") + " undo step(s) left";
}

// The caller supplies the outcome word. The count is added only when the result carries one, since
// wholeText would otherwise claim 0 versions.
std::string versionSummary(const AgentCLISummaryReader& r, const char* outcome) {
    std::string out = "version " + quoted(r.text("name", "(unnamed)")) + " " + outcome;
    if (r.isNumberOrBool("version_count")) out += ", " + r.wholeText("version_count") + " version(s) on track";
    return out;
}

using SummaryLine = std::function<std::string(const AgentCLISummaryReader&)>;

// The keys are views, not copies, so they have to point at text that lives as long as the program,
// as string literals do. A key made from a temporary std::string would dangle.
const std::map<std::string_view, SummaryLine, std::less<>>& agentCLISummaryLines() {
    // Built once, on the first call; C++ makes the initialisation of a local static safe against
    // concurrent first calls. The map is const afterwards, so lookups need no lock.
    static const std::map<std::string_view, SummaryLine, std::less<>> lines = [] {
        std::map<std::string_view, SummaryLine, std::less<>> m;
        // The functions below capture these by value because they outlive this initialiser; a
        // captured reference would dangle once it returns.
        const std::string dash(agentCLIDash);
        const std::string arrow(agentCLIArrow);
        // If the answer names no API, the client's own identifier is shown instead of "?".
        m["ping"] = [dash](const auto& r) { return "ok" + dash + r.text("api", AgentAPIProtocolInfo::identifier); };
        m["get_version"] = [](const auto& r) { return "Qarn " + r.text("app_version") + " (" + r.text("api") + ")"; };
        // An empty result still gives a line, starting "(no project): 0 MIDI track(s), 0 audio
        // track(s)".
        m["query_state"] = [](const auto& r) {
            return r.nested("project").text("name", "(no project)") + ": " + r.countText("tracks") +
                   " MIDI track(s), " + r.countText("audio_tracks") + " audio track(s), " +
                   r.nested("arrangement").tempoText("tempo") + " BPM";
        };
        // Bar and beat are joined by a point: bar 12, beat 3 reads "bar 12.3", which is a position
        // and not a fraction.
        m["get_transport"] = [dash](const auto& r) {
            return r.state() + dash + "bar " + r.wholeText("bar") + "." + r.wholeText("beat");
        };
        m["transport"] = [dash](const auto& r) {
            return r.text("action") + dash + r.state() + " at bar " + r.wholeText("bar");
        };
        m["import_midi"] = [](const auto& r) {
            return "imported " + r.countText("track_ids") + " track(s), " + r.wholeText("note_count") + " note(s)";
        };
        m["import_audio"] = [](const auto& r) { return "audio imported into track " + r.text("track_id"); };
        m["create_track"] = [](const auto& r) {
            return "created " + r.text("type", "track") + " " + r.text("track_id");
        };
        // The readable name wins and the id is the substitute. The name is read by hand because
        // text() would return "?" for a missing one and hide the need to fall back.
        m["set_instrument"] = [arrow](const auto& r) {
            const AgentJSONValue* name = r.member("sound_name");
            const std::optional<std::string> soundName = name ? name->stringValue() : std::nullopt;
            return "track " + r.text("track_id") + arrow + (soundName ? *soundName : r.text("sound_id"));
        };
        m["add_notes"] = [](const auto& r) {
            return "added " + r.wholeText("changed") + " note(s), " + r.wholeText("created_blocks") + " new block(s)";
        };
        // "(unchanged)" appears when the flag is false and also when it is absent.
        m["set_effect_chain"] = [](const auto& r) {
            return "effect chain on " + r.text("track_id") + ": " + r.wholeText("effect_count") + " slot(s)" +
                   (r.flag("changed") ? "" : " (unchanged)");
        };
        m["apply_track_preset"] = [](const auto& r) {
            return std::string(r.flag("created") ? "created" : "replaced") + " " + r.text("track_id") +
                   " with preset " + quoted(r.text("preset_name")) + " (" + r.wholeText("layer_count") + " layer(s))";
        };
        // "deleted" is an array whose elements are counted, while "remaining_tracks" is already a
        // number.
        m["delete_track"] = [](const auto& r) {
            return "deleted " + r.countText("deleted") + " track(s), " + r.wholeText("remaining_tracks") + " left";
        };
        // The part about ids that were not found is left out when there are none, so a full
        // success stays short: "deleted 2 track(s)".
        m["delete_tracks"] = [](const auto& r) {
            std::string out = "deleted " + r.countText("deleted") + " track(s)";
            if (r.count("not_found") != 0) out += ", " + r.countText("not_found") + " not found";
            return out;
        };
        m["clear_project"] = [](const auto& r) {
            return "cleared " + r.wholeText("removed_midi_tracks") + " MIDI + " + r.wholeText("removed_audio_tracks") +
                   " audio track(s)";
        };
        m["clear_notes"] = [](const auto& r) {
            return "cleared " + r.wholeText("removed_notes") + " note(s) on " + r.text("track_id");
        };
        // Two numbers, because a match need not lead to a change: 3 changed out of 5 matched reads
        // "deleted 3 of 5 matched note(s)".
        m["delete_notes"] = [](const auto& r) {
            return "deleted " + r.wholeText("changed") + " of " + r.wholeText("matched") + " matched note(s)";
        };
        m["update_notes"] = [](const auto& r) {
            return "updated " + r.wholeText("changed") + " of " + r.wholeText("matched") + " matched note(s)";
        };
        m["set_tempo"] = [](const auto& r) {
            return "tempo " + r.tempoText("bpm") + " BPM at bar " + r.barText("bar");
        };
        m["set_time_signature"] = [](const auto& r) {
            return "time signature " + r.text("time_signature") + " at bar " + r.barText("bar");
        };
        m["set_key"] = [](const auto& r) {
            return "key " + r.text("key") + " " + unicode::trimmedBlanks(r.text("mode", ""));
        };
        m["set_chords"] = [](const auto& r) { return "chord track: " + r.wholeText("chord_count") + " slot(s)"; };
        m["add_section"] = sectionSummary;
        m["update_section"] = sectionSummary;
        m["remove_section"] = [](const auto& r) { return "removed section " + quoted(r.text("name")); };
        m["clear_sections"] = [](const auto& r) {
            return "removed " + r.wholeText("removed_sections") + " section(s)";
        };
        // The hint appears only for a list that was cut: 100 returned of 250 with "truncated" set
        // tells the user to raise --limit.
        m["list_notes"] = [dash](const auto& r) {
            return r.wholeText("returned") + " of " + r.wholeText("total") + " note(s)" +
                   (r.flag("truncated") ? " (truncated" + dash + "raise --limit to see the rest)" : "");
        };
        m["list_effect_types"] = [](const auto& r) { return r.wholeText("count") + " effect type(s)"; };
        m["list_sounds"] = [](const auto& r) {
            return r.wholeText("returned") + " of " + r.wholeText("total") + " sound(s)" +
                   (r.flag("truncated") ? " (truncated)" : "");
        };
        // "changed" is an object here, not a flag or a count as in other results; its member names
        // are what gets printed.
        m["set_track_mixer"] = [](const auto& r) {
            const std::string keys = joinedKeys(r, "changed");
            return r.text("track_id") + ": " + (keys.empty() ? "unchanged" : "changed " + keys);
        };
        m["set_track_output"] = [arrow](const auto& r) {
            return "track " + r.text("track_id") + arrow + r.text("output");
        };
        m["add_bus"] = [](const auto& r) { return "bus " + quoted(r.text("name")) + " (" + r.text("bus_id") + ")"; };
        m["remove_bus"] = [](const auto& r) { return "removed bus " + quoted(r.text("name")); };
        m["set_send"] = [arrow](const auto& r) {
            return "track " + r.text("track_id") + arrow + "bus " + quoted(r.text("bus")) + " at " +
                   r.realText("level_db") + " dB";
        };
        m["remove_send"] = [arrow](const auto& r) {
            return "removed send " + r.text("track_id") + arrow + quoted(r.text("bus"));
        };
        m["undo"] = historySummary;
        m["redo"] = historySummary;
        m["clear_history"] = [](const auto& r) {
            return "cleared " + r.wholeText("cleared_undo") + " undo + " + r.wholeText("cleared_redo") +
                   " redo step(s)";
        };
        // The loop variable ends with the loop, but the views stored as keys point at the literals
        // themselves and stay valid.
        for (const char* method : {"export_mix", "export_midi", "export_audio_clip", "export_package"})
            m[method] = fileSummary;
        m["export_stems"] = [](const auto& r) {
            return "wrote " + r.wholeText("count") + " stem(s) into " + r.text("directory");
        };
        m["save_project_as"] = [](const auto& r) {
            return "saved project into " + r.text("path") + " (" + r.nested("project").wholeText("track_count") +
                   " track(s))";
        };
        for (const char* method : {"new_project", "open_project", "open_package", "restore_backup"})
            m[method] = projectSummary;
        // Counts the versions flagged as current instead of looking for a single one, since
        // several may be: three versions with two flagged give "3 version(s) (2 matching current
        // content)". A missing list gives zero for both numbers.
        m["list_track_versions"] = [](const auto& r) {
            const AgentJSONValue* versions = r.member("versions");
            const AgentJSONValue::Array* elements = versions ? versions->arrayValue() : nullptr;
            std::size_t current = 0;
            if (elements)
                for (const AgentJSONValue& version : *elements)
                    if (AgentCLISummaryReader(&version).flag("is_current")) ++current;
            return std::to_string(elements ? elements->size() : 0) + " version(s) (" + std::to_string(current) +
                   " matching current content)";
        };
        m["create_track_version"] = [](const auto& r) { return versionSummary(r, "ok"); };
        m["switch_track_version"] = [](const auto& r) { return versionSummary(r, "applied"); };
        m["rename_track_version"] = [](const auto& r) { return versionSummary(r, "ok"); };
        m["delete_track_version"] = [](const auto& r) { return "deleted version " + r.text("version"); };
        // A skipped save has its own sentence and must be tested first, or the line below would
        // report a snapshot as saved.
        m["save_snapshot"] = [dash](const auto& r) {
            if (r.flag("skipped")) return "skipped" + dash + "content identical to the latest snapshot";
            return "saved snapshot " + quoted(r.text("name", "")) + " (" + r.wholeText("snapshot_count") + " total)";
        };
        m["list_snapshots"] = [](const auto& r) { return r.wholeText("count") + " snapshot(s)"; };
        m["restore_snapshot"] = [](const auto& r) {
            return "restored " + quoted(r.text("name")) + " (" + r.wholeText("track_count") + " MIDI + " +
                   r.wholeText("audio_track_count") + " audio track(s))";
        };
        m["delete_snapshot"] = [](const auto& r) {
            return "deleted snapshot " + r.text("id") + " (" + r.wholeText("snapshot_count") + " left)";
        };
        // The controller number follows "CC" without a blank, so 11 reads "CC11".
        m["write_cc"] = [](const auto& r) {
            return "CC" + r.wholeText("controller") + " " + r.text("kind") + " bars " + r.realText("bar_start") + "-" +
                   r.realText("bar_end") + ": " + r.wholeText("written") + " event(s)";
        };
        m["write_automation"] = [](const auto& r) {
            return r.text("lane") + " " + r.text("shape") + " bars " + r.realText("bar_start") + "-" +
                   r.realText("bar_end") + ": " + r.wholeText("points_after") + " point(s)";
        };
        // Removing the whole lane and clearing points from it are worded differently. Only the
        // second says how many points are left, since a removed lane has none.
        m["delete_automation"] = [](const auto& r) {
            if (r.flag("lane_removed"))
                return "removed lane " + r.text("lane") + " (" + r.wholeText("points_removed") + " point(s))";
            return "cleared " + r.wholeText("points_removed") + " point(s) from " + r.text("lane") + " (" +
                   r.wholeText("points_remaining") + " left)";
        };
        return m;
    }();
    return lines;
}

}  // namespace

namespace AgentCLIFormatter {

std::string summary(std::string_view method, const AgentJSONValue& result) {
    const auto& lines = agentCLISummaryLines();
    // The reader points at the caller's result, which outlives this call, and the line is returned
    // as a string of its own.
    if (auto it = lines.find(method); it != lines.end()) return it->second(AgentCLISummaryReader(&result));
    // The fallback for a method without an entry, so a new method gives usable output before it
    // has a line in the table.
    try {
        return result.encodedString(false);
    } catch (const AgentJSONError&) {
        // The request has already succeeded at this point, so a result that cannot be encoded must
        // not turn into an error.
        return "ok";
    }
}

}  // namespace AgentCLIFormatter

}  // namespace qarn
