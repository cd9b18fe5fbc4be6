// kolvane-phone --timing: discovery, Wi-Fi, a capture and the keys take the
// time the file gives, and a file it cannot use stops it with where.
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/peer.h"
#include "testkit/temp_dir.h"
#include "tests/phone/phone_fixture.h"

namespace phonetest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Short delays; the deadline is for a loaded machine. An answer that is ready
// before its delay is a fault whatever the load, so only that bound is tight.
constexpr milliseconds kDiscovery{600};
constexpr milliseconds kConnect{400};
constexpr milliseconds kCapture{300};
constexpr std::array<milliseconds, 3> kKeyAt{milliseconds(300), milliseconds(700),
                                             milliseconds(1100)};
const std::vector<int> kKeys = {116, 114, 1};  // the fixture's keys file
constexpr auto kDeadline = std::chrono::seconds(15);
const std::string kTargetMac = "02:1A:7D:DA:71:13";

std::string ms(milliseconds d) {
    return std::to_string(d.count()) + "ms";
}

class TimedPhone : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string timing = files.path() + "/timing";
        // Comments, blank lines and tabs as a person writes them.
        std::ofstream(timing) << "# short delays, for tests\n\n"
                              << "bluetooth.discovery " << ms(kDiscovery) << "  # the target\n"
                              << "wifi.connect\t" << ms(kConnect) << "\n"
                              << "   camera.capture " << ms(kCapture) << "\n"
                              << "keys " << ms(kKeyAt[0]) << " " << ms(kKeyAt[1]) << " "
                              << ms(kKeyAt[2]) << "\n";
        phone.extraArgs = {"--timing", timing};
        phone.start();
        ASSERT_NE(phone.port, 0);
        pc.emplace(phone.port);
    }

    Bytes ask(const Bytes& packet) {
        Bytes rsp = pc->roundTrip(packet);
        EXPECT_FALSE(rsp.empty()) << pc->lastError;
        rsp.resize(std::max<std::size_t>(rsp.size(), 13));  // a missing answer reads as zeros
        return rsp;
    }

    // Asks again until ready(answer) holds: how long after since that answer
    // came, or nothing by the deadline.
    std::optional<milliseconds> pollUntil(const Bytes& packet, Clock::time_point since,
                                          const std::function<bool(const Bytes&)>& ready) {
        while (Clock::now() - since < kDeadline) {
            if (ready(ask(packet)))
                return std::chrono::duration_cast<milliseconds>(Clock::now() - since);
            std::this_thread::sleep_for(milliseconds(20));
        }
        return std::nullopt;
    }

    testkit::TempDir files{"kolvane-timing"};
    PhoneProcess phone;
    std::optional<testkit::Peer> pc;
};

Bytes withText(uint16_t code, const std::string& text) {
    Bytes payload(text.begin(), text.end());
    payload.push_back(0);
    return request(code, payload);
}

bool hasMac(const Bytes& a) {
    return a.at(5) != 0;
}
bool targetFound(const Bytes& a) {
    return a.at(4) == 1;
}

// Either answer can be the first to tell the target is there; a discovery
// after Bluetooth went off and on starts again from nothing.
TEST_F(TimedPhone, DiscoveryFindsTheTargetOnlyAfterItsDelay) {
    struct Case {
        const char* watched;
        Bytes poll;
        bool (*ready)(const Bytes&);
    };
    const Case cases[] = {
        {"GetSearchBTMac", request(0xFF89), hasMac},
        {"SearchTargetResult", request(0xFFBB), targetFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.watched);
        ASSERT_EQ(ask(request(0xFF87, {1})).at(4), 0);          // BlueToothContrl on
        ASSERT_EQ(ask(withText(0xFFBA, kTargetMac)).at(4), 0);  // SearchTargetMac
        const auto start = Clock::now();
        ASSERT_EQ(ask(request(0xFF88)).at(4), 0);  // StartBluetoothDiscovery
        const auto found = pollUntil(c.poll, start, c.ready);
        ASSERT_TRUE(found) << "not found within the deadline";
        EXPECT_GE(*found, kDiscovery);
        // Once found, both say so.
        const Bytes mac = ask(request(0xFF89));
        EXPECT_EQ(std::string(mac.begin() + 5, mac.begin() + 22), kTargetMac);
        EXPECT_EQ(ask(request(0xFFBB)).at(4), 1);
        ASSERT_EQ(ask(request(0xFF87, {0})).at(4), 0);  // BlueToothContrl off
    }
}

