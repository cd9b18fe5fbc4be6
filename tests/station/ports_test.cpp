// Serial addresses, and the ports listing on a sysfs tree of the test's own:
// two USB serial devices (a ttyUSB behind an interface, a ttyACM on one) and
// a UART that is not on USB.
#include "station/run/ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "station/run/commands.h"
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
    for (const Case& c : cases) {
        Address a;
        ASSERT_EQ(parseAddress(c.text, a), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_TRUE(a.isSerial());
        EXPECT_EQ(a.serial, c.path);
        EXPECT_EQ(a.baud, c.baud);
        EXPECT_EQ(a.text(), std::string("serial:") + c.path);
    }
    Address tcp;
    ASSERT_TRUE(parseAddress("10.0.0.7:2500", tcp));
    EXPECT_FALSE(tcp.isSerial());
}

void put(const fs::path& file, const std::string& value) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << value << "\n";
}

TEST(Ports, OnlyUsbSerialDevicesAreListed) {
    testkit::TempDir dir("kolvane-sysfs");
    const fs::path sys = fs::path(dir.path()) / "sys";
    const fs::path dev = fs::path(dir.path()) / "dev";
    const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1";
    // A handset's diag port: ttyUSB0 on interface 2. The vendor and product
    // IDs here are invented: no maker holds them.
    put(usb / "1-2/idVendor", "f9c7");
    put(usb / "1-2/idProduct", "0d1a");
    put(usb / "1-2/serial", "a1b2c3");
    put(usb / "1-2/manufacturer", "Qelvor");
    put(usb / "1-2/product", "Handset");
    put(usb / "1-2/1-2:1.2/bInterfaceNumber", "02");
    fs::create_directories(usb / "1-2/1-2:1.2/ttyUSB0/tty/ttyUSB0");
    // A CDC ACM port: the tty's device is the interface itself.
    put(usb / "1-3/idVendor", "f9c7");
    put(usb / "1-3/idProduct", "0ac2");
    put(usb / "1-3/1-3:1.0/bInterfaceNumber", "00");
    // A UART on the board, and a virtual terminal with no device at all.
    fs::create_directories(sys / "devices/platform/serial8250/tty/ttyS0");
    fs::create_directories(sys / "class/tty/tty0");
    for (const auto& [name, device] :
         {std::pair<std::string, fs::path>{"ttyUSB0", usb / "1-2/1-2:1.2/ttyUSB0"},
          {"ttyACM0", usb / "1-3/1-3:1.0"},
          {"ttyS0", sys / "devices/platform/serial8250"}}) {
        fs::create_directories(sys / "class/tty" / name);
        fs::create_directory_symlink(device, sys / "class/tty" / name / "device");
    }
    fs::create_directories(dev / "serial/by-id");
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-Qelvor_Handset_a1b2c3-if02-port0");

    const std::vector<PortInfo> ports = listPorts(sys.string(), dev.string());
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
    EXPECT_EQ(ports[1].name, "Qelvor Handset");
    EXPECT_EQ(ports[1].byId, (dev / "serial/by-id/usb-Qelvor_Handset_a1b2c3-if02-port0").string());
    // No sysfs at all (a container): nothing, not a failure.
    EXPECT_TRUE(listPorts(dir.path() + "/none", dev.string()).empty());
}

}  // namespace
}  // namespace station
