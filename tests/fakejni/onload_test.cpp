/*
 * Calls JNI_OnLoad against the fake VM and checks what it returns, stores, registers and logs. The
 * order the tests pin down is: store the VM, ask for the environment, bind the peer's methods,
 * register the native table. A failed GetEnv or registration gives -1, while a gap in the peer
 * lets the load go on. A small descriptor parser, itself tested on good and bad texts, is used to
 * check the signatures in the table.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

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
        // The base SetUp has already stored the VM here. Clearing it means that a test which finds
        // it set has seen JNI_OnLoad do it.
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
    // With a peer bound, the empty slot is what is left to explain the -1. bindPeer also clears
    // the records, so the GetEnv made by JNI_OnLoad does not count in the zero expected below.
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

// Whether text is one JNI method descriptor: (arguments)return, each a field
// type (a primitive, L...; or arrays of them), the return possibly V.
bool isMethodDescriptor(const std::string& text) {
    std::size_t at = 0;
    // Consumes one type from position at and moves past it. A leading '[' withdraws the permission
    // for V, so "()[V" fails although "()V" passes.
    const auto fieldType = [&](bool voidOk) {
        while (at < text.size() && text[at] == '[') {
            ++at;
            voidOk = false;
        }
        if (at >= text.size()) return false;
        const char c = text[at++];
        if (c == 'L') {
            const std::size_t end = text.find(';', at);
            // The search starts just after the L, so finding ';' at that very place means an empty
            // class name, as in "(L;)V".
            if (end == std::string::npos || end == at) return false;
            at = end + 1;
            return true;
        }
        return std::string("ZBCSIJFD").find(c) != std::string::npos || (voidOk && c == 'V');
    };
    if (text.empty() || text[at++] != '(') return false;
    while (at < text.size() && text[at] != ')') {
        if (!fieldType(false)) return false;
    }
    // The loop stops at ')' or at the end of the text. For "(I" at is 2, equal to the size, so the
    // text is refused; otherwise the increment steps over the ')'.
    if (at++ >= text.size()) return false;
    // The position must end up at the end of the text: in "()VV" it is 3 after the return type,
    // but the size is 4.
    return fieldType(true) && at == text.size();
}

TEST(MethodDescriptors, TheCheckTellsAWellFormedOneFromABrokenOne) {
    for (const char* good : {"()V", "(IIIIIII)V", "(Ljava/lang/String;II)Z", "([B[[I)[J"}) {
        EXPECT_TRUE(isMethodDescriptor(good)) << good;
    }
    for (const char* bad :
         {"", "V", "()", "(I", "(V)V", "()VV", "(L;)V", "(Ljava/lang/String)V", "()[V", "(Q)V"}) {
        EXPECT_FALSE(isMethodDescriptor(bad)) << bad;
    }
}

// RegisterNatives gets the whole table as it is, and the table binds each
// Java name to a function of its own under a descriptor a VM accepts.
TEST_F(OnLoad, RegistersTheWholeTableEachNameWithAFunctionOfItsOwn) {
    ASSERT_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_VERSION_1_4);
    const std::vector<JNINativeMethod> rows = jvm.registered();
    // A fatal check, because the loop below uses the same index for the recorded rows and for the
    // table.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(Kolvane::kNativeMethodCount));
    std::set<std::string> names;
    std::set<void*> functions;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const JNINativeMethod& m = rows[i];
        const JNINativeMethod& table = Kolvane::kNativeMethods[i];
        EXPECT_STREQ(m.name, table.name) << "row " << i;
        EXPECT_STREQ(m.signature, table.signature) << m.name;
        EXPECT_EQ(m.fnPtr, table.fnPtr) << m.name;
        EXPECT_TRUE(isMethodDescriptor(m.signature)) << m.name << " " << m.signature;
        // The insert reports false for a name already in the set, so overloads of one Java name
        // would fail here too.
        EXPECT_TRUE(names.insert(m.name).second) << m.name << " is registered twice";
        EXPECT_NE(m.fnPtr, nullptr) << m.name;
        EXPECT_TRUE(functions.insert(m.fnPtr).second) << m.name << " shares its function";
    }
}

}  // namespace
}  // namespace fakejni
