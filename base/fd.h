#pragma once
// Owners for descriptors and stdio files, so every early return closes them
// and a member's descriptor goes with its object.

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace base {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0) ::close(mFd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : mFd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return mFd; }
    explicit operator bool() const { return mFd >= 0; }
    // Closes what is held (if anything) and holds fd instead.
    void reset(int fd = -1) {
        if (mFd >= 0) ::close(mFd);
        mFd = fd;
    }
    // The descriptor, no longer owned: for a close whose result matters.
    int release() { return std::exchange(mFd, -1); }

  private:
    int mFd = -1;
};

class File {
  public:
    explicit File(std::FILE* f) : mFile(f) {}
    ~File() {
        if (mFile != nullptr) std::fclose(mFile);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    std::FILE* get() const { return mFile; }
    explicit operator bool() const { return mFile != nullptr; }

  private:
    std::FILE* mFile;
};

}  // namespace base
