// kolvane-station: the PC test station. Sends the diag commands of subsystem
// 201 to one or more phones, moves files, and runs factory sequences.
#include <signal.h>

#include "station/cli/cli.h"

namespace {

// Does no more than set a flag and bump a counter, as little else may be done in a signal handler.
// The process does not end here: code that reads these has to stop by itself.
void onSignal(int) {
    station::gInterrupted = true;
    ++diaglink::gInterrupts;
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    using namespace station::cli;
    Options options;
    const int told = parseCommandLine(argc, argv, options);
    if (told >= 0) return told;
    switch (options.subcommand) {
        case Subcommand::Command:
        case Subcommand::Raw:
            return doCommand(options);
        case Subcommand::Push:
        case Subcommand::Pull:
            return doTransfer(options);
        case Subcommand::Run:
            return doRun(options);
        case Subcommand::Serve:
            return doServe(options);
        case Subcommand::History:
        case Subcommand::Report:
            return doHistory(options);
        case Subcommand::Yield:
        case Subcommand::Export:
            return doYield(options);
        case Subcommand::Flush:
            return doFlush(options);
        case Subcommand::Check:
            return doCheck(options);
        case Subcommand::Ports:
            break;
    }
    return doPorts(options);
}
