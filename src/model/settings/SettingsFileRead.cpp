#include "model/settings/SettingsFileRead.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace qarn {

namespace {

// One step of a reader's error path, found in the document: keys may hold dots ("edit.undo"), so
// the path is matched against the keys that are there rather than split blindly.
struct Step {
    bool isIndex = false;
    std::string key;
    size_t index = 0;
};

struct Located {
    std::vector<Step> steps;
    bool lastMissing = false;  // the last step names a key the object does not have
};

std::optional<Located> locate(const Json& root, const std::string& path) {
    Located out;
    const Json* node = &root;
    size_t pos = 0;
    while (pos < path.size()) {
        if (node->is_array()) {
            if (path[pos] != '[') return std::nullopt;
            const size_t close = path.find(']', pos);
            if (close == std::string::npos || close == pos + 1 || close - pos > 20) return std::nullopt;
            size_t index = 0;
            for (size_t i = pos + 1; i < close; ++i) {
                if (path[i] < '0' || path[i] > '9') return std::nullopt;
                index = index * 10 + static_cast<size_t>(path[i] - '0');
            }
            if (index >= node->size()) return std::nullopt;
            out.steps.push_back({true, {}, index});
            node = &(*node)[index];
            pos = close + 1;
        } else if (node->is_object()) {
            const std::string_view rest = std::string_view(path).substr(pos);
            const std::string* best = nullptr;
            for (auto it = node->begin(); it != node->end(); ++it) {
                const std::string& key = it.key();
                if (rest.size() < key.size() || rest.compare(0, key.size(), key) != 0) continue;
                if (rest.size() > key.size() && rest[key.size()] != '.' && rest[key.size()] != '[') continue;
                if (!best || key.size() > best->size()) best = &key;
            }
            if (!best) {
                if (rest.find_first_of(".[") != std::string_view::npos) return std::nullopt;
                out.steps.push_back({false, std::string(rest), 0});
                out.lastMissing = true;
                return out;
            }
            out.steps.push_back({false, *best, 0});
            node = &(*node)[*best];
            pos += best->size();
        } else {
            return std::nullopt;
        }
        if (pos < path.size() && path[pos] == '.') {
            ++pos;
            if (pos == path.size()) return std::nullopt;
        }
    }
    return out;
}

struct Container {
    std::vector<std::string> keys;
    bool isList;
};

// The lists and maps of records whose entries are kept aside whole rather than defaulted.
const std::vector<Container>& containers() {
    static const std::vector<Container> list = {
        {{"agentAccess", "clients"}, true},
        {{"agentAccess", "strandedTokenFiles"}, true},
        {{"cloudProviders"}, true},
        // The user's own bindings. "actions" is not among them: a built-in preset's actions are
        // made again from the preset, so an entry written back there could meet its own key.
        {{"shortcuts", "overrides"}, false},
    };
    return list;
}

// The step that is an entry of a container, with its container.
std::optional<std::pair<size_t, const Container*>> entryOf(const std::vector<Step>& steps) {
    for (const Container& container : containers()) {
        const size_t depth = container.keys.size();
        if (steps.size() <= depth) continue;
        bool matches = true;
        for (size_t i = 0; i < depth && matches; ++i) matches = !steps[i].isIndex && steps[i].key == container.keys[i];
        if (matches && steps[depth].isIndex == container.isList) return std::pair{depth, &container};
    }
    return std::nullopt;
}

// The container itself, named by the steps.
const Container* containerAt(const std::vector<Step>& steps) {
    for (const Container& container : containers()) {
        if (steps.size() != container.keys.size()) continue;
        bool matches = true;
        for (size_t i = 0; i < steps.size() && matches; ++i)
            matches = !steps[i].isIndex && steps[i].key == container.keys[i];
        if (matches) return &container;
    }
    return nullptr;
}

// Lists whose elements go in pairs (a controller number and its colour).
bool isPairList(const std::vector<Step>& steps) {
    return steps.size() == 1 && !steps[0].isIndex && steps[0].key == "ccPreviewColors";
}

std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& key : keys) {
        if (!out.empty()) out += '.';
        out += key;
    }
    return out;
}

