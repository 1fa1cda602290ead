/*
 * Turns an editor's save or delete into a change of the local store plus an entry in the outbox,
 * and keeps the process-wide providers that answer for edit right and token. A save checks the
 * right first, then the preset's sounds or the set's members, the item id and the encoded size,
 * and hands the result to commit, which writes the store, queues the put and calls onQueued. A
 * delete takes the same path through remove. Failures of those two writes are rethrown as
 * EditError with the io case, so callers can tell them from refusals. The permission functions
 * share one lock, while the editor itself holds none.
 */
#include "content/OfficialContentEditor.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "library/SoundLibraryStore.h"
#include "model/catalogue/OfficialContentRules.h"
#include "model/catalogue/OfficialPresetPayload.h"
#include "platform/Date.h"
#include "platform/Json.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// Guards both providers below. The getters return a copy taken under the lock and the copy is
// called after the lock is released, so a provider may itself install another one without
// deadlocking on this non-recursive mutex.
std::mutex permissionLock;
OfficialContentPermission::EditorProvider editorProvider;
OfficialContentPermission::TokenProvider tokenSource;

// The separator goes before every name but the first: "a" and "b" with "、" give "a、b", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& names, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i ? separator : "") + names[i];
    return out;
}

std::string editMessage(OfficialContentEditor::EditError::Case kind, const std::string& text,
                        const std::vector<std::string>& layers) {
    using C = OfficialContentEditor::EditError::Case;
    switch (kind) {
        case C::soundNotPortable:
            return "预设含不可分发/本机专属音色：" + (layers.empty() ? std::string("未知层") : joined(layers, "、"));
        case C::invalid: return "官方内容无效：" + text;
        case C::io: return "保存失败：" + text;
        case C::forbidden: return "当前账号没有官方内容编辑权限";
        case C::notFound: return "官方条目不存在或已删除";
    }
    return text;
}

