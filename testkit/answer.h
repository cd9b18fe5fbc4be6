#pragma once
// A diag answer as the tests' PC-side clients return it: the packet, and what
// was waited for. A byte it does not have (no answer came in time, or a short
// one) is a failure of the test naming that wait, never an exception.

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// A test's failure with this message: ADD_FAILURE in the test binaries
// (testkit/test_failure.cpp); elsewhere it is printed and the process aborts.
void reportFailure(const std::string& message);

class Answer : public std::vector<uint8_t> {
  public:
    Answer() = default;
    Answer(std::vector<uint8_t> bytes, std::string waitedFor)
        : std::vector<uint8_t>(std::move(bytes)), mWaitedFor(std::move(waitedFor)) {}

    // Byte i; 0 after a failure when the answer is shorter.
    uint8_t at(std::size_t i) const {
        if (i < size()) return (*this)[i];
        reportFailure("no byte " + std::to_string(i) + " in " +
                      (empty() ? "an empty answer" : std::to_string(size()) + " bytes") +
                      ": waited for " + mWaitedFor);
        return 0;
    }
    const std::string& waitedFor() const { return mWaitedFor; }

  private:
    std::string mWaitedFor;
};

// "the answer to FF CC (4 bytes)" and the like, for an Answer's waitedFor.
inline std::string describeRequest(const std::vector<uint8_t>& packet) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out = "the answer to";
    for (std::size_t i = 0; i < packet.size() && i < 4; ++i) {
        out += ' ';
        out += kHex[packet[i] >> 4];
        out += kHex[packet[i] & 15];
    }
    return out + " (" + std::to_string(packet.size()) + " bytes)";
}

}  // namespace testkit
