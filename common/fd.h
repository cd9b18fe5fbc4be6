#pragma once
// Owners for descriptors the library opens and closes within one call, so every
// early return closes them.

#include <unistd.h>

#include <cstdio>

namespace Kolvane {

class Fd {
  public:
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0) close(mFd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }
    explicit operator bool() const { return mFd >= 0; }
    // A second try at an open: the failed first one holds nothing to close.
    void reset(int fd) {
        if (mFd >= 0) close(mFd);
        mFd = fd;
    }
    // The descriptor, no longer owned: for a close whose result matters.
    int release() {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }

  private:
    int mFd;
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

}  // namespace Kolvane
