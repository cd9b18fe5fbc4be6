#include "station/run/placement.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "station/plan/words.h"

namespace station {

namespace {

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string userName(uid_t uid) {
    char buf[1024];
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::vector<std::string> partsOf(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= path.size()) {
        const std::size_t slash = path.find('/', from);
        const std::string part = path.substr(from, slash - from);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return parts;
}

std::string parentOf(const std::string& dir) {
    const std::size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// Why st at path lets someone other than root or uid change it, or empty.
std::string unsafe(const std::string& path, const struct stat& st, uid_t uid) {
    const bool sharedSticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
    if (st.st_uid != 0 && st.st_uid != uid) {
        return path + " is owned by " + userName(st.st_uid) + " (mode " + modeText(st.st_mode) +
               "), not by root or " + userName(uid);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sharedSticky) {
        return path + " is mode " + modeText(st.st_mode) + ": " +
               ((st.st_mode & S_IWOTH) != 0 ? "anyone" : "its group") + " may write it";
    }
    return "";
}

}  // namespace

base::Status checkPlacement(const std::string& path, const std::string& shown) {
    using base::ErrorKind;
    const uid_t uid = geteuid();
    std::string start = path;
    if (start.empty() || start[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr)
            return base::Status::lastErrno(ErrorKind::Usage, shown + ": the working folder");
        start = std::string(cwd) + "/" + path;
    }
    const auto refuse = [&](const std::string& why) -> base::Status {
        return {ErrorKind::Usage,
                shown + ": " + why +
                    "; a config, a hook's program or a token file, and every folder above it, "
                    "must be root's or the station user's and writable by no one else"};
    };
    std::deque<std::string> left;
    for (std::string& p : partsOf(start)) left.push_back(std::move(p));
    std::string dir = "/";
    struct stat st;
    if (lstat("/", &st) != 0) return base::Status::lastErrno(ErrorKind::Usage, shown + ": /");
    if (const std::string why = unsafe("/", st, uid); !why.empty()) return refuse(why);
    int links = 0;
    while (!left.empty()) {
        const std::string part = left.front();
        left.pop_front();
        if (part == "..") {
            dir = parentOf(dir);
            continue;
        }
        const std::string here = (dir == "/" ? "" : dir) + "/" + part;
        if (lstat(here.c_str(), &st) != 0)
            return base::Status::lastErrno(ErrorKind::Usage, shown + ": " + here);
        if (S_ISLNK(st.st_mode)) {
            // The folder holding it is safe; in a shared sticky one, whose
            // link it is matters too.
            if (st.st_uid != 0 && st.st_uid != uid) {
                return refuse("the symlink " + here + " is owned by " + userName(st.st_uid) +
                              ", not by root or " + userName(uid));
            }
            if (++links > 40) return {ErrorKind::Usage, shown + ": too many symlinks"};
            char target[PATH_MAX];
            const ssize_t n = readlink(here.c_str(), target, sizeof target - 1);
            if (n < 0) return base::Status::lastErrno(ErrorKind::Usage, shown + ": " + here);
            const std::string to(target, static_cast<std::size_t>(n));
            std::vector<std::string> parts = partsOf(to);
            left.insert(left.begin(), parts.begin(), parts.end());
            if (!to.empty() && to[0] == '/') dir = "/";
            continue;
        }
        if (const std::string why = unsafe(here, st, uid); !why.empty()) return refuse(why);
        if (!left.empty() && !S_ISDIR(st.st_mode))
            return {ErrorKind::Usage, shown + ": " + here + " is not a folder"};
        dir = here;
    }
    return base::Status::ok();
}

std::string hookProgram(const std::string& command) {
    std::vector<Word> words;
    std::string error;
    if (!splitLine(command, words, error)) return "";
    // Assignments before the program (NAME=VALUE cmd) are not it.
    std::size_t at = 0;
    while (at < words.size() && words[at].text.find('=') != std::string::npos &&
           words[at].text.find('/') == std::string::npos)
        ++at;
    if (at >= words.size()) return "";
    const std::string& first = words[at].text;
    if (first.find('/') != std::string::npos) return first;
    const char* path = std::getenv("PATH");
    const std::string all = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= all.size()) {
        const std::size_t colon = all.find(':', from);
        std::string folder = all.substr(from, colon - from);
        if (folder.empty()) folder = ".";
        std::string candidate = folder + "/" + first;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    return "";
}

}  // namespace station
