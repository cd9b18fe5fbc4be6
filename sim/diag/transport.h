#pragma once
// The transport half of the diag service: the link to the PC, framed as
// link/hdlc.h says. A TCP listener that serves one client at a time (a new
// connection takes over), or a pseudo-terminal, as a phone's USB serial diag
// port reaches a PC. Never blocks: answers a client has not taken wait in a
// bounded queue, and a client that lets it fill is dropped.

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "link/hdlc.h"
#include "sim/diag/port_reader.h"
#include "sim/diag/port_writer.h"

namespace diagsim {

// Framed answers held for a client that has not taken them: one that lets
// more than this pile up does not read at all, and is dropped.
constexpr std::size_t kMaxQueuedAnswerBytes = 256 * 1024;

// Called each time the PC's connection goes (closed, dropped or taken over;
// on a pty: the station's end closed for the last time, or hung up).
void setClientGone(void (*hook)(void));

class Transport {
  public:
    // setting is KOLVANE_DIAG_ADDR's value: "pty", HOST:PORT ([::1]:0 for
    // IPv6; port 0: any free one), or null for the default. False with the
    // reason printed.
    bool open(const char* setting);
    void close();
    int port() const { return mPort; }
    // What publish() tells: the TCP port, or the pseudo-terminal's path; empty before open.
    const std::string& where() const { return mWhere; }
    unsigned badFrames() const { return mBadFrames; }

    // Adds what the dispatcher waits on (the listener, the client or a
    // station's bytes read off the pty, and the writer's failure) to fds;
    // returns how many (at most 3).
    int watch(pollfd* fds) const;
    // What poll said of them: takes a new client, drops one whose end is gone, reads.
    // Whole packets that arrived are appended to packets.
    void ready(const pollfd* fds, int n, std::vector<std::vector<uint8_t>>& packets);
    // Sends one answer, framed; false when the client it was for is gone.
    // later: it waits for flush() with those after it (the answers to one
    // read's requests go out together, a few kilobytes at a time).
    bool answer(const std::vector<uint8_t>& packet, bool later = false);
    // Sends what was held, never waiting for the client.
    void flush();
    // A packet ready() gave, done with.
    void recycle(std::vector<uint8_t>&& packet) { mDeframer.recycle(std::move(packet)); }
    // Where the link is, for whoever started us (KOLVANE_DIAG_PORT_FILE): the
    // port, or the pseudo-terminal's path. Told once commands are registered,
    // so nobody that waits for it sends a request the phone cannot yet answer.
    // False, said on stderr, when the file cannot be written.
    bool publish() const;

  private:
    bool openPty();
    // stationClosed: the station's end closed for the last time, rather
    // than the phone dropping a station that is still there.
    bool holdPty(bool stationClosed = false);
    bool listenOn(const char* address);
    std::string mWhere;  // what publish() tells
    void read(std::vector<std::vector<uint8_t>>& packets);
    void takeRead(std::vector<std::vector<uint8_t>>& packets);
    void closeClient(bool stationClosed = false);
    // last: no more answers follow for now.
    void handOver(bool last);

    base::Fd mListen;
    base::Fd mClient;
    std::vector<uint8_t> mOut;  // answers framed, not yet handed to the writer
    PortWriter mWriter;         // sends them while a client is there
    bool mPty = false;     // the link is a pseudo-terminal's master: a phone's serial diag port
    std::string mPtyPath;  // its station end
    // Our own open of the station end while no station is there. A station's
    // first bytes drop it, so the station's last close is a hang-up the master
    // sees: its file session ends, as a phone's does when its cable is pulled.
    base::Fd mPtyHold;
    bool mPtyRehold = false;  // a station left, and the end could not be held again yet
    PortReader mPtyReader;    // reads the master while a station is there
    std::vector<uint8_t> mTaken;
    std::atomic<int> mPort{0};
    hdlc::Deframer mDeframer;
    std::atomic<unsigned> mBadFrames{0};
};

}  // namespace diagsim
