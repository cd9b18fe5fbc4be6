// The Link's rules (what is sent again, which answer is taken) against a phone
// in the same process, and the TCP and serial transports' own failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/fd.h"
#include "link/client.h"
#include "testkit/memory_transport.h"
#include "testkit/waited.h"

namespace diaglink {
namespace {

using Packet = std::vector<uint8_t>;
using testkit::MemoryLine;
using testkit::MemoryTransport;

// Short, because several tests wait it out in full; the checks that a wait lasted at least 30 ms
// depend on this value.
constexpr int kTimeoutMs = 30;

// A subsystem command of the automation subsystem, and its answer (the
// command's header and one byte of payload).
Packet command(uint16_t code, uint8_t arg = 0) {
    // The code travels low byte first: 0x0110 becomes 0x10, 0x01.
    return {0x4B, 201, static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), arg};
}
// Same layout as command(), so a request sent back unchanged also passes as its own answer; the
// TCP test relies on this.
Packet answerTo(uint16_t code, uint8_t value) {
    return {0x4B, 201, static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), value};
}
// Five is the whole answer, four header bytes and one value; an answer with the right code but
// another length is not accepted.
Expected expect(uint16_t code, Retry retry) {
    return Expected{code, 5, retry};
}

// A link over a phone of the test's own; the line is the phone's end.
struct Fixture {
    explicit Fixture(MemoryTransport::Phone phone, int retries = 2, bool serial = false) {
        MemoryTransport::Options options;
        options.serial = serial;
        auto transport = std::make_unique<MemoryTransport>(std::move(phone), options);
        // The phone's end has to be fetched before the next statement moves the transport into the
        // Link. The test uses it afterwards to count requests, refuse opens or send unasked.
        line = std::make_unique<MemoryLine>(transport->line());
        link = std::make_unique<Link>(std::move(transport), Address{}, kTimeoutMs, retries);
    }
    std::unique_ptr<MemoryLine> line;
    std::unique_ptr<Link> link;
};

// A phone that answers every request after the first lost ones.
MemoryTransport::Phone losesFirst(int lost) {
    // The count outlives this call and is shared by all copies of the lambda, so copying the phone
    // does not start it again.
    auto seen = std::make_shared<int>(0);
    return [seen, lost](const Packet& request, MemoryLine& line) {
        // With lost = 1 the first request sees 0 and gets silence, the second sees 1 and is
        // answered; lost = 0 answers from the start.
        if ((*seen)++ < lost) return;
        line.answer(answerTo(static_cast<uint16_t>(request[2] | request[3] << 8), 0x5A));
    };
}

