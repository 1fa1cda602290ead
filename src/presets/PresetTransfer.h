#pragma once
// Moves the user's own presets and preset sets between machines as JSON files. Import adds the
// file's records under fresh identifiers, so it never overwrites what is there.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/catalogue/PresetSet.h"
#include "model/catalogue/TrackPreset.h"
#include "platform/Error.h"

namespace qarn {

class PresetTransferError : public Error {
public:
    enum class Case { invalid, save, empty };
    static PresetTransferError invalid(std::string text) {
        return PresetTransferError(Case::invalid, "文件格式不正确：" + text, std::move(text));
    }
    static PresetTransferError save(std::string text) {
        return PresetTransferError(Case::save, "保存失败：" + text, std::move(text));
    }
    static PresetTransferError empty() { return PresetTransferError(Case::empty, "没有可导出的用户内容", {}); }

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }
    std::string describe() const override {
        switch (case_) {
            case Case::invalid: return "invalid(\"" + text_ + "\")";
            case Case::save: return "save(\"" + text_ + "\")";
            case Case::empty: return "empty";
        }
        return what();
    }

private:
    PresetTransferError(Case c, std::string message, std::string text)
        : Error(std::move(message)), case_(c), text_(std::move(text)) {}
    Case case_;
    std::string text_;
};

namespace PresetTransfer {
// A pretty JSON array, keys sorted, "/" not escaped, written atomically. Throws
// PresetTransferError::empty for an empty list, else the encoder's or file system's error.
void exportPresets(const std::vector<TrackPreset>& presets, const std::filesystem::path& url);
void exportSets(const std::vector<PresetSet>& sets, const std::filesystem::path& url);
// A list, or one record; each saved under a new identifier into the user's folder (the default
// folder when none is given). Returns the number of records. The first refused record stops the
// import; the ones before it stay saved.
size_t importPresets(const std::filesystem::path& url,
                     const std::optional<std::filesystem::path>& directory = std::nullopt);
size_t importSets(const std::filesystem::path& url,
                  const std::optional<std::filesystem::path>& directory = std::nullopt);
}  // namespace PresetTransfer

}  // namespace qarn
