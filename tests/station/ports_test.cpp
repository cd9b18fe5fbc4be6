// Serial addresses, and the ports listing on a sysfs tree of the test's own:
// two USB serial devices (a ttyUSB behind an interface, a ttyACM on one) and
// a UART that is not on USB.
#include "station/run/ports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "station/run/commands.h"
#include "station/run/run.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace station {
namespace {

namespace fs = std::filesystem;

TEST(SerialAddresses, PathAndBaud) {
    struct Case {
        const char* text;
        bool ok;
        const char* path;
        int baud;
    };
    const Case cases[] = {
        {"serial:/dev/ttyUSB0", true, "/dev/ttyUSB0", 115200},
        {"serial:/dev/serial/by-id/usb-Qelvor_Handset-if02-port0@921600", true,
         "/dev/serial/by-id/usb-Qelvor_Handset-if02-port0", 921600},
        {"serial:/dev/ttyACM0@9600", true, "/dev/ttyACM0", 9600},
        {"serial:/dev/ttyUSB0@12345", false, "", 0},  // no such speed
        {"serial:/dev/ttyUSB0@", false, "", 0},
        {"serial:/dev/ttyUSB0@fast", false, "", 0},
        {"serial:ttyUSB0", false, "", 0},
        {"serial:", false, "", 0},
    };
    // The refused rows hold an empty path and a speed of 0 only as filler, since the loop moves on
    // before comparing them.
    for (const Case& c : cases) {
        Address a;
        // ASSERT ends the whole test at the first row that parses differently from what is
        // expected, and the streamed text says which row it was.
        ASSERT_EQ(parseAddress(c.text, a), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_TRUE(a.isSerial());
        EXPECT_EQ(a.serial, c.path);
        EXPECT_EQ(a.baud, c.baud);
        // text() leaves the speed out: the row with @921600 must give back "serial:" and the path
        // alone.
        EXPECT_EQ(a.text(), std::string("serial:") + c.path);
    }
    // A host and port must still parse and must not be taken for a serial port.
    Address tcp;
    ASSERT_TRUE(parseAddress("10.0.0.7:2500", tcp));
    EXPECT_FALSE(tcp.isSerial());
}

// Creates the missing folders above the file, so callers can name a deep path at once. The value
// gets a trailing newline, which the listing has to strip: the tests compare IDs and serials
// without one.
void put(const fs::path& file, const std::string& value) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << value << "\n";
}

// The sysfs and dev trees of the listing's test; usb is where its devices sit.
void makeTrees(const fs::path& sys, const fs::path& dev, const fs::path& usb) {
    // A handset's diag port: ttyUSB0 on interface 2. The vendor and product
    // IDs here are invented: no maker holds them.
    put(usb / "1-2/idVendor", "f9c7");
    put(usb / "1-2/idProduct", "0d1a");
    put(usb / "1-2/serial", "a1b2c3");
    put(usb / "1-2/manufacturer", "Qelvor");
    put(usb / "1-2/product", "Handset");
    // The tree depth matters here. The device link of ttyUSB0 points one level below the interface
    // folder and two below the folder with the IDs, while that of ttyACM0 points at the interface
    // itself. The listing has to find the same attributes from both starting points.
    put(usb / "1-2/1-2:1.2/bInterfaceNumber", "02");
    fs::create_directories(usb / "1-2/1-2:1.2/ttyUSB0/tty/ttyUSB0");
    // A CDC ACM port: the tty's device is the interface itself.
    put(usb / "1-3/idVendor", "f9c7");
    put(usb / "1-3/idProduct", "0ac2");
    // This device gets no serial, manufacturer or product file, so the listing also meets a USB
    // port where those cannot be read.
    put(usb / "1-3/1-3:1.0/bInterfaceNumber", "00");
    // A UART on the board, and a virtual terminal with no device at all.
    fs::create_directories(sys / "devices/platform/serial8250/tty/ttyS0");
    // tty0 is left out of the loop below, so it never gets a device link.
    fs::create_directories(sys / "class/tty/tty0");
    for (const auto& [name, device] :
         {std::pair<std::string, fs::path>{"ttyUSB0", usb / "1-2/1-2:1.2/ttyUSB0"},
          {"ttyACM0", usb / "1-3/1-3:1.0"},
          {"ttyS0", sys / "devices/platform/serial8250"}}) {
        fs::create_directories(sys / "class/tty" / name);
        // The link goes inside the class/tty folder made on the line before, which must exist
        // first.
        fs::create_directory_symlink(device, sys / "class/tty" / name / "device");
    }
    fs::create_directories(dev / "serial/by-id");
    // The target is relative to the link's own folder: two levels up from dev/serial/by-id is dev,
    // so it means dev/ttyUSB0. Nothing creates that file, so the link dangles, and the listing has
    // to match it to its port without the target being there.
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-Qelvor_Handset_a1b2c3-if02-port0");
}

// Four names stand under class/tty and two are expected back: ttyS0 has a device but no USB device
// above it, and tty0 has no device. The results are checked by index, so the order is part of the
// test too, with ttyACM0 ahead of ttyUSB0.
TEST(Ports, OnlyUsbSerialDevicesAreListed) {
    testkit::TempDir dir("kolvane-sysfs");
    const fs::path sys = fs::path(dir.path()) / "sys";
    const fs::path dev = fs::path(dir.path()) / "dev";
    const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";
    makeTrees(sys, dev, usb);

    const std::vector<PortInfo> ports = listPorts(sys.string(), dev.string());
    // The size is asserted, not just expected, because the lines below index into the vector.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].device, (dev / "ttyACM0").string());
    EXPECT_EQ(ports[0].vendor + ":" + ports[0].product, "f9c7:0ac2");
    EXPECT_EQ(ports[0].interface, "00");
    EXPECT_EQ(ports[0].serial, "");
    EXPECT_EQ(ports[0].byId, "");
    EXPECT_EQ(ports[1].device, (dev / "ttyUSB0").string());
    EXPECT_EQ(ports[1].vendor + ":" + ports[1].product, "f9c7:0d1a");
    EXPECT_EQ(ports[1].interface, "02");
    EXPECT_EQ(ports[1].serial, "a1b2c3");
    // The name is the manufacturer and the product joined by one space.
    EXPECT_EQ(ports[1].name, "Qelvor Handset");
    // The port carries the path of the link itself, not the device that the link leads to.
    EXPECT_EQ(ports[1].byId, (dev / "serial/by-id/usb-Qelvor_Handset_a1b2c3-if02-port0").string());
    // No sysfs at all (a container): nothing, not a failure.
    EXPECT_TRUE(listPorts(dir.path() + "/none", dev.string()).empty());
}

// The same trees with a device of two ports, d4e5 (ttyUSB1 on interface 0,
// ttyUSB2 on 1), and the links the udev rule makes for it under dev/kolvane:
// d4e5 for its first port, d4e5-ifNN for each. ttyUSB0 has a by-id link only.
class StablePorts : public ::testing::Test {
  protected:
    void SetUp() override {
        makeTrees(sys, dev, usb);
        const fs::path two = usb / "1-4";
        put(two / "idVendor", "f9c7");
        put(two / "idProduct", "0d1b");
        put(two / "serial", "d4e5");
        for (const auto& [tty, interface] :
             {std::pair<std::string, std::string>{"ttyUSB1", "00"}, {"ttyUSB2", "01"}}) {
            // The folder name takes the interface number without its first digit: "01" becomes
            // "1", giving 1-4:1.1, while bInterfaceNumber keeps both digits. That holds only for
            // numbers below 10.
            const fs::path at = two / ("1-4:1." + interface.substr(1));
            put(at / "bInterfaceNumber", interface);
            fs::create_directories(at / tty);
            fs::create_directories(sys / "class/tty" / tty);
            // As with ttyUSB0, the device link points at the tty's folder below the interface, so
            // the IDs and the serial are two levels up.
            fs::create_directory_symlink(at / tty, sys / "class/tty" / tty / "device");
        }
        fs::create_directories(dev / "kolvane");
        // ttyUSB1 gets two links, so the listing has to choose between them. These links dangle as
        // well, since no tty files are made under dev.
        fs::create_symlink("../ttyUSB1", dev / "kolvane/d4e5");
        fs::create_symlink("../ttyUSB1", dev / "kolvane/d4e5-if00");
        fs::create_symlink("../ttyUSB2", dev / "kolvane/d4e5-if01");
        // No ttyUSB9 exists under class/tty, so this link must neither add a port nor be given to
        // another one.
        fs::create_symlink("../ttyUSB9", dev / "kolvane/f0f0");  // a phone unplugged
    }

