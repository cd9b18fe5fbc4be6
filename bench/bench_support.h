#pragma once
// What the benchmarks share: a real VM with the library loaded (no -Xcheck:jni),
// the hand-written Java call that is the bridge's floor, and the ratio report.

#include <benchmark/benchmark.h>
#include <jni.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

struct Vm {
    JavaVM* vm = nullptr;
    jobject peer = nullptr;      // a SystemManager, recording off, bound to the bridge
    jmethodID method = nullptr;  // its GetMaxVolume, the method the floor calls
};

// Creates the VM, loads libkolvane.so through System.load and binds a peer.
// Null on failure (the reason is printed).
const Vm* startVm();

// The floor of one Java call from a native thread that is not attached:
// GetEnv, AttachCurrentThread, CallIntMethod, DetachCurrentThread.
int attachCallDetach(const Vm& vm);

// The phone's own Java calls for a file round trip on the bound peer (its
// files in the sandbox it was given), each with its attach and detach:
// open, a write of a full chunk, hasMoreData and a read (its bytes taken as the
// elements and released with mode 0, the one way the phone may take them), close.
enum class FileCall { OpenWrite, OpenRead, Write, Read, Close };
void fileCall(const Vm& vm, FileCall call);

// Keeps each run's adjusted real time, by benchmark name.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override;
    double median(const std::string& name) const;
    // The median over rounds of a's time over b's time in the same round.
    double pairedRatio(const std::string& a, const std::string& b) const;

  private:
    std::map<std::string, std::vector<double>> mTimes;
};

// Registers fn under name for `rounds` rounds interleaved with the others
// registered the same way, so a drift of the machine's speed hits all alike.
void interleave(const std::vector<std::pair<std::string, void (*)(benchmark::State&)>>& benches,
                int rounds, double minTime, benchmark::TimeUnit unit = benchmark::kMicrosecond);

// Prints "<what> = X (target <op> T)".
void printRatio(const char* what, double value, const char* target);

}  // namespace bench
