#pragma once
// The operator panel: one page in a browser with a tile per phone, runs
// started and stopped from it, live as steps end. The runs are the command
// line's own (station/run.h): same folders, reports and results store.

#include <memory>
#include <string>
#include <vector>

#include "station/run/run.h"

namespace station {

struct PanelOptions {
    std::string host = "127.0.0.1";
    int port = 8080;
    // Asked of every request that starts or stops a run when set; a panel
    // off loopback must have one.
    std::string token;
    std::vector<Phone> phones;
    RunPlan plan;  // its sequence outlives the panel
    std::string out = "kolvane-runs";
    std::string target;  // the results store
};

// HOST:PORT, the port 0-65535 (0: any free one).
bool parseListen(const std::string& text, std::string& host, int& port);
// Whether only this machine can reach an address (127.0.0.0/8, ::1, localhost).
bool isLoopback(const std::string& host);
// Why a scanned serial cannot be used, or empty.
std::string checkSerial(const std::string& serial);

class Panel {
  public:
    explicit Panel(PanelOptions options);
    ~Panel();  // stops every run and waits for it
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Takes the listening address; the port it got, or -1 with error.
    int bind(std::string& error);
    // Serves until stop().
    void serve();
    // Safe from any thread, and from a signal's watcher.
    void stop();
    // Where its runs are recorded.
    Recorder& recorder();

  private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace station
