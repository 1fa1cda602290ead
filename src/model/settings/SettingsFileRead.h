#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/settings/AppSettings.h"
#include "platform/Json.h"

namespace qarn {

// A settings file read the forgiving way: one value a hand edit got wrong costs that value, never
// the rest of the file. A value of the wrong type takes its default (or, for the switches that
// guard the agent interface, the closed setting); an entry of a list of records (agent clients,
// their stranded token files, cloud providers, key bindings) that cannot be read is kept aside
// whole and written back where it was, so that nothing the user had is dropped.
struct SettingsFileRead {
    struct Repair {
        enum class Kind {
            defaulted,  // the value was replaced by its default
            closed,     // the value was replaced by the closed setting `replacement`
            keptAside,  // the entry is left out of the settings and written back as it was
            keptWhole,  // a list (or map) of records that is none: left unused, written back as it was
            dropped,    // an element of a list of plain values is left out; the rest of the list is read
        };
        Kind kind = Kind::defaulted;
        std::string path;         // as in the file: "agentAccess.requireToken", "agentAccess.clients[1]"
        std::string problem;      // the reader's complaint, with the path of the value inside the entry
        std::string label;        // a kept-aside entry's "name" or "id" when it has one as text
        std::string replacement;  // for `closed`: the value now in use, as JSON text
        std::string value;        // for `dropped`: the element left out, as JSON text
        friend bool operator==(const Repair&, const Repair&) = default;
    };
    struct KeptAside {
        std::vector<std::string> container;  // the keys leading to the list or map
        std::optional<size_t> index;         // a list's entry: its place after the entries set aside before it
        std::string key;                     // a map's entry: its key
        std::string text;                    // the entry, compact JSON
        bool whole = false;                  // the text is the whole list or map
        friend bool operator==(const KeptAside&, const KeptAside&) = default;
    };

    // More repairs than this mean the file is not a hand edit gone wrong: it is read as unusable.
    static constexpr size_t maxRepairs = 64;

    AppSettings settings;
    std::vector<Repair> repairs;
    std::vector<KeptAside> keptAside;
    // Keys of the file this version does not read ("myNote", "agentAccess.requiretoken"), at most
    // `maxNamedKeys` of them; `unreadKeyCount` counts them all. A save keeps them as they are.
    std::vector<std::string> unreadKeys;
    size_t unreadKeyCount = 0;
    static constexpr size_t maxNamedKeys = 20;

    // A value of the file is replaced in memory, so the next save would lose it.
    bool replacesValues() const;

    // Throws JsonError when nothing of the file can be kept: it is not an object, or it needs more
    // than `maxRepairs` repairs.
    static SettingsFileRead read(const Json& file);
    // Puts the kept-aside entries back into the written form of the settings, each where it was
    // read (a list's entry at its place, or at the end when the list has become shorter).
    static void putBack(Json& written, const std::vector<KeptAside>& keptAside);

    // One English sentence per repair, for the start's notice: "agentAccess.requireToken (expected
    // a boolean, got a string) takes true".
    static std::string describe(const Repair& repair);
    // The keys this version does not read, for the same notice; empty when there are none.
    std::string describeUnreadKeys() const;

    // What a save writes over the file as it is now: `onto` (the file) takes the changes from
    // `before` (the written form of what was read or last saved) to `after` (the written form
    // now), key by key, inside the records of a list too; in the lists of records the entries go
    // by identity, so that an entry another process removed or changed meanwhile is left as it is
    // unless this one changed it (and then only the values it changed), and one this process
    // changed is not brought back once another removed it. A list or map of records (or an object
    // holding one) that the file holds in another shape is kept as it is: the keys leading to each
    // such place are returned, and what this process changed there is not written.
    static std::vector<std::vector<std::string>> applyChanges(const Json& before, const Json& after, Json& onto);
    // What changed from `before` to `after`, one English phrase per value, for telling the user
    // which changes a save could not write: "metronomeEnabled (true)",
    // "agentAccess.clients[\"Cursor\"].lastActiveAt (787708800.5)", "agentAccess.clients[\"Cursor\"] (added)".
    static std::vector<std::string> describeChanges(const Json& before, const Json& after);
    // Keys that every written form holds (`always`: the written form of a default record) and the
    // file lacks, at any depth of objects, take their values from `after`: a file written by hand
    // or by an older version gains them, as a whole write would give them (a value derived from
    // others, such as the supply mode, then stays what it was read as).
    static void fillAlwaysWritten(const Json& always, const Json& after, Json& onto);
};

}  // namespace qarn
