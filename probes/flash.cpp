// Camera flash and LED device, and the descriptor table the probes share.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include "base/fd.h"
#include "common/log.h"
#include "probes/probes.h"

extern "C" {
int open_led_fd = 0;
int approach_fd_out = 0;
}

namespace Kolvane {

int fd_out_gyro = 0;
int gyro_open_flag = 0;
int fd_out_env = 0;

namespace {

constexpr const char* kLed = "/dev/qv_led";
constexpr unsigned long kLedRequest = 1;  // the driver reads a 32-bit command value
constexpr int kFlashOff = 0;
constexpr int kFlashOn = 3;
constexpr int kMaxLevel = 3;
constexpr int kTestFlash0 = 10;
constexpr int kTestFlash1 = 9;

int sendLed(int fd, int value) {
    return ioctl(fd, kLedRequest, &value);
}

}  // namespace

jint turnOnCameraFlash(JNIEnv*, jobject) {
    KLOGE("turnOnCameraFlash : open_led_fd = %d", open_led_fd);
    if (open_led_fd <= 0) {
        open_led_fd = open(kLed, O_RDONLY);
        if (open_led_fd < 0) {
            KLOGE("turnOnCameraFlash : open /dev/qv_led Error");
            return 1;
        }
    }
    return sendLed(open_led_fd, kFlashOn);
}

jint turnOffCameraFlash(JNIEnv*, jobject) {
    KLOGE("turnOffCameraFlash : open_led_fd = %d", open_led_fd);
    if (open_led_fd > 0) {
        sendLed(open_led_fd, kFlashOff);
        close(open_led_fd);
    } else {
        KLOGE("turnOffCameraFlash : open /dev/qv_led Error");
    }
    open_led_fd = 0;
    return 0;
}

jint controlCameraFlash(JNIEnv*, jobject, jint level) {
    KLOGE("controlCameraFlash : open_led_fd = %d", open_led_fd);
    if (open_led_fd <= 0) {
        KLOGE("controlCameraFlash : open /dev/qv_led Error");
        return 1;
    }
    // Unsigned, so a negative level is out of range too.
    if (static_cast<uint32_t>(level) > kMaxLevel) {
        KLOGE("level  error");
        return 1;
    }
    sendLed(open_led_fd, level);
    return 0;
}

jint testCameraDoubleFlash(JNIEnv*, jobject, jint id) {
    int value = 0;
    if (id == 0) {
        value = kTestFlash0;
    } else if (id == 1) {
        value = kTestFlash1;
    } else {
        KLOGE("flash id error!");
        return 1;
    }
    // A descriptor of its own: works whether or not the flash is on.
    const base::Fd fd(open(kLed, O_RDWR));
    if (!fd) {
        KLOGE("testDoubleCameraFlash : open /dev/qv_led Error");
        return 1;
    }
    KLOGE("testDoubleCameraFlash : open /dev/qv_led success!");
    KLOGE("ioctl result  = %d", sendLed(fd.get(), value));
    return 0;
}

void closeFiles(JNIEnv*, jobject) {
    if (gyro_open_flag == 1 && fd_out_gyro > 0) {
        KLOGE("fd_out_gyro close");
        close(fd_out_gyro);
        gyro_open_flag = 0;  // the number stays; the flag marks it closed
    }
    if (approach_fd_out > 0) {
        KLOGE("approach_fd_out close");
        close(approach_fd_out);
        approach_fd_out = 0;
    }
}

}  // namespace Kolvane
