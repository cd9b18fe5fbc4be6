#pragma once
// A TCP proxy between a station and a phone that does one thing wrong to one
// answer frame: the Nth frame the phone sends, counted over all connections.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/hdlc.h"
#include "testkit/net.h"

namespace testing_support {

enum class Fault { None, Delay, Drop, Duplicate, Cut, Garbage, BadCrc, OtherCode };

inline const char* faultName(Fault f) {
    switch (f) {
        case Fault::None:
            return "none";
        case Fault::Delay:
            return "delay";
        case Fault::Drop:
            return "drop";
        case Fault::Duplicate:
            return "duplicate";
        case Fault::Cut:
            return "cut";
        case Fault::Garbage:
            return "garbage";
        case Fault::BadCrc:
            return "bad_crc";
        case Fault::OtherCode:
            return "other_code";
    }
    return "?";
}

class FaultProxy {
  public:
    FaultProxy(int phonePort, Fault fault, int atAnswer, int delayMs = 0)
        : mPhonePort(phonePort), mFault(fault), mAt(atAnswer), mDelayMs(delayMs) {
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
    int answers() const { return mAnswers; }
    bool fired() const { return mFired; }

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
    // Requests pass as they are.
    void forward(int from, int to) {
        uint8_t buf[16384];
        for (;;) {
            const ssize_t n = recv(from, buf, sizeof buf, 0);
            if (n <= 0 || !sendAll(to, buf, static_cast<std::size_t>(n))) break;
        }
        shutdown(to, SHUT_RDWR);
        shutdown(from, SHUT_RDWR);
    }
    // Answers are cut at their terminators, so each can be dealt with alone.
    void answers(int phone, int client) {
        std::vector<uint8_t> frame;
        uint8_t buf[16384];
        for (;;) {
            const ssize_t n = recv(phone, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::vector<uint8_t> out;
            bool cut = false;
            for (ssize_t i = 0; i < n && !cut; ++i) {
                frame.push_back(buf[i]);
                if (buf[i] != hdlc::kFlag) continue;
                cut = !pass(frame, out);
                frame.clear();
            }
            if ((!out.empty() && !sendAll(client, out.data(), out.size())) || cut) break;
        }
        shutdown(client, SHUT_RDWR);
        shutdown(phone, SHUT_RDWR);
    }
    // Appends what the station gets for one frame; false to cut the connection.
    bool pass(const std::vector<uint8_t>& frame, std::vector<uint8_t>& out) {
        const int index = mAnswers++;
        if (index != mAt || mFault == Fault::None || mFired.exchange(true)) {
            out.insert(out.end(), frame.begin(), frame.end());
            return true;
        }
        switch (mFault) {
            case Fault::None:
                break;
            case Fault::Delay: {
                // In slices, so a proxy going away does not wait out the delay.
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(mDelayMs);
                while (!mStop && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
                out.insert(out.end(), frame.begin(), frame.end());
                return true;
            case Fault::Drop:
                return true;
            case Fault::Duplicate:
                out.insert(out.end(), frame.begin(), frame.end());
                out.insert(out.end(), frame.begin(), frame.end());
                return true;
            case Fault::Cut:
                return false;
            case Fault::Garbage: {
                const std::string noise = "\x01\x02 boot: garbage \xFF\x7E";
                out.insert(out.end(), noise.begin(), noise.end());
                out.insert(out.end(), frame.begin(), frame.end());
                return true;
            }
            case Fault::BadCrc: {
                std::vector<uint8_t> bad = frame;
                bad[0] ^= 0x01;  // the header byte 0x4B: never a flag or an escape
                out.insert(out.end(), bad.begin(), bad.end());
                return true;
            }
            case Fault::OtherCode: {
                hdlc::Deframer d;
                std::vector<std::vector<uint8_t>> packets;
                d.feed(frame.data(), frame.size(), packets);
                if (packets.empty() || packets[0].size() < 4) return true;
                packets[0][2] ^= 0x01;
                const std::vector<uint8_t> f = hdlc::frame(packets[0]);
                out.insert(out.end(), f.begin(), f.end());
                return true;
            }
        }
        return true;
    }

    int mPhonePort;
    Fault mFault;
    int mAt;
    int mDelayMs;
    int mListen = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<int> mAnswers{0};
    std::atomic<bool> mFired{false};
    std::mutex mMutex;
    std::vector<int> mFds;
    std::vector<std::thread> mPumps;
    std::thread mAccept;
};

}  // namespace testing_support
