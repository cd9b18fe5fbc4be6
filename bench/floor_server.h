#pragma once
// The floor for the link benchmarks: a loopback TCP peer that, for each
// request of a recorded size, makes the Java calls the phone's handler makes
// and answers with as many bytes as the real response had. What it lacks next
// to the real path is exactly the framing, the dispatch and the handlers.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace bench {

// What the phone's Java side does for a round trip, when a floor does it too.
enum class JavaWork { Trivial, OpenWrite, OpenRead, Write, Read, Close };

struct Trip {
    std::size_t request;   // bytes on the wire
    std::size_t response;  // bytes on the wire
    int javaCalls;         // attach, call, detach each
    JavaWork work = JavaWork::Trivial;
};

class FloorServer {
  public:
    explicit FloorServer(const Vm* vm);
    ~FloorServer();
    int port() const { return mPort; }
    // The round trips each connection goes through, over and over, from now on.
    void setTrips(std::vector<Trip> trips);

    // The client's side of the floor: one pass over the trips on connection fd.
    static bool clientPass(int fd, const std::vector<Trip>& trips);
    static int connectTo(int port);

  private:
    void serve();
    const Vm* mVm;
    int mListen = -1;
    int mPort = 0;
    std::mutex mLock;
    std::vector<Trip> mTrips;
    std::thread mThread;
};

// The same floor on a pseudo-terminal pair, as a phone's serial diag port. One
// thread serves every pair, as the phone's one diag thread serves every
// transfer: a thread's Java attach and detach cost more once it has made many.
class PtyFloor {
  public:
    explicit PtyFloor(const Vm* vm);
    ~PtyFloor();
    // A new pair whose master goes through these trips over and over; the
    // returned descriptor is the client's end (raw), -1 on failure.
    int open(std::vector<Trip> trips);
    // Ends the pair open() made (the client's end closed first).
    void close();

  private:
    void serve();
    void servePair(int master, const std::vector<Trip>& trips);
    const Vm* mVm;
    std::mutex mLock;
    std::condition_variable mChanged;
    int mMaster = -1;  // the pair being served, -1 for none
    int mHold = -1;    // keeps the master from hanging up while the client reopens
    bool mServing = false;
    bool mStop = false;
    std::vector<Trip> mTrips;
    std::thread mThread;
};

}  // namespace bench
