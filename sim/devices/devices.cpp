// Interposes the calls the library makes on the phone's fixed paths. Present
// devices and files are backed by memory file descriptors, so read, fgets and
// fclose work on them unchanged; ioctl and close are answered for the
// descriptors handed out here.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/devices/devices_sim.h"

namespace {

// Every path the library uses on the phone; only these are simulated.
const char* const kFixedPaths[] = {
    "/dev/qv_led",
    "/dev/light",
    "/dev/proximity",
    "/dev/compass_aot",
    "/dev/akm8973_aot",
    "/dev/gyro",
    "/dev/msm_camera/config0",
    "/dev/msm_camera/config1",
    "/dev/msm_camera/msm_camera0",
    "/dev/msm_camera/msm_camera1",
    "/dev/video1",
    "/dev/video2",
    "/proc/app_info",
    "/proc/pn544/pn544_mmi",
    "/sys/class/power_supply/battery/temp",
    "/sys/class/power_supply/battery/voltage_min_design",
    "/sys/class/power_supply/battery/voltage_max_design",
};

// What each driver answers until a test says otherwise: plausible readings for
// the simulated phone.
struct DefaultReply {
    const char* path;
    unsigned long request;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> le16(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    return out;
}

std::vector<uint8_t> text(const char* t, std::size_t size) {
    std::vector<uint8_t> out(size, 0);
    std::memcpy(out.data(), t, std::min(size, std::strlen(t)));
    return out;
}

const std::vector<DefaultReply>& defaults() {
    static const std::vector<DefaultReply> all = {
        {"/dev/light", 0x8002A133, le16({250})},
        {"/dev/proximity", 0x8002A132, le16({5})},
        {"/dev/proximity", 0x8014A12F, text("KV-PROX-01", 20)},
        {"/dev/compass_aot", 0x8002A121, le16({90})},
        {"/dev/akm8973_aot", 0x8002A121, le16({90})},
        {"/dev/gyro", 0x8002A122, le16({12, -7, 3})},
        {"/dev/gyro", 0x8002A123, le16({1, 1, 1})},
        {"/dev/msm_camera/msm_camera0", 0x80046D01, text("kv-cam0-sensor", 68)},
        {"/dev/msm_camera/msm_camera1", 0x80046D01, text("kv-cam1-sensor", 68)},
    };
    return all;
}

struct Node {
    bool present = false;
    bool isFile = false;
    bool unreadable = false;
    std::string content;
    int failOpens = 0;
    std::map<unsigned long, std::vector<uint8_t>> replies;
    std::set<unsigned long> rejected;
    std::map<unsigned long, std::vector<int32_t>> sent;
    int attempts = 0;
    int opens = 0;
    int closes = 0;
    int lastFlags = -1;
    int accessCalls = 0;
};

std::mutex gLock;

// Set while this thread is inside one of the simulated calls: a call that comes
// back in meanwhile (a sanitizer's report opening files, say) goes straight to
// the C library instead of waiting for the lock its own thread holds.
thread_local bool tInside = false;

struct Inside {
    Inside() { tInside = true; }
    ~Inside() { tInside = false; }
};

// The bytes a request's argument holds by the Linux encoding; a request with
// no size bits (the LED's) passes a 32-bit value.
std::size_t argumentSize(unsigned long request) {
    const std::size_t size = (request >> 16) & 0x3FFF;
    return size == 0 ? sizeof(int32_t) : size;
}
std::map<std::string, Node>* gNodes = nullptr;  // never destroyed: used until the process ends
std::map<int, std::string>* gOpenFds = nullptr;

void addPhone();

std::map<std::string, Node>& nodes() {
    if (gNodes == nullptr) {
        gNodes = new std::map<std::string, Node>();
        gOpenFds = new std::map<int, std::string>();
        for (const char* p : kFixedPaths) (*gNodes)[p];
        // The simulated phone has every device and file from the start.
        const char* phone = getenv("KOLVANE_SIMDEV_PHONE");
        if (phone != nullptr && phone[0] == '1') addPhone();
    }
    return *gNodes;
}

Node* fixed(const char* path) {
    if (path == nullptr) return nullptr;
    auto& all = nodes();
    auto it = all.find(path);
    return it == all.end() ? nullptr : &it->second;
}

// The node behind a descriptor handed out here, or null. Caller holds gLock.
Node* opened(int fd) {
    nodes();
    auto it = gOpenFds->find(fd);
    return it == gOpenFds->end() ? nullptr : &(*gNodes)[it->second];
}

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// A descriptor holding the file's content, positioned at its start.
int memoryFile(const std::string& content) {
    const int fd = memfd_create("kolvane-simdev", MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Opens a present node; -1 with errno set otherwise. Caller holds gLock.
int openNode(Node& node, const std::string& path, int flags) {
    ++node.attempts;
    if (node.failOpens > 0) {
        --node.failOpens;
        errno = ENXIO;
        return -1;
    }
    if (!node.present) {
        errno = ENOENT;
        return -1;
    }
    int fd = -1;
    if (node.unreadable) {
        fd = real<int (*)(const char*, int, ...)>("open")("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        fd = memoryFile(node.isFile ? node.content : std::string());
    }
    if (fd < 0) return -1;
    ++node.opens;
    node.lastFlags = flags;
    (*gOpenFds)[fd] = path;
    return fd;
}

void presentDevice(const char* path);

void presentFile(const char* path, std::string content, bool unreadable = false) {
    Node& node = (*gNodes)[path];
    node.present = true;
    node.isFile = true;
    node.unreadable = unreadable;
    node.content = std::move(content);
}

void addPhone() {
    for (const char* p : kFixedPaths) {
        if (std::strncmp(p, "/dev/", 5) == 0) presentDevice(p);
    }
    // The simulated phone's own readings at rest, which its Java side has always answered.
    (*gNodes)["/dev/light"].replies[0x8002A133] = le16({300});
    (*gNodes)["/dev/proximity"].replies[0x8002A132] = le16({3});
    (*gNodes)["/dev/gyro"].replies[0x8002A122] = le16({10, 20, 30});
    (*gNodes)["/dev/gyro"].replies[0x8002A123] = le16({1, 2, 3});
    presentFile("/proc/app_info", "vendor\nkolvane\nboard_id\nKV-SIM-01\n");
    presentFile("/proc/pn544/pn544_mmi", "OK\n");
    presentFile("/sys/class/power_supply/battery/temp", "285\n");
    presentFile("/sys/class/power_supply/battery/voltage_min_design", "3400000\n");
    presentFile("/sys/class/power_supply/battery/voltage_max_design", "4350000\n");
}

void presentDevice(const char* path) {
    Node& node = (*gNodes)[path];
    node.present = true;
    node.isFile = false;
    for (const DefaultReply& d : defaults()) {
        if (std::strcmp(d.path, path) == 0 && !node.replies.count(d.request)) {
            node.replies[d.request] = d.bytes;
        }
    }
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (!tInside) {
        Inside inside;
        std::lock_guard<std::mutex> hold(gLock);
        if (Node* node = fixed(path)) return openNode(*node, path, flags);
    }
    return real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (!tInside) {
        Inside inside;
        std::lock_guard<std::mutex> hold(gLock);
        if (Node* node = opened(fd)) {
            // What the caller put there, read no further than the request says.
            int32_t value = 0;
            if (arg != nullptr) {
                std::memcpy(&value, arg, std::min(sizeof value, argumentSize(request)));
            }
            node->sent[request].push_back(value);
            if (node->rejected.count(request)) {
                errno = EINVAL;
                return -1;
            }
            auto reply = node->replies.find(request);
            if (reply != node->replies.end() && arg != nullptr && !reply->second.empty()) {
                std::memcpy(arg, reply->second.data(), reply->second.size());
            }
            return 0;
        }
    }
    return real<int (*)(int, unsigned long, void*)>("ioctl")(fd, request, arg);
}

int close(int fd) {
    if (!tInside) {
        Inside inside;
        std::lock_guard<std::mutex> hold(gLock);
        if (Node* node = opened(fd)) {
            ++node->closes;
            gOpenFds->erase(fd);
        }
    }
    return real<int (*)(int)>("close")(fd);
}

int access(const char* path, int mode) {
    if (!tInside) {
        Inside inside;
        std::lock_guard<std::mutex> hold(gLock);
        if (Node* node = fixed(path)) {
            ++node->accessCalls;
            if (node->present) return 0;
            errno = ENOENT;
            return -1;
        }
    }
    return real<int (*)(const char*, int)>("access")(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
    if (!tInside) {
        Inside inside;
        std::lock_guard<std::mutex> hold(gLock);
        if (Node* node = fixed(path)) {
            const int fd = openNode(*node, path, O_RDONLY);
            if (fd < 0) return nullptr;
            // fclose goes to the C library, not through close here: not tracked.
            gOpenFds->erase(fd);
            return fdopen(fd, "r");
        }
    }
    return real<FILE* (*)(const char*, const char*)>("fopen")(path, mode);
}

void simdev_reset(void) {
    std::lock_guard<std::mutex> hold(gLock);
    for (auto& [path, node] : nodes()) node = Node();
}

void simdev_add_device(const char* path) {
    std::lock_guard<std::mutex> hold(gLock);
    if (fixed(path) != nullptr) presentDevice(path);
}

void simdev_add_file(const char* path, const char* content, std::size_t length) {
    std::lock_guard<std::mutex> hold(gLock);
    if (fixed(path) != nullptr) presentFile(path, std::string(content, length));
}

void simdev_add_unreadable_file(const char* path) {
    std::lock_guard<std::mutex> hold(gLock);
    if (fixed(path) != nullptr) presentFile(path, std::string(), true);
}

void simdev_remove(const char* path) {
    std::lock_guard<std::mutex> hold(gLock);
    if (Node* node = fixed(path)) node->present = false;
}

void simdev_fail_next_opens(const char* path, int n) {
    std::lock_guard<std::mutex> hold(gLock);
    if (Node* node = fixed(path)) node->failOpens = n;
}

void simdev_reject(const char* path, unsigned long request, int reject) {
    std::lock_guard<std::mutex> hold(gLock);
    if (Node* node = fixed(path)) {
        if (reject) {
            node->rejected.insert(request);
        } else {
            node->rejected.erase(request);
        }
    }
}

void simdev_set_reply(const char* path, unsigned long request, const void* bytes,
                      std::size_t length) {
    std::lock_guard<std::mutex> hold(gLock);
    if (Node* node = fixed(path)) {
        const auto* b = static_cast<const uint8_t*>(bytes);
        node->replies[request].assign(b, b + length);
    }
}

#define SIMDEV_COUNTER(fn, field)                  \
    int fn(const char* path) {                     \
        std::lock_guard<std::mutex> hold(gLock);   \
        Node* node = fixed(path);                  \
        return node != nullptr ? node->field : -1; \
    }
SIMDEV_COUNTER(simdev_open_attempts, attempts)
SIMDEV_COUNTER(simdev_opens, opens)
SIMDEV_COUNTER(simdev_closes, closes)
SIMDEV_COUNTER(simdev_last_open_flags, lastFlags)
SIMDEV_COUNTER(simdev_access_calls, accessCalls)
#undef SIMDEV_COUNTER

std::size_t simdev_sent(const char* path, unsigned long request, int32_t* values, std::size_t cap) {
    std::lock_guard<std::mutex> hold(gLock);
    Node* node = fixed(path);
    if (node == nullptr) return 0;
    const std::vector<int32_t>& sent = node->sent[request];
    for (std::size_t i = 0; i < sent.size() && i < cap; ++i) values[i] = sent[i];
    return sent.size();
}

}  // extern "C"