// Each poll takes the keys pressed since the one before: every key once, in
// order, none before its offset, over more than one poll; a new key test
// presses them again from its own start.
TEST_F(TimedPhone, KeysArriveOneByOneAtTheirOffsets) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("key test " + std::to_string(round + 1));
        const auto start = Clock::now();
        ASSERT_EQ(ask(request(0xFFB1)).at(4), 0);  // StartKeyTest
        std::vector<int> seen;
        std::vector<milliseconds> at;
        int pollsWithKeys = 0;
        while (seen.size() < kKeys.size() && Clock::now() - start < kDeadline) {
            const Bytes a = ask(request(0xFF9A));  // GetPressKeyValue
            const auto now = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
            bool any = false;
            for (std::size_t i = 5; i < 13 && a[i] != 0; ++i) {
                seen.push_back(a[i]);
                at.push_back(now);
                any = true;
            }
            pollsWithKeys += any ? 1 : 0;
            std::this_thread::sleep_for(milliseconds(20));
        }
        ASSERT_EQ(seen, kKeys);
        for (std::size_t i = 0; i < kKeys.size(); ++i)
            EXPECT_GE(at[i], kKeyAt[i]) << "key " << kKeys[i] << " came before its offset";
        EXPECT_GE(pollsWithKeys, 2) << "all the keys came in one poll";
        const Bytes after = ask(request(0xFF9A));
        EXPECT_EQ(Bytes(after.begin() + 5, after.begin() + 13), Bytes(8, 0)) << "a key taken twice";
        ASSERT_EQ(ask(request(0xFFCD)).at(4), 0);  // StopKeyTest
    }
}

TEST_F(TimedPhone, WifiConnectsOnlyAfterItsDelay) {
    const auto rssi = [](const Bytes& a) {
        return static_cast<int32_t>(a.at(5) | a.at(6) << 8 | a.at(7) << 16 |
                                    static_cast<uint32_t>(a.at(8)) << 24);
    };
    ASSERT_EQ(ask(request(0xFF8D, {1})).at(4), 0);  // SetWifiStatus on
    const auto start = Clock::now();
    ASSERT_EQ(ask(withText(0xFF8E, "line-ap")).at(4), 0);  // ConnectWifiAP
    Bytes info;
    const auto connected = pollUntil(request(0xFF8F), start, [&](const Bytes& a) {
        info = a;
        return rssi(a) != 0;
    });
    ASSERT_TRUE(connected) << "no connection within the deadline";
    EXPECT_GE(*connected, kConnect);
    EXPECT_LT(rssi(info), 0);
    EXPECT_NE(info.at(9) | info.at(11), 0) << "connected with no rate or channel";
    ASSERT_EQ(ask(request(0xFF8D, {0})).at(4), 0);  // SetWifiStatus off: the connection goes
    EXPECT_EQ(rssi(ask(request(0xFF8F))), 0);
}

TEST_F(TimedPhone, ACaptureAnswersAfterItsDelay) {
    ASSERT_EQ(ask(request(0xFF7C, {1, 0})).at(4), 0);  // TurnOnCamera
    const auto start = Clock::now();
    EXPECT_EQ(ask(request(0xFF9C)).at(4), 0);  // CaptureImage
    const auto took = Clock::now() - start;
    EXPECT_GE(took, kCapture);
    EXPECT_LT(took, kDeadline);
    // The phone goes on answering after it.
    EXPECT_EQ(ask(request(0xFFCC)).at(5), 15);  // GetMaxVolume
}

// kolvane-phone with this timing file; its exit code and what it said.
std::pair<int, std::string> startWith(const std::string& timing, const std::string& dir) {
    testkit::Launch launch;
    launch.argv = {KOLVANE_PHONE, "--addr", "127.0.0.1:0", "--sandbox", dir, "--timing", timing};
    launch.home = dir;
    launch.err = dir + "/err";
    // Bounded, so a phone that goes on serving fails the test instead of hanging it.
    const testkit::Ran r = testkit::run(launch, std::chrono::seconds(30));
    return {r.exit, r.err};
}

