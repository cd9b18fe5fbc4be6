// The station on a serial diag port: kolvane-phone serving its link on a
// pseudo-terminal, as a phone's USB diag interface reaches a PC.
#include <sys/file.h>
#include <sys/ioctl.h>

#include <deque>
#include <filesystem>

#include "link/serial_transport.h"
#include "station/run/transfer.h"
#include "testkit/pty_relay.h"
#include "tests/phone/fault_table.h"
#include "tests/phone/file_requests.h"
#include "tests/phone/station_fixture.h"

namespace phonetest {
namespace {

namespace fs = std::filesystem;

class Serial : public Station {
  protected:
    void SetUp() override {
        Station::SetUp();
        ptyPhone.start(/*pty=*/true);
        ASSERT_FALSE(ptyPhone.serialPath.empty());
    }
    void TearDown() override {
        ptyPhone.stop();
        Station::TearDown();
    }
    // factory.seq and its payload in the test's folder.
    std::string factory() {
        std::string payload(300000, '\0');
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(i * 13 + i / 777);
        mPayload = payload;
        write("payload.bin", payload);
        fs::copy_file(KOLVANE_FACTORY_SEQ, dir + "/factory.seq",
                      fs::copy_options::overwrite_existing);
        return dir + "/factory.seq";
    }
    PhoneProcess ptyPhone;
    std::string mPayload;
};

TEST_F(Serial, FactorySequenceOverAPty) {
    const std::string seq = factory();
    const StationRun r = station({"--addr", ptyPhone.address(), "run", seq}, false);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(ptyPhone.address() + ": 89 passed, 0 failed"), std::string::npos) << r.out;
    // Its folder is named after the port: /dev/pts/3 is dev_pts_3.
    std::string name = ptyPhone.serialPath.substr(1);
    for (char& c : name) c = c == '/' ? '_' : c;
    EXPECT_EQ(slurp(runFolderIn(dir + "/out", name) + "/payload.back"), mPayload);
    EXPECT_EQ(slurp(ptyPhone.dir + "/sandbox/payload.bin"), mPayload);
    // The phone survives the station closing the port and opening it again.
    EXPECT_EQ(station({"--addr", ptyPhone.address(), "GetMaxVolume"}, false).out, "value=15\n");
    EXPECT_EQ(station({"--addr", ptyPhone.address(), "GetMaxVolume"}, false).out, "value=15\n");
}

TEST_F(Serial, FourPhonesTwoOnPtysTwoOnTcpInOneRun) {
    PhoneProcess secondTcp, secondPty;
    secondTcp.start();
    secondPty.start(true);
    ASSERT_FALSE(secondPty.serialPath.empty());
    const std::string phones =
        write("phones", phone.address() + "\n" + secondTcp.address() + " SN-TCP\n" +
                            ptyPhone.address() + "@115200\n" + secondPty.address() + " SN-PTY\n");
    const std::string seq = factory();
    const StationRun r = station({"--addr-file", phones, "run", seq}, false);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    // Each named by its unit's serial where the address file gives one.
    for (const std::string& who : {phone.address(), "SN-TCP (" + secondTcp.address() + ")",
                                   ptyPhone.address(), "SN-PTY (" + secondPty.address() + ")"}) {
        EXPECT_NE(r.out.find(who + ": 89 passed, 0 failed"), std::string::npos) << who << r.out;
    }
    EXPECT_EQ(slurp(runFolderIn(dir + "/out", "SN-PTY") + "/payload.back"), mPayload);
    EXPECT_EQ(slurp(runFolderIn(dir + "/out", "SN-TCP") + "/payload.back"), mPayload);
}

TEST_F(Serial, PortsThatCannotBeUsedAreNamed) {
    // Another station holds this one.
    const int held = open(ptyPhone.serialPath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    struct Case {
        std::string addr;
        int exit;
        std::string message;
    };
    const Case cases[] = {
        {"serial:/dev/no-such-tty", 3, "cannot open the serial port /dev/no-such-tty"},
        {"serial:/dev/null", 3, "/dev/null is not a serial port"},
        {"serial:" + ptyPhone.serialPath, 3, ptyPhone.serialPath + " is in use by another station"},
        {"serial:relative/tty", 2, "--addr takes"},
        {"serial:/dev/ttyUSB0@12345", 2, "--addr takes"},
        {"serial:", 2, "--addr takes"},
    };
    for (const Case& c : cases) {
        const StationRun r = station({"--addr", c.addr, "--timeout", "500", "GetMaxVolume"}, false);
        EXPECT_EQ(r.exit, c.exit) << c.addr << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.addr << ": " << r.err;
    }
    close(held);
    EXPECT_EQ(station({"--addr", ptyPhone.address(), "GetMaxVolume"}, false).exit, 0);
}

TEST_F(Serial, APhoneThatGoesAwayFailsTheTransferAndLeavesNoFile) {
    std::string big(8 << 20, 'k');
    std::ofstream(ptyPhone.dir + "/sandbox/big.bin", std::ios::binary) << big;
    const pid_t child = spawn(
        {"--addr", ptyPhone.address(), "--timeout", "1000", "pull", "big.bin", dir + "/big.back"},
        "gone", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ptyPhone.stop();  // unplugged
    const StationRun r = finish(child, "gone");
    EXPECT_EQ(r.exit, 3) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/big.back"));
    EXPECT_NE(r.err.find("/dev/pts/"), std::string::npos) << "names the port: " << r.err;
    for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().string().find(".part-"), std::string::npos) << e.path();
    }
}

// The transfer fault table's line faults and a window's own, over the serial
// path, with the default window and one request at a time: with retries to
// spare (3) every transfer comes through; with none (0) a lost answer fails
// it; never a wrong file. A push that fails is judged once its station has
// left the port (the relay goes): the station deleted what it could, and the
// phone, seeing the station go, marks what is left unfinished.
struct SerialCase {
    int retries;
    int window;
};
class SerialFaults : public Serial, public testing::WithParamInterface<SerialCase> {};

TEST_P(SerialFaults, LineFaultsNeverPassAWrongFile) {
    const int retries = GetParam().retries;
    struct Row {
        std::string name;
        testkit::Fault fault;
        int ahead;
        bool losesTheAnswer;
    };
    std::vector<Row> rows;
    for (const FaultRow& r : kLineFaults) {
        rows.push_back({testkit::faultName(r.fault), r.fault, 0, r.losesTheAnswer});
    }
    for (const WindowFaultRow& r : windowFaults(GetParam().window)) {
        rows.push_back({r.name, r.fault, r.ahead, r.losesTheAnswer});
    }
    station::TransferOptions options;
    options.window = GetParam().window;
    std::string content(4001, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131);
    const std::string local = write("up.bin", content);
    std::ofstream(ptyPhone.dir + "/sandbox/down.bin", std::ios::binary) << content;
    for (Direction d : {Direction::Pull, Direction::Push}) {
        for (const Row& row : rows) {
            for (const Place& place : places(d, content.size())) {
                if (!swapShows(row.fault, d, content.size(), place.answer)) continue;
                const std::string tag = std::string(d == Direction::Push ? "push-" : "pull-") +
                                        row.name + "-" + place.name;
                const std::string pulled = dir + "/" + tag + ".bin";
                const std::string remote = ptyPhone.dir + "/sandbox/" + tag + ".bin";
                station::Outcome o;
                {
                    testkit::PtyRelay relay(ptyPhone.serialPath, row.fault, place.answer, 900,
                                            row.ahead);
                    ASSERT_FALSE(relay.path().empty());
                    station::Address a;
                    ASSERT_TRUE(station::parseAddress("serial:" + relay.path(), a));
                    station::Link link(a, 300, retries);
                    o = d == Direction::Push ? station::push(link, local, tag + ".bin", options)
                                             : station::pull(link, "down.bin", pulled, options);
                    EXPECT_TRUE(relay.fired()) << tag;
                }
                // The phone sees the station's end close: a partial file becomes unfinished.
                for (int i = 0; i < 150 && fs::exists(remote) && slurp(remote) != content; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const std::string where = d == Direction::Push ? remote : pulled;
                const std::optional<std::string> got =
                    fs::exists(where) ? std::optional<std::string>(slurp(where)) : std::nullopt;
                EXPECT_EQ(brokenPromise(o, d, got, content), "") << tag << ": " << o.message;
                if (row.fault == testkit::Fault::Cut) {
                    // The relay's line stays quiet for good: no attempt can come through.
                    EXPECT_EQ(o.exit, station::kLinkFailure) << tag << ": " << o.message;
                } else if (retries > 0) {
                    EXPECT_EQ(o.exit, station::kPassed) << tag << ": " << o.message;
                } else if (row.losesTheAnswer) {
                    EXPECT_EQ(o.exit, station::kLinkFailure) << tag << ": nothing to start again";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Retries, SerialFaults,
                         testing::Values(SerialCase{3, station::kDefaultWindow},
                                         SerialCase{0, station::kDefaultWindow}, SerialCase{3, 1},
                                         SerialCase{0, 1}),
                         [](const auto& p) {
                             return "retries_" + std::to_string(p.param.retries) + "_window_" +
                                    std::to_string(p.param.window);
                         });

// The station's end of the phone's pty, raw, as a station uses it.
class PtyStation {
  public:
    explicit PtyStation(const std::string& path)
        : mFd(open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        termios t{};
        if (mFd >= 0 && tcgetattr(mFd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(mFd, TCSANOW, &t);
        }
    }
    ~PtyStation() { leave(); }
    void leave() {
        if (mFd >= 0) close(mFd);
        mFd = -1;
    }
    // The answer to packet, or an empty one after 3 s.
    Bytes roundTrip(const Bytes& packet) {
        const std::vector<uint8_t> frame = hdlc::frame(packet);
        if (write(mFd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return {};
        while (mGot.empty()) {
            pollfd p{mFd, POLLIN, 0};
            uint8_t buf[4096];
            if (poll(&p, 1, 3000) <= 0) return {};
            const ssize_t n = read(mFd, buf, sizeof buf);
            if (n <= 0) return {};
            std::vector<std::vector<uint8_t>> got;
            mDeframer.feed(buf, static_cast<std::size_t>(n), got);
            for (auto& g : got) mGot.push_back(std::move(g));
        }
        Bytes out = std::move(mGot.front());
        mGot.pop_front();
        return out;
    }

  private:
    int mFd;
    hdlc::Deframer mDeframer;
    std::deque<Bytes> mGot;
};

// Waits up to 3 s for path to be there.
bool appears(const std::string& path) {
    for (int i = 0; i < 150 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(path);
}

// A station that leaves the pty mid-push, by closing its end or by being
// killed: the phone sees it go, as it would a pulled cable. Its file is
// kept unfinished, and the next station's write without an open of its own
// lands nowhere.
TEST_F(Serial, AStationThatLeavesThePtyEndsItsFileSession) {
    struct Case {
        const char* name;
        bool killed;
    };
    for (const Case& c : {Case{"closed.bin", false}, Case{"killed.bin", true}}) {
        SCOPED_TRACE(c.name);
        const std::string remote = ptyPhone.dir + "/sandbox/" + c.name;
        if (!c.killed) {
            PtyStation first(ptyPhone.serialPath);
            ASSERT_EQ(first.roundTrip(openFor(1, c.name)).at(4), 0);
            ASSERT_EQ(first.roundTrip(writeChunk("first")).at(4), 0);
        } else {
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            const pid_t child = fork();
            if (child == 0) {
                PtyStation first(ptyPhone.serialPath);
                const bool ok = first.roundTrip(openFor(1, c.name)).at(4) == 0 &&
                                first.roundTrip(writeChunk("first")).at(4) == 0;
                if (::write(ready[1], ok ? "y" : "n", 1) != 1) _exit(1);
                pause();
                _exit(0);
            }
            char said = 0;
            ASSERT_EQ(read(ready[0], &said, 1), 1);
            EXPECT_EQ(said, 'y');
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            close(ready[0]);
            close(ready[1]);
        }
        ASSERT_TRUE(appears(remote + ".unfinished"));
        PtyStation second(ptyPhone.serialPath);
        EXPECT_EQ(second.roundTrip(writeChunk("intruder")).at(4), 1);
        EXPECT_FALSE(fs::exists(remote));
        EXPECT_EQ(slurp(remote + ".unfinished"), "first");
    }
}

// A station that closes the port and opens it again at once: its first
// request is answered, not cleared away with what the last one left.
TEST_F(Serial, AStationThatComesBackAtOnceIsAnswered) {
    for (int i = 0; i < 300; ++i) {
        {
            PtyStation station(ptyPhone.serialPath);
            ASSERT_FALSE(station.roundTrip(writeChunk("x")).empty()) << "open number " << i;
        }
        // Back at every moment of the phone's clearing up after the last one.
        std::this_thread::sleep_for(std::chrono::microseconds(i % 60 * 5));
    }
}

// kolvane-station killed mid-push on the pty: the cut file is never under
// its name, so a later pull of it fails instead of passing a part.
TEST_F(Serial, AStationKilledMidPushLeavesTheFileUnfinished) {
    const std::string local = write("big.bin", std::string(8 << 20, 'k'));
    const std::string remote = ptyPhone.dir + "/sandbox/big.bin";
    const pid_t child =
        spawn({"--addr", ptyPhone.address(), "push", local, "big.bin"}, "killed", false);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (fs::file_size(remote, ec) > (1u << 20) && !ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    finish(child, "killed");
    ASSERT_TRUE(appears(remote + ".unfinished"));
    EXPECT_FALSE(fs::exists(remote));
    const StationRun r =
        station({"--addr", ptyPhone.address(), "pull", "big.bin", dir + "/big.back"}, false);
    EXPECT_NE(r.exit, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/big.back"));
}

// Whether an unprivileged user can open path now: as root, a child that
// became nobody (the node opened up to it first, as a dialout group would).
bool nobodyCanOpen(const std::string& path) {
    if (getuid() != 0) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }
    chmod(path.c_str(), 0666);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether path's tty is set for exclusive use (seen through a root or own open).
int exclusive(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int on = -1;
    if (fd >= 0) {
        ioctl(fd, TIOCGEXCL, &on);
        close(fd);
    }
    return on;
}

// A station takes the port for exclusive use and gives it up when it goes:
// the next station, not root, gets in. Killed, it cannot: the phone clears
// it when it sees the station go, as a USB port's last close does.
TEST_F(Serial, ExclusiveUseEndsWhenTheStationLeaves) {
    struct Case {
        const char* how;
        bool killed;
    };
    for (const Case& c : {Case{"closed", false}, Case{"killed", true}}) {
        SCOPED_TRACE(c.how);
        if (!c.killed) {
            EXPECT_EQ(station({"--addr", ptyPhone.address(), "GetMaxVolume"}, false).exit, 0);
        } else {
            std::ofstream(ptyPhone.dir + "/sandbox/big.bin", std::ios::binary)
                << std::string(8 << 20, 'k');
            const pid_t pulling = spawn({"--addr", ptyPhone.address(), "pull", "--window", "1",
                                         "big.bin", dir + "/big.back"},
                                        "excl", false);
            for (int i = 0; i < 300 && exclusive(ptyPhone.serialPath) != 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(exclusive(ptyPhone.serialPath), 1) << "the station holds it";
            kill(pulling, SIGKILL);
            finish(pulling, "excl");
        }
        for (int i = 0; i < 150 && exclusive(ptyPhone.serialPath) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(exclusive(ptyPhone.serialPath), 0);
        EXPECT_TRUE(nobodyCanOpen(ptyPhone.serialPath));
    }
}

// The station's serial transport gives up exclusive use on every way out,
// whatever the port: a pty of the test's own shows it.
TEST(SerialPort, ExclusiveUseIsGivenBackBeforeThePortCloses) {
    struct Case {
        const char* how;
        void (*leave)(std::unique_ptr<diaglink::SerialTransport>&);
    };
    const Case cases[] = {
        {"close", [](std::unique_ptr<diaglink::SerialTransport>& t) { t->close(); }},
        {"destroyed", [](std::unique_ptr<diaglink::SerialTransport>& t) { t.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const std::string path = ptsname(master);
        const int hold = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(hold, 0);
        auto port = std::make_unique<diaglink::SerialTransport>(path, 115200, 300);
        ASSERT_TRUE(port->open(300, [] { return false; }));
        int on = -1;
        ASSERT_EQ(ioctl(hold, TIOCGEXCL, &on), 0);
        EXPECT_EQ(on, 1);
        c.leave(port);
        ASSERT_EQ(ioctl(hold, TIOCGEXCL, &on), 0);
        EXPECT_EQ(on, 0);
        close(hold);
        close(master);
    }
}

}  // namespace
}  // namespace phonetest