// The switches that guard the agent interface: a value of the wrong type closes rather than
// opens, since its default is the open setting.
std::optional<Json> closedValue(const std::vector<Step>& steps) {
    auto keyIs = [&](size_t i, const char* key) {
        return i < steps.size() && !steps[i].isIndex && steps[i].key == key;
    };
    if (!keyIs(0, "agentAccess")) return std::nullopt;
    if (steps.size() == 1) return Json{{"enabled", false}};
    if (steps.size() == 2 && keyIs(1, "enabled")) return Json(false);
    if (steps.size() == 2 && keyIs(1, "requireToken")) return Json(true);
    if (steps.size() == 4 && keyIs(1, "clients") && steps[2].isIndex && keyIs(3, "isEnabled")) return Json(false);
    return std::nullopt;
}

// Text of the file (a name, a value quoted in a complaint) as it may stand in the start's one
// line: control characters escaped, and cut short at a character boundary past `limit` bytes.
std::string oneLine(const std::string& text, size_t limit) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (out.size() >= limit) {
            while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
            if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) out.pop_back();
            return out + "…";
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Values inside an entry that have a default but must not take it: a client's setup record names
// what its connection placed outside (its registration, its token file), and a client without one
// could never be disconnected.
bool wholeOnly(const std::vector<Step>& steps, size_t entry) {
    return entry == 2 && steps[0].key == "agentAccess" && steps[1].key == "clients" && steps.size() > 3 &&
           !steps[3].isIndex && steps[3].key == "setup";
}

class Repairer {
public:
    Repairer(const Json& original, Json& work, SettingsFileRead& out) : original_(original), work_(work), out_(out) {}

    // Mends the value the error names; false when nothing can be mended.
    bool mend(const JsonError& error) {
        const std::optional<Located> located = locate(work_, error.path());
        if (!located || located->steps.empty()) return false;
        const std::vector<Step>& steps = located->steps;
        if (!located->lastMissing)
            if (const Container* container = containerAt(steps)) return keepWhole(steps, *container, error);
        const auto entry = entryOf(steps);
        // An element of a list that is the value at fault costs itself alone. Inside a client record
        // the entry goes aside whole instead: its rights are not narrowed behind the user's back.
        if (!located->lastMissing && steps.back().isIndex && !(entry && steps.size() - 1 == entry->first) &&
            !(entry && (wholeOnly(steps, entry->first) || insideScopes(steps, entry->first))))
            return dropElement(steps, error);
        // The value to give its default: a list that is not a container goes whole.
        size_t end = steps.size();
        auto trimIndices = [&] {
            while (end > 0 && steps[end - 1].isIndex && !(entry && end - 1 == entry->first)) --end;
        };
        trimIndices();
        bool missing = located->lastMissing && end == steps.size();
        while (true) {
            if (end == 0) return false;
            if (entry && end - 1 <= entry->first) return keepAside(steps, *entry, error);
            if (entry && wholeOnly(steps, entry->first)) return keepAside(steps, *entry, error);
            if (!missing) break;
            // A required key is missing: without an entry to keep aside, its object takes its default.
            if (entry) return keepAside(steps, *entry, error);
            --end;
            trimIndices();
            missing = false;
        }
        const std::vector<Step> target(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(end));
        replace(target, error);
        return true;
    }

private:
    static bool insideScopes(const std::vector<Step>& steps, size_t entry) {
        return entry == 2 && steps[0].key == "agentAccess" && steps[1].key == "clients" && steps.size() > 3 &&
               !steps[3].isIndex && steps[3].key == "scopes";
    }

    Json& nodeAt(const std::vector<Step>& steps) {
        Json* node = &work_;
        for (const Step& step : steps) node = step.isIndex ? &(*node)[step.index] : &(*node)[step.key];
        return *node;
    }

