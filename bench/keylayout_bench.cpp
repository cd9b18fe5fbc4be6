// loadKeyMap over a generated layout of 100,000 entries, against a floor that
// reads the same file and splits it into tokens on the same separators (no map).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "keylayout/keylayout.h"
#include "testkit/log_capture.h"
#include "testkit/temp_dir.h"

namespace {

constexpr int kEntries = 100000;
std::string gFile;

void writeLayout(const testkit::TempDir& root) {
    const std::string layouts = root.mkdirs("usr/keylayout");
    if (layouts.empty()) std::abort();
    gFile = layouts + "/qwerty.kl";
    std::ofstream out(gFile);
    const char* flags[] = {"", " WAKE", " WAKE_DROPPED", " SHIFT ALT"};
    out << "# generated layout\n";
    for (int i = 0; i < kEntries; ++i) {
        // Scan codes in a scattered order, key codes over the whole table.
        const int scan = static_cast<int>((i * 7919LL) % kEntries);
        // 7919 shares no factor with 100,000, so the remainders take each scan code from 0 to
        // 99,999 exactly once: i = 13 gives 102,947 and so 2,947. The size check in BM_LoadKeyMap
        // relies on there being no duplicates.
        out << "key " << scan << ' ' << KeyCodeNameTable[i % 219].name << flags[i % 4];
        out << (i % 10 == 0 ? "   # note\n" : "\n");
    }
    // loadKeyMap is called with null arguments, so this variable is what leads it to the layout
    // under root.
    setenv("ANDROID_ROOT", root.path().c_str(), 1);
}

bool separator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void BM_FloorReadAndSplit(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = open(gFile.c_str(), O_RDONLY);
        const off_t size = lseek(fd, 0, SEEK_END);
        lseek(fd, 0, SEEK_SET);
        std::unique_ptr<char[]> text(new char[static_cast<std::size_t>(size) + 1]);
        // A short read would leave the floor less text to split and make it look faster, so it
        // aborts instead. The extra byte allocated holds the terminator that ends the scan.
        if (read(fd, text.get(), static_cast<std::size_t>(size)) != size) std::abort();
        close(fd);
        text[static_cast<std::size_t>(size)] = '\0';
        std::size_t tokens = 0;
        std::size_t chars = 0;
        for (const char* p = text.get(); *p != '\0';) {
            if (separator(*p)) {
                ++p;
            } else if (*p == '#') {
                while (*p != '\0' && *p != '\n') ++p;
            } else {
                // A token also ends at '#', so a comment needs no space before it; "key 0 A #
                // note" counts three tokens.
                const char* start = p;
                while (*p != '\0' && *p != '#' && !separator(*p)) ++p;
                chars += static_cast<std::size_t>(p - start);
                ++tokens;
            }
        }
        // Keeps the compiler from dropping the scan, whose counts nothing else uses.
        benchmark::DoNotOptimize(tokens);
        benchmark::DoNotOptimize(chars);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_LoadKeyMap(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Cleared off the clock, so each load fills an empty map and the size check after the loop
        // sees the last load alone.
        ScanCodeMap.clear();
        state.ResumeTiming();
        Kolvane::loadKeyMap(nullptr, nullptr);
    }
    if (ScanCodeMap.size() != static_cast<std::size_t>(kEntries)) {
        state.SkipWithError("the layout did not load whole");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

}  // namespace

int main(int argc, char** argv) {
    testkit::installDroppingLogger();
    const testkit::TempDir root("kolvane-kl-bench");
    // The layout must exist before the benchmarks run, and root stays in scope until main returns.
    writeLayout(root);
    bench::interleave(
        {{"floor_read_and_split", BM_FloorReadAndSplit}, {"loadKeyMap", BM_LoadKeyMap}}, 5, 0.3,
        benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Times are in the benchmarks' unit, milliseconds per load of the whole file.
    const double floor = reporter.median("floor_read_and_split");
    const double load = reporter.median("loadKeyMap");
    if (floor <= 0 || load <= 0) return 1;
    // Milliseconds times 1e6 are nanoseconds, spread over the entries: a load of 25 ms is
    // 25,000,000 / 100,000 = 250 ns per entry.
    std::printf("\nloadKeyMap: %.1f ns per entry (floor %.1f ns)\n", load * 1e6 / kEntries,
                floor * 1e6 / kEntries);
    bench::printRatio("ratio loadKeyMap/floor",
                      reporter.pairedRatio("loadKeyMap", "floor_read_and_split"), "<= 3");
    benchmark::Shutdown();
    return 0;
}
