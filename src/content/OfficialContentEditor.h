#pragma once
// Publishing, overwriting and deleting official track presets and preset sets on an editor's
// machine: each edit is checked, written into the local mirror at once and queued in the outbox
// for the content update client to send. The editor never contacts the service itself.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/OfficialContentOutbox.h"
#include "model/catalogue/OfficialContentItem.h"
#include "model/catalogue/PresetSet.h"
#include "model/catalogue/TrackPreset.h"
#include "platform/Error.h"
#include "presets/PresetCloudPublishGate.h"
#include "storage/OfficialContentStore.h"

namespace qarn {

// Process-wide answers of the account in use, installed by the host. Both may be replaced at any
// time from the main thread and are read on it.
namespace OfficialContentPermission {
using EditorProvider = std::function<bool()>;
using TokenProvider = std::function<std::optional<std::string>()>;
EditorProvider isEditorProvider();
void setIsEditorProvider(EditorProvider provider);
TokenProvider tokenProvider();
void setTokenProvider(TokenProvider provider);
bool isEditor();
std::optional<std::string> token();
void resetForTesting();
}  // namespace OfficialContentPermission

class OfficialContentEditor {
public:
    class EditError : public Error {
    public:
        enum class Case { soundNotPortable, invalid, io, forbidden, notFound };
        static EditError soundNotPortable(std::vector<std::string> layers);
        static EditError invalid(std::string text);
        static EditError io(std::string text);
        static EditError forbidden();
        static EditError notFound();

        Case kind() const { return kind_; }
        const std::string& text() const { return text_; }
        const std::vector<std::string>& layers() const { return layers_; }
        std::string errorDescription() const { return what(); }
        std::string describe() const override;
        bool operator==(const EditError& other) const;

    private:
        EditError(Case kind, std::string text, std::vector<std::string> layers);
        Case kind_;
        std::string text_;
        std::vector<std::string> layers_;
    };

    static constexpr int64_t maxPayloadBytes = 2097152;
    static constexpr size_t maxSlugLength = 48;

    // A null `canEdit` asks OfficialContentPermission at every call.
    OfficialContentEditor(std::shared_ptr<OfficialContentStore> store, std::shared_ptr<OfficialContentOutbox> outbox,
                          std::function<bool()> canEdit = nullptr);
    static OfficialContentEditor& shared();

    std::shared_ptr<OfficialContentStore> store;
    std::shared_ptr<OfficialContentOutbox> outbox;
    std::function<bool()> canEdit;
    // Whether a preset's sounds may leave this machine; the publish gate over the shared sound
    // library unless replaced.
    std::function<PresetCloudVerdict(const TrackPreset&)> publishGate;
    // Called on the caller's thread after each queued write: the host hands it to the update
    // client's replay, so that an edit leaves at once when a service is configured.
    std::function<void()> onQueued;

    // Throw EditError only.
    OfficialContentItem savePreset(const TrackPreset& preset, const std::optional<std::string>& existingItemID,
                                   const std::optional<TrackPreset>& initial);
    OfficialContentItem saveSet(const PresetSet& set, const std::optional<std::string>& existingItemID,
                                const std::optional<PresetSet>& initial);
    void deletePreset(const std::string& itemID);
    void deleteSet(const std::string& itemID);

    std::string newPresetItemID(const std::string& name) const;
    // Lower-cased ASCII letters and digits; every run of anything else one "-", none leading or
    // trailing; at most 48 characters. Nothing when no letter or digit is left.
    static std::optional<std::string> slug(const std::string& name);

private:
    void requireEditRight() const;
    std::string newItemID(const std::string& candidate, const char* randomPrefix) const;
    OfficialContentItem commit(const std::string& id, OfficialContentKind kind,
                               const std::optional<OfficialContentItem>& existing, OfficialContentPayload payload,
                               const std::string& payloadJSON);
    void remove(const std::string& itemID, OfficialContentKind kind);
};

}  // namespace qarn
