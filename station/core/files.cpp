#include "station/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "station/core/catalog.h"

namespace station {

std::string checkPushSource(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes.
    if (stat(path.c_str(), &st) != 0) return "cannot read " + path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (access(path.c_str(), R_OK) != 0) return "cannot read " + path + ": " + std::strerror(errno);
    return "";
}

std::string findFixture(const std::string& folder, const std::string& name, std::string& path) {
    const std::string shown = "'" + printable(name) + "'";
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return shown + " is not a program's name in the fixtures folder (no / or ..)";
    }
    struct stat st;
    if (stat(folder.c_str(), &st) != 0)
        return "no fixtures folder " + folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "the fixtures folder " + folder + " is not a folder";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "the fixtures folder " + folder + " may be written by others than its owner";
    const std::string full = folder + "/" + name;
    if (stat(full.c_str(), &st) != 0)
        return "no program " + shown + " in " + folder + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return full + " is not a program (not a regular file)";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return full + " may be written by others than its owner";
    if (access(full.c_str(), X_OK) != 0) return "cannot run " + full + ": " + std::strerror(errno);
    path = full;
    return "";
}

base::Status writeAll(int fd, const char* data, std::size_t n, const std::string& what) {
    std::size_t at = 0;
    while (at < n) {
        const ssize_t w = write(fd, data + at, n - at);
        // A signal that arrives before any byte is written gives EINTR; the same piece is tried
        // again.
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return base::Status::lastErrno(base::ErrorKind::Io, "cannot write " + what);
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        at += static_cast<std::size_t>(w);
    }
    return base::Status::ok();
}

base::Status writeFile(const std::string& path, const std::string& text) {
    base::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return base::Status::lastErrno(base::ErrorKind::Io, "cannot write " + path);
    base::Status s = writeAll(fd.get(), text.data(), text.size(), path);
    if (!s) return s;
    // Released and closed by hand so that an error reported by close can be returned.
    if (close(fd.release()) != 0)
        return base::Status::lastErrno(base::ErrorKind::Io, "cannot write " + path);
    return base::Status::ok();
}

base::Status openToAppend(const std::string& path, base::Fd& fd) {
    fd.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) return base::Status::lastErrno(base::ErrorKind::Io, "cannot write " + path);
    return base::Status::ok();
}

}  // namespace station
