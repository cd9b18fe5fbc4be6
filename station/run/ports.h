#pragma once
// The USB serial ports a phone's diag interface can appear on, read from sysfs.

#include <string>
#include <vector>

#include "base/status.h"

namespace station {

struct PortInfo {
    std::string device;     // /dev/ttyUSB0
    std::string vendor;     // idVendor, 4 hex digits
    std::string product;    // idProduct
    std::string interface;  // bInterfaceNumber
    std::string serial;     // the USB device's serial number, when it has one
    std::string name;       // manufacturer and product strings, when there
    std::string byId;       // its /dev/serial/by-id link, when there is one
    std::string stable;     // its /dev/kolvane/SERIAL[-ifNN] link, when there is one
};

// Every tty under sysfs/class/tty whose device sits on a USB interface, by
// device name. The roots can point at a copy of the trees (tests use one).
std::vector<PortInfo> listPorts(const std::string& sysfs = "/sys", const std::string& dev = "/dev");

// The port as an address file's line, serial:PATH [SERIAL]: by its stable
// name, else its by-id link, else its device. Empty when readAddressFile
// would not read it back as this port (a newline in a name).
std::string addressLine(const PortInfo& port);

// Writes every port a line, by way of a file beside path renamed over it: a
// reader sees the old file or the new one, never part of one.
base::Status writeAddressFile(const std::string& path, const std::vector<PortInfo>& ports);

}  // namespace station
