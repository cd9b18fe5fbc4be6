#pragma once
// The journal file: records as whole lines, appended under the file's lock
// (flock) by any number of threads and processes. What a store has committed
// is marked in <path>.done (the file's device, inode and an offset) and, once
// it is most of the file, cut away by writing the rest to a new file renamed
// over the old one: a new inode, so a reader that read before the cut can
// tell, and a writer that opened the old file writes to the new one instead.

#include <sys/types.h>

#include <string>
#include <vector>

namespace station {

class Journal {
  public:
    explicit Journal(std::string path) : mPath(std::move(path)) {}
    const std::string& path() const { return mPath; }
    std::string badPath() const { return mPath + ".bad"; }

    // Appends whole lines (no newlines in them) under the lock and syncs them to
    // the disk; false with error, leaving none of them in the file.
    bool append(const std::vector<std::string>& lines, std::string& error) const;

    // Lines not yet committed, read under the lock. Holds the file open, so its
    // inode is not reused while the batch is applied.
    struct Batch {
        Batch() = default;
        Batch(Batch&& other) noexcept;
        Batch& operator=(Batch&& other) noexcept;
        ~Batch();
        int fd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t start = 0;
        off_t end = 0;
        bool toEnd = true;  // no whole line after these
        std::vector<std::string> lines;
    };
    // Up to max lines; false with error when the journal cannot be read.
    bool read(std::size_t max, Batch& batch, std::string& error) const;
    // The batch is in the store: its bad lines go to the .bad file and the batch
    // is marked done. False when another reader committed from this point
    // first (its lines will be read again: each write may be repeated).
    bool commit(const Batch& batch, const std::vector<std::string>& bad, std::string& error) const;
    // Lines not yet committed.
    std::size_t waiting() const;

  private:
    std::string mPath;
};

}  // namespace station
