#include "station/run/phone_lock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/fd.h"

namespace station {

// One lock file, flocked while open; shared by every claim of this process
// that names it.
class LockFile {
  public:
    explicit LockFile(base::Fd fd) : mFd(std::move(fd)) {}

  private:
    base::Fd mFd;
};

class PhoneClaim {
  public:
    std::vector<std::shared_ptr<LockFile>> files;
};

namespace {

std::mutex gMutex;                                       // gClaims
std::map<std::string, std::weak_ptr<LockFile>> gClaims;  // by lock file

std::string safeName(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-';
        out += ok ? c : '_';
    }
    return out;
}

// Each address a TCP phone's host resolves to, as the link tries them, in
// numeric form (an IPv4-mapped one as IPv4): localhost, 127.1 and 127.0.0.1
// are one phone. Empty when the host does not resolve.
std::set<std::string> numericHosts(const Address& a) {
    std::set<std::string> hosts;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(), &hints, &found) != 0)
        return hosts;
    for (const addrinfo* i = found; i != nullptr; i = i->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
            if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) hosts.insert(text);
        } else if (i->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(i->ai_addr);
            if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
                if (inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text) != nullptr)
                    hosts.insert(text);
            } else if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) {
                hosts.insert(text);
            }
        }
    }
    freeaddrinfo(found);
    return hosts;
}

// The lock files that stand for the phone: one for a serial port, one for
// each address a TCP phone's host resolves to.
std::vector<std::string> lockNames(const Address& a) {
    if (a.isSerial()) {
        struct stat st;
        if (stat(a.serial.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
            return {"tty-" + std::to_string(major(st.st_rdev)) + "-" +
                    std::to_string(minor(st.st_rdev)) + ".lock"};
        }
        return {"serial-" + safeName(a.serial) + ".lock"};
    }
    std::set<std::string> hosts = numericHosts(a);
    if (hosts.empty()) hosts.insert(a.host);
    std::vector<std::string> names;
    for (const std::string& h : hosts)
        names.push_back("tcp-" + safeName(h) + "-" + std::to_string(a.port) + ".lock");
    return names;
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

namespace {

// Takes the lock file at path for role, or shares this process's hold on it.
base::Status lockFile(const std::string& path, const Address& address, const std::string& role,
                      std::shared_ptr<LockFile>& out) {
    if (std::shared_ptr<LockFile> held = gClaims[path].lock()) {
        out = std::move(held);
        return base::Status::ok();
    }
    // 0644: another user may read who holds it; O_CREAT alone where the file
    // is missing, as a sticky shared folder allows. One another user made
    // (root's hand run) is locked read-only: flock needs no write.
    base::Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd && errno == ENOENT)
        fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    bool writable = true;
    if (!fd && errno == EACCES) {
        fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        writable = false;
    }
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
    if (writable && ftruncate(fd.get(), 0) == 0) {
        const ssize_t w = pwrite(fd.get(), mine.data(), mine.size(), 0);
        (void)w;  // who holds it is a courtesy to others; the lock is the flock
    }
    out = std::make_shared<LockFile>(std::move(fd));
    gClaims[path] = out;
    return base::Status::ok();
}

}  // namespace

base::Status claimPhone(const Address& address, const std::string& role,
                        std::shared_ptr<PhoneClaim>& claim) {
    std::string folder;
    if (base::Status s = phoneLockFolder(folder); !s) return s;
    const std::vector<std::string> names = lockNames(address);
    std::lock_guard<std::mutex> lock(gMutex);
    auto got = std::make_shared<PhoneClaim>();
    for (const std::string& name : names) {
        std::shared_ptr<LockFile> file;
        if (base::Status s = lockFile(folder + "/" + name, address, role, file); !s) return s;
        got->files.push_back(std::move(file));
    }
    claim = std::move(got);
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
