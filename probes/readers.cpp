// Board, NFC and battery readers over the kernel's text files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "common/log.h"
#include "probes/probes.h"

namespace Kolvane {

namespace {

constexpr const char* kAppInfo = "/proc/app_info";
constexpr const char* kNfcTest = "/proc/pn544/pn544_mmi";
constexpr const char* kBatteryTemp = "/sys/class/power_supply/battery/temp";
constexpr const char* kVoltageMin = "/sys/class/power_supply/battery/voltage_min_design";
constexpr const char* kVoltageMax = "/sys/class/power_supply/battery/voltage_max_design";
// fgets stores at most 49 characters and a terminator, so a longer line arrives in pieces and each
// piece is compared as if it were a line.
constexpr int kLine = 50;
constexpr int kNfcLine = 256;
constexpr int kNumber = 16;

// The file's number, 0 when it cannot be read (the buffer then stays empty).
int batteryNumber(const char* path) {
    char buffer[kNumber] = {};
    readFromFile(path, buffer, kNumber);
    return std::atoi(buffer);
}

}  // namespace

// Returns 1 with the value in destination, or 0 with destination untouched. The copy has no bound
// of its own: destination needs room for kLine bytes, as readBoardID gives it.
int read_file_tag(const char* tag, std::size_t tagLength, char* destination) {
    char line[kLine] = {};
    const base::File f(std::fopen(kAppInfo, "r"));
    if (!f) return 0;
    while (!std::feof(f.get())) {
        // Each pass tests the line read by the pass before, and the first one tests the empty
        // buffer. With the lines "board_id" and "A12", pass one reads the tag, pass two matches
        // it, reads "A12" and returns. Only the first tagLength characters count, so a longer line
        // that starts with the tag matches too.
        if (std::strncmp(line, tag, tagLength) == 0) {
            // The value is the next line.
            if (std::fgets(line, kLine, f.get()) == nullptr) break;
            line[std::strcspn(line, "\n")] = '\0';
            std::strcpy(destination, line);
            return 1;
        }
        if (std::fgets(line, kLine, f.get()) == nullptr) break;
    }
    return 0;
}

jstring readBoardID(JNIEnv* env, jobject) {
    KLOGE("readBoardID enter");
    char result[kLine] = {};
    const bool found = read_file_tag("board_id", 8, result) == 1;
    return javaText(env, found ? result : "", kLine);
}

int read_nfc_file(char* buffer, int size) {
    const base::File f(std::fopen(kNfcTest, "r"));
    if (!f) {
        KLOGE("fopen nfc Error");
        return 0;
    }
    return std::fgets(buffer, size, f.get()) != nullptr ? 1 : 0;
}

jstring readNFC(JNIEnv* env, jobject) {
    KLOGE("read readNFC");
    char buffer[kNfcLine] = {};
    // Comparing nine characters ignores whatever follows the marker, including the line feed that
    // fgets keeps. An unopened file, an empty one and an error report all give Java an empty
    // string.
    if (read_nfc_file(buffer, kNfcLine) == 1 && std::strncmp(buffer, "nfc_error", 9) != 0) {
        return javaText(env, buffer, kNfcLine);
    }
    return javaText(env, "", 0);
}

// Returns the length of the text kept, 0 for an empty file, or -1 when the open or the read fails.
// A failed open leaves buffer as it was, so callers pass one already zeroed.
int readFromFile(const char* path, char* buffer, int size) {
    if (path == nullptr) return -1;
    const base::Fd fd(open(path, O_RDONLY));
    if (!fd) {
        KLOGE("Could not open '%s'", path);
        return -1;
    }
    const ssize_t n = read(fd.get(), buffer, static_cast<std::size_t>(size));
    if (n <= 0) {
        buffer[0] = '\0';
        return static_cast<int>(n);
    }
    // Keep room for the terminator, then drop the line feeds that end the text.
    ssize_t kept = n == size ? size - 1 : n;
    while (kept > 0 && buffer[kept - 1] == '\n') --kept;
    // With size 16, "312\n" is read as 4 bytes and kept as 3; a full read of 16 gives up its last
    // byte to the terminator.
    buffer[kept] = '\0';
    return static_cast<int>(kept);
}

jint getBatteryResult(JNIEnv*, jobject) {
    char buffer[kNumber] = {};
    // Tells an unreadable file from a true 0, which getBatteryTemp returns alike. An empty file
    // still counts as readable.
    return readFromFile(kBatteryTemp, buffer, kNumber) == -1 ? -1 : 0;
}

jint getBatteryTemp(JNIEnv*, jobject) {
    return batteryNumber(kBatteryTemp);
}

jint getBatteryMinDesignVoltage(JNIEnv*, jobject) {
    return batteryNumber(kVoltageMin);
}

jint getBatteryMaxDesignVoltage(JNIEnv*, jobject) {
    return batteryNumber(kVoltageMax);
}

}  // namespace Kolvane
