#pragma once
// A fresh directory under /tmp for one test or benchmark, removed with all it
// holds when it goes out of scope.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testkit {

class TempDir {
  public:
    // path() is empty when no directory could be made.
    explicit TempDir(const char* prefix) {
        std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(name.data()) != nullptr) mPath = name;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    // The folder sub inside it, made with the folders leading to it; empty on failure.
    std::string mkdirs(const std::string& sub) const {
        const std::string full = mPath + "/" + sub;
        std::error_code error;
        std::filesystem::create_directories(full, error);
        return error ? std::string() : full;
    }

  private:
    std::string mPath;
};

}  // namespace testkit