    // dir has to stay the first of these members. They are initialised in the order of
    // declaration, sys and dev are built from its path, and usb is built from sys.
    testkit::TempDir dir{"kolvane-stable"};
    const fs::path sys = fs::path(dir.path()) / "sys";
    const fs::path dev = fs::path(dir.path()) / "dev";
    const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";
};

TEST_F(StablePorts, EachPortByTheSerialAloneWhenThatIsItElseByItsInterface) {
    struct Case {
        const char* tty;
        std::string stable;
        std::string byId;
    };
    // The rows stand in the order the listing returns, since row i is compared with port i.
    // ttyUSB1 could go by d4e5 or d4e5-if00, and the shorter name is wanted.
    const Case cases[] = {
        {"ttyACM0", "", ""},
        {"ttyUSB0", "", (dev / "serial/by-id/usb-Qelvor_Handset_a1b2c3-if02-port0").string()},
        {"ttyUSB1", (dev / "kolvane/d4e5").string(), ""},
        // d4e5 is the device's other port: this one is known by its interface.
        {"ttyUSB2", (dev / "kolvane/d4e5-if01").string(), ""},
    };
    const std::vector<PortInfo> ports = listPorts(sys.string(), dev.string());
    ASSERT_EQ(ports.size(), std::size(cases));
    for (std::size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(cases[i].tty);
        EXPECT_EQ(ports[i].device, (dev / cases[i].tty).string());
        EXPECT_EQ(ports[i].stable, cases[i].stable);
        EXPECT_EQ(ports[i].byId, cases[i].byId);
    }
}

TEST_F(StablePorts, TheAddressFileReadsBackAsThePhones) {
    const std::string file = dir.path() + "/phones";
    // This earlier line must be gone afterwards: the file is expected to read back as the four
    // ports and not as five entries.
    put(file, "10.0.0.1:2500 OLD-1");
    // The mode is set outright so that the umask has no say in it and the check at the end
    // compares with a known value.
    chmod(file.c_str(), 0640);
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    ASSERT_TRUE(writeAddressFile(file, listPorts(sys.string(), dev.string())));
    std::vector<Phone> phones;
    const base::Status read = readAddressFile(file, phones);
    ASSERT_TRUE(read) << read.message();
    struct Want {
        std::string path;
        std::string serial;
    };
    // Each port is written under the best name it has: the link under dev/kolvane, else the by-id
    // link, else the plain device path. The two ports of d4e5 share a serial and differ only by
    // path.
    const Want want[] = {
        {(dev / "ttyACM0").string(), ""},
        {(dev / "serial/by-id/usb-Qelvor_Handset_a1b2c3-if02-port0").string(), "a1b2c3"},
        {(dev / "kolvane/d4e5").string(), "d4e5"},
        {(dev / "kolvane/d4e5-if01").string(), "d4e5"},
    };
    ASSERT_EQ(phones.size(), std::size(want));
    for (std::size_t i = 0; i < phones.size(); ++i) {
        EXPECT_EQ(phones[i].address.serial, want[i].path);
        EXPECT_EQ(phones[i].address.baud, protocol::kDefaultBaud);
        EXPECT_EQ(phones[i].serial, want[i].serial);
    }
    // Renamed over the old file, which keeps its mode; nothing left beside it.
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // A new inode shows that another file took the old one's place, rather than the old one being
    // rewritten where it was.
    EXPECT_NE(after.st_ino, before.st_ino);
    // The mask drops the file type bits of st_mode and keeps the permission bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        left.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no set order, so they are sorted before the
    // comparison. A temporary file left behind would show up as a fourth name.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"dev", "phones", "sys"}));

    // A folder that is not there: named, and nothing written.
    const base::Status none =
        writeAddressFile(dir.path() + "/none/phones", listPorts(sys.string(), dev.string()));
    EXPECT_EQ(none.message(), "cannot write the address file " + dir.path() +
                                  "/none/phones: No such file or directory");
}

// Whatever the names, a line reads back as the port it was written for.
TEST(AddressLines, ReadBackAsThePortWhateverTheNames) {
    struct Case {
        std::string path;  // the port's stable name
        std::string serial;
        std::string line;  // empty: no line can hold it
    };
    const Case cases[] = {
        {"/dev/kolvane/SN1", "SN1", "serial:/dev/kolvane/SN1 SN1"},
        {"/dev/ttyUSB0", "", "serial:/dev/ttyUSB0"},
        {"/dev/kolvane/SN 2", "SN 2", "\"serial:/dev/kolvane/SN 2\" \"SN 2\""},
        {"/dev/kolvane/a@1", "a@1", "serial:/dev/kolvane/a@1@115200 a@1"},
        {"/dev/kolvane/q", "say \"hi\" \\o/", "serial:/dev/kolvane/q \"say \\\"hi\\\" \\\\o/\""},
        {"/dev/kolvane/h", "#7", "serial:/dev/kolvane/h \"#7\""},
        {"/dev/kolvane/f", "fixture=1", "serial:/dev/kolvane/f \"fixture=1\""},
        {"/dev/kolvane/n", "two\nlines", ""},
    };
    testkit::TempDir dir("kolvane-lines");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        PortInfo p;
        p.device = "/dev/ttyUSB0";
        p.stable = c.path;
        p.serial = c.serial;
        EXPECT_EQ(addressLine(p), c.line);
        const std::string file = dir.path() + "/phones";
        const base::Status written = writeAddressFile(file, {p});
        if (c.line.empty()) {
            EXPECT_FALSE(written);
            continue;
        }
        ASSERT_TRUE(written) << written.message();
        std::vector<Phone> phones;
        ASSERT_TRUE(readAddressFile(file, phones));
        ASSERT_EQ(phones.size(), 1u);
        EXPECT_EQ(phones[0].address.serial, c.path);
        EXPECT_EQ(phones[0].serial, c.serial);
    }
}

