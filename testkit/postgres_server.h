#pragma once
// A PostgreSQL server of a test's own: initdb and pg_ctl in a fresh folder,
// on a free loopback port, as the postgres user when the test runs as root
// (the server refuses to run as root). Stopped and removed with the object.

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testkit/net.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace testkit {

class PostgresServer {
  public:
    PostgresServer() : mDir("kolvane-pg") {
        mBin = findBin();
        if (mBin.empty() || mDir.path().empty()) return;
        mData = mDir.path() + "/data";
        if (getuid() == 0) {
            const passwd* pg = getpwnam("postgres");
            if (pg == nullptr) return;
            chown(mDir.path().c_str(), pg->pw_uid, pg->pw_gid);
            chmod(mDir.path().c_str(), 0700);
        }
        if (!run({mBin + "/initdb", "-D", mData, "-A", "trust", "-U", "postgres", "--no-sync", "-E",
                  "UTF8", "--locale=C"}))
            return;
        // The free port is only free when asked: another test's connection may
        // take it before the server binds it, so a failed start tries another.
        for (int attempt = 0; attempt < 5 && !mReady; ++attempt) {
            const int fd = listenLoopback(mPort);
            if (fd >= 0) close(fd);
            mReady = start();
        }
    }
    ~PostgresServer() { stop(); }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool ready() const { return mReady; }
    // What the server and its tools said, for a test that finds it not ready.
    std::string why() const {
        std::string said;
        for (const char* name : {"/commands.log", "/log"}) {
            std::ifstream in(mDir.path() + name);
            said.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return said.size() > 4000 ? said.substr(said.size() - 4000) : said;
    }
    bool start() {
        mRunning = run({mBin + "/pg_ctl", "-D", mData, "-l", mDir.path() + "/log", "-w", "-o",
                        "-p " + std::to_string(mPort) + " -k " + mDir.path() +
                            " -c listen_addresses=127.0.0.1 -c fsync=off",
                        "start"});
        return mRunning;
    }
    void stop() {
        if (mRunning) run({mBin + "/pg_ctl", "-D", mData, "-m", "fast", "-w", "stop"});
        mRunning = false;
    }
    std::string uri(const std::string& db = "postgres") const {
        return "postgresql://postgres@127.0.0.1:" + std::to_string(mPort) + "/" + db;
    }
    // A database of its own for one test.
    std::string freshDatabase() {
        const std::string name = "t" + std::to_string(++mDatabases);
        const std::string psql = psqlPath();
        run({psql, "-h", "127.0.0.1", "-p", std::to_string(mPort), "-U", "postgres", "-q", "-c",
             "CREATE DATABASE " + name});
        return uri(name);
    }

  private:
    static std::string findBin() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            const std::string bin = e.path().string() + "/bin";
            if (access((bin + "/initdb").c_str(), X_OK) == 0) return bin;
        }
        return "";
    }
    static std::string psqlPath() {
        return access("/usr/bin/psql", X_OK) == 0 ? "/usr/bin/psql" : "psql";
    }
    // Runs a command (as postgres when root); true when it exits 0.
    bool run(std::vector<std::string> args) {
        if (getuid() == 0) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = mDir.path() + "/commands.log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0666);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    TempDir mDir;
    std::string mBin;
    std::string mData;
    int mPort = 0;
    int mDatabases = 0;
    bool mReady = false;
    bool mRunning = false;
};

}  // namespace testkit
