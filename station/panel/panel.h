#pragma once
// The operator panel: one page in a browser with a tile per phone, runs
// started and stopped from it, live as steps end. The runs are the command
// line's own (station/run.h): same folders, reports and results store.

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "protocol/addresses.h"
#include "station/panel/plan_reload.h"
#include "station/panel/server.h"
#include "station/run/admission.h"
#include "station/run/run.h"

namespace station {

struct PanelOptions {
    std::string host = protocol::kDefaultPanelHost;
    int port = protocol::kDefaultPanelPort;
    // Asked of every request that starts or stops a run when set; a panel
    // off loopback must have one, and asks it of every /api/ request.
    std::string token;
    // Host names besides the listening address (and loopback's names on
    // loopback) that requests may give; any other is refused, so a page of
    // another site cannot reach the panel by pointing its name here.
    std::vector<std::string> allowHosts;
    http::Limits limits;
    std::vector<Phone> phones;
    RunPlan plan;       // its sequence outlives the panel
    PlanReader reread;  // when set, each Start runs the plan it gives (serve's files read again)
    std::string out = "kolvane-runs";
    std::string target;  // the results store
    int probeEveryMs = 3000;
    // How long the Yield view's figures are kept when no run ends here: what
    // another station writes to a shared store shows within it.
    int yieldLifeMs = 5000;  // how often an idle tile asks its phone whether it answers (0: never)
};

// HOST:PORT or [IPv6]:PORT, the port 0-65535 (0: any free one).
bool parseListen(const std::string& text, std::string& host, int& port);
// Whether only this machine can reach an address (127.0.0.0/8, ::1, localhost).
bool isLoopback(const std::string& host);
// Why a scanned serial cannot be used, or empty.
std::string checkSerial(const std::string& serial);
// Why a text cannot be the panel's token, or empty: it is at least 16 bytes,
// each a visible ASCII character (one that every client can send in a header).
std::string checkToken(const std::string& token);

class Board;
class EventLog;
class PanelServer;

// The panel's HTTP face (station/panel/server.h) on its board and event log.
class Panel {
  public:
    explicit Panel(PanelOptions options);
    ~Panel();  // stops every run and waits for it
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Takes the listening address; the error names it and the system's reason.
    base::Status bind();
    // After bind(): the port it got, and the page's address.
    int port() const;
    std::string url() const;
    // Serves until stop().
    void serve();
    // Safe from any thread, and from a signal's watcher.
    void stop();
    // Where its runs are recorded.
    Recorder& recorder();
    // How many times the Yield view's figures were asked of the store.
    uint64_t yieldsComputed() const;

  private:
    const PanelOptions mOptions;
    int mPort = -1;
    // Declared in the order they are made: the board publishes to the log, the server reads both.
    std::unique_ptr<EventLog> mEvents;
    std::unique_ptr<Board> mBoard;
    std::unique_ptr<PanelServer> mServer;
};

}  // namespace station