    bool dropElement(const std::vector<Step>& steps, const JsonError& error) {
        const std::vector<Step> listSteps(steps.begin(), steps.end() - 1);
        Json& list = nodeAt(listSteps);
        size_t index = steps.back().index;
        size_t count = 1;
        if (isPairList(listSteps)) {
            index -= index % 2;
            count = 2;
        }
        if (!list.is_array() || index + count > list.size()) return false;
        const std::string listPath = current(listSteps);
        SettingsFileRead::Repair repair;
        repair.kind = SettingsFileRead::Repair::Kind::dropped;
        std::vector<size_t> originals;
        for (size_t i = 0; i < count; ++i) originals.push_back(originalIndex(listPath, index + i));
        repair.path = oneLine(display(listSteps) + "[" + std::to_string(originals.front()) + "]", 200);
        repair.problem = inside(error, current(steps));
        const Json dropped = count == 1 ? list[index] : Json::array({list[index], list[index + 1]});
        repair.value = oneLine(json::write(dropped), 80);
        if (const auto entry = entryOf(listSteps)) {
            const std::vector<Step> entrySteps(listSteps.begin(),
                                               listSteps.begin() + static_cast<std::ptrdiff_t>(entry->first + 1));
            firstProblem_.try_emplace(current(entrySteps), inside(error, current(entrySteps)));
        }
        std::vector<size_t>& removed = removed_[listPath];
        for (size_t original : originals)
            removed.insert(std::upper_bound(removed.begin(), removed.end(), original), original);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(index),
                   list.begin() + static_cast<std::ptrdiff_t>(index + count));
        out_.repairs.push_back(std::move(repair));
        return true;
    }

    bool keepWhole(const std::vector<Step>& steps, const Container& container, const JsonError& error) {
        const Json* original = &original_;
        for (const std::string& key : container.keys) {
            if (!original->is_object() || !original->contains(key)) return false;
            original = &(*original)[key];
        }
        SettingsFileRead::Repair repair;
        repair.kind = SettingsFileRead::Repair::Kind::keptWhole;
        repair.path = oneLine(display(steps), 200);
        repair.problem = inside(error, current(steps));
        forgetRepairsInside(repair.path);
        if (original->is_object())
            for (const char* labelKey : {"name", "id", "path"}) {
                auto label = original->find(labelKey);
                if (label != original->end() && label->is_string()) {
                    repair.label = oneLine(label->get<std::string>(), 80);
                    break;
                }
            }
        SettingsFileRead::KeptAside aside;
        aside.container = container.keys;
        aside.text = json::write(*original);
        aside.whole = true;
        parentOf(steps).erase(steps.back().key);
        out_.keptAside.push_back(std::move(aside));
        out_.repairs.push_back(std::move(repair));
        return true;
    }

    Json& parentOf(const std::vector<Step>& steps) {
        Json* node = &work_;
        for (size_t i = 0; i + 1 < steps.size(); ++i)
            node = steps[i].isIndex ? &(*node)[steps[i].index] : &(*node)[steps[i].key];
        return *node;
    }

    // The index an entry had in the file, from its index among the entries still in the list.
    size_t originalIndex(const std::string& container, size_t current) const {
        size_t index = current;
        auto found = removed_.find(container);
        if (found == removed_.end()) return index;
        for (size_t r : found->second)
            if (r <= index) ++index;
        return index;
    }

    std::string display(const std::vector<Step>& steps) const {
        const auto entry = entryOf(steps);
        std::string out;
        for (size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].isIndex) {
                size_t index = steps[i].index;
                if (entry && i == entry->first) index = originalIndex(joined(entry->second->keys), index);
                out += "[" + std::to_string(index) + "]";
            } else {
                if (!out.empty()) out += '.';
                out += steps[i].key;
            }
        }
        return out;
    }

    // The path as the reader names it, with the indices of the entries still in the lists.
    static std::string current(const std::vector<Step>& steps) {
        std::string out;
        for (const Step& step : steps) {
            if (step.isIndex) {
                out += "[" + std::to_string(step.index) + "]";
            } else {
                if (!out.empty()) out += '.';
                out += step.key;
            }
        }
        return out;
    }

    // The error's complaint, led by the path of the value inside `path` that it is about.
    static std::string inside(const JsonError& error, const std::string& path) {
        const std::string& at = error.path();
        if (at.size() <= path.size() || at.compare(0, path.size(), path) != 0) return oneLine(error.message(), 200);
        return oneLine(at.substr(path.size() + (at[path.size()] == '.' ? 1 : 0)) + ": " + error.message(), 200);
    }

    // Forgets the repairs made inside a value that is now replaced or kept aside whole.
    void forgetRepairsInside(const std::string& path) {
        std::erase_if(out_.repairs, [&](const SettingsFileRead::Repair& repair) {
            return repair.path.size() > path.size() && repair.path.compare(0, path.size(), path) == 0 &&
                   (repair.path[path.size()] == '.' || repair.path[path.size()] == '[');
        });
    }

    void replace(const std::vector<Step>& target, const JsonError& error) {
        SettingsFileRead::Repair repair;
        repair.path = oneLine(display(target), 200);
        repair.problem = inside(error, current(target));
        forgetRepairsInside(repair.path);
        // Should the entry holding this value go whole later, it is named for this first fault.
        if (const auto entry = entryOf(target)) {
            const std::vector<Step> entrySteps(target.begin(),
                                               target.begin() + static_cast<std::ptrdiff_t>(entry->first + 1));
            firstProblem_.try_emplace(current(entrySteps), inside(error, current(entrySteps)));
        }
        Json& parent = parentOf(target);
        const Step& last = target.back();
        if (std::optional<Json> closed = closedValue(target)) {
            repair.kind = SettingsFileRead::Repair::Kind::closed;
            repair.replacement = json::write(*closed);
            parent[last.key] = std::move(*closed);
        } else {
            repair.kind = SettingsFileRead::Repair::Kind::defaulted;
            parent.erase(last.key);
        }
        out_.repairs.push_back(std::move(repair));
    }

    bool keepAside(const std::vector<Step>& steps, std::pair<size_t, const Container*> entry, const JsonError& error) {
        const Container& container = *entry.second;
        const std::vector<Step> entrySteps(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(entry.first + 1));
        const std::string containerPath = joined(container.keys);
        const Step& step = entrySteps.back();

        SettingsFileRead::Repair repair;
        repair.kind = SettingsFileRead::Repair::Kind::keptAside;
        repair.path = oneLine(display(entrySteps), 200);
        repair.problem = inside(error, current(entrySteps));
        if (auto first = firstProblem_.find(current(entrySteps)); first != firstProblem_.end()) {
            repair.problem = std::move(first->second);
            firstProblem_.erase(first);
        }
        forgetRepairsInside(repair.path);

        // The entry as the file has it, before any repair inside it.
        const Json* originalContainer = &original_;
        for (const std::string& key : container.keys) {
            auto it = originalContainer->find(key);
            originalContainer = it == originalContainer->end() ? nullptr : &*it;
            if (!originalContainer) break;
        }
        Json& parent = parentOf(entrySteps);
        const Json* kept = nullptr;
        SettingsFileRead::KeptAside aside;
        aside.container = container.keys;
        if (step.isIndex) {
            const size_t index = originalIndex(containerPath, step.index);
            if (originalContainer && originalContainer->is_array() && index < originalContainer->size())
                kept = &(*originalContainer)[index];
            aside.index = step.index;
            std::vector<size_t>& removed = removed_[containerPath];
            removed.insert(std::upper_bound(removed.begin(), removed.end(), index), index);
        } else {
            if (originalContainer && originalContainer->is_object() && originalContainer->contains(step.key))
                kept = &(*originalContainer)[step.key];
            aside.key = step.key;
        }
        const Json& value = kept ? *kept : (step.isIndex ? parent[step.index] : parent[step.key]);
        aside.text = json::write(value);
        if (value.is_object()) {
            for (const char* labelKey : {"name", "id", "path"}) {
                auto label = value.find(labelKey);
                if (label != value.end() && label->is_string()) {
                    repair.label = oneLine(label->get<std::string>(), 80);
                    break;
                }
            }
        }
        if (step.isIndex) parent.erase(step.index);
        else parent.erase(step.key);
        out_.keptAside.push_back(std::move(aside));
        out_.repairs.push_back(std::move(repair));
        return true;
    }

    const Json& original_;
    Json& work_;
    SettingsFileRead& out_;
    // The first fault found inside an entry, by the entry's current path.
    std::map<std::string, std::string> firstProblem_;
    // Per list, the file's indices of the entries kept aside so far, ascending.
    std::map<std::string, std::vector<size_t>> removed_;
};

}  // namespace

