#include "model/settings/SettingsFileRead.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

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
        const auto entry = entryOf(steps);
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
    return std::any_of(repairs.begin(), repairs.end(),
                       [](const Repair& r) { return r.kind != Repair::Kind::keptAside; });
}

SettingsFileRead SettingsFileRead::read(const Json& file) {
    if (!file.is_object()) return {AppSettings::fromJson(file), {}, {}};
    SettingsFileRead out;
    Json work = file;
    Repairer repairer(file, work, out);
    // Each repair removes or settles one value, so this ends; the bound keeps a file full of
    // damage from being read again and again.
    for (size_t attempt = 0;; ++attempt) {
        try {
            out.settings = AppSettings::fromJson(work);
            return out;
        } catch (const JsonError& error) {
            if (attempt >= maxRepairs || !repairer.mend(error)) throw;
        }
    }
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
    out += " is unreadable (" + repair.problem + "): ";
    switch (repair.kind) {
        case Repair::Kind::defaulted: out += "its default is used"; break;
        case Repair::Kind::closed: out += "it reads as " + repair.replacement + " until it is corrected"; break;
        case Repair::Kind::keptAside: out += "the entry is left unused and kept as it is in the file"; break;
    }
    return out;
}

}  // namespace qarn
