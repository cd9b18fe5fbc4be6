#pragma once
// Direct hardware probes for the Java test screens: natives of
// TestNativeInterface that talk to device nodes, kernel files, the lights
// module and the OEM remote API. They run on the calling Java thread, one
// screen at a time; the descriptor table is shared without a lock.

#include <jni.h>

#include <cstddef>

#include "common/jni_refs.h"

// Cached descriptors, 0 at load. The first two are exported under these names.
extern "C" {
extern int open_led_fd;      // "/dev/qv_led", between turnOnCameraFlash and turnOffCameraFlash
extern int approach_fd_out;  // "/dev/proximity", until closeFiles
}

namespace Kolvane {

extern int fd_out_gyro;     // "/dev/gyro", until closeFiles
extern int gyro_open_flag;  // 1 once an open of "/dev/gyro" was tried
extern int fd_out_env;      // "/dev/light", open only within getEnvironmentValue

// Camera flash and LED device.
jint turnOnCameraFlash(JNIEnv*, jobject);
jint turnOffCameraFlash(JNIEnv*, jobject);
jint controlCameraFlash(JNIEnv*, jobject, jint level);
jint testCameraDoubleFlash(JNIEnv*, jobject, jint id);
void closeFiles(JNIEnv*, jobject);

// Light, proximity and compass.
jint getEnvironmentValue(JNIEnv*, jobject);
jint getApproachValue(JNIEnv*, jobject);
jint readCompass(JNIEnv*, jobject);

// Gyroscope.
int getFileInfo(unsigned long request, void* sample);
jint getGyroscopeInfo(JNIEnv*, jobject);
jint isGyroscopeExist(JNIEnv*, jobject);
void getGyroscopeInfoData(JNIEnv*, jobject);
void getGyroscopeInfoStatic(JNIEnv*, jobject);

// Camera sensor identity.
jint getCameraInfo(JNIEnv*, jobject, jint index);
jstring getCamSensorInfo(JNIEnv*, jobject, jint index);

// NV item 114.
jboolean readNv114(JNIEnv*, jobject);
jboolean writeNv114(JNIEnv*, jobject, jstring data, jint index, jint length);

// Board, NFC and battery.
int read_file_tag(const char* tag, std::size_t tagLength, char* destination);
int read_nfc_file(char* buffer, int size);
int readFromFile(const char* path, char* buffer, int size);
jstring readBoardID(JNIEnv*, jobject);
jstring readNFC(JNIEnv*, jobject);
jint getBatteryTemp(JNIEnv*, jobject);
jint getBatteryMaxDesignVoltage(JNIEnv*, jobject);
jint getBatteryMinDesignVoltage(JNIEnv*, jobject);
jint getBatteryResult(JNIEnv*, jobject);

// Lights module.
jint init_native_test(JNIEnv*, jobject);
void setLight_native_test(JNIEnv*, jobject, jint handle, jint light, jint color, jint flashMode,
                          jint onMs, jint offMs, jint brightnessMode);

// Shared by the probes: a Java string of bytes from a file or a driver (up to
// n bytes or a NUL), made valid modified UTF-8 first; null only when the VM
// cannot make it (the exception is cleared).
jstring javaText(JNIEnv* env, const char* bytes, std::size_t n);
// TestNativeInterface, and one of its static fields of the given type name
// ("int", "String"); when missing, null, the exception cleared and one line
// naming who asked.
LocalRef<jclass> nativeClass(JNIEnv* env, const char* who);
jfieldID staticField(JNIEnv* env, jclass clazz, const char* who, const char* name, const char* sig,
                     const char* type);

}  // namespace Kolvane