bool SettingsFileRead::replacesValues() const {
    return std::any_of(repairs.begin(), repairs.end(), [](const Repair& r) {
        return r.kind != Repair::Kind::keptAside && r.kind != Repair::Kind::keptWhole;
    });
}

namespace {

// Maps whose keys are the user's data (action identifiers), not names this version reads.
bool keysAreData(const std::string& path) { return path == "shortcuts.actions" || path == "shortcuts.overrides"; }

// The keys of `read` (the file as it was read, mended) that `written` (what the reading writes)
// lacks, by their paths.
void collectUnread(const Json& read, const Json& written, const std::string& path, SettingsFileRead& out) {
    if (read.is_object() && written.is_object()) {
        if (keysAreData(path)) return;
        for (auto it = read.begin(); it != read.end(); ++it) {
            const std::string at = path.empty() ? it.key() : path + "." + it.key();
            auto there = written.find(it.key());
            if (there == written.end()) {
                // A key left empty reads as its default and writes nothing.
                if (it->is_null()) continue;
                if (out.unreadKeyCount++ < SettingsFileRead::maxNamedKeys) out.unreadKeys.push_back(oneLine(at, 120));
                continue;
            }
            collectUnread(*it, *there, at, out);
        }
    } else if (read.is_array() && written.is_array() && read.size() == written.size()) {
        for (size_t i = 0; i < read.size(); ++i)
            collectUnread(read[i], written[i], path + "[" + std::to_string(i) + "]", out);
    }
}

}  // namespace

