#pragma once
// Handlers against the fake VM and our diag service: each response buffer
// comes poisoned, so a byte the library neither zeroed nor wrote shows as kPoison.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "diag/automation.h"
#include "sim/diag/diag_sim.h"
#include "testkit/diag_packet.h"
#include "tests/fakejni/fixture.h"

namespace diagtest {

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

constexpr uint8_t kPoison = 0xA5;

// A response as expected: the header, zeros, and the bytes a case sets.
class Expect {
  public:
    Expect(uint16_t code, std::size_t size) : mBytes(size, 0) {
        mBytes[0] = 0x4B;
        mBytes[1] = 201;
        mBytes[2] = static_cast<uint8_t>(code & 0xFF);
        mBytes[3] = static_cast<uint8_t>(code >> 8);
    }
    Expect& set(std::size_t at, Bytes bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) mBytes.at(at + i) = bytes[i];
        return *this;
    }
    const Bytes& bytes() const { return mBytes; }

  private:
    Bytes mBytes;
};

// An error reply: the code byte, then the request as received.
inline Bytes errorReply(uint8_t code, const Bytes& request) {
    Bytes out;
    out.reserve(request.size() + 1);
    out.push_back(code);
    for (uint8_t b : request) out.push_back(b);
    return out;
}

using testkit::request;

inline DiagHandler handlerFor(uint16_t code) {
    const DiagCommandTable& t = Kolvane::kDiagCommandTable;
    for (uint16_t i = 0; i < t.count; ++i) {
        if (t.entries[i].first_code == code) return t.entries[i].handler;
    }
    return nullptr;
}

// Calls the handler of the request's code with a buffer of exactly the
// request's length and takes the packet it returns.
inline Bytes callHandler(const Bytes& req, bool nullRequest = false) {
    const uint16_t code = static_cast<uint16_t>(req.at(2) | req.at(3) << 8);
    DiagHandler handler = handlerFor(code);
    if (handler == nullptr) {
        ADD_FAILURE() << "no handler for code " << code;
        return {};
    }
    std::unique_ptr<uint8_t[]> exact(new uint8_t[req.size()]);
    std::copy(req.begin(), req.end(), exact.get());
    void* packet =
        nullRequest ? handler(nullptr, 0) : handler(exact.get(), static_cast<uint16_t>(req.size()));
    const std::size_t n = diagsim_packet_size(packet);
    EXPECT_NE(n, 0u) << "the handler's packet is not from the diag service";
    Bytes out(static_cast<const uint8_t*>(packet), static_cast<const uint8_t*>(packet) + n);
    diagsim_free(packet);
    return out;
}

inline std::string describe(const fakejni::Call& c) {
    std::ostringstream s;
    s << c.method << "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) s << (i ? "," : "") << c.args[i];
    s << ")";
    return s.str();
}

inline std::string hex(const Bytes& b) {
    std::ostringstream s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        s << (i ? " " : "") << buf;
    }
    return s.str();
}

// What the Java side answers in a case.
struct Script {
    std::map<std::string, jint> ints;
    std::map<std::string, std::optional<std::string>> texts;
    std::optional<std::vector<jint>> keys;
    std::vector<jbyte> readFill;
};

class DiagTest : public fakejni::FakeVmTest {
  protected:
    void SetUp() override {
        FakeVmTest::SetUp();
        bindSlots();
        diagsim_set_poison(kPoison);
    }
    void TearDown() override {
        diagsim_set_poison(-1);
        diagsim_fail_next_allocs(0);
        unbind();
        EXPECT_EQ(diagsim_live_packets(), 0u);
        FakeVmTest::TearDown();
    }

    void bindPhone() { bindPeer(Kolvane::gSystemManager); }
    void unbind() {
        jvm.attachThisThread();
        Kolvane::gSystemManager.setJavaObject(nullptr);
        jvm.detachThisThread();
    }
    void apply(const Script& s) {
        jvm.intResults = s.ints;
        jvm.textResults = s.texts;
        jvm.keyResult = s.keys;
        jvm.readFill = s.readFill;
    }
    Strings calls() const {
        Strings out;
        for (const fakejni::Call& c : jvm.calls()) out.push_back(describe(c));
        return out;
    }
    Strings diagLines() const { return log.texts("Diag_Lib"); }
};

// One row of a handler table: the request, what Java answers, the whole
// response (empty: the bad-length reply) and the calls made.
struct Case {
    const char* name;
    Bytes request;
    Script script;
    Bytes response;
    Strings calls;
};

inline void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// A request its handler must refuse: too short, or a text without its zero.
struct BadRequest {
    const char* name;
    Bytes request;
};

inline void PrintTo(const BadRequest& c, std::ostream* os) {
    *os << c.name;
}

class Handler : public DiagTest, public ::testing::WithParamInterface<Case> {};
class Rejected : public DiagTest, public ::testing::WithParamInterface<BadRequest> {};

}  // namespace diagtest