// The first eight characters of a UUID's text are hex digits before its first dash, so the lowered
// result fits into a slug as it stands.
std::string randomSuffix() {
    std::string text = UUID::random().string().substr(0, 8);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// With nothing installed the answer is a provider that says no, so the result can be called
// without a null check and editing stays closed until the host installs one.
OfficialContentPermission::EditorProvider OfficialContentPermission::isEditorProvider() {
    std::lock_guard guard(permissionLock);
    return editorProvider ? editorProvider : EditorProvider([] { return false; });
}

void OfficialContentPermission::setIsEditorProvider(EditorProvider provider) {
    std::lock_guard guard(permissionLock);
    editorProvider = std::move(provider);
}

// As with the editor right, the fallback can be called at once; it reports that there is no token.
OfficialContentPermission::TokenProvider OfficialContentPermission::tokenProvider() {
    std::lock_guard guard(permissionLock);
    return tokenSource ? tokenSource : TokenProvider([] { return std::optional<std::string>(); });
}

void OfficialContentPermission::setTokenProvider(TokenProvider provider) {
    std::lock_guard guard(permissionLock);
    tokenSource = std::move(provider);
}

bool OfficialContentPermission::isEditor() { return isEditorProvider()(); }

std::optional<std::string> OfficialContentPermission::token() { return tokenProvider()(); }

void OfficialContentPermission::resetForTesting() {
    std::lock_guard guard(permissionLock);
    editorProvider = nullptr;
    tokenSource = nullptr;
}

// The message is built in the base initialiser, which runs before the members; text and layers
// must still be whole there, since the member initialisers move them away.
OfficialContentEditor::EditError::EditError(Case kind, std::string text, std::vector<std::string> layers)
    : Error(editMessage(kind, text, layers)), kind_(kind), text_(std::move(text)), layers_(std::move(layers)) {}

OfficialContentEditor::EditError OfficialContentEditor::EditError::soundNotPortable(std::vector<std::string> layers) {
    return EditError(Case::soundNotPortable, {}, std::move(layers));
}
OfficialContentEditor::EditError OfficialContentEditor::EditError::invalid(std::string text) {
    return EditError(Case::invalid, std::move(text), {});
}
OfficialContentEditor::EditError OfficialContentEditor::EditError::io(std::string text) {
    return EditError(Case::io, std::move(text), {});
}
OfficialContentEditor::EditError OfficialContentEditor::EditError::forbidden() {
    return EditError(Case::forbidden, {}, {});
}
OfficialContentEditor::EditError OfficialContentEditor::EditError::notFound() {
    return EditError(Case::notFound, {}, {});
}

std::string OfficialContentEditor::EditError::describe() const { return what(); }

// Compares what the error was made from, not the message text, which is derived from the same
// three values.
bool OfficialContentEditor::EditError::operator==(const EditError& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && layers_ == other.layers_;
}

OfficialContentEditor::OfficialContentEditor(std::shared_ptr<OfficialContentStore> store,
                                             std::shared_ptr<OfficialContentOutbox> outbox,
                                             std::function<bool()> canEdit)
    : store(std::move(store)), outbox(std::move(outbox)), canEdit(std::move(canEdit)) {
    // The parameters hide the members of the same name and have been moved from by now, hence the
    // explicit this. The fallback asks the permission provider on every call, so a change of
    // account takes effect without a new editor.
    if (!this->canEdit) this->canEdit = [] { return OfficialContentPermission::isEditor(); };
    publishGate = [](const TrackPreset& preset) {
        return PresetCloudPublishGate::evaluate(preset, SoundLibraryStore::shared());
    };
}

OfficialContentEditor& OfficialContentEditor::shared() {
    // Built on first use, with a store and an outbox of its own made from their defaults; later
    // calls return the same object.
    static OfficialContentEditor editor(std::make_shared<OfficialContentStore>(),
                                        std::make_shared<OfficialContentOutbox>());
    return editor;
}

// Walks the name by code point. "Lo-Fi  Beat!" becomes "lo-fi-beat": the second blank adds nothing
// because a dash was just written, and the dash from "!" is removed after the loop. A name written
// wholly in Chinese has no letter or digit to keep and returns nothing.
std::optional<std::string> OfficialContentEditor::slug(const std::string& name) {
    std::string out;
    bool lastWasDash = false;
    size_t at = 0;
    while (at < name.size()) {
        const auto scalar = unicode::decodeUTF8(name, at);
        // A decode that reports length zero still moves on by one byte, otherwise the loop would
        // never end. Invalid input counts as U+FFFD and so acts as a separator.
        at += scalar.length ? scalar.length : 1;
        const char32_t c = scalar.valid ? scalar.value : 0xFFFD;
        if (c < 128 && std::isalnum(static_cast<int>(c))) {
            out += static_cast<char>(std::tolower(static_cast<int>(c)));
            lastWasDash = false;
        } else if (!out.empty() && !lastWasDash) {
            out += '-';
            lastWasDash = true;
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.empty()) return std::nullopt;
    // What is left is pure ASCII, so cutting by bytes cannot split a character.
    return out.substr(0, maxSlugLength);
}

// "Deep House 1" gives "official:deep-house-1"; a name without a usable slug gets a random id
// instead. Whether the id is already taken is checked in newItemID, not here.
std::string OfficialContentEditor::newPresetItemID(const std::string& name) const {
    if (auto s = slug(name)) return "official:" + *s;
    return "official:preset-" + randomSuffix();
}

// canEdit is a public member and may have been cleared after construction; an empty one counts as
// no right.
void OfficialContentEditor::requireEditRight() const {
    if (!canEdit || !canEdit()) throw EditError::forbidden();
}

// Keeps a new item from overwriting one already in the store under the same slug: if
// "official:warm" is taken, a preset gets "official:preset-" and eight random characters. It is
// used only when the caller names no existing item.
std::string OfficialContentEditor::newItemID(const std::string& candidate, const char* randomPrefix) const {
    if (!store->load(candidate)) return candidate;
    return std::string(randomPrefix) + randomSuffix();
}

OfficialContentItem OfficialContentEditor::commit(const std::string& id, OfficialContentKind kind,
                                                  const std::optional<OfficialContentItem>& existing,
                                                  OfficialContentPayload payload, const std::string& payloadJSON) {
    // The store shows the revision the write is expected to produce, while the outbox carries the
    // one it was based on. Overwriting revision 4 stores 5 and queues 4; a new item stores 1 and
    // queues 0. The sequence number is carried over unchanged, or 0 for a new item.
    const int64_t baseRevision = existing ? existing->revision : 0;
    OfficialContentItem item(id, kind, baseRevision + 1, existing ? existing->seq : 0, false, Date::now().iso8601(),
                             std::move(payload));
    // The store is written first, so a failure here queues nothing for the service.
    try {
        store->upsertLocal(item);
    } catch (const std::exception& e) {
        throw EditError::io(e.what());
    }
    try {
        outbox->enqueuePut(id, kind, payloadJSON, baseRevision);
    } catch (const std::exception& e) {
        throw EditError::io(e.what());
    }
    // Reached only when both writes succeeded, so the listener finds the entry already in the
    // outbox.
    if (onQueued) onQueued();
    return item;
}

// The payload as our writer sends it, refused past the limit counted in those bytes.
static std::string encodedWithinLimit(const std::function<Json()>& encode, const std::string& what) {
    std::string bytes;
    // Encoding runs inside the try as well, so a payload that cannot be turned into JSON surfaces
    // as an io error. The bytes measured below are the very ones later queued.
    try {
        bytes = json::write(encode());
    } catch (const std::exception& e) {
        throw OfficialContentEditor::EditError::io(e.what());
    }
    if (static_cast<int64_t>(bytes.size()) > OfficialContentEditor::maxPayloadBytes) {
        throw OfficialContentEditor::EditError::invalid(what + "超出 2MB 上限（" + std::to_string(bytes.size()) +
                                                        " 字节）");
    }
    return bytes;
}

// Applied to ids supplied by the caller as well as to generated ones, before the id is used to
// load or write the item being saved.
static void checkItemID(const std::string& id) {
    if (!OfficialContentRules::isValidItemID(id)) {
        throw OfficialContentEditor::EditError::invalid("条目 id 须为 official:<slug>（实得 " + id + "）");
    }
}

OfficialContentItem OfficialContentEditor::savePreset(const TrackPreset& preset,
                                                      const std::optional<std::string>& existingItemID,
                                                      const std::optional<TrackPreset>& initial) {
    requireEditRight();
    const auto verdict = publishGate(preset);
    // The sounds are judged before an id is chosen or anything is written, so a refused preset
    // leaves no trace; the error lists the layers that block it.
    if (!verdict.distributable) throw EditError::soundNotPortable(verdict.localOnlyLayers);
    const std::string id = existingItemID ? *existingItemID
                                          : newItemID(newPresetItemID(preset.name), "official:preset-");
    checkItemID(id);
    const auto existing = store->load(id);

    TrackPresetSummary summary = preset.summary(id);
    // An overwrite merges with the published summary instead of replacing it. The base stands for
    // what the editor started from; when the caller gives none, it is put together from the
    // published summary and the new payload.
    if (existing && existing->payload) {
        if (const auto* published = existing->payload->presetPayload()) {
            const TrackPreset base = initial ? *initial : TrackPreset(published->summary, preset.payload());
            summary = OfficialContentRules::mergedSummaryForOverwrite(published->summary, preset, base);
        }
    }
    OfficialPresetPayload payload(1, summary, preset.payload());
    const std::string bytes = encodedWithinLimit([&] { return payload.toJson(); }, "预设");
    return commit(id, OfficialContentKind::trackPreset, existing, OfficialContentPayload::trackPreset(payload), bytes);
}

OfficialContentItem OfficialContentEditor::saveSet(const PresetSet& set,
                                                   const std::optional<std::string>& existingItemID,
                                                   const std::optional<PresetSet>& initial) {
    requireEditRight();
    std::string id;
    if (existingItemID) {
        id = *existingItemID;
    } else {
        const auto s = slug(set.name);
        id = newItemID("official:set-" + (s ? *s : randomSuffix()), "official:set-");
    }
    checkItemID(id);
    const auto existing = store->load(id);

    PresetSet published = set;
    if (existing && existing->payload) {
        if (const auto* original = existing->payload->set()) {
            // Without an initial set the published one serves as the starting point of the merge.
            published = OfficialContentRules::mergedSetForOverwrite(*original, set, initial ? *initial : *original);
        }
    }
    // Members are rewritten to official ids by swapping the prefix: "cloud:warm" and
    // "factory:warm" both become "official:warm", with 6 and 8 being the lengths of those
    // prefixes. Order and duplicates are kept, and an id with another prefix is dropped.
    std::vector<std::string> members;
    for (const auto& member : published.presetIDs) {
        if (member.rfind("official:", 0) == 0) {
            members.push_back(member);
        } else if (member.rfind("cloud:", 0) == 0) {
            members.push_back("official:" + member.substr(6));
        } else if (member.rfind("factory:", 0) == 0) {
            members.push_back("official:" + member.substr(8));
        }
    }
    // Tested after the rewriting, so a set whose members were all dropped is refused just like an
    // empty one.
    if (members.empty()) throw EditError::invalid("预设套没有可发布的官方成员");
    published.presetIDs = std::move(members);
    const std::string bytes = encodedWithinLimit([&] { return published.toJson(); }, "预设套");
    return commit(id, OfficialContentKind::presetSet, existing, OfficialContentPayload::presetSet(published), bytes);
}

void OfficialContentEditor::remove(const std::string& itemID, OfficialContentKind kind) {
    requireEditRight();
    const auto item = store->load(itemID);
    // An id that exists under the other kind is reported as not found, so deletePreset cannot
    // remove a set, nor deleteSet a preset.
    if (!item || item->kind != kind) throw EditError::notFound();
    try {
        store->removeLocal(itemID);
    } catch (const std::exception& e) {
        throw EditError::io(e.what());
    }
    try {
        // The item was loaded before its removal because the queued deletion needs the revision it
        // had.
        outbox->enqueueDelete(itemID, kind, item->revision);
    } catch (const std::exception& e) {
        throw EditError::io(e.what());
    }
    if (onQueued) onQueued();
}

void OfficialContentEditor::deletePreset(const std::string& itemID) {
    remove(itemID, OfficialContentKind::trackPreset);
}

void OfficialContentEditor::deleteSet(const std::string& itemID) { remove(itemID, OfficialContentKind::presetSet); }

}  // namespace qarn
