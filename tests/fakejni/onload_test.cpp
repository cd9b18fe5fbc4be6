#include <gtest/gtest.h>

#include "jni/natives.h"
#include "tests/fakejni/fixture.h"

extern "C" jint JNI_OnLoad(JavaVM* vm, void* reserved);

namespace fakejni {
namespace {

using Strings = std::vector<std::string>;

class OnLoad : public FakeVmTest {
  protected:
    void SetUp() override {
        FakeVmTest::SetUp();
        Kolvane::sVM = nullptr;
        jvm.attachThisThread();  // the loading thread is a Java thread
    }
};

TEST_F(OnLoad, StoresTheVmBindsThePeerAndRegistersTheTable) {
    EXPECT_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_VERSION_1_4);
    EXPECT_EQ(Kolvane::sVM, jvm.vm());
    EXPECT_EQ(jvm.lookups().size(), 94u);
    EXPECT_EQ(jvm.registeredOn(), "com/qelvor/kolvane2/TestNativeInterface");
    EXPECT_EQ(jvm.registered().size(), static_cast<std::size_t>(Kolvane::kNativeMethodCount));
    EXPECT_EQ(lines(), (Strings{"JNI_OnLoad", "SystemManager::init enter"}));
}

TEST_F(OnLoad, GetEnvFailureStopsBeforeBindingAndRegistration) {
    jvm.getEnvStatus = JNI_EVERSION;
    EXPECT_EQ(JNI_OnLoad(jvm.vm(), nullptr), -1);
    EXPECT_EQ(Kolvane::sVM, jvm.vm());  // stored before the environment is asked for
    EXPECT_TRUE(jvm.lookups().empty());
    EXPECT_EQ(jvm.registeredOn(), "");
    EXPECT_EQ(lines(), (Strings{"JNI_OnLoad", "ERROR: GetEnv failed"}));
}

TEST_F(OnLoad, MissingNativeClassFailsWithTwoLines) {
    jvm.missingClasses.insert("com/qelvor/kolvane2/TestNativeInterface");
    EXPECT_EQ(JNI_OnLoad(jvm.vm(), nullptr), -1);
    EXPECT_EQ(lines(), (Strings{"JNI_OnLoad", "SystemManager::init enter",
                                "Native registration unable to find class "
                                "'com/qelvor/kolvane2/TestNativeInterface'",
                                "ERROR: registerNatives failed"}));
}

TEST_F(OnLoad, RegisterNativesFailureFailsWithTwoLines) {
    jvm.registerResult = -1;
    EXPECT_EQ(JNI_OnLoad(jvm.vm(), nullptr), -1);
    EXPECT_EQ(lines(),
              (Strings{"JNI_OnLoad", "SystemManager::init enter",
                       "RegisterNatives failed for 'com/qelvor/kolvane2/TestNativeInterface'",
                       "ERROR: registerNatives failed"}));
}

TEST_F(OnLoad, IncompletePeerDoesNotStopTheLoad) {
    jvm.missingMethods.insert("GetSlipState");
    EXPECT_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_VERSION_1_4);
    EXPECT_EQ(jvm.registeredOn(), "com/qelvor/kolvane2/TestNativeInterface");
    EXPECT_EQ(SystemManager_GetSlipState, nullptr);

    // The operation whose method was not bound answers without calling Java.
    SystemManager sm;
    bindPeer(sm);
    EXPECT_EQ(sm.GetSlipState(), -1);
    EXPECT_TRUE(jvm.calls().empty());
    EXPECT_EQ(jvm.getEnvCalls(), 0);
}

TEST_F(OnLoad, MissingPeerClassDoesNotStopTheLoad) {
    jvm.missingClasses.insert("com/qelvor/kolvane2/SystemManager");
    EXPECT_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_VERSION_1_4);
    EXPECT_EQ(jvm.registeredOn(), "com/qelvor/kolvane2/TestNativeInterface");
}

TEST_F(OnLoad, EveryRowNamesItsFunctionAndSignature) {
    ASSERT_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_VERSION_1_4);
    for (const JNINativeMethod& m : jvm.registered()) {
        EXPECT_NE(m.fnPtr, nullptr) << m.name;
        EXPECT_EQ(m.signature[0], '(') << m.name;
    }
}

}  // namespace
}  // namespace fakejni
