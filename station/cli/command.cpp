// One catalogued command or one raw packet, and push and pull: one phone each.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "station/cli/cli.h"
#include "station/cli/progress.h"
#include "station/core/files.h"
#include "station/core/json.h"
#include "station/run/commands.h"
#include "station/run/phone_lock.h"
#include "station/run/transfer.h"

namespace station::cli {

namespace {

// Fields go to stdout and a failure's message to stderr, so piped output holds results only; with
// json the message is also in the object, under "error". The outcome's exit is returned unchanged
// for the caller to exit with.
int printOutcome(const Outcome& o, bool json) {
    if (json) {
        nlohmann::json out = {{"exit", o.exit}, {"fields", fieldsJson(o.fields)}};
        if (!o.message.empty()) out["error"] = o.message;
        // The replace handler puts U+FFFD where a string is not valid UTF-8; the default handler
        // would throw on such bytes.
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        for (const Value& v : o.fields) std::cout << v.name << "=" << v.show() << "\n";
    }
    // On one line whatever it quotes: a phone's bytes do not shape the output.
    if (o.exit != kPassed && !o.message.empty())
        std::cerr << "kolvane-station: " << printable(o.message) << "\n";
    return o.exit;
}

// The one phone a command or a transfer goes to, claimed for this process
// (role names it to another that asks) while claim lives.
base::Status onePhone(const Options& o, const char* role, Phone& phone,
                      std::shared_ptr<PhoneClaim>& claim) {
    std::vector<Phone> phones;
    base::Status chosen = choosePhones(o, phones);
    if (!chosen) return chosen;
    if (phones.size() != 1) return {base::ErrorKind::Usage, "only run takes more than one phone"};
    phone = phones[0];
    return claimPhone(phone.address, role, claim);
}

}  // namespace

int doCommand(const Options& o) {
    Phone phone;
    std::shared_ptr<PhoneClaim> claim;
    const base::Status chosen = onePhone(o, "command", phone, claim);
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
    std::shared_ptr<PhoneClaim> claim;
    const bool pulling = o.subcommand == Subcommand::Pull;
    const base::Status chosen = onePhone(o, pulling ? "pull" : "push", phone, claim);
    if (!chosen) return fail(chosen);
    if (!pulling) {
        const std::string bad = checkPushSource(o.local);
        if (!bad.empty()) return usageError(bad);
    }
    Link link(phone.address, o.timeoutMs, o.retries);
    std::mutex printing;
    ProgressLine progress(stderr, isatty(2) == 1, 1, printing);
    TransferOptions transfers;
    transfers.maxBytes = o.maxBytes;
    transfers.window = o.window;
    transfers.progress = progress.callback(0);
    transfers.verify = o.verify;
    const Outcome out = pulling ? pull(link, o.remote, o.local, transfers)
                                : push(link, o.local, o.remote, transfers);
    progress.finish();
    return printOutcome(out, o.json);
}

}  // namespace station::cli
