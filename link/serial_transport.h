#pragma once
// The link over a phone's USB serial diag port (or a pseudo-terminal playing
// one): raw 8N1, no echo, no flow control, and ours alone while open.

#include <string>

#include "base/fd.h"
#include "link/transport.h"

namespace diaglink {

// Whether a serial port can run at this baud rate.
bool isBaudRate(long baud);

class SerialTransport final : public Transport {
  public:
    SerialTransport(std::string path, int baud, int timeoutMs);
    ~SerialTransport() override;

    base::Status open(int timeoutMs, const std::function<bool()>& interrupted) override;
    bool isOpen() const override { return static_cast<bool>(mFd); }
    void close() override;
    base::Status send(const uint8_t* data, std::size_t size, int timeoutMs) override;
    base::Status receive(uint8_t* buffer, std::size_t capacity, int waitMs,
                         std::size_t& got) override;
    void drain() override;
    void requestFailed() override;
    bool gone() const override { return mGone; }
    std::string text() const override { return "serial:" + mPath; }

  private:
    base::Status wentAway(const char* why);
    void quiet();

    std::string mPath;
    int mBaud;
    int mTimeoutMs;  // how long the phone may take to answer late
    base::Fd mFd;
    bool mLateAnswers = false;  // a request failed: what it said late may still come
    bool mGone = false;         // the last failure was the port going away
};

}  // namespace diaglink