// One answer is lost while two retries are allowed. A read goes out a second time, over a new
// connection on TCP but on the same open line for serial, hence 2 and 1 connections. A change goes
// out once whatever the retries: the phone may have carried it out before the answer was lost, and
// a second copy would do it twice.
TEST(LinkRetries, OnlyReadsAreSentAgainAfterALostAnswer) {
    struct Case {
        const char* name;
        Retry retry;
        bool serial;
        bool ok;
        std::size_t requests;       // what the phone was handed
        unsigned long connections;  // a connection is never reused after a failure
    };
    const Case cases[] = {
        {"a read is resent", Retry::Resend, false, true, 2, 2},
        {"a read is resent on the same serial line", Retry::Resend, true, true, 2, 1},
        {"a change is never resent", Retry::Never, false, false, 1, 1},
        {"a change is never resent on a serial line", Retry::Never, true, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(losesFirst(1), 2, c.serial);
        Packet rsp;
        std::string error;
        EXPECT_EQ(f.link->request(command(7), expect(7, c.retry), rsp, error), c.ok) << error;
        EXPECT_EQ(f.line->requests().size(), c.requests);
        EXPECT_EQ(f.link->connections(), c.connections);
        // True after a failure too: the request did leave, so a caller cannot assume that the
        // phone did nothing.
        EXPECT_TRUE(f.link->lastSent());
        if (c.ok) {
            EXPECT_EQ(rsp, answerTo(7, 0x5A));
        } else {
            // The measured wait differs from run to run, so the text is compared with N in its
            // place and the number is checked separately against the timeout.
            EXPECT_EQ(testkit::withWaitAsN(error), "no answer from memory in N ms");
            EXPECT_GE(testkit::waitedMs(error), 30);
        }
    }
}

// A failed open is a different matter from a lost answer: nothing reached the phone, so even a
// Retry::Never request may use its retry. Here the first open is refused and the second works,
// which gives one request and one connection, as refused opens are not counted.
TEST(LinkRetries, ARequestThatNeverLeftIsTriedAgainWhateverItIs) {
    Fixture f(losesFirst(0), 1);
    f.line->failOpens(1);
    Packet rsp;
    std::string error;
    ASSERT_TRUE(f.link->request(command(9), expect(9, Retry::Never), rsp, error)) << error;
    EXPECT_EQ(f.line->requests().size(), 1u);
    EXPECT_EQ(f.link->connections(), 1u);

    // Without a retry the refusal reaches the caller, and lastSent() being false says that the
    // phone never saw the request.
    Fixture none(losesFirst(0), 0);
    none.line->failOpens(1);
    EXPECT_FALSE(none.link->request(command(9), expect(9, Retry::Never), rsp, error));
    EXPECT_EQ(error, "cannot connect to memory: Connection refused");
    EXPECT_FALSE(none.link->lastSent());
}

TEST(LinkRetries, AnInterruptStopsAllButAFinishingRequest) {
    Fixture f(losesFirst(0));
    // Set before the request is made, so the link has to notice it before sending; the phone's
    // request list stays empty.
    std::atomic<bool> stop{true};
    f.link->stopWhen(&stop);
    Packet rsp;
    std::string error;
    EXPECT_FALSE(f.link->request(command(3), expect(3, Retry::Resend), rsp, error));
    EXPECT_EQ(error, "interrupted");
    EXPECT_TRUE(f.line->requests().empty());
    // The flag is still set. The last argument marks the request as a finishing one, which goes
    // through all the same.
    EXPECT_TRUE(f.link->request(command(3), expect(3, Retry::Resend), rsp, error, true)) << error;
}

// The answer a request takes is its own: what came before it, and answers to
// other requests, are dropped.
TEST(LinkMatching, ALateAnswerIsNeverTakenForTheNextRequest) {
    for (const bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial" : "tcp");
        // The first request's answer comes only after the second is sent, just before its own.
        int seen = 0;
        Fixture f(
            [&seen](const Packet& request, MemoryLine& line) {
                // Silence here makes the first request time out. Both answers are then sent during
                // the second, the late one first.
                if (seen++ == 0) return;
                line.answer(answerTo(1, 0x11));
                line.answer(answerTo(request[2], 0x22));
            },
            0, serial);
        Packet rsp;
        std::string error;
        EXPECT_FALSE(f.link->request(command(1), expect(1, Retry::Never), rsp, error));
        ASSERT_TRUE(f.link->request(command(2), expect(2, Retry::Never), rsp, error)) << error;
        // The values tell the answers apart: 0x11 would mean that the late answer to command 1 had
        // been taken.
        EXPECT_EQ(rsp, answerTo(2, 0x22));
    }
}

TEST(LinkMatching, WhatWaitedBeforeTheRequestIsDropped) {
    // On a line that stays open, a stale answer of the same shape waits when the request goes.
    Fixture f([](const Packet& request, MemoryLine& line) { line.answer(answerTo(request[2], 2)); },
              0, true);
    Packet rsp;
    std::string error;
    // This request opens the line, so that the stale answer sent next has an open line to wait on.
    ASSERT_TRUE(f.link->request(command(4), expect(4, Retry::Never), rsp, error)) << error;
    // It has the same code and size as the answer to come, so matching cannot tell them apart;
    // only discarding waiting input before sending does. The value shows which was taken, 1 for
    // the stale one and 2 for the fresh one.
    f.line->answer(answerTo(4, 1));
    ASSERT_TRUE(f.link->request(command(4), expect(4, Retry::Never), rsp, error)) << error;
    EXPECT_EQ(rsp, answerTo(4, 2));
}

TEST(LinkMatching, WhichAnswersBelongToARequest) {
    const Packet longRequest = {0x4B, 201, 0x10, 0x00, 1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        Packet request;
        Expected expected;
        Packet answer;
        bool belongs;
    };
    // A subsystem answer must agree in its four header bytes and in size. An error reply puts one
    // byte before a copy of the request and belongs if enough of it is repeated: of the ten-byte
    // request, four bytes are enough and three are not. With a default Expected, the raw packet,
    // the first byte decides and the length is free, so 0x0C accepts 0x0C, 9, 9.
    const Case cases[] = {
        {"its own answer", command(5), expect(5, Retry::Never), answerTo(5, 1), true},
        {"another command's answer", command(5), expect(5, Retry::Never), answerTo(6, 1), false},
        {"its code with the wrong size",
         command(5),
         expect(5, Retry::Never),
         {0x4B, 201, 5, 0},
         false},
        {"another subsystem", command(5), expect(5, Retry::Never), {0x4B, 200, 5, 0, 1}, false},
        {"an error reply repeating it",
         command(5),
         expect(5, Retry::Never),
         {0x13, 0x4B, 201, 5, 0, 0},
         true},
        {"a bad-length reply repeating its head",
         longRequest,
         expect(0x10, Retry::Never),
         {0x15, 0x4B, 201, 0x10, 0x00},
         true},
        {"an error reply repeating too little",
         longRequest,
         expect(0x10, Retry::Never),
         {0x14, 0x4B, 201, 0x10},
         false},
        {"an error reply repeating another request",
         command(5),
         expect(5, Retry::Never),
         {0x13, 0x4B, 201, 6, 0, 0},
         false},
        {"a raw packet's answer that starts as it does", {0x0C, 1}, Expected{}, {0x0C, 9, 9}, true},
        {"a raw packet's answer to another", {0x0C, 1}, Expected{}, {0x0D, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Packet answer = c.answer;
        Fixture f([&answer](const Packet&, MemoryLine& line) { line.answer(answer); }, 0);
        Packet rsp;
        std::string error;
        EXPECT_EQ(f.link->request(c.request, c.expected, rsp, error), c.belongs) << error;
        if (c.belongs) {
            EXPECT_EQ(rsp, answer);
        } else {
            // An answer that does not belong does not end the wait. The request runs to its
            // timeout, and the message says how many were dropped, which tells a silent phone from
            // one that answered something else.
            EXPECT_EQ(testkit::withWaitAsN(error),
                      "no answer from memory in N ms (1 answers that were not to "
                      "this request dropped)");
        }
    }
}

TEST(LinkMatching, AFrameWithABadCrcIsDroppedAndCounted) {
    Fixture f(
        [](const Packet& request, MemoryLine& line) {
            Packet spoilt = hdlc::frame(answerTo(request[2], 1));
            // The last byte closes the frame, so the one before it belongs to the CRC. Changing
            // one bit there leaves the payload as it was, and only the checksum can give the frame
            // away.
            spoilt[spoilt.size() - 2] ^= 0x01;
            line.sendRaw(spoilt);
        },
        0);
    Packet rsp;
    std::string error;
    // Although this request may be resent, the fixture allows no retries, so the bad frame is seen
    // as a failure.
    EXPECT_FALSE(f.link->request(command(8), expect(8, Retry::Resend), rsp, error));
    EXPECT_EQ(testkit::withWaitAsN(error),
              "no answer from memory in N ms (1 frames with a bad CRC dropped)");
}

TEST(LinkMatching, AnAnswerTornAcrossReadsStillComes) {
    Fixture f(
        [](const Packet& request, MemoryLine& line) {
            const Packet whole = hdlc::frame(answerTo(request[2], 0x7E));  // escaped on the wire
            // Sent one byte at a time, so a read can end between the escape byte and the byte it
            // protects; the link has to carry a partial frame over to its next read.
            for (uint8_t b : whole) line.sendRaw({b});
        },
        0);
    Packet rsp;
    std::string error;
    ASSERT_TRUE(f.link->request(command(8), expect(8, Retry::Never), rsp, error)) << error;
    EXPECT_EQ(rsp, answerTo(8, 0x7E));
}

TEST(LinkPeerGone, AHangUpFailsTheRequestAndAReadGoesOnAfresh) {
    struct Case {
        bool serial;
        const char* message;
        bool gone;
    };
    // The same hang-up means different things. On TCP only the connection is lost, while on a
    // serial line the device itself has gone, which gone() reports as well.
    const Case cases[] = {
        {false, "connection closed by memory", false},
        {true, "the phone on memory went away (hang-up)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        int seen = 0;
        auto transport = std::make_unique<MemoryTransport>(
            [&seen](const Packet& request, MemoryLine& line) {
                if (seen++ == 0) {
                    line.hangUp();
                    return;
                }
                line.answer(answerTo(request[2], 3));
            },
            MemoryTransport::Options{"memory", c.serial});
        // Ownership passes to the Link below, but the object stays alive as long as the link does,
        // so this pointer can still be asked for gone().
        MemoryTransport* seam = transport.get();
        MemoryLine line = transport->line();
        // No retries, so the hang-up reaches the caller even for a request that may be resent.
        Link link(std::move(transport), Address{}, kTimeoutMs, 0);
        Packet rsp;
        std::string error;
        EXPECT_FALSE(link.request(command(2), expect(2, Retry::Resend), rsp, error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(seam->gone(), c.gone);
        // The next request opens the link again.
        ASSERT_TRUE(link.request(command(2), expect(2, Retry::Resend), rsp, error)) << error;
        // The link's count and the line's own agree: one open before the hang-up and one after it.
        EXPECT_EQ(link.connections(), 2u);
        EXPECT_EQ(line.opens(), 2u);
    }
}

// This overload returns the failure as a Status instead of filling a string; the message is the
// same and the kind is Link.
TEST(LinkStatus, TheStatusOverloadCarriesTheKindAndCause) {
    Fixture f(losesFirst(5), 0);
    Packet rsp;
    const base::Status s = f.link->request(command(1), expect(1, Retry::Never), rsp);
    EXPECT_EQ(s.kind(), base::ErrorKind::Link);
    EXPECT_EQ(testkit::withWaitAsN(s.message()), "no answer from memory in N ms");
    EXPECT_GE(testkit::waitedMs(s.message()), 30);
}

TEST(Addresses, HostPortAndSerial) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
        const char* shown;
    };
    // Ports run from 1 to 65535, so 0 and 65536 are refused, as are an empty host and one with a
    // space in it. Brackets are stripped from a stored IPv6 host, and text() puts them back so
    // that its result can be parsed again.
    const Case cases[] = {
        {"127.0.0.1:2500", true, "127.0.0.1", 2500, "127.0.0.1:2500"},
        {"phone-7.line:65535", true, "phone-7.line", 65535, "phone-7.line:65535"},
        {"[::1]:2500", true, "::1", 2500, "[::1]:2500"},
        {"[fe80::1%eth0]:9", true, "fe80::1%eth0", 9, "[fe80::1%eth0]:9"},
        {"::1:2500", false, "", 0, ""},  // without brackets the last group reads as the port
        {"host:0", false, "", 0, ""},
        {"host:65536", false, "", 0, ""},
        {"host:", false, "", 0, ""},
        {":2500", false, "", 0, ""},
        {"host", false, "", 0, ""},
        {"a host:1", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Address a;
        ASSERT_EQ(parseAddress(c.text, a), c.ok);
        if (!c.ok) continue;
        EXPECT_FALSE(a.isSerial());
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.text(), c.shown);
    }
    Address serial;
    // A serial address that names no speed gets the default one.
    ASSERT_TRUE(parseAddress("serial:/dev/ttyUSB1", serial));
    EXPECT_EQ(serial.baud, protocol::kDefaultBaud);
    EXPECT_EQ(Address{}.text(), "127.0.0.1:2500");
}

// A loopback listener of the test's own that answers one request with its
// own bytes, framed.
class EchoPhone {
  public:
    explicit EchoPhone(int family) : mListen(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_storage at{};
        socklen_t len = 0;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&at);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&at);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        // The port was left at zero, so bind picks a free one and getsockname reads back which. If
        // any step fails, the port stays 0, which is how a test learns that there is no listener,
        // and no thread is started.
        if (!mListen || bind(mListen.get(), reinterpret_cast<sockaddr*>(&at), len) != 0 ||
            listen(mListen.get(), 1) != 0 ||
            getsockname(mListen.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
            mListen.reset();
            return;
        }
        mPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
        mThread = std::thread([this] { serve(); });
    }
    ~EchoPhone() {
        // The thread waits in accept until someone connects, then for a frame or the end of the
        // connection. A test whose phone is listening therefore has to connect to it, or this join
        // does not return.
        if (mThread.joinable()) mThread.join();
    }
    int port() const { return mPort; }

  private:
    void serve() {
        const base::Fd client(accept(mListen.get(), nullptr, nullptr));
        hdlc::Deframer deframer;
        std::vector<Packet> packets;
        uint8_t buf[256];
        // TCP may deliver a frame in pieces, so reading goes on until the deframer yields a whole
        // packet. The first packet is the only one answered, and the connection closes when client
        // goes out of scope.
        while (packets.empty()) {
            const ssize_t n = read(client.get(), buf, sizeof buf);
            if (n <= 0) return;
            deframer.feed(buf, static_cast<std::size_t>(n), packets);
        }
        const Packet reply = hdlc::frame(packets.front());
        (void)!write(client.get(), reply.data(), reply.size());
    }

    base::Fd mListen;
    int mPort = 0;
    std::thread mThread;
};

TEST(TcpTransport, BothAddressFamilies) {
    struct Case {
        int family;
        const char* text;
    };
    for (const Case& c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "[::1]"}}) {
        SCOPED_TRACE(c.text);
        EchoPhone phone(c.family);
        if (phone.port() == 0) {
            // The skip leaves the whole test, but IPv4 is first in the list and has been checked
            // by then. For IPv4 a missing loopback is a failure.
            if (c.family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback on this host";
            FAIL() << "cannot listen on " << c.text;
        }
        Address a;
        ASSERT_TRUE(parseAddress(std::string(c.text) + ":" + std::to_string(phone.port()), a));
        // A longer limit than elsewhere, since a real socket and another thread are involved; a
        // good run does not wait for it.
        Link link(a, 2000, 0);
        Packet rsp;
        std::string error;
        ASSERT_TRUE(link.request(command(6, 9), expect(6, Retry::Never), rsp, error)) << error;
        EXPECT_EQ(rsp, command(6, 9));
    }
}

// A port nobody listens on: bound, never listened to, closed.
int freePort() {
    const base::Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    // Port zero asks the system for a free one. Closing the socket on return leaves that port
    // without a listener, so a connection to it is refused.
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&at), len) != 0) return 0;
    getsockname(s.get(), reinterpret_cast<sockaddr*>(&at), &len);
    return ntohs(at.sin_port);
}

