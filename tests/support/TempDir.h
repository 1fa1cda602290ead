#pragma once
#include <filesystem>
#include <string>

namespace qarn::testing {

// A fresh folder with a short path (/tmp/q-XXXXXX: socket paths are limited), removed with its
// contents on destruction. With `asAppSupportHome`, QARN_APP_SUPPORT_HOME points at it meanwhile.
class TempDir {
public:
    explicit TempDir(bool asAppSupportHome = false);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
    bool setHome_;
};

}  // namespace qarn::testing