// A line's optional fixture column, named so it never reads as a serial.
TEST(AddressLines, AFixtureAddressIsAColumnOfItsOwn) {
    struct Case {
        const char* line;
        const char* serial;
        const char* fixture;
        const char* error;  // empty: read
    } const cases[] = {
        {"127.0.0.1:2500 SN1 fixture=gpib0::5", "SN1", "gpib0::5", ""},
        {"127.0.0.1:2500 fixture=/run/psu-3", "", "/run/psu-3", ""},
        {"127.0.0.1:2500 SN1", "SN1", "", ""},
        {"127.0.0.1:2500 \"fixture=7\"", "fixture=7", "", ""},
        {"127.0.0.1:2500 SN1 fixture=", "", "", "fixture= needs an address"},
        {"127.0.0.1:2500 SN1 SN2 fixture=a", "", "", "not HOST:PORT [SERIAL] [fixture=ADDRESS]"},
        // What a fixture program is given: printable, bounded, as the panel's tile takes it.
        {"127.0.0.1:2500 fixture=tcp:\x7f", "", "", "is not printable text without spaces"},
        {"127.0.0.1:2500 fixture=caf\xc3\xa9", "", "", "is not printable text without spaces"},
        {"", "", "", "a fixture address holds at most 128 bytes"},  // the line made below
    };
    testkit::TempDir dir("kolvane-lines");
    const std::string file = dir.path() + "/phones";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line =
            *c.line != '\0' ? c.line : "127.0.0.1:2500 fixture=" + std::string(129, 'a');
        std::ofstream(file) << line << "\n";
        std::vector<Phone> phones;
        const base::Status read = readAddressFile(file, phones);
        if (*c.error != '\0') {
            EXPECT_NE(read.message().find(c.error), std::string::npos) << read.message();
            continue;
        }
        ASSERT_TRUE(read) << read.message();
        ASSERT_EQ(phones.size(), 1u);
        EXPECT_EQ(phones[0].serial, c.serial);
        EXPECT_EQ(phones[0].fixture, c.fixture);
    }
}

