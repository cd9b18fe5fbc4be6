// Light, proximity and compass probes: one read request each.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include "base/fd.h"
#include "common/log.h"
#include "probes/probes.h"

namespace Kolvane {

namespace {

constexpr const char* kLight = "/dev/light";
constexpr const char* kProximity = "/dev/proximity";
constexpr const char* kCompass = "/dev/compass_aot";
constexpr const char* kCompassOld = "/dev/akm8973_aot";
// Read requests of type 0xA1 whose size field says 2 bytes.
constexpr unsigned long kGetLight = 0x8002A133;
constexpr unsigned long kGetProximity = 0x8002A132;
// The gyroscope probes send this same number to their own node: a request means only what the
// driver behind the descriptor makes of it.
constexpr unsigned long kGetCompass = 0x8002A121;

}  // namespace

jint getEnvironmentValue(JNIEnv*, jobject) {
    int16_t reading = 0;
    fd_out_env = 0;
    fd_out_env = open(kLight, O_RDONLY);
    if (fd_out_env <= 0) {
        KLOGE("open //dev/light fail\n");
        fd_out_env = open(kLight, O_RDONLY);
        if (fd_out_env < 0) {
            KLOGE("open /dev/light fail\n");
            return -2;
        }
    }
    // A rejected request leaves the reading at 0.
    ioctl(fd_out_env, kGetLight, &reading);
    KLOGE("mResultTmp = %d", reading);
    KLOGE("fd_out_env = %d", fd_out_env);
    // The closed number stays in fd_out_env, but the next call overwrites it before any use.
    close(fd_out_env);
    return reading;
}

jint getApproachValue(JNIEnv*, jobject) {
    // Four bytes, unlike the other two readings, and zeroed first: a driver that fills only the
    // low two with 0xFFFF gives 65535, not -1.
    int32_t reading = 0;
    KLOGE("Enter getApproachValue");
    // The descriptor is kept between calls. Zero means not open, as at load and after closeFiles;
    // a failed open leaves it negative, so the next call tries again.
    if (approach_fd_out <= 0) {
        approach_fd_out = open(kProximity, O_RDONLY);
        if (approach_fd_out < 0) approach_fd_out = open(kProximity, O_RDONLY);
        if (approach_fd_out < 0) {
            KLOGE("open /dev/proximity fail\n");
            return -2;
        }
    }
    ioctl(approach_fd_out, kGetProximity, &reading);
    KLOGE("mResultTmp = %d", reading);
    return reading;
}

jint readCompass(JNIEnv*, jobject) {
    int16_t reading = 0;
    // The owner closes whichever node was opened on every return below, so no descriptor outlives
    // the call.
    base::Fd fd(open(kCompass, O_RDONLY));
    if (!fd) {
        KLOGE("open /dev/compass_aot fail\n");
        fd.reset(open(kCompassOld, O_RDONLY));
        if (!fd) {
            KLOGE("open /dev/akm8973_aot fail\n");
            return -2;
        }
    }
    const int result = ioctl(fd.get(), kGetCompass, &reading);
    KLOGE("mResultTmp = %d", reading);
    // Here a rejected request is reported as -2, where the light and proximity probes would return
    // their initial 0.
    if (result < 0) {
        KLOGE("mResult = %d", result);
        return -2;
    }
    return reading;
}

}  // namespace Kolvane
