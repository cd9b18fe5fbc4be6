// Gyroscope probes: presence, axis values and static values, the latter two
// handed to Java in static fields of TestNativeInterface.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "probes/probes.h"

namespace Kolvane {

namespace {

constexpr const char* kGyro = "/dev/gyro";
// Read requests of type 0xA1, size field 2; the driver fills a 6-byte sample.
constexpr unsigned long kGetCal = 0x8002A121;  // ECS_IOCTL_APP_GET_CAL
constexpr unsigned long kGetData = 0x8002A122;
constexpr unsigned long kGetStatic = 0x8002A123;

struct Sample {
    int16_t x;
    int16_t y;
    int16_t z;
};
static_assert(sizeof(Sample) == 6, "the driver fills 6 bytes");

// Stores the three axes in the named static int fields; a missing class or
// field is logged and leaves the fields as they were.
void setFields(JNIEnv* env, const char* const names[3], const Sample& s) {
    const LocalRef<jclass> clazz = nativeClass(env, "gyroscope");
    if (!clazz) return;
    jfieldID ids[3];
    for (int i = 0; i < 3; ++i) {
        ids[i] = staticField(env, clazz.get(), "gyroscope", names[i], "I", "int");
        if (ids[i] == nullptr) return;
    }
    const int16_t values[3] = {s.x, s.y, s.z};
    for (int i = 0; i < 3; ++i) env->SetStaticIntField(clazz.get(), ids[i], values[i]);
}

}  // namespace

int getFileInfo(unsigned long request, void* sample) {
    KLOGE("Enter getFileInfo");
    KLOGE("open path = %s ", kGyro);
    KLOGE("IOCTL CMD = %x ", static_cast<unsigned>(request));
    if (gyro_open_flag == 0) {
        // Tried once: a failed open is not retried.
        fd_out_gyro = open(kGyro, O_RDONLY);
        gyro_open_flag = 1;
    }
    if (fd_out_gyro < 0) KLOGE("open %s fail\n", kGyro);
    const int result = ioctl(fd_out_gyro, request, sample);
    int16_t first = 0;
    std::memcpy(&first, sample, sizeof first);
    KLOGE("getFileInfo mResult = %d", result);
    KLOGE("getFileInfo intOutput = %d", first);
    return result;
}

jint getGyroscopeInfo(JNIEnv*, jobject) {
    Sample s{};
    KLOGE("Enter getGyroscopeInfo");
    KLOGE("ECS_IOCTL_APP_GET_CAL = %x ", static_cast<unsigned>(kGetCal));
    const int result = getFileInfo(kGetCal, &s);
    if (result >= 0) return 2;
    KLOGE("mResult = %d", result);
    return -1;
}

jint isGyroscopeExist(JNIEnv*, jobject) {
    Sample s{};
    KLOGE("Enter IsGyroscopeInfoExist");
    KLOGE("ECS_IOCTL_APP_GET_CAL = %x ", static_cast<unsigned>(kGetCal));
    const int data = getFileInfo(kGetData, &s);
    const int stat = getFileInfo(kGetStatic, &s);
    KLOGE("Enter IsGyroscopeInfoExist mResult = %d mStaticResult = %d", data, stat);
    return data < 0 || stat < 0 ? 1 : 0;
}

void getGyroscopeInfoData(JNIEnv* env, jobject) {
    Sample s{};
    KLOGE("Enter getGyroscopeInfo");
    KLOGE("ECS_IOCTL_APP_GET_CAL = %x ", static_cast<unsigned>(kGetCal));
    getFileInfo(kGetData, &s);  // after a failure the sample is still zeros
    static const char* const kFields[3] = {"gyroscopeX", "gyroscopeY", "gyroscopeZ"};
    setFields(env, kFields, s);
    KLOGE("getGyroscopeInfo2 intOutput = %d", s.x);
    KLOGE("getGyroscopeInfo2 intOutput = %d", s.y);
    KLOGE("getGyroscopeInfo2 intOutput = %d", s.z);
}

void getGyroscopeInfoStatic(JNIEnv* env, jobject) {
    Sample s{};
    KLOGE("Enter getGyroscopeInfo");
    KLOGE("ECS_IOCTL_APP_GET_CAL = %x ", static_cast<unsigned>(kGetCal));
    getFileInfo(kGetStatic, &s);
    static const char* const kFields[3] = {"gyroscopeStaticX", "gyroscopeStaticY",
                                           "gyroscopeStaticZ"};
    setFields(env, kFields, s);
    KLOGE("getGyroscopeInfoStatic3 intOutput = %d", s.x);
}

}  // namespace Kolvane
