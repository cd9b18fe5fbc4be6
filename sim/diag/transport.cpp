#include "sim/diag/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/address.h"
#include "protocol/addresses.h"

namespace diagsim {

namespace {

// Answers wait here for a client that reads slowly; one that lets more than
// this pile up does not read at all, and is dropped: the link is never stuck
// on one client. A station has a window of answers outstanding at most
// (station/run/transfer.h); this is a hundred and more of them.
constexpr std::size_t kMaxQueued = kMaxQueuedAnswerBytes;
// The kernel's share of the queue stays small too, so a stuck client shows soon.
constexpr int kSendBuffer = 64 * 1024;
// Answers to one read's requests go out together, but no more than this
// waits for the rest (eight file chunks): fewer sends, and a station's
// window is never held up for long.
constexpr std::size_t kSendAfter = 16 * 1024;

std::atomic<void (*)(void)> gClientGone{nullptr};

// The socket address a listen setting names: a numeric host (or localhost)
// and a port, 0 for any free one.
bool listenAddress(const std::string& text, sockaddr_storage& addr, socklen_t& len) {
    const std::optional<base::HostPort> hostPort = base::parseHostPort(text, 0);
    if (!hostPort) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    const std::string host = hostPort->host == "localhost" ? "127.0.0.1" : hostPort->host;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(hostPort->port).c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        return false;
    }
    std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
    len = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

uint16_t portOf(const sockaddr_storage& addr) {
    return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(addr).sin6_port
                                            : reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

}  // namespace

void setClientGone(void (*hook)(void)) {
    gClientGone = hook;
}

bool Transport::open(const char* setting) {
    mDeframer = hdlc::Deframer();
    mBadFrames = 0;
    mWhere.clear();
    mPty = false;
    if (setting != nullptr && std::strcmp(setting, "pty") == 0) return openPty();
    if (setting != nullptr && *setting != '\0') return listenOn(setting);
    return listenOn(
        base::HostPort{protocol::kDefaultDiagHost, protocol::kDefaultDiagPort}.text().c_str());
}

// The port (with port 0 the system picks one) or the pseudo-terminal's path,
// written whole under its name: whoever waits for the file reads all or nothing.
bool Transport::publish() const {
    if (mWhere.empty()) return true;
    const char* portFile = std::getenv("KOLVANE_DIAG_PORT_FILE");
    if (portFile == nullptr || *portFile == '\0') return true;
    const std::string tmp = std::string(portFile) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    bool written = f != nullptr && std::fprintf(f, "%s\n", mWhere.c_str()) > 0;
    if (f != nullptr && std::fclose(f) != 0) written = false;
    if (written && std::rename(tmp.c_str(), portFile) == 0) return true;
    std::fprintf(stderr, "diag service: cannot write KOLVANE_DIAG_PORT_FILE %s: %s\n", portFile,
                 std::strerror(errno));
    std::remove(tmp.c_str());
    return false;
}

// KOLVANE_DIAG_ADDR=pty: the station opens the path printed.
bool Transport::openPty() {
    base::Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0) {
        std::fprintf(stderr, "diag service: cannot make a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return false;
    }
    const char* name = ptsname(master.get());
    mPtyPath = name != nullptr ? name : "";
    fcntl(master.get(), F_SETFL, fcntl(master.get(), F_GETFL) | O_NONBLOCK);
    mClient = std::move(master);
    mPty = true;
    if (!holdPty()) {
        std::fprintf(stderr, "diag service: cannot open %s: %s\n", mPtyPath.c_str(),
                     std::strerror(errno));
        mClient.reset();
        mPty = false;
        return false;
    }
    std::fprintf(stderr, "diag service: serving on %s\n", mPtyPath.c_str());
    mWhere = mPtyPath;
    return true;
}

// While no station is there the phone holds the port's station end itself, so
// the master does not report the hang-up over and over. It clears what a
// station that left may have set (exclusive use; raw mode is set again), as a
// USB port's last close does. A station that left the port exclusive keeps
// an unprivileged phone out too: then it looks again now and then.
bool Transport::holdPty(bool stationClosed) {
    base::Fd hold(::open(mPtyPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios tio{};
    if (!hold || tcgetattr(hold.get(), &tio) != 0) return false;
    ioctl(hold.get(), TIOCNXCL);
    // Raw, or the line discipline would echo our answers back to us.
    cfmakeraw(&tio);
    tcsetattr(hold.get(), TCSANOW, &tio);
    // Answers nobody will read go. Once the station's end has closed, every
    // byte it sent has been read (the master reports the close only then),
    // so what waits for us can only be a new station's first request, which
    // stays.
    tcflush(hold.get(), stationClosed ? TCIFLUSH : TCIOFLUSH);
    mPtyHold = std::move(hold);
    return true;
}

bool Transport::listenOn(const char* address) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!listenAddress(address, addr, len)) {
        std::fprintf(stderr, "diag service: bad address in KOLVANE_DIAG_ADDR: %s\n", address);
        return false;
    }
    base::Fd listener(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        std::fprintf(stderr, "diag service: cannot listen on %s: %s\n", address,
                     std::strerror(errno));
        return false;
    }
    const int on = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener.get(), 4) != 0) {
        std::fprintf(stderr, "diag service: cannot listen on %s: %s\n", address,
                     std::strerror(errno));
        return false;
    }
    len = sizeof addr;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    mListen = std::move(listener);
    mPort = portOf(addr);
    mWhere = std::to_string(mPort.load());
    // The port the system chose for port 0 too: the address a station takes.
    const std::optional<base::HostPort> asked = base::parseHostPort(address, 0);
    std::fprintf(stderr, "diag service: serving on %s\n",
                 base::HostPort{asked->host, static_cast<uint16_t>(mPort.load())}.text().c_str());
    return true;
}

