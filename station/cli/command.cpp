// One catalogued command or one raw packet, and push and pull: one phone each.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "station/cli/cli.h"
#include "station/core/files.h"
#include "station/core/json.h"
#include "station/run/commands.h"
#include "station/run/transfer.h"

namespace station::cli {

namespace {

// A progress bar on stderr when a person watches it, drawn at most ten times a second.
Progress progressBar() {
    if (!isatty(2)) return nullptr;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last = std::make_shared<Clock::time_point>(start - std::chrono::seconds(1));
    return [start, last](uint64_t done, uint64_t total) {
        const auto now = Clock::now();
        if (now - *last < std::chrono::milliseconds(100) && done != total) return;
        *last = now;
        const double s = std::chrono::duration<double>(now - start).count();
        const double rate = s > 0 ? done / s : 0;
        if (total > 0) {
            const int width = 30;
            const int filled = static_cast<int>(width * done / total);
            const double left = rate > 0 ? (total - done) / rate : 0;
            std::fprintf(stderr, "\r[%-*s] %llu/%llu bytes %.1f KB/s %.0fs left", width,
                         std::string(static_cast<std::size_t>(filled), '#').c_str(),
                         static_cast<unsigned long long>(done),
                         static_cast<unsigned long long>(total), rate / 1000, left);
        } else {
            std::fprintf(stderr, "\r%llu bytes %.1f KB/s", static_cast<unsigned long long>(done),
                         rate / 1000);
        }
        std::fflush(stderr);
    };
}

int printOutcome(const Outcome& o, bool json) {
    if (json) {
        nlohmann::json out = {{"exit", o.exit}, {"fields", fieldsJson(o.fields)}};
        if (!o.message.empty()) out["error"] = o.message;
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        for (const Value& v : o.fields) std::cout << v.name << "=" << v.show() << "\n";
    }
    // On one line whatever it quotes: a phone's bytes do not shape the output.
    if (o.exit != kPassed && !o.message.empty())
        std::cerr << "kolvane-station: " << printable(o.message) << "\n";
    return o.exit;
}

// The one phone a command or a transfer goes to.
base::Status onePhone(const Options& o, Phone& phone) {
    std::vector<Phone> phones;
    const base::Status chosen = choosePhones(o, phones);
    if (!chosen) return chosen;
    if (phones.size() != 1) return {base::ErrorKind::Usage, "only run takes more than one phone"};
    phone = phones[0];
    return base::Status::ok();
}

}  // namespace

int doCommand(const Options& o) {
    Phone phone;
    const base::Status chosen = onePhone(o, phone);
    if (!chosen) return fail(chosen);
    if (o.subcommand == Subcommand::Raw) {
        Bytes packet;
        for (const std::string& w : o.rawBytes) {
            int64_t b = 0;
            if (w.size() > 2 || !parseNumber("0x" + w, 0, 255, b))
                return usageError("raw takes hex bytes, got '" + printable(w) + "'");
            packet.push_back(static_cast<uint8_t>(b));
        }
        Link link(phone.address, o.timeoutMs, o.retries);
        return printOutcome(runRaw(link, packet), o.json);
    }
    Link link(phone.address, o.timeoutMs, o.retries);
    const Outcome out = runCommand(link, *o.command, o.args);
    if (out.exit == kUsage) return usageError(out.message);
    return printOutcome(out, o.json);
}

int doTransfer(const Options& o) {
    Phone phone;
    const base::Status chosen = onePhone(o, phone);
    if (!chosen) return fail(chosen);
    const bool pulling = o.subcommand == Subcommand::Pull;
    if (!pulling) {
        const std::string bad = checkPushSource(o.local);
        if (!bad.empty()) return usageError(bad);
    }
    Link link(phone.address, o.timeoutMs, o.retries);
    TransferOptions transfers;
    transfers.maxBytes = o.maxBytes;
    transfers.window = o.window;
    transfers.progress = progressBar();
    transfers.verify = o.verify;
    const Outcome out = pulling ? pull(link, o.remote, o.local, transfers)
                                : push(link, o.local, o.remote, transfers);
    if (transfers.progress) std::fputc('\n', stderr);
    return printOutcome(out, o.json);
}

}  // namespace station::cli
