#pragma once
// A bridge bound to a fresh fake VM, with every log line captured.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/SystemManager.h"
#include "jni/kolvane.h"
#include "testkit/fake_jni.h"
#include "testkit/log_capture.h"

namespace fakejni {

// Every slot, in binding order, so a test can see which are bound.
inline std::vector<jmethodID*> allSlots() {
    return {
#define PEER_METHOD(slot, name, sig, msg) &SystemManager_##slot,
#include "bridge/peer_methods.inc"
#undef PEER_METHOD
    };
}

inline void resetSlots() {
    for (jmethodID* slot : allSlots()) *slot = nullptr;
}

class FakeVmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetSlots();
        Kolvane::sVM = jvm.vm();
    }
    void TearDown() override {
        EXPECT_TRUE(jvm.violations().empty()) << ::testing::PrintToString(jvm.violations());
        EXPECT_FALSE(jvm.exceptionPending());
        resetSlots();
        Kolvane::sVM = nullptr;
    }

    // Binds the slots (on a Java thread) and forgets what that recorded.
    void bindSlots() {
        jvm.attachThisThread();
        ASSERT_EQ(SystemManager::init(jvm.env()), 0);
        jvm.detachThisThread();
        jvm.clearRecords();
        log.clear();
    }

    // Binds a peer object as initMMIInterface does, from a Java thread.
    jobject bindPeer(SystemManager& sm) {
        jvm.attachThisThread();
        jobject peer = jvm.newPeer();
        sm.setJavaObject(peer);
        jvm.env()->DeleteLocalRef(peer);
        jvm.detachThisThread();
        jvm.clearRecords();
        log.clear();
        return peer;
    }

    std::vector<std::string> lines() const { return log.texts(); }

    testkit::LogCapture log;
    FakeJvm jvm;
};

}  // namespace fakejni
