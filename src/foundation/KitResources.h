#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace qarn {

// A read-only folder of data files installed with the library.
class ResourceBundle {
public:
    explicit ResourceBundle(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }

    // "<subdirectory>/<name>.<ext>" inside the bundle when such a file exists.
    std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension,
                                             std::string_view subdirectory = {}) const;

private:
    std::filesystem::path path_;
};

// The core library's resource bundle "Qarn_QarnKit.bundle": next to the program, else in
// <prefix>/share/qarn/ (the program's ../share/qarn, /usr/local/share/qarn, /usr/share/qarn).
// Located once; without it the installation is broken and the process stops.
class KitResources {
public:
    static constexpr const char* bundleName = "Qarn_QarnKit.bundle";

    static ResourceBundle bundle();

    // Use `folder` as the bundle (nothing: locate it again).
    static void setBundleForTesting(std::optional<std::filesystem::path> folder);
    static void resetForTesting();
};

}  // namespace qarn