SettingsFileRead SettingsFileRead::read(const Json& file) {
    if (!file.is_object()) return {AppSettings::fromJson(file), {}, {}, {}, 0};
    SettingsFileRead out;
    Json work = file;
    Repairer repairer(file, work, out);
    // Each repair removes or settles one value, so this ends; the bound keeps a file full of
    // damage from being read again and again.
    for (size_t attempt = 0;; ++attempt) {
        try {
            out.settings = AppSettings::fromJson(work);
            break;
        } catch (const JsonError& error) {
            if (attempt >= maxRepairs || !repairer.mend(error)) throw;
        }
    }
    collectUnread(work, out.settings.toJson(), "", out);
    return out;
}

std::string SettingsFileRead::describeUnreadKeys() const {
    if (unreadKeys.empty()) return {};
    std::string names;
    for (const std::string& key : unreadKeys) names += (names.empty() ? "" : ", ") + key;
    if (unreadKeyCount > unreadKeys.size())
        names += " and " + std::to_string(unreadKeyCount - unreadKeys.size()) + " more";
    return (unreadKeyCount == 1 ? "the key " : "the keys ") + names + (unreadKeyCount == 1 ? " is" : " are") +
           " not read by this version (a misspelt key does nothing) and kept as it is in the file";
}

namespace {

// An entry's identity in a list of records: its "id", or else the whole entry.
std::string identity(const Json& entry) {
    if (entry.is_object())
        if (auto id = entry.find("id"); id != entry.end() && id->is_string()) return "id:" + id->get<std::string>();
    return "entry:" + json::write(entry);
}

Json::iterator findEntry(Json& list, const std::string& key) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (identity(*it) == key) return it;
    return list.end();
}

const Json* findEntry(const Json& list, const std::string& key) {
    for (const Json& entry : list)
        if (identity(entry) == key) return &entry;
    return nullptr;
}

bool isRecordList(const std::vector<std::string>& path) {
    for (const Container& container : containers())
        if (container.isList && container.keys == path) return true;
    return false;
}

// A list or map of records, or an object that holds one: what the user put there in another shape
// holds records this process cannot see, so it is kept as it is rather than written over.
bool holdsRecords(const std::vector<std::string>& path) {
    for (const Container& container : containers())
        if (container.keys.size() >= path.size() && std::equal(path.begin(), path.end(), container.keys.begin()))
            return true;
    return false;
}

