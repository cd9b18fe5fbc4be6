// serve: the operator panel on the phones, until SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "station/cli/cli.h"
#include "station/cli/config.h"
#include "station/panel/panel.h"

namespace station::cli {

PlanReader planReader(const Options& o, std::size_t phones) {
    return [&o, phones](const RunPlan& current) {
        auto read = std::make_shared<std::pair<Sequence, RunPlan>>();
        RunPlan fresh;
        const base::Status made = makePlan(o, o.sequence, phones, read->first, fresh);
        if (!made) return PlanReload{nullptr, made.message()};
        if (fresh.planHash == current.planHash) return PlanReload{};
        read->second = current;  // the same checks, uploader and options
        read->second.sequence = &read->first;
        read->second.sequenceName = fresh.sequenceName;
        read->second.planHash = fresh.planHash;
        return PlanReload{std::shared_ptr<const RunPlan>(read, &read->second), ""};
    };
}

int doServe(const Options& o) {
    std::vector<Phone> phones;
    std::string target;
    base::Status ready = choosePhones(o, phones);
    if (ready) ready = chooseStore(o, target);
    if (!ready) return fail(ready);
    PanelOptions panelOptions;
    if (!parseListen(o.listen, panelOptions.host, panelOptions.port))
        return usageError(optionName(o, "listen") + " takes HOST:PORT, got " + printable(o.listen));
    std::string token;
    ready = chooseToken(o, token);
    if (!ready) return fail(ready);
    if (const std::string bad = token.empty() ? "" : checkToken(token); !bad.empty())
        return usageError(bad);
    if (!isLoopback(panelOptions.host) && token.empty()) {
        return usageError("the panel on " + printable(o.listen) +
                          " can be reached from other machines: give it a --token-file (or "
                          "--token, KOLVANE_STATION_TOKEN, or a credential named token)");
    }
    Sequence sequence;
    ready = makePlan(o, o.sequence, phones.size(), sequence, panelOptions.plan);
    if (ready) ready = checkHooks(o.hooks);
    if (!ready) return fail(ready);
    // Declared before the panel: its runs' uploads go to it until the panel has closed.
    std::unique_ptr<Uploader> uploader;
    ready = makeAdmission(o, true, target, panelOptions.plan, uploader);
    if (!ready) return fail(ready);
    panelOptions.reread = planReader(o, phones.size());
    panelOptions.token = token;
    panelOptions.allowHosts = o.allowHosts;
    panelOptions.phones = phones;
    panelOptions.out = o.out.empty() ? "kolvane-runs" : o.out;
    panelOptions.target = target;
    Panel panel(panelOptions);
    announceStore(panel.recorder(), target);
    const base::Status bound = panel.bind();
    if (!bound) return fail(bound);
    std::cerr << "kolvane-station: the panel is on " << panel.url() << std::endl;
    std::atomic<bool> served{false};
    std::thread watcher([&] {
        while (!gInterrupted && !served)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        panel.stop();
    });
    panel.serve();
    served = true;
    watcher.join();
    return kPassed;
}

}  // namespace station::cli
