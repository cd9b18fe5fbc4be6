#pragma once
// A TCP proxy between a station and a phone that does one thing wrong to one
// answer frame (FrameSpoiler): the Nth frame the phone sends, counted over all
// connections.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/hdlc.h"
#include "testkit/frame_spoiler.h"
#include "testkit/net.h"

namespace testkit {

class FaultProxy {
  public:
    FaultProxy(int phonePort, Fault fault, int atAnswer, int delayMs = 0, int ahead = 0)
        : mPhonePort(phonePort), mSpoiler(fault, atAnswer, delayMs, ahead) {
        mListen = listenLoopback(mPort);
        mAccept = std::thread([this] { acceptLoop(); });
    }
    ~FaultProxy() {
        mStop = true;
        mAccept.join();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (int fd : mFds) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : mPumps) t.join();
        for (int fd : mFds) close(fd);
        if (mListen >= 0) close(mListen);
    }
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int port() const { return mPort; }
    int answers() const { return mSpoiler.answers(); }
    bool fired() const { return mSpoiler.fired(); }

  private:
    void acceptLoop() {
        while (!mStop) {
            if (!readable(mListen, 20)) continue;
            const int client = accept(mListen, nullptr, nullptr);
            if (client < 0) continue;
            const int phone = connectLoopback(mPhonePort);
            std::lock_guard<std::mutex> lock(mMutex);
            mFds.push_back(client);
            if (phone < 0) {
                shutdown(client, SHUT_RDWR);
                continue;
            }
            mFds.push_back(phone);
            mPumps.emplace_back([this, client, phone] { forward(client, phone); });
            mPumps.emplace_back([this, client, phone] { answers(phone, client); });
        }
    }
    // Requests pass as they are, counted.
    void forward(int from, int to) {
        uint8_t buf[16384];
        for (;;) {
            const ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0 || !sendAll(to, buf, static_cast<std::size_t>(n))) break;
            mSpoiler.sawRequests(
                static_cast<int>(std::count(buf, buf + n, static_cast<uint8_t>(hdlc::kFlag))));
        }
        shutdown(to, SHUT_RDWR);
        shutdown(from, SHUT_RDWR);
    }
    // Answers are cut at their terminators, so each can be dealt with alone.
    void answers(int phone, int client) {
        std::vector<uint8_t> frame;
        uint8_t buf[16384];
        for (;;) {
            std::vector<uint8_t> out;
            bool cut = false;
            if (!readable(phone, 10)) {
                // Frames held for a window's fault may be due by now.
                cut = !pass(mSpoiler.due(), out);
                if ((!out.empty() && !sendAll(client, out.data(), out.size())) || cut) break;
                if (mStop) break;
                continue;
            }
            const ssize_t n = recv(phone, buf, sizeof buf, 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n && !cut; ++i) {
                frame.push_back(buf[i]);
                if (buf[i] != hdlc::kFlag) continue;
                cut = !pass(mSpoiler.pass(frame), out);
                frame.clear();
            }
            if ((!out.empty() && !sendAll(client, out.data(), out.size())) || cut) break;
        }
        shutdown(client, SHUT_RDWR);
        shutdown(phone, SHUT_RDWR);
    }
    // Appends what the station gets for one frame; false to cut the connection.
    bool pass(const Passed& p, std::vector<uint8_t>& out) {
        // In slices, so a proxy going away does not wait out the delay.
        const auto until = std::chrono::steady_clock::now() + p.delay;
        while (!mStop && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        return !p.cut;
    }

    int mPhonePort;
    FrameSpoiler mSpoiler;
    int mListen = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<int> mFds;
    std::vector<std::thread> mPumps;
    std::thread mAccept;
};

}  // namespace testkit