struct Ran {
    // Stays -1 when the program could not be started or was ended by a signal, so it matches no
    // expected exit code.
    int exit = -1;
    std::string out, err;
};

// A file that is not there gives an empty string, which the ports test relies on when it reads the
// address file before one is written.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Ran station(const std::string& dir, std::vector<std::string> args) {
    testkit::Launch l;
    l.argv = {KOLVANE_STATION};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    l.home = dir;
    l.out = dir + "/out.txt";
    l.err = dir + "/err.txt";
    const testkit::Ran r = testkit::run(l);
    return {r.exit, r.out, r.err};
}

// The cases run in order and share one address file. The first two must not create it, the third
// writes it, and the fourth, finding no ports, must leave what the third wrote.
TEST_F(StablePorts, PortsShowsTheStableNameAndWritesTheAddressFile) {
    const std::string file = dir.path() + "/phones";
    const std::string stable = (dev / "kolvane/d4e5-if01").string();
    struct Case {
        const char* why;
        std::vector<std::string> args;
        int exit;
        std::string shows;     // in stdout
        std::string tells;     // in stderr
        std::string lastLine;  // of the address file after; empty: no file
    };
    // Lines are written in the order of the listing, so ttyUSB2, known by its interface, comes
    // last.
    const std::string last = "serial:" + stable + " d4e5\n";
    const std::string none = dir.path() + "/none";
    const Case cases[] = {
        {"the listing", {}, 0, "interface 01  serial d4e5  " + stable, "", ""},
        {"as JSON", {"--json"}, 0, "\"stable\": \"" + stable + "\"", "", ""},
        {"the file", {"--address-file", file}, 0, "", "4 ports written to " + file, last},
        {"no ports: the file is kept",
         {"--address-file", file, "--sysfs", none},
         1,
         "no USB serial ports",
         "no USB serial ports: " + file + " is left as it was",
         last},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> args = {"ports", "--dev", dev.string()};
        // The test's sysfs tree is passed unless the case names its own, as the last one does to
        // find no ports.
        if (std::find(c.args.begin(), c.args.end(), "--sysfs") == c.args.end())
            args.insert(args.end(), {"--sysfs", sys.string()});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran r = station(dir.path(), args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.tells), std::string::npos) << r.err;
        const std::string held = slurp(file);
        if (c.lastLine.empty()) {
            EXPECT_FALSE(fs::exists(file));
        } else {
            // The sizes are unsigned, so without this check a file shorter than the expected line
            // would make the subtraction below wrap round.
            ASSERT_GE(held.size(), c.lastLine.size());
            EXPECT_EQ(held.substr(held.size() - c.lastLine.size()), c.lastLine);
        }
    }
}

}  // namespace
}  // namespace station
