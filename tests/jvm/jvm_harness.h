#pragma once
// One real OpenJDK VM per test binary, run with -Xcheck:jni. libkolvane.so is
// loaded through System.load from a Java class, so the VM runs JNI_OnLoad.

#include <gtest/gtest.h>
#include <jni.h>

#include <functional>
#include <string>
#include <vector>

#include "testkit/log_capture.h"

namespace jvmtest {

JavaVM* vm();
// The environment of the thread that created the VM (the test's main thread).
JNIEnv* mainEnv();
// What the library logged while the VM loaded it.
const std::vector<std::string>& loadLines();
// Everything the VM wrote through its vfprintf hook.
std::string vmOutput();
// The CheckJNI complaints among it, from offset on.
std::vector<std::string> complaints(std::size_t offset = 0);

// Installs the VM for the whole binary; call from main before RUN_ALL_TESTS.
// Extra VM options (for example a fixed heap) come after the harness's own.
void registerEnvironment(bool checkJni, std::vector<std::string> extraOptions = {});

// A com.qelvor.kolvane2.SystemManager object and its scripting, through JNI.
class Peer {
  public:
    Peer();
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    jobject object() const { return mObject; }
    void scriptInt(const char* method, int value);
    void scriptText(const char* method, const char* value);  // null: Java returns null
    void scriptKeys(const std::vector<jint>* keys);          // null: Java returns null
    void scriptRead(const std::vector<unsigned char>& bytes);
    void scriptThrow(const char* method);
    void setRecording(bool on);
    // The file methods work on real files inside this directory from now on.
    void useFiles(const std::string& sandbox);
    std::string takeCalls();
    std::string lastThread();
    std::vector<unsigned char> lastBytes();

  private:
    void callVoid(const char* name, const char* sig, ...);
    std::string callText(const char* name);  // a method taking nothing, returning a String
    jobject mObject;
};

// A com.qelvor.kolvane2.TestNativeInterface object, the receiver of the natives.
class Natives {
  public:
    Natives();
    ~Natives();
    Natives(const Natives&) = delete;
    Natives& operator=(const Natives&) = delete;

    jclass clazz() const { return mClass; }
    jobject object() const { return mObject; }
    // Fails the test when the class has no such method.
    jmethodID method(const char* name, const char* sig) const;

  private:
    jclass mClass;
    jobject mObject;
};

// Runs fn on a new native thread, not attached to the VM, and waits for it.
void onNativeThread(const std::function<void()>& fn);

// Fails the test when the VM complained about JNI use during it.
class JvmTest : public ::testing::Test {
  protected:
    void SetUp() override { mStart = vmOutput().size(); }
    void TearDown() override {
        const std::vector<std::string> found = complaints(mStart);
        EXPECT_TRUE(found.empty()) << "the VM complained:\n" << ::testing::PrintToString(found);
    }
    JNIEnv* env() { return mainEnv(); }
    testkit::LogCapture log;

  private:
    std::size_t mStart = 0;
};

}  // namespace jvmtest