TEST(Transports, AFailedOpenNamesThePeerAndTheReason) {
    const std::string refused = "127.0.0.1:" + std::to_string(freePort());
    struct Case {
        std::string address;
        std::string prefix;  // the message starts so
        std::string reason;  // and ends so ("" for the resolver's own words)
    };
    // Names under .invalid are reserved and do not resolve. /dev/null does open, so its row gets
    // past the open and fails on not being a tty.
    const Case cases[] = {
        {refused, "cannot connect to " + refused + ": ", "Connection refused"},
        {"no-such-phone.invalid:2500", "cannot resolve no-such-phone.invalid: ", ""},
        {"serial:/dev/kolvane-no-such-port",
         "cannot open the serial port "
         "/dev/kolvane-no-such-port: ",
         "No such file or directory"},
        {"serial:/dev/null", "/dev/null is not a serial port (not a tty)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Address a;
        ASSERT_TRUE(parseAddress(c.address, a));
        Link link(a, 500, 0);
        Packet rsp;
        std::string error;
        ASSERT_FALSE(link.request(command(1), expect(1, Retry::Never), rsp, error));
        ASSERT_EQ(error.rfind(c.prefix, 0), 0u) << error;
        // The resolver's wording varies between systems, so for that row it is enough that
        // something follows the prefix. A prefix without a trailing space, as for /dev/null, is
        // already the whole message.
        if (!c.reason.empty()) {
            EXPECT_EQ(error.substr(c.prefix.size()), c.reason);
        } else if (c.prefix.back() == ' ') {
            EXPECT_GT(error.size(), c.prefix.size()) << "the resolver's reason is missing";
        }
        // The failure came before anything was sent, so the caller knows that the phone did not
        // get the command.
        EXPECT_FALSE(link.lastSent());
    }
}

}  // namespace
}  // namespace diaglink
