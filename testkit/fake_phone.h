#pragma once
// A diag peer whose answers a test writes: each request framed in, the
// handler's answers framed out, one connection at a time.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link/hdlc.h"
#include "testkit/net.h"

namespace testkit {

class FakePhone {
  public:
    using Bytes = std::vector<uint8_t>;
    // The answers to one request, each sent as a frame of its own, all in one write.
    using Handler = std::function<std::vector<Bytes>(const Bytes& request)>;

    // hangUp: each connection is closed when its first request has arrived.
    explicit FakePhone(Handler handler, bool hangUp = false)
        : mHandler(std::move(handler)), mHangUp(hangUp) {
        mListen = listenLoopback(mPort);
        mThread = std::thread([this] { serve(); });
    }
    ~FakePhone() {
        mStop = true;
        mThread.join();
        if (mListen >= 0) close(mListen);
    }
    FakePhone(const FakePhone&) = delete;
    FakePhone& operator=(const FakePhone&) = delete;

    int port() const { return mPort; }
    // The requests it received with a given code.
    int count(uint16_t code) const {
        std::lock_guard<std::mutex> lock(mMutex);
        int n = 0;
        for (const Bytes& r : mRequests) n += r.size() >= 4 && (r[2] | r[3] << 8) == code;
        return n;
    }
    std::size_t requests() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests.size();
    }
    // Connections it accepted, whether or not anything came over them.
    int connections() const { return mConnections; }

    // Answer shapes for handlers: a response of size bytes for the request's code.
    static Bytes answer(const Bytes& request, std::size_t size) {
        Bytes out(size, 0);
        for (std::size_t i = 0; i < 4 && i < request.size(); ++i) out[i] = request[i];
        return out;
    }

  private:
    void serve() {
        while (!mStop) {
            if (!readable(mListen, 50)) continue;
            const int fd = accept(mListen, nullptr, nullptr);
            if (fd < 0) continue;
            ++mConnections;
            talk(fd);
            close(fd);
        }
    }
    void talk(int fd) {
        hdlc::Deframer deframer;
        while (!mStop) {
            if (!readable(fd, 50)) continue;
            uint8_t buf[8192];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            std::vector<Bytes> got;
            deframer.feed(buf, static_cast<std::size_t>(n), got);
            for (const Bytes& req : got) {
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mRequests.push_back(req);
                }
                if (mHangUp) return;
                Bytes wire;
                for (const Bytes& a : mHandler(req)) {
                    const Bytes f = hdlc::frame(a);
                    wire.insert(wire.end(), f.begin(), f.end());
                }
                if (!wire.empty() && !sendAll(fd, wire.data(), wire.size())) return;
            }
        }
    }

    Handler mHandler;
    bool mHangUp;
    int mListen = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<int> mConnections{0};
    mutable std::mutex mMutex;
    std::vector<Bytes> mRequests;
    std::thread mThread;
};

}  // namespace testkit
