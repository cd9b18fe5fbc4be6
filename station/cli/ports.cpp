// ports: the USB serial ports a phone's diag interface can be on.
#include "station/run/ports.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "station/cli/cli.h"

namespace station::cli {

// Prints the ports first, as JSON or as text, and only then turns to the address file, so the list
// is out even when that file can't be written. An empty list alone still returns kPassed; it
// counts as a failure only when an address file was asked for.
int doPorts(const Options& o) {
    const std::vector<PortInfo> ports = listPorts(o.sysfs, o.dev);
    if (o.json) {
        nlohmann::json all = nlohmann::json::array();
        for (const PortInfo& p : ports) {
            // Each key is present for every port, with an empty string where nothing is known,
            // while the text form leaves out the empty fields from the serial on.
            all.push_back({{"device", p.device},
                           {"vendor", p.vendor},
                           {"product", p.product},
                           {"interface", p.interface},
                           {"serial", p.serial},
                           {"name", p.name},
                           {"by_id", p.byId},
                           {"stable", p.stable}});
        }
        // With replace, bytes that are not UTF-8 become U+FFFD; the default handler would throw on
        // them.
        std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (ports.empty()) {
        std::cout << "no USB serial ports\n";
    } else {
        for (const PortInfo& p : ports) {
            std::cout << printable(p.device) << "  " << printable(p.vendor) << ":"
                      << printable(p.product) << "  interface " << printable(p.interface)
                      << (p.serial.empty() ? "" : "  serial " + printable(p.serial))
                      << (p.name.empty() ? "" : "  " + printable(p.name))
                      << (p.stable.empty() ? "" : "  " + printable(p.stable))
                      << (p.byId.empty() ? "" : "  " + printable(p.byId)) << "\n";
        }
    }
    if (o.addressFile.empty()) return kPassed;
    // No ports is most often phones not plugged in yet: the file a service
    // reads is kept rather than emptied.
    if (ports.empty()) {
        tell("no USB serial ports: " + o.addressFile + " is left as it was");
        return kFailed;
    }
    if (const base::Status written = writeAddressFile(o.addressFile, ports); !written)
        return fail(written);
    // Told on stderr, so that stdout holds just the list and --json output stays parseable.
    std::cerr << "kolvane-station: " << ports.size() << (ports.size() == 1 ? " port" : " ports")
              << " written to " << printable(o.addressFile) << "\n";
    return kPassed;
}

}  // namespace station::cli
