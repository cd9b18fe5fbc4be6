#pragma once
// kolvane-station as a process against kolvane-phone processes.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/phone/phone_fixture.h"

namespace phonetest {

struct StationRun {
    int exit = -1;
    std::string out;
    std::string err;
};

using testkit::slurp;

// The one run folder under root named after NAME (a run's folder is NAME-RUNID),
// or root/NAME-? when there is none or more than one.
inline std::string runFolderIn(const std::string& root, const std::string& name) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
        const std::string base = e.path().filename().string();
        if (base.size() == name.size() + 33 && base.rfind(name + "-", 0) == 0)
            found.push_back(e.path().string());
    }
    return found.size() == 1 ? found[0] : root + "/" + name + "-?";
}

class Station : public Phone {
  protected:
    void TearDown() override {
        mChildren.clear();
        Phone::TearDown();
    }
    // Starts a station; its output goes to files named after tag. Its pid, 0 when it
    // could not start.
    pid_t spawn(std::vector<std::string> args, const std::string& tag, bool withAddr = true) {
        if (withAddr) args.insert(args.begin(), {"--addr", "127.0.0.1:" + std::to_string(port)});
        // Runs write their phones' folders and results here, not into the test's
        // working folder or the user's data folder.
        args.insert(args.begin(), {"--out", dir + "/out"});
        if (std::find(args.begin(), args.end(), "--db") == args.end()) {
            args.insert(args.begin(), {"--db", dir + "/results.db"});
        }
        testkit::Launch launch;
        launch.argv = {KOLVANE_STATION};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.home = dir;
        // What a run could not store waits here, not in the user's data folder.
        launch.env = {"KOLVANE_STATION_SPOOL=" + dir + "/spool"};
        launch.out = dir + "/" + tag + ".out";
        launch.err = dir + "/" + tag + ".err";
        testkit::Child child(std::move(launch));
        if (!child.started()) {
            ADD_FAILURE() << child.why();
            return 0;
        }
        const pid_t id = child.pid();
        mChildren.emplace(id, std::move(child));
        return id;
    }
    // Its end (killed after limit, then exit -1) and what it wrote.
    StationRun finish(pid_t child, const std::string& tag,
                      std::chrono::seconds limit = std::chrono::seconds(120)) {
        StationRun r;
        const auto it = mChildren.find(child);
        if (it != mChildren.end()) {
            if (!it->second.endsWithin(limit)) {
                ADD_FAILURE() << "the station " << tag << " did not end within " << limit.count()
                              << " s";
                it->second.kill();
            }
            r.exit = it->second.exitCode();
            mChildren.erase(it);
        }
        r.out = slurp(dir + "/" + tag + ".out");
        r.err = slurp(dir + "/" + tag + ".err");
        return r;
    }
    StationRun station(std::vector<std::string> args, bool withAddr = true) {
        return finish(spawn(std::move(args), "station", withAddr), "station");
    }
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

  private:
    std::map<pid_t, testkit::Child> mChildren;
};

}  // namespace phonetest
