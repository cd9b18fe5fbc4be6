#pragma once
// kolvane-phone as a process, started on a free port with a fresh sandbox.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/diag_packet.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace phonetest {

using Bytes = std::vector<uint8_t>;

using testkit::request;

// One phone process with its own directory: sandbox, keys file, log, port file.
class PhoneProcess {
  public:
    ~PhoneProcess() { stop(); }
    // pty: the link on a pseudo-terminal, as a phone's USB serial diag port; its path in
    // serialPath.
    void start(bool pty = false) {
        mDir.emplace("kolvane-phone");
        dir = mDir->path();
        ASSERT_FALSE(dir.empty());
        mkdir((dir + "/sandbox").c_str(), 0755);
        const std::string portFile = dir + "/port";
        const std::string sandbox = dir + "/sandbox";
        const std::string keys = dir + "/keys";
        std::ofstream(keys) << "116 114 1\n";
        testkit::Launch launch;
        launch.argv = {KOLVANE_PHONE, "--addr", pty ? "pty" : "127.0.0.1:0", "--sandbox", sandbox,
                       "--keys",      keys};
        launch.argv.insert(launch.argv.end(), extraArgs.begin(), extraArgs.end());
        launch.home = dir;
        launch.env = {"KOLVANE_DIAG_PORT_FILE=" + portFile};
        launch.err = dir + "/phone.log";
        mChild.emplace(std::move(launch));
        ASSERT_TRUE(mChild->started()) << mChild->why();
        pid = mChild->pid();
        // Up to 30 s, for a JVM starting on a loaded machine.
        for (int i = 0; i < 600 && port == 0 && serialPath.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(portFile);
            if (pty) {
                std::getline(in, serialPath);
            } else {
                in >> port;
            }
        }
        ASSERT_TRUE(port != 0 || !serialPath.empty()) << "the phone did not come up";
    }
    void stop() {
        mChild.reset();
        pid = 0;
        port = 0;
        serialPath.clear();
        mDir.reset();
        dir.clear();
    }
    // The running phone (started() false while none runs).
    testkit::Child& process() { return *mChild; }
    // SIGTERM; true when it ended by itself within limit.
    bool terminate(std::chrono::seconds limit = std::chrono::seconds(20)) {
        if (!mChild) return false;
        mChild->signal(SIGTERM);
        const bool ended = mChild->endsWithin(limit);
        pid = 0;
        return ended;
    }
    void killNow() {
        if (mChild) mChild->kill();
        pid = 0;
    }
    std::string log() {
        std::ifstream in(dir + "/phone.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Whether its log holds text, waiting up to limit for it.
    bool logShows(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string dir;  // empty while no phone runs
    pid_t pid = 0;
    int port = 0;
    std::string serialPath;              // a pty phone's station end
    std::vector<std::string> extraArgs;  // after the usual ones, at the next start
    // What a station's --addr says for this phone.
    std::string address() const {
        return serialPath.empty() ? "127.0.0.1:" + std::to_string(port) : "serial:" + serialPath;
    }

  private:
    std::optional<testkit::TempDir> mDir;
    std::optional<testkit::Child> mChild;
};

class Phone : public ::testing::Test {
  protected:
    void SetUp() override {
        phone.start();
        ASSERT_NE(port, 0);
    }
    void TearDown() override { phone.stop(); }
    std::string log() { return phone.log(); }

    PhoneProcess phone;
    std::string& dir = phone.dir;
    pid_t& pid = phone.pid;
    int& port = phone.port;
};

}  // namespace phonetest
