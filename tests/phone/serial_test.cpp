// The station on a serial diag port: kolvane-phone serving its link on a
// pseudo-terminal, as a phone's USB diag interface reaches a PC.
#include <sys/file.h>

#include <filesystem>

#include "station/run/transfer.h"
#include "testkit/pty_relay.h"
#include "tests/phone/fault_table.h"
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
    EXPECT_EQ(slurp(dir + "/out/" + name + "/payload.back"), mPayload);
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
    for (const std::string& who :
         {phone.address(), secondTcp.address(), ptyPhone.address(), secondPty.address()}) {
        EXPECT_NE(r.out.find(who + ": 89 passed, 0 failed"), std::string::npos) << who << r.out;
    }
    EXPECT_EQ(slurp(dir + "/out/SN-PTY/payload.back"), mPayload);
    EXPECT_EQ(slurp(dir + "/out/SN-TCP/payload.back"), mPayload);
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

// The transfer fault table's line faults, over the serial path: with retries
// to spare (3) every transfer comes through; with none (0) a lost answer fails
// it; never a wrong file. A push that fails on a line is left out: a line has
// no end the phone sees, so its partial file stays under its name until the
// phone's next open (the phone and the station own that).
class SerialFaults : public Serial, public testing::WithParamInterface<int> {};

TEST_P(SerialFaults, LineFaultsNeverPassAWrongFile) {
    const int retries = GetParam();
    std::string content(4001, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131);
    const std::string local = write("up.bin", content);
    std::ofstream(ptyPhone.dir + "/sandbox/down.bin", std::ios::binary) << content;
    std::vector<Direction> directions = {Direction::Pull};
    if (retries > 0) directions.push_back(Direction::Push);
    for (Direction d : directions) {
        for (const FaultRow& row : kLineFaults) {
            for (int at : {0, 1, 3}) {  // the open, the first chunk, the last chunk
                const std::string tag = std::string(d == Direction::Push ? "push-" : "pull-") +
                                        testkit::faultName(row.fault) + "-" + std::to_string(at);
                testkit::PtyRelay relay(ptyPhone.serialPath, row.fault, at, 900);
                ASSERT_FALSE(relay.path().empty());
                station::Address a;
                ASSERT_TRUE(station::parseAddress("serial:" + relay.path(), a));
                station::Link link(a, 300, retries);
                const std::string pulled = dir + "/" + tag + ".bin";
                const std::string remote = ptyPhone.dir + "/sandbox/" + tag + ".bin";
                const station::Outcome o = d == Direction::Push
                                               ? station::push(link, local, tag + ".bin", {})
                                               : station::pull(link, "down.bin", pulled, {});
                EXPECT_TRUE(relay.fired()) << tag;
                const std::string where = d == Direction::Push ? remote : pulled;
                const std::optional<std::string> got =
                    fs::exists(where) ? std::optional<std::string>(slurp(where)) : std::nullopt;
                EXPECT_EQ(brokenPromise(o, d, got, content), "") << tag;
                if (retries > 0) {
                    EXPECT_EQ(o.exit, station::kPassed) << tag << ": " << o.message;
                } else if (row.losesTheAnswer) {
                    EXPECT_EQ(o.exit, station::kLinkFailure) << tag << ": nothing to start again";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Retries, SerialFaults, testing::Values(3, 0),
                         [](const auto& p) { return "retries_" + std::to_string(p.param); });

}  // namespace
}  // namespace phonetest