void Transport::close() {
    closeClient();
    if (mPty) {
        mPtyRehold = false;
        mClient.reset();
        mPtyHold.reset();
        mPty = false;
    }
    mListen.reset();
    mPort = 0;
}

int Transport::watch(pollfd* fds) const {
    int n = 0;
    if (mListen) fds[n++] = {mListen.get(), POLLIN, 0};
    if (mWriter.running()) fds[n++] = {mWriter.failedFd(), POLLIN, 0};
    if (mPtyReader.running()) {
        fds[n++] = {mPtyReader.readyFd(), POLLIN, 0};
        return n;
    }
    if (mClient) fds[n++] = {mClient.get(), POLLIN, 0};
    return n;
}

void Transport::ready(const pollfd* fds, int n, std::vector<std::vector<uint8_t>>& packets) {
    for (int i = 0; i < n; ++i) {
        const pollfd& p = fds[i];
        if (p.fd == mListen.get() && mListen) {
            if (!(p.revents & POLLIN)) continue;
            base::Fd c(accept4(mListen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!c) continue;
            // One PC at a time: a new connection takes over the link.
            closeClient();
            mClient = std::move(c);
            const int on = 1;
            setsockopt(mClient.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            setsockopt(mClient.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
            if (!mWriter.start(mClient.get(), true)) {
                std::fprintf(stderr, "diag service: cannot serve a client: %s\n",
                             std::strerror(errno));
                closeClient();
            }
            return;  // the client's own events were for the one before
        }
        if (mWriter.running() && p.fd == mWriter.failedFd()) {
            if (!(p.revents & POLLIN)) continue;
            closeClient();  // the client's end is gone: nothing more reaches it
            return;
        }
        if (p.fd == mClient.get() && mClient) {
            if (mPty && mPtyRehold) {
                if (p.revents & POLLHUP) {
                    // The station that left set the port exclusive: look again soon.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    mPtyRehold = !holdPty();
                    continue;
                }
                mPtyRehold = false;  // a station came meanwhile
            }
            // Once the reader runs, the end of the station's session comes from it,
            // after the requests read before it.
            if (mPtyReader.running()) continue;
            if (mPty && (p.revents & POLLIN)) {
                // A station is there and speaks: its last close is the hang-up we see.
                mPtyHold.reset();
                if (mPtyReader.start(mClient.get()) && mWriter.start(mClient.get(), false))
                    continue;
                std::fprintf(stderr, "diag service: cannot serve the station on %s: %s\n",
                             mPtyPath.c_str(), std::strerror(errno));
                closeClient();
                return;
            }
            if (mClient && (p.revents & (POLLIN | POLLHUP | POLLERR))) read(packets);
        } else if (mPtyReader.running() && p.fd == mPtyReader.readyFd() && (p.revents & POLLIN)) {
            takeRead(packets);
        }
    }
}

void Transport::takeRead(std::vector<std::vector<uint8_t>>& packets) {
    const bool ended = mPtyReader.take(mTaken);
    if (!mTaken.empty()) {
        mDeframer.feed(mTaken.data(), mTaken.size(), packets);
        mBadFrames = mDeframer.badFrames() + mDeframer.oversizeFrames();
    }
    if (ended) closeClient(true);
}

void Transport::read(std::vector<std::vector<uint8_t>>& packets) {
    // A window of requests queued up is taken in one read, not one poll and
    // read per few chunks.
    uint8_t buf[64 * 1024];
    const ssize_t n =
        mPty ? ::read(mClient.get(), buf, sizeof buf) : recv(mClient.get(), buf, sizeof buf, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        closeClient(true);  // on a pty: EIO, the station's end was closed for the last time
        return;
    }
    mDeframer.feed(buf, static_cast<std::size_t>(n), packets);
    mBadFrames = mDeframer.badFrames() + mDeframer.oversizeFrames();
}

bool Transport::answer(const std::vector<uint8_t>& packet, bool later) {
    if (!mClient) return false;
    hdlc::frameInto(packet.data(), packet.size(), mOut);
    // A window's answers are not all held for the last of them: the station
    // sends its next requests as soon as the first answers reach it.
    if (!later) {
        flush();
    } else if (mOut.size() >= kSendAfter) {
        handOver(false);
    }
    return static_cast<bool>(mClient);
}

void Transport::flush() {
    handOver(true);
}

// Gives what was framed to the writer, never waiting for the client.
void Transport::handOver(bool last) {
    if (!mClient || mOut.empty()) return;
    const std::size_t waiting = mWriter.send(mOut, last);
    if (waiting > kMaxQueued) {
        std::fprintf(stderr,
                     "diag service: dropped a client that does not read its answers (%zu bytes "
                     "waiting)\n",
                     waiting);
        closeClient();
    }
}

void Transport::closeClient(bool stationClosed) {
    mWriter.stop();
    mPtyReader.stop();
    mOut.clear();
    mDeframer = hdlc::Deframer();
    if (!mClient) return;
    if (mPty) {
        // The master stays: the next station opens the same path.
        if (mPtyHold) return;  // no station's session to end
        mPtyRehold = !holdPty(stationClosed);
    } else {
        mClient.reset();
    }
    if (void (*hook)(void) = gClientGone.load()) hook();
}

}  // namespace diagsim
