// The diag service stand-in and the library's attach: framing, the link,
// dispatch on the service's own thread, and initMMIInterface/closeAutomation.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/fd.h"
#include "link/client.h"
#include "sim/diag/port_writer.h"
#include "testkit/link_client.h"
#include "tests/diag/diag_fixture.h"

namespace diagtest {
namespace {

Bytes bytes(const char* text) {
    return Bytes(text, text + std::strlen(text));
}

TEST(Hdlc, CrcAndFramesMatchWhatPcToolsSend) {
    const Bytes check = bytes("123456789");
    EXPECT_EQ(hdlc::crc16Final(check.data(), check.size()), 0x906E);
    EXPECT_EQ(hex(hdlc::frame(Bytes{0x0C})), "0C 14 3A 7E");
    EXPECT_EQ(hex(hdlc::frame(Bytes{0x4B, 0x04, 0x0E, 0x00})), "4B 04 0E 00 0D D3 7E");
    EXPECT_EQ(hex(hdlc::frame(Bytes{0x13, 0x0C})), "13 0C D2 7A 7E");
}

// The CRC bit by bit, as the polynomial defines it.
uint16_t crcBitwise(const uint8_t* data, std::size_t n, uint16_t crc) {
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    return crc;
}

TEST(Hdlc, CrcOfAnyLengthStartAndAlignmentIsTheBitwiseOne) {
    // Long packets take a different road from short ones (and the tail of a
    // long one another again): every length up to a few blocks past a chunk,
    // from odd addresses, with a running CRC carried in.
    std::mt19937 rng(7);
    Bytes data(70000);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    for (std::size_t n = 0; n <= 2100; ++n) {
        const std::size_t at = rng() % 61;
        const uint16_t start = static_cast<uint16_t>(rng());
        ASSERT_EQ(hdlc::crc16(data.data() + at, n, start), crcBitwise(data.data() + at, n, start))
            << n << " bytes at " << at << " from " << start;
    }
    for (std::size_t n : {4095u, 65535u, 65536u + 17}) {
        ASSERT_EQ(hdlc::crc16(data.data() + 3, n), crcBitwise(data.data() + 3, n, 0xFFFF)) << n;
    }
    // Split anywhere, the running CRC carries on.
    for (std::size_t cut : {0u, 1u, 15u, 64u, 100u, 1999u}) {
        const uint16_t first = hdlc::crc16(data.data(), cut);
        EXPECT_EQ(hdlc::crc16(data.data() + cut, 2017 - cut, first), hdlc::crc16(data.data(), 2017))
            << cut;
    }
}

TEST(Hdlc, FlagAndEscapeBytesAreEscapedAndComeBack) {
    const Bytes packet{0x7E, 0x7D, 0x00, 0x5E, 0x5D, 0x7E};
    const Bytes framed = hdlc::frame(packet);
    EXPECT_EQ(hex(Bytes(framed.begin(), framed.begin() + 8)), "7D 5E 7D 5D 00 5E 5D 7D");
    for (std::size_t i = 0; i + 1 < framed.size(); ++i) EXPECT_NE(framed[i], 0x7E);

    hdlc::Deframer d;
    std::vector<Bytes> out;
    d.feed(framed.data(), framed.size(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], packet);
}

TEST(Hdlc, AFlagOrEscapeAnywhereInALongPacketIsEscaped) {
    // Long runs are scanned many bytes at a time: a special byte at each
    // position of a few blocks, alone and next to another.
    for (uint8_t special : {hdlc::kFlag, hdlc::kEscape}) {
        for (std::size_t at = 0; at < 70; ++at) {
            Bytes packet(70, 0x41);
            packet[at] = special;
            if (at + 1 < packet.size()) packet[at + 1] = hdlc::kEscape;
            const Bytes framed = hdlc::frame(packet);
            ASSERT_EQ(std::count(framed.begin(), framed.end(), hdlc::kFlag), 1) << at;
            hdlc::Deframer d;
            std::vector<Bytes> out;
            d.feed(framed.data(), framed.size(), out);
            ASSERT_EQ(out, std::vector<Bytes>{packet}) << int{special} << " at " << at;
        }
    }
}

TEST(Hdlc, FramesSplitAnywhereStillArrive) {
    Bytes stream;
    const std::vector<Bytes> packets = {{0x4B, 201, 0x80, 0xFF, 1, 3}, {0x7D, 0x7E, 0x7D}, {0x0C}};
    for (const Bytes& p : packets) {
        const Bytes f = hdlc::frame(p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        hdlc::Deframer d;
        std::vector<Bytes> out;
        d.feed(stream.data(), cut, out);
        d.feed(stream.data() + cut, stream.size() - cut, out);
        EXPECT_EQ(out, packets) << "cut at " << cut;
    }
    hdlc::Deframer one;
    std::vector<Bytes> out;
    for (uint8_t b : stream) one.feed(&b, 1, out);
    EXPECT_EQ(out, packets);
}

TEST(Hdlc, ARecycledPacketsRoomHoldsOnlyTheNextPacket) {
    hdlc::Deframer d;
    std::vector<Bytes> out;
    const Bytes longer(300, 0x41);
    const Bytes shorter{0x4B, 201, 0x9F, 0xFF, 0x7E};
    Bytes stream = hdlc::frame(longer);
    d.feed(stream.data(), stream.size(), out);
    ASSERT_EQ(out.size(), 1u);
    d.recycle(std::move(out[0]));
    out.clear();
    for (const Bytes& p : {shorter, Bytes{0x0C}}) {
        stream = hdlc::frame(p);
        d.feed(stream.data(), stream.size(), out);
    }
    EXPECT_EQ(out, (std::vector<Bytes>{shorter, {0x0C}}));
}

// Answers framed one after another onto a queue a slow port never empties:
// the queue grows as a vector grows, not by one frame's room each time,
// which copied all of it per answer and made a long pull quadratic.
TEST(Hdlc, FramingOntoAGrowingBufferMovesItRarely) {
    const Bytes chunk(2000, 0x41);
    Bytes queue;
    int moves = 0;
    for (int i = 0; i < 8000; ++i) {
        const uint8_t* before = queue.data();
        hdlc::frameInto(chunk.data(), chunk.size(), queue);
        moves += queue.data() != before;
    }
    EXPECT_EQ(queue.size(), 8000 * hdlc::frame(chunk).size());
    EXPECT_LT(moves, 40);
}

TEST(Hdlc, BadCrcIsDroppedAndCountedAndEmptyFramesIgnored) {
    Bytes framed = hdlc::frame(Bytes{0x4B, 201, 0x81, 0xFF});
    framed[1] ^= 0x01;
    const Bytes stream = [&] {
        Bytes s{0x7E, 0x7E};
        s.insert(s.end(), framed.begin(), framed.end());
        const Bytes good = hdlc::frame(Bytes{0x0C});
        s.insert(s.end(), good.begin(), good.end());
        return s;
    }();
    hdlc::Deframer d;
    std::vector<Bytes> out;
    d.feed(stream.data(), stream.size(), out);
    EXPECT_EQ(out, (std::vector<Bytes>{{0x0C}}));
    EXPECT_EQ(d.badFrames(), 1u);
}

// The service, started through the library as initMMIInterface does.
class Service : public DiagTest {
  protected:
    void SetUp() override {
        DiagTest::SetUp();
        setenv("KOLVANE_DIAG_ADDR", "127.0.0.1:0", 1);
        diagsim_set_poison(-1);
    }
    void TearDown() override {
        CloseAutomationDiag();
        unsetenv("KOLVANE_DIAG_ADDR");
        DiagTest::TearDown();
    }
    // initMMIInterface as Java calls it, on a Java thread.
    jint init() {
        jvm.attachThisThread();
        jobject peer = jvm.newPeer();
        const jint r = Kolvane::initMMIInterface(jvm.env(), nullptr, peer);
        jvm.env()->DeleteLocalRef(peer);
        jvm.detachThisThread();
        return r;
    }
    Bytes inject(const Bytes& req) {
        Bytes rsp(4096);
        const long n = diagsim_request(req.data(), req.size(), rsp.data(), rsp.size(), 5000);
        EXPECT_GE(n, 0);
        rsp.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return rsp;
    }
};

TEST_F(Service, AttachFailureRegistersNothingButBindsTheObject) {
    const unsigned registered = diagsim_register_calls();
    diagsim_fail_next_inits(1);
    EXPECT_EQ(init(), -1);
    EXPECT_EQ(diagLines(), Strings{" calling LSM init fail\n"});
    EXPECT_EQ(diagsim_register_calls(), registered);
    EXPECT_FALSE(diagsim_running());
    jvm.clearRecords();
    EXPECT_EQ(Kolvane::gSystemManager.GetIRValue(), 0);  // the object is bound all the same
    EXPECT_EQ(jvm.callNames(), Strings{"GetIRValue"});
}

TEST_F(Service, AttachRegistersTheTableAndCloseDetaches) {
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(diagLines(), Strings{" calling LSM init success\n"});
    EXPECT_EQ(diagsim_table(), &Kolvane::kDiagCommandTable);
    EXPECT_TRUE(diagsim_running());

    const unsigned deinits = diagsim_deinit_calls();
    Kolvane::closeAutomation(nullptr, nullptr);
    EXPECT_EQ(diagsim_deinit_calls(), deinits + 1);
    EXPECT_FALSE(diagsim_running());
    jvm.clearRecords();
    EXPECT_EQ(Kolvane::gSystemManager.GetIRValue(), 0);  // still bound after close

    EXPECT_EQ(init(), 0);  // and automation starts again
    EXPECT_TRUE(diagsim_running());
}

TEST_F(Service, CloseWithoutInitOnlyDetaches) {
    const unsigned inits = diagsim_init_calls();
    const unsigned deinits = diagsim_deinit_calls();
    Kolvane::closeAutomation(nullptr, nullptr);
    EXPECT_EQ(diagsim_init_calls(), inits);
    EXPECT_EQ(diagsim_deinit_calls(), deinits + 1);
    EXPECT_TRUE(jvm.calls().empty());
}

TEST_F(Service, TableHasEachCodeOnceWithEqualFirstAndLastCodes) {
    const DiagCommandTable& t = Kolvane::kDiagCommandTable;
    EXPECT_EQ(t.fixed0, 0);
    EXPECT_EQ(t.fixed1, 0xFF);
    EXPECT_EQ(t.subsys_id, 201);
    EXPECT_EQ(t.fixed2, 0);
    std::set<uint16_t> codes;
    for (uint16_t i = 0; i < t.count; ++i) {
        EXPECT_EQ(t.entries[i].first_code, t.entries[i].last_code);
        EXPECT_NE(t.entries[i].handler, nullptr);
        EXPECT_TRUE(codes.insert(t.entries[i].first_code).second) << t.entries[i].first_code;
    }
}

TEST_F(Service, CommandsRunOnTheServiceThreadWhichIsAttachedPerCall) {
    ASSERT_EQ(init(), 0);
    jvm.clearRecords();
    jvm.intResults["TurnOnSensor"] = 9;
    const Bytes rsp = inject(request(0xFF80, {1, 2}));
    EXPECT_EQ(hex(rsp), hex(Expect(0xFF80, 36).set(4, {9}).bytes()));
    EXPECT_EQ(calls(), Strings{"TurnOnSensor(2)"});
    EXPECT_EQ(jvm.attachCalls(), 1);
    EXPECT_EQ(jvm.detachCalls(), 1);
    EXPECT_NE(diagsim_dispatcher_thread(), 0ul);
    EXPECT_EQ(diagsim_live_packets(), 0u);  // the service released what it sent
}

TEST_F(Service, UnknownCommandsGetTheBadCommandReply) {
    ASSERT_EQ(init(), 0);
    const Bytes unknown = request(0xFF83, {1, 2, 3});
    EXPECT_EQ(hex(inject(unknown)), hex(errorReply(0x13, unknown)));
    EXPECT_EQ(hex(inject(Bytes{0x0C})), "13 0C");
    const Bytes otherSubsys{0x4B, 200, 0x80, 0xFF};
    EXPECT_EQ(hex(inject(otherSubsys)), hex(errorReply(0x13, otherSubsys)));
    EXPECT_TRUE(jvm.calls().empty());
}

TEST_F(Service, EveryCodeOutsideTheTableGetsTheBadCommandReply) {
    ASSERT_EQ(init(), 0);
    std::set<uint16_t> known;
    const DiagCommandTable& t = Kolvane::kDiagCommandTable;
    for (uint16_t i = 0; i < t.count; ++i) known.insert(t.entries[i].first_code);
    int unknown = 0;
    for (uint32_t code = 0xFF75; code <= 0xFFED; ++code) {
        if (known.count(static_cast<uint16_t>(code))) continue;
        ++unknown;
        const Bytes req = request(static_cast<uint16_t>(code), {1, 2});
        ASSERT_EQ(hex(inject(req)), hex(errorReply(0x13, req))) << std::hex << code;
    }
    EXPECT_EQ(unknown, 0xFFED - 0xFF75 + 1 - 70);
    EXPECT_TRUE(jvm.calls().empty());
}

TEST_F(Service, LinkCarriesFramedCommandsAndDropsBadFrames) {
    ASSERT_EQ(init(), 0);
    jvm.intResults["GetIRValue"] = -3;
    LinkClient pc(diagsim_port());
    ASSERT_TRUE(pc.connected());
    EXPECT_EQ(hex(pc.roundTrip(request(0xFF81))),
              hex(Expect(0xFF81, 40).set(5, {0xFD, 0xFF, 0xFF, 0xFF}).bytes()));

    Bytes corrupt = hdlc::frame(request(0xFF81));
    corrupt[0] ^= 0x40;
    ASSERT_TRUE(pc.sendRaw(corrupt));
    // The next good frame is answered; the corrupt one never was.
    EXPECT_EQ(hex(pc.roundTrip(Bytes{0x0C})), "13 0C");
    EXPECT_EQ(diagsim_bad_frames(), 1u);
    EXPECT_EQ(jvm.callNames(), Strings{"GetIRValue"});

    // Byte by byte, as a slow link delivers it.
    for (uint8_t b : hdlc::frame(request(0xFF81))) ASSERT_TRUE(pc.sendRaw(Bytes{b}));
    EXPECT_EQ(pc.receive().size(), 40u);
}

TEST_F(Service, ListensOnIPv6LoopbackToo) {
    setenv("KOLVANE_DIAG_ADDR", "[::1]:0", 1);
    ASSERT_EQ(init(), 0);
    ASSERT_NE(diagsim_port(), 0) << "not listening";
    diaglink::Address at;
    ASSERT_TRUE(diaglink::parseAddress("[::1]:" + std::to_string(diagsim_port()), at));
    diaglink::Link link(at, 5000, 0);
    Bytes rsp;
    std::string error;
    ASSERT_TRUE(link.request(Bytes{0x0C}, diaglink::Expected{}, rsp, error)) << error;
    EXPECT_EQ(hex(rsp), "13 0C");
}

TEST_F(Service, ObjectReplacementDuringCommandsIsSafe) {
    ASSERT_EQ(init(), 0);
    std::atomic<bool> stop{false};
    std::thread java([&] {
        jvm.attachThisThread();
        while (!stop) {
            jobject peer = jvm.newPeer();
            Kolvane::initMMIInterface(jvm.env(), nullptr, peer);
            jvm.env()->DeleteLocalRef(peer);
        }
        jvm.detachThisThread();
    });
    const Bytes req = request(0xFFA9);
    int answered = 0;
    for (int i = 0; i < 3000; ++i) {
        const Bytes rsp = inject(req);
        if (rsp.size() != 40u) break;
        ++answered;
    }
    stop = true;
    java.join();
    EXPECT_EQ(answered, 3000);
    EXPECT_EQ(jvm.liveGlobalRefs(), 1);
}

}  // namespace
}  // namespace diagtest

namespace diagtest {
namespace {

// A process that exits while the service runs ends cleanly, not in std::terminate.
// A plain fork, with no exec: it also runs under qemu-user for the ARM builds.
TEST(ServiceLifetime, ExitingWithTheServiceRunningIsClean) {
    ASSERT_EQ(diagsim_running(), 0) << "no service thread may run at the fork";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("KOLVANE_DIAG_ADDR", "127.0.0.1:0", 1);
        if (Diag_LSM_Init(nullptr) != 1) std::_Exit(3);
        std::exit(0);  // with the dispatcher thread running
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status))
        << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// The phone's answers reach the PC in the order given, whether they go at
// once from the dispatcher or wait for the writer's thread on a port that
// takes a little at a time.
TEST(PortWriter, AnswersArriveInOrderWhateverThePortTakes) {
    struct Case {
        const char* name;
        bool socket;                      // else a pipe, written with write() as a pty is
        std::chrono::microseconds pause;  // between the PC's reads
    };
    const Case cases[] = {
        {"a socket read at once", true, std::chrono::microseconds(0)},
        {"a socket read slowly", true, std::chrono::microseconds(300)},
        {"a pipe read slowly", false, std::chrono::microseconds(300)},
    };
    constexpr int kAnswers = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        if (c.socket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        } else {
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            std::swap(ends[0], ends[1]);  // the phone writes
        }
        base::Fd phone(ends[0]), pc(ends[1]);
        const int small = 4096;
        if (c.socket) {
            setsockopt(phone.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        } else {
            fcntl(phone.get(), F_SETPIPE_SZ, small);
        }
        fcntl(phone.get(), F_SETFL, fcntl(phone.get(), F_GETFL) | O_NONBLOCK);
        diagsim::PortWriter writer;
        ASSERT_TRUE(writer.start(phone.get(), c.socket));

        std::vector<Bytes> answers;
        Bytes expected;
        std::mt19937 random(7);
        for (int i = 0; i < kAnswers; ++i) {
            Bytes a(1 + random() % 3000);
            for (uint8_t& b : a) b = static_cast<uint8_t>(random());
            expected.insert(expected.end(), a.begin(), a.end());
            answers.push_back(std::move(a));
        }
        Bytes got;
        std::thread reader([&] {
            uint8_t buf[1500];
            while (got.size() < expected.size()) {
                pollfd readable{pc.get(), POLLIN, 0};
                if (poll(&readable, 1, 10000) != 1) break;  // lost bytes fail, not hang
                const ssize_t n = read(pc.get(), buf, sizeof buf);
                if (n <= 0) break;
                got.insert(got.end(), buf, buf + n);
                std::this_thread::sleep_for(c.pause);
            }
        });
        for (int i = 0; i < kAnswers; ++i) {
            // Some with more to follow (the thread's), some as a batch's last.
            writer.send(answers[static_cast<std::size_t>(i)], i % 3 == 0);
        }
        reader.join();
        writer.stop();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "the bytes arrived out of order";
    }
}

// A PC that went away is told to the dispatcher, which then drops it.
TEST(PortWriter, APeerThatWentAwayIsReported) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    base::Fd phone(ends[0]);
    fcntl(phone.get(), F_SETFL, fcntl(phone.get(), F_GETFL) | O_NONBLOCK);
    close(ends[1]);
    diagsim::PortWriter writer;
    ASSERT_TRUE(writer.start(phone.get(), true));
    Bytes answer(100, 1);
    writer.send(answer, false);
    pollfd failed{writer.failedFd(), POLLIN, 0};
    EXPECT_EQ(poll(&failed, 1, 5000), 1);
    writer.stop();
}

}  // namespace
}  // namespace diagtest