// The label of a record in a list, for the words of a change: its name, else its id.
std::string recordLabel(const Json& entry) {
    if (entry.is_object()) {
        for (const char* key : {"name", "id"})
            if (auto found = entry.find(key); found != entry.end() && found->is_string() && !found->empty())
                return "\"" + oneLine(found->get<std::string>(), 60) + "\"";
    }
    return oneLine(json::write(entry), 60);
}

struct Merge {
    std::vector<std::string> path;
    std::vector<std::vector<std::string>> held;

    void changes(const Json& before, const Json& after, Json& onto) {
        if (before == after) return;
        const bool sameShape = before.type() == after.type() && (before.is_object() || before.is_array());
        if (sameShape && onto.type() != before.type() && !onto.is_null() && !path.empty() && holdsRecords(path)) {
            held.push_back(path);
            return;
        }
        if (before.is_object() && after.is_object() && onto.is_object()) {
            for (auto it = before.begin(); it != before.end(); ++it)
                if (!after.contains(it.key())) onto.erase(it.key());
            for (auto it = after.begin(); it != after.end(); ++it) {
                auto was = before.find(it.key());
                if (was != before.end() && *was == *it) continue;
                auto there = onto.find(it.key());
                if (was == before.end() || there == onto.end()) {
                    onto[it.key()] = *it;
                    continue;
                }
                path.push_back(it.key());
                changes(*was, *it, *there);
                path.pop_back();
            }
            return;
        }
        if (isRecordList(path) && before.is_array() && after.is_array() && onto.is_array()) {
            recordList(before, after, onto);
            return;
        }
        onto = after;
    }

    void recordList(const Json& before, const Json& after, Json& onto) {
        for (const Json& entry : before) {
            const std::string key = identity(entry);
            if (findEntry(after, key)) continue;
            for (auto it = findEntry(onto, key); it != onto.end(); it = findEntry(onto, key)) onto.erase(it);
        }
        for (const Json& entry : after) {
            const std::string key = identity(entry);
            const Json* was = findEntry(before, key);
            if (was && *was == entry) continue;
            auto there = findEntry(onto, key);
            if (there != onto.end()) {
                // Inside a record, too, only what this process changed goes over: a key another
                // process or the user changed meanwhile, or one this version does not read, stays.
                if (was) {
                    path.push_back("[]");
                    changes(*was, entry, *there);
                    path.pop_back();
                } else {
                    *there = entry;
                }
            } else if (!was) {
                // A new entry joins the list; one that another process removed stays removed.
                onto.push_back(entry);
            }
        }
        // Entries this process put in another order take that order; those only the file has follow.
        std::vector<std::string> wasOrder, nowOrder;
        for (const Json& entry : before)
            if (findEntry(after, identity(entry))) wasOrder.push_back(identity(entry));
        for (const Json& entry : after)
            if (findEntry(before, identity(entry))) nowOrder.push_back(identity(entry));
        if (wasOrder != nowOrder) {
            Json ordered = Json::array();
            for (const Json& entry : after)
                if (const Json* there = findEntry(std::as_const(onto), identity(entry))) ordered.push_back(*there);
            for (const Json& entry : onto)
                if (!findEntry(after, identity(entry))) ordered.push_back(entry);
            onto = std::move(ordered);
        }
    }
};

// The words for what changed from `before` to `after`, one per value: "metronomeEnabled (true)",
// "agentAccess.clients[\"Cursor\"].lastActiveAt (800000000.0)".
void collectChanges(const Json& before, const Json& after, const std::vector<std::string>& keys, const std::string& at,
                    std::vector<std::string>& out) {
    if (before == after) return;
    auto value = [](const Json& v) {
        if (v.is_object() || v.is_array()) return std::string();
        return " (" + oneLine(json::write(v), 60) + ")";
    };
    if (before.is_object() && after.is_object()) {
        for (auto it = before.begin(); it != before.end(); ++it)
            if (!after.contains(it.key())) out.push_back((at.empty() ? "" : at + ".") + it.key() + " (removed)");
        for (auto it = after.begin(); it != after.end(); ++it) {
            const std::string name = (at.empty() ? "" : at + ".") + it.key();
            auto was = before.find(it.key());
            if (was == before.end()) {
                out.push_back(name + value(*it));
                continue;
            }
            std::vector<std::string> deeper = keys;
            deeper.push_back(it.key());
            collectChanges(*was, *it, deeper, name, out);
        }
        return;
    }
    if (isRecordList(keys) && before.is_array() && after.is_array()) {
        for (const Json& entry : before)
            if (!findEntry(after, identity(entry))) out.push_back(at + "[" + recordLabel(entry) + "] (removed)");
        for (const Json& entry : after) {
            const Json* was = findEntry(before, identity(entry));
            const std::string name = at + "[" + recordLabel(entry) + "]";
            if (!was) out.push_back(name + " (added)");
            else collectChanges(*was, entry, {"[]"}, name, out);
        }
        return;
    }
    out.push_back(oneLine(at, 200) + value(after));
}

}  // namespace

