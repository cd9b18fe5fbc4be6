#include "sim/diag/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace diagsim {

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1:2500";
// Answers wait here for a client that reads slowly; one that lets more than
// this pile up does not read at all, and is dropped: the link is never stuck
// on one client. A station has one answer outstanding at a time; this is
// hundreds of them.
constexpr std::size_t kMaxQueued = 256 * 1024;
// The kernel's share of the queue stays small too, so a stuck client shows soon.
constexpr int kSendBuffer = 64 * 1024;

std::atomic<void (*)(void)> gClientGone{nullptr};

bool parseAddress(const char* text, sockaddr_in& addr) {
    const std::string s = text;
    const std::size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = s.substr(0, colon);
    char* end = nullptr;
    const long port = std::strtol(s.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535 || colon + 1 == s.size()) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) ==
           1;
}

}  // namespace

void setClientGone(void (*hook)(void)) {
    gClientGone = hook;
}

bool Transport::open(const char* setting) {
    mDeframer = hdlc::Deframer();
    mBadFrames = 0;
    mPty = false;
    if (setting != nullptr && std::strcmp(setting, "pty") == 0) return openPty();
    return listenOn(setting != nullptr && *setting != '\0' ? setting : kDefaultAddress);
}

// Where the link is, for whoever started us: the port (with port 0 the
// system picks one) or the pseudo-terminal's path.
void Transport::publish(const std::string& where) {
    if (const char* portFile = std::getenv("KOLVANE_DIAG_PORT_FILE")) {
        const std::string tmp = std::string(portFile) + ".tmp";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "%s\n", where.c_str());
            std::fclose(f);
            std::rename(tmp.c_str(), portFile);
        }
    }
}

// KOLVANE_DIAG_ADDR=pty: the station opens the path printed.
bool Transport::openPty() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "diag service: cannot make a pseudo-terminal: %s\n",
                     std::strerror(errno));
        if (master >= 0) ::close(master);
        return false;
    }
    const char* name = ptsname(master);
    const std::string path = name != nullptr ? name : "";
    // Raw from the start, or the line discipline would echo our answers back to us.
    mPtyHold = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (mPtyHold < 0 || tcgetattr(mPtyHold, &tio) != 0) {
        std::fprintf(stderr, "diag service: cannot open %s: %s\n", path.c_str(),
                     std::strerror(errno));
        ::close(master);
        if (mPtyHold >= 0) ::close(mPtyHold);
        mPtyHold = -1;
        return false;
    }
    cfmakeraw(&tio);
    tcsetattr(mPtyHold, TCSANOW, &tio);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    mClient = master;
    mPty = true;
    std::fprintf(stderr, "diag service: serving on %s\n", path.c_str());
    publish(path);
    return true;
}

bool Transport::listenOn(const char* address) {
    sockaddr_in addr;
    if (!parseAddress(address, addr)) {
        std::fprintf(stderr, "diag service: bad address in KOLVANE_DIAG_ADDR: %s\n", address);
        return false;
    }
    mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListen < 0) return false;
    const int on = 1;
    setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(mListen, 4) != 0) {
        std::fprintf(stderr, "diag service: cannot listen: %s\n", std::strerror(errno));
        ::close(mListen);
        mListen = -1;
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
    mPort = ntohs(addr.sin_port);
    publish(std::to_string(mPort.load()));
    return true;
}

void Transport::close() {
    closeClient();
    if (mPty) {
        ::close(mClient);
        ::close(mPtyHold);
        mClient = mPtyHold = -1;
        mPty = false;
    }
    if (mListen >= 0) ::close(mListen);
    mListen = -1;
    mPort = 0;
}

int Transport::watch(pollfd* fds) const {
    int n = 0;
    if (mListen >= 0) fds[n++] = {mListen, POLLIN, 0};
    if (mClient >= 0) {
        fds[n++] = {mClient, static_cast<short>(POLLIN | (mOutAt < mOut.size() ? POLLOUT : 0)), 0};
    }
    return n;
}

void Transport::ready(const pollfd* fds, int n, std::vector<std::vector<uint8_t>>& packets) {
    for (int i = 0; i < n; ++i) {
        const pollfd& p = fds[i];
        if (p.fd == mListen && mListen >= 0) {
            if (!(p.revents & POLLIN)) continue;
            const int c = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) continue;
            // One PC at a time: a new connection takes over the link.
            closeClient();
            mClient = c;
            const int on = 1;
            setsockopt(mClient, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            setsockopt(mClient, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
            return;  // the client's own events were for the one before
        }
        if (p.fd == mClient && mClient >= 0) {
            if (p.revents & POLLOUT) flush();
            if (mClient >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) read(packets);
        }
    }
}

void Transport::read(std::vector<std::vector<uint8_t>>& packets) {
    uint8_t buf[8192];
    const ssize_t n = mPty ? ::read(mClient, buf, sizeof buf) : recv(mClient, buf, sizeof buf, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        closeClient();
        return;
    }
    mDeframer.feed(buf, static_cast<std::size_t>(n), packets);
    mBadFrames = mDeframer.badFrames() + mDeframer.oversizeFrames();
}

bool Transport::answer(const std::vector<uint8_t>& packet) {
    if (mClient < 0) return false;
    hdlc::frameInto(packet.data(), packet.size(), mOut);
    flush();
    if (mClient >= 0 && mOut.size() - mOutAt > kMaxQueued) {
        std::fprintf(stderr,
                     "diag service: dropped a client that does not read its answers (%zu bytes "
                     "waiting)\n",
                     mOut.size() - mOutAt);
        closeClient();
    }
    return mClient >= 0;
}

// Sends what the client can take now, never waiting.
void Transport::flush() {
    while (mClient >= 0 && mOutAt < mOut.size()) {
        const std::size_t left = mOut.size() - mOutAt;
        const ssize_t n =
            mPty ? write(mClient, mOut.data() + mOutAt, left)
                 : send(mClient, mOut.data() + mOutAt, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            mOutAt += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        closeClient();
        return;
    }
    mOut.clear();
    mOutAt = 0;
}

void Transport::closeClient() {
    mOut.clear();
    mOutAt = 0;
    mDeframer = hdlc::Deframer();
    // A pseudo-terminal stays: the next station opens the same path.
    if (mPty || mClient < 0) return;
    ::close(mClient);
    mClient = -1;
    if (void (*hook)(void) = gClientGone.load()) hook();
}

}  // namespace diagsim
