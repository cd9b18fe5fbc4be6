// kolvane-coverage on factory.seq over every defect, --jobs at this machine's
// cores: its time against one good run's times the defects over the jobs,
// both measured in the same run. The ratio shows what running in parallel
// costs over perfect sharing, and what the defects' slower runs add.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"

// POSIX leaves it to the program to declare this; posix_spawn below passes it on so the child gets
// the same environment.
extern char** environ;

int main() {
    testkit::TempDir dir("kolvane-coverage-bench");
    if (dir.path().empty()) {
        std::fprintf(stderr, "bench: no scratch folder\n");
        return 1;
    }
    // The sequence with the payload it pushes, as make coverage runs it.
    const std::string sequences = KOLVANE_SEQUENCES;
    {
        std::ifstream in(sequences + "/factory.seq", std::ios::binary);
        std::ofstream(dir.path() + "/factory.seq", std::ios::binary) << in.rdbuf();
        std::string payload(1 << 20, '\0');
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(i * 131 + i / 4093);
        std::ofstream(dir.path() + "/payload.bin", std::ios::binary) << payload;
        std::error_code ignored;
        std::filesystem::create_directory_symlink(KOLVANE_FIXTURES, dir.path() + "/fixtures",
                                                  ignored);
    }
    const int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::string> args = {KOLVANE_COVERAGE,
                                     "--json",
                                     "--answers-by-defect",
                                     "--jobs",
                                     std::to_string(jobs),
                                     "--keys",
                                     sequences + "/factory.keys",
                                     "--timing",
                                     sequences + "/factory.timing",
                                     dir.path() + "/factory.seq"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir.path() + "/out.json";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, KOLVANE_COVERAGE, &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(std::ifstream(out));
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "bench: kolvane-coverage printed no table (%s)\n", e.what());
        return 1;
    }
    const nlohmann::json& good = j.at("good");
    const double goodRun =
        good.at("start_seconds").get<double>() + good.at("run_seconds").get<double>();
    const std::size_t defects = j.at("defects").size();
    double longest = 0, total = goodRun;
    for (const nlohmann::json& d : j.at("defects")) {
        const double t = d.at("start_seconds").get<double>() + d.at("run_seconds").get<double>();
        longest = std::max(longest, t);
        total += t;
    }
    const double floor = goodRun * static_cast<double>(defects) / jobs;
    std::printf(
        "kolvane-coverage factory.seq: %zu defects, %d jobs, exit %d: %.1f s (target < 60 s)\n",
        defects, jobs, WIFEXITED(status) ? WEXITSTATUS(status) : -1, wall);
    std::printf("one good run %.1f s (phone start %.1f s) x %zu defects / %d jobs = %.1f s\n",
                goodRun, good.at("start_seconds").get<double>(), defects, jobs, floor);
    std::printf("ratio to it = %.2f\n", wall / floor);
    std::printf(
        "the runs' own times, summed / %d jobs = %.1f s (ratio %.2f); the longest run %.1f s\n",
        jobs, total / jobs, wall / (total / jobs), longest);
    std::printf("ratio to the longest run (no sharing can beat it) = %.2f\n", wall / longest);
    return 0;
}
