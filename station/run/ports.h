#pragma once
// The USB serial ports a phone's diag interface can appear on, read from sysfs.

#include <string>
#include <vector>

namespace station {

struct PortInfo {
    std::string device;     // /dev/ttyUSB0
    std::string vendor;     // idVendor, 4 hex digits
    std::string product;    // idProduct
    std::string interface;  // bInterfaceNumber
    std::string serial;     // the USB device's serial number, when it has one
    std::string name;       // manufacturer and product strings, when there
    std::string byId;       // its /dev/serial/by-id link, when there is one
};

// Every tty under sysfs/class/tty whose device sits on a USB interface, by
// device name. The roots can point at a copy of the trees (tests use one).
std::vector<PortInfo> listPorts(const std::string& sysfs = "/sys", const std::string& dev = "/dev");

}  // namespace station
