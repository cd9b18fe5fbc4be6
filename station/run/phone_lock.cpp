#include "station/run/phone_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/fd.h"

namespace station {

class PhoneClaim {
  public:
    explicit PhoneClaim(base::Fd fd) : mFd(std::move(fd)) {}

  private:
    base::Fd mFd;  // flocked while open
};

namespace {

std::mutex gMutex;                                         // gClaims
std::map<std::string, std::weak_ptr<PhoneClaim>> gClaims;  // by lock file

std::string safeName(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-';
        out += ok ? c : '_';
    }
    return out;
}

std::string lockName(const Address& a) {
    if (a.isSerial()) {
        struct stat st;
        if (stat(a.serial.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
            return "tty-" + std::to_string(major(st.st_rdev)) + "-" +
                   std::to_string(minor(st.st_rdev)) + ".lock";
        }
        return "serial-" + safeName(a.serial) + ".lock";
    }
    return "tcp-" + safeName(a.host) + "-" + std::to_string(a.port) + ".lock";
}

// A folder of this user's alone (not a symlink, not another's).
base::Status ownFolder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return base::Status::lastErrno(base::ErrorKind::Io,
                                       "cannot make the lock folder " + folder);
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0)
        return base::Status::lastErrno(base::ErrorKind::Io, "the lock folder " + folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        return {base::ErrorKind::Io,
                "the lock folder " + folder + " is not a folder of this user's alone"};
    }
    return base::Status::ok();
}

}  // namespace

base::Status phoneLockFolder(std::string& folder) {
    if (access("/run/kolvane", W_OK | X_OK) == 0) {
        folder = "/run/kolvane";
        return base::Status::ok();
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/') {
        folder = std::string(runtime) + "/kolvane";
    } else {
        folder = "/tmp/kolvane-" + std::to_string(geteuid());
    }
    return ownFolder(folder);
}

base::Status claimPhone(const Address& address, const std::string& role,
                        std::shared_ptr<PhoneClaim>& claim) {
    std::string folder;
    if (base::Status s = phoneLockFolder(folder); !s) return s;
    const std::string path = folder + "/" + lockName(address);
    std::lock_guard<std::mutex> lock(gMutex);
    if (std::shared_ptr<PhoneClaim> held = gClaims[path].lock()) {
        claim = std::move(held);
        return base::Status::ok();
    }
    // 0644: another user may read who holds it; O_CREAT alone where the file
    // is missing, as a sticky shared folder allows.
    base::Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd && errno == ENOENT)
        fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return base::Status::lastErrno(base::ErrorKind::Io, "cannot open the phone lock " + path);
    int locked = -1;
    while ((locked = flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        if (errno != EWOULDBLOCK)
            return base::Status::lastErrno(base::ErrorKind::Io, "cannot lock " + path);
        char text[128] = {};
        const ssize_t n = pread(fd.get(), text, sizeof text - 1, 0);
        std::string holder = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' '))
            holder.pop_back();
        const std::size_t space = holder.find(' ');
        const std::string who =
            holder.empty() ? "another station"
            : space == std::string::npos
                ? "PID " + holder
                : "PID " + holder.substr(0, space) + " (" + holder.substr(space + 1) + ")";
        return {base::ErrorKind::Link, "phone " + address.text() + " is in use by " + who};
    }
    const std::string mine = std::to_string(getpid()) + " " + role + "\n";
    if (ftruncate(fd.get(), 0) == 0) {
        const ssize_t w = pwrite(fd.get(), mine.data(), mine.size(), 0);
        (void)w;  // who holds it is a courtesy to others; the lock is the flock
    }
    claim = std::make_shared<PhoneClaim>(std::move(fd));
    gClaims[path] = claim;
    return base::Status::ok();
}

base::Status claimPhones(const std::vector<Address>& addresses, const std::string& role,
                         std::vector<std::shared_ptr<PhoneClaim>>& claims) {
    std::vector<std::shared_ptr<PhoneClaim>> got;
    std::string busy;
    base::Status first;
    for (const Address& a : addresses) {
        std::shared_ptr<PhoneClaim> c;
        base::Status s = claimPhone(a, role, c);
        if (s) {
            got.push_back(std::move(c));
            continue;
        }
        busy += (busy.empty() ? "" : "; ") + s.message();
        if (first) first = s;
    }
    if (!busy.empty()) return {first.kind(), busy + "; nothing was sent to any phone"};
    claims = std::move(got);
    return base::Status::ok();
}

}  // namespace station
