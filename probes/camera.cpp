// Camera sensor identity: whether a camera is there, and its sensor's name.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/fd.h"
#include "common/jni_refs.h"
#include "common/log.h"
#include "probes/probes.h"

namespace Kolvane {

namespace {

struct CameraNodes {
    const char* tested[3];
    const char* sensor;
};

const CameraNodes kCameras[2] = {
    {{"/dev/msm_camera/config0", "/dev/msm_camera/msm_camera0", "/dev/video1"},
     "/dev/msm_camera/msm_camera0"},
    {{"/dev/msm_camera/config1", "/dev/msm_camera/msm_camera1", "/dev/video2"},
     "/dev/msm_camera/msm_camera1"},
};

// Read request, type 'm', number 1, size 4 (the driver gets the record's address).
constexpr unsigned long kGetSensorInfo = 0x80046D01;
constexpr std::size_t kRecordSize = 68;  // the name leads the record

jstring queryError(JNIEnv* env) {
    return javaText(env, "query error", 11);
}

}  // namespace

jint getCameraInfo(JNIEnv*, jobject, jint index) {
    if (index != 0 && index != 1) return -1;
    for (const char* node : kCameras[index].tested) {
        if (access(node, F_OK) == 0) return 0;
    }
    return -1;
}

jstring getCamSensorInfo(JNIEnv* env, jobject, jint index) {
    KLOGE("getCamSensorInfo %d\n", index);
    if (index != 0 && index != 1) {
        KLOGE("sensor open  ERROR\n");
        return queryError(env);
    }
    const char* node = kCameras[index].sensor;
    base::Fd fd(open(node, O_RDWR));
    if (!fd) fd.reset(open(node, O_RDWR));
    if (!fd) {
        KLOGE("sensor open  ERROR\n");
        return queryError(env);
    }
    char record[kRecordSize] = {};
    if (ioctl(fd.get(), kGetSensorInfo, record) < 0) {
        KLOGE("ioctl ERROR\n");
        return queryError(env);
    }
    // A name with no zero inside the record is the whole record, never more.
    KLOGE("getCamSensorInfo sensor name = %.*s", static_cast<int>(kRecordSize), record);
    return javaText(env, record, kRecordSize);
}

}  // namespace Kolvane
