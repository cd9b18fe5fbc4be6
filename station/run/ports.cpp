#include "station/run/ports.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/fd.h"
#include "station/plan/words.h"
#include "station/run/commands.h"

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

// Whether the link at link leads to the device at device: by its target's
// path (the trees under test hold no devices), else by the file it reaches.
bool leadsTo(const fs::path& link, const fs::path& device) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return false;
    const fs::path reached = target.is_absolute() ? target : link.parent_path() / target;
    if (reached.lexically_normal() == device.lexically_normal()) return true;
    return fs::equivalent(link, device, ec) && !ec;
}

// The links in folder that lead to device, by name.
std::vector<fs::path> linksTo(const fs::path& folder, const fs::path& device) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (leadsTo(entry.path(), device)) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The port's name under dev/kolvane: SERIAL when that link leads to this very
// port (a device with one port), else SERIAL-ifNN, else whatever link does.
std::string stableName(const fs::path& folder, const fs::path& device, const PortInfo& p) {
    const std::vector<fs::path> links = linksTo(folder, device);
    for (const std::string& wanted : {p.serial, p.serial + "-if" + p.interface}) {
        for (const fs::path& link : links) {
            if (!p.serial.empty() && link.filename() == wanted) return link.string();
        }
    }
    return links.empty() ? "" : links[0].string();
}

// A word splitLine reads back as it is.
std::string asWord(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\r\v\f\"'\\#") == std::string::npos) return word;
    std::string out = "\"";
    for (const char c : word) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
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
        const std::vector<fs::path> byId = linksTo(fs::path(dev) / "serial" / "by-id", p.device);
        if (!byId.empty()) p.byId = byId.back().string();
        p.stable = stableName(fs::path(dev) / "kolvane", p.device, p);
        out.push_back(p);
    }
    std::sort(out.begin(), out.end(),
              [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
    return out;
}

std::string addressLine(const PortInfo& p) {
    const std::string path = !p.stable.empty() ? p.stable : !p.byId.empty() ? p.byId : p.device;
    std::string address = "serial:" + path;
    // The last @ starts a speed: a path holding one gets the speed said.
    if (path.find('@') != std::string::npos)
        address += "@" + std::to_string(protocol::kDefaultBaud);
    // A serial that reads as the fixture's column is quoted: a quoted word is never one.
    const std::string serial =
        p.serial.rfind("fixture=", 0) == 0 ? "\"" + p.serial + "\"" : asWord(p.serial);
    std::string line = asWord(address) + (p.serial.empty() ? "" : " " + serial);
    std::vector<Word> words;
    std::string error;
    Address a;
    if (line.find('\n') != std::string::npos || !splitLine(line, words, error) ||
        words.size() != (p.serial.empty() ? 1u : 2u) || !parseAddress(words[0].text, a) ||
        a.serial != path || (!p.serial.empty() && words[1].text != p.serial)) {
        return "";
    }
    return line;
}

base::Status writeAddressFile(const std::string& path, const std::vector<PortInfo>& ports) {
    using base::ErrorKind;
    using base::Status;
    std::string text;
    for (const PortInfo& p : ports) {
        const std::string line = addressLine(p);
        if (line.empty()) {
            return {ErrorKind::Io, "the port " + p.device +
                                       " has a name an address file cannot hold; " + path +
                                       " is left as it was"};
        }
        text += line + "\n";
    }
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    base::Fd fd(mkstemp(temporary.data()));
    if (!fd) return Status::lastErrno(ErrorKind::Io, "cannot write the address file " + path);
    // The mode the file had, else the one a new file gets (mkstemp's is 0600).
    struct stat st;
    mode_t mode = 0;
    if (stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    const auto failed = [&](int error) {
        unlink(temporary.c_str());
        return Status::fromErrno(ErrorKind::Io, "cannot write the address file " + path, error);
    };
    if (fchmod(fd.get(), mode) != 0) return failed(errno);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd.get()) != 0) return failed(errno);
    if (close(fd.release()) != 0) return failed(errno);
    if (rename(temporary.c_str(), path.c_str()) != 0) return failed(errno);
    // The rename itself outlives a power cut once the folder is written.
    const base::Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) fsync(dir.get());
    return Status::ok();
}

}  // namespace station
