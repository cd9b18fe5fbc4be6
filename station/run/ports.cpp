#include "station/run/ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace station {

namespace fs = std::filesystem;

namespace {

std::string readValue(const fs::path& file) {
    std::ifstream in(file);
    std::string v;
    std::getline(in, v);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
    return v;
}

// The nearest folder at or above dir that holds file, or empty.
fs::path above(fs::path dir, const char* file, const fs::path& root) {
    std::error_code ec;
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (fs::exists(dir / file, ec)) return dir;
        if (dir == root) break;
    }
    return {};
}

}  // namespace

std::vector<PortInfo> listPorts(const std::string& sysfs, const std::string& dev) {
    std::vector<PortInfo> out;
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(sysfs, ec);
    for (const auto& entry : fs::directory_iterator(fs::path(sysfs) / "class" / "tty", ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code e;
        const fs::path device = fs::canonical(entry.path() / "device", e);
        if (e) continue;  // a virtual terminal: no device behind it
        const fs::path interface = above(device, "bInterfaceNumber", root);
        if (interface.empty()) continue;  // not on USB
        const fs::path usb = above(interface.parent_path(), "idVendor", root);
        if (usb.empty()) continue;
        PortInfo p;
        p.device = (fs::path(dev) / name).string();
        p.vendor = readValue(usb / "idVendor");
        p.product = readValue(usb / "idProduct");
        p.interface = readValue(interface / "bInterfaceNumber");
        p.serial = readValue(usb / "serial");
        const std::string maker = readValue(usb / "manufacturer");
        const std::string product = readValue(usb / "product");
        p.name = maker + (maker.empty() || product.empty() ? "" : " ") + product;
        for (const auto& link : fs::directory_iterator(fs::path(dev) / "serial" / "by-id", e)) {
            std::error_code le;
            const fs::path target = fs::read_symlink(link.path(), le);
            if (!le && target.filename() == name) p.byId = link.path().string();
        }
        out.push_back(p);
    }
    std::sort(out.begin(), out.end(),
              [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
    return out;
}

}  // namespace station
