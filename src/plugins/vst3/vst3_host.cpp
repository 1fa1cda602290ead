/*
 * Finds the first audio effect class in a bundle and copies its description into a flat C
 * structure, and lists the standard module folders. Texts pass through copyField, which fits them
 * to fixed character fields. The exported functions check their arguments and turn exceptions into
 * result codes, because none may cross the C boundary.
 */
#include "plugins/vst3/vst3_host.h"

#include <cstring>
#include <string>

#include "plugins/vst3/Vst3Module.h"
#include "plugins/vst3/Vst3ProbeFields.h"

namespace qarn::vst3 {

std::size_t copyField(std::string_view text, char* field, std::size_t size) {
    if (size == 0) return 0;
    // One byte is kept for the NUL. With the bytes 61 C3 A9 and a size of 3, length starts at 2;
    // byte 2 is a continuation byte, so it steps back to 1 and only 61 is kept.
    std::size_t length = text.size() < size - 1 ? text.size() : size - 1;
    // Never end inside a UTF-8 sequence: a cut character would make the whole field unreadable.
    if (length < text.size()) {
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
    return length;
}

namespace {

template <std::size_t N> void copyInto(char (&field)[N], std::string_view text) { copyField(text, field, N); }

int32_t probe(const char* path, Vst3ProbeInfo* info) {
    const std::unique_ptr<Module> module = Module::load(path);
    if (!module) return -1;
    const PluginFactory& factory = module->factory();
    const int32 count = factory.classCount();
    for (int32 index = 0; index < count; ++index) {
        const std::optional<ClassInfo> found = factory.classInfo(index);
        // Entries that cannot be read are passed over like those of other categories, so they do
        // not end the search.
        if (!found || found->category != kVstAudioEffectClass) continue;
        // Cleared only once a class has matched, so a result of -2 leaves the caller's structure
        // as it was.
        std::memset(info, 0, sizeof *info);
        copyInto(info->uid, found->cid.hex());
        copyInto(info->name, found->name);
        copyInto(info->vendor, found->vendor);
        copyInto(info->version, found->version);
        copyInto(info->subCategories, found->subCategoriesString());
        for (const std::string& subCategory : found->subCategories) {
            if (subCategory == "Instrument") {
                info->isInstrument = 1;
                break;
            }
        }
        return 0;
    }
    return -2;
}

}  // namespace
}  // namespace qarn::vst3

extern "C" {

int32_t vst3_host_standard_path_count(void) {
    try {
        return static_cast<int32_t>(qarn::vst3::standardModulePaths().size());
    } catch (...) {
        return 0;
    }
}

int32_t vst3_standard_path_at(int32_t index, char* buffer, int32_t size) {
    if (!buffer || size <= 0 || index < 0) return -1;
    try {
        // The list is built anew on each call, so the index is checked against the folders found
        // now, not against an earlier count.
        const std::vector<std::string> paths = qarn::vst3::standardModulePaths();
        if (static_cast<std::size_t>(index) >= paths.size()) return -1;
        qarn::vst3::copyField(paths[static_cast<std::size_t>(index)], buffer, static_cast<std::size_t>(size));
        return 0;
    } catch (...) {
        return -1;
    }
}

int32_t vst3_probe_bundle(const char* path, Vst3ProbeInfo* info) {
    if (!path || !info) return -3;
    try {
        return qarn::vst3::probe(path, info);
    } catch (...) {
        // Out of memory while reading the factory: as good as a module that cannot be loaded.
        return -1;
    }
}

}  // extern "C"