TEST(PhoneTimingFile, AFileItCannotUseIsExit2NamingWhere) {
    testkit::TempDir dir("kolvane-timing-bad");
    struct Case {
        const char* what;
        std::string text;
        std::string says;  // after "kolvane-phone: FILE"
    };
    const Case cases[] = {
        {"an unknown name", "wifi.connect 1s\nblutooth.discovery 2s\n",
         ":2: unknown name blutooth.discovery (known: bluetooth.discovery, wifi.connect, "
         "camera.capture, keys)"},
        {"a unit it does not know", "# the line\n\nwifi.connect 5sec\n", ":3: bad duration 5sec"},
        {"no unit", "camera.capture 400\n", ":1: bad duration 400"},
        {"a fraction", "camera.capture 1.5s\n", ":1: bad duration 1.5s"},
        {"a negative", "camera.capture -1s\n", ":1: bad duration -1s"},
        {"too long to hold", "camera.capture 99999999999999ms\n", ":1: bad duration"},
        {"no duration", "wifi.connect # soon\n", ":1: wifi.connect takes one duration"},
        {"two durations", "wifi.connect 1s 2s\n", ":1: wifi.connect takes one duration"},
        {"keys with none", "keys\n", ":1: keys takes one duration a key"},
        {"a key before the one before", "keys 1s 500ms\n", ":1: keys: 500ms comes before 1s"},
        {"a name twice", "keys 1s\nwifi.connect 1s\nkeys 2s\n",
         ":3: keys given again (first at line 1)"},
        {"not text", std::string("keys 1s\n\xff\xfe\n", 11), ": not a text file"},
        {"over its bound", "# " + std::string(1 << 20, 'x') + "\n",
         ": cannot read it: larger than 1048576 bytes"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.path() + "/timing" + std::to_string(n++);
        std::ofstream(file, std::ios::binary) << c.text;
        const auto [code, said] = startWith(file, dir.path());
        EXPECT_EQ(code, 2) << said;
        EXPECT_NE(said.find("kolvane-phone: " + file + c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("Exception"), std::string::npos) << said;
    }
    // An endless device is refused at its bound, not read to its end.
    const auto [endless, told] = startWith("/dev/zero", dir.path());
    EXPECT_EQ(endless, 2) << told;
    EXPECT_NE(told.find("kolvane-phone: /dev/zero: cannot read it: larger than 1048576 bytes"),
              std::string::npos)
        << told;
    const std::string missing = dir.path() + "/none";
    const auto [code, said] = startWith(missing, dir.path());
    EXPECT_EQ(code, 2) << said;
    EXPECT_NE(said.find("kolvane-phone: " + missing + ": no such file"), std::string::npos) << said;
}

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// make run plays the shipped files together: the phone takes the timing file,
// presses the keys the sequence waits for, and there is an answer for every
// prompt, the LED variant failing only the LED check.
TEST(ShippedSequence, ItsFilesAgree) {
    const std::string dir = KOLVANE_SEQUENCES;
    PhoneProcess phone;
    phone.extraArgs = {"--timing", dir + "/factory.timing"};
    phone.start();
    EXPECT_NE(phone.port, 0) << phone.log();
    phone.stop();

    std::vector<std::string> prompts;
    std::string keysSet;
    for (const std::string& line : linesOf(dir + "/factory.seq")) {
        if (line.rfind("prompt ", 0) == 0) prompts.push_back(line);
        if (line.rfind("set KEYS ", 0) == 0) keysSet = line.substr(9);
    }
    std::multiset<std::string> pressed, awaited;
    std::ifstream keys(dir + "/factory.keys");
    for (std::string k; keys >> k;) pressed.insert(k);
    std::stringstream list(keysSet);
    for (std::string k; std::getline(list, k, ',');) awaited.insert(k);
    EXPECT_FALSE(awaited.empty()) << "no set KEYS in factory.seq";
    EXPECT_EQ(pressed, awaited);

    const std::vector<std::string> pass = linesOf(dir + "/factory.answers");
    const std::vector<std::string> led = linesOf(dir + "/factory-led-fails.answers");
    ASSERT_EQ(pass.size(), prompts.size());
    ASSERT_EQ(led.size(), prompts.size());
    for (std::size_t i = 0; i < prompts.size(); ++i) {
        SCOPED_TRACE(prompts[i]);
        EXPECT_EQ(pass[i], "pass");
        EXPECT_EQ(led[i], prompts[i].find("LED") != std::string::npos ? "fail" : "pass");
    }
}

}  // namespace
}  // namespace phonetest