void SettingsFileRead::fillAlwaysWritten(const Json& always, const Json& after, Json& onto) {
    if (!always.is_object() || !after.is_object() || !onto.is_object()) return;
    for (auto it = always.begin(); it != always.end(); ++it) {
        auto value = after.find(it.key());
        if (value == after.end()) continue;
        auto there = onto.find(it.key());
        if (there == onto.end()) onto[it.key()] = *value;
        else fillAlwaysWritten(*it, *value, *there);
    }
}

std::vector<std::vector<std::string>> SettingsFileRead::applyChanges(const Json& before, const Json& after,
                                                                     Json& onto) {
    Merge merge;
    merge.changes(before, after, onto);
    return std::move(merge.held);
}

std::vector<std::string> SettingsFileRead::describeChanges(const Json& before, const Json& after) {
    std::vector<std::string> out;
    collectChanges(before, after, {}, "", out);
    return out;
}

void SettingsFileRead::putBack(Json& written, const std::vector<KeptAside>& keptAside) {
    // In the reverse order of their removal, so that each list's entries return to their places.
    for (auto it = keptAside.rbegin(); it != keptAside.rend(); ++it) {
        Json value;
        try {
            value = json::parse(it->text);
        } catch (const JsonError&) {
            continue;
        }
        if (it->whole) {
            Json* node = &written;
            for (size_t i = 0; node && i + 1 < it->container.size(); ++i) {
                if (!node->is_object()) node = nullptr;
                else node = &(*node)[it->container[i]];
            }
            if (node && node->is_object() && !it->container.empty()) (*node)[it->container.back()] = std::move(value);
            continue;
        }
        Json* node = &written;
        for (size_t i = 0; node && i < it->container.size(); ++i) {
            if (!node->is_object()) {
                node = nullptr;
                break;
            }
            const std::string& key = it->container[i];
            const bool last = i + 1 == it->container.size();
            if (!node->contains(key)) (*node)[key] = last && it->index ? Json::array() : Json::object();
            node = &(*node)[key];
        }
        if (!node) continue;
        if (it->index && node->is_array()) {
            const size_t at = std::min(*it->index, node->size());
            node->insert(node->begin() + static_cast<std::ptrdiff_t>(at), std::move(value));
        } else if (!it->index && node->is_object() && !node->contains(it->key)) {
            (*node)[it->key] = std::move(value);
        }
    }
}

std::string SettingsFileRead::describe(const Repair& repair) {
    std::string out = repair.path;
    if (!repair.label.empty()) out += " (\"" + repair.label + "\")";
    if (!repair.value.empty()) out += " (" + repair.value + ")";
    out += " is unreadable (" + repair.problem + "): ";
    switch (repair.kind) {
        case Repair::Kind::defaulted: out += "its default is used"; break;
        case Repair::Kind::closed: out += "it reads as " + repair.replacement + " until it is corrected"; break;
        case Repair::Kind::keptAside: out += "the entry is left unused and kept as it is in the file"; break;
        case Repair::Kind::keptWhole:
            out += "none of it is used (no entry of it counts as there) and it is kept as it is in the file";
            break;
        case Repair::Kind::dropped: out += "that element is left out and the rest of the list is used"; break;
    }
    return out;
}

}  // namespace qarn
