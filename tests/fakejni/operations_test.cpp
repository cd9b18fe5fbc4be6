/*
 * Checks the SystemManager operations one by one against a fake VM that records calls and plays
 * back scripted results. The int operations are listed in one table, which is run once with a peer
 * bound and once without. Separate tests cover the operations that return buffers, the refusal of
 * malformed text, and the sensor type, which is read from a simulated device node and not from
 * Java. The fixture binds the method slots but no peer, so a test that wants Java to be reached
 * calls bindPeer first. Returned buffers belong to the caller and are held in array unique_ptrs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <set>
#include <variant>

#include "sim/devices/devices_sim.h"
#include "tests/fakejni/fixture.h"

namespace fakejni {
namespace {

using Strings = std::vector<std::string>;

// The shapes of the int operations, each called with fixed arguments: ints
// 41 and -42 (or 1 to 5), the text "t", a 2000-byte buffer (3 bytes of it written).
using Int0 = int (SystemManager::*)();
using Int1 = int (SystemManager::*)(int);
using Int2 = int (SystemManager::*)(int, int);
using Int3 = int (SystemManager::*)(int, int, int);
using Int4 = int (SystemManager::*)(int, int, int, int);
using Int5 = int (SystemManager::*)(int, int, int, int, int);
using IntText = int (SystemManager::*)(int, const char*);
using Text = int (SystemManager::*)(const char*);
using Read = int (SystemManager::*)(int, unsigned char*);
using Write = int (SystemManager::*)(int, int, const unsigned char*);
using Member = std::variant<Int0, Int1, Int2, Int3, Int4, Int5, IntText, Text, Read, Write>;

// Calls one operation through its member pointer. The variant remembers the pointer's type, and
// std::visit uses it to pick the overload of Call that passes arguments of that shape, so a table
// row need not say how it is called. An operation with a new signature needs an alias, a place in
// Member and an overload here; without the overload the visit does not compile.
int invoke(SystemManager& sm, const Member& member, unsigned char* buffer) {
    struct Call {
        SystemManager& sm;
        unsigned char* buffer;
        int operator()(Int0 f) const { return (sm.*f)(); }
        int operator()(Int1 f) const { return (sm.*f)(41); }
        int operator()(Int2 f) const { return (sm.*f)(41, -42); }
        int operator()(Int3 f) const { return (sm.*f)(1, 2, 3); }
        int operator()(Int4 f) const { return (sm.*f)(1, 2, 3, 4); }
        int operator()(Int5 f) const { return (sm.*f)(1, 2, 3, 4, 5); }
        int operator()(IntText f) const { return (sm.*f)(41, "t"); }
        int operator()(Text f) const { return (sm.*f)("t"); }
        int operator()(Read f) const { return (sm.*f)(41, buffer); }
        // Here 41 is the first argument and 3 the byte count, so Java must see an array of 3 bytes
        // although the buffer holds 2000.
        int operator()(Write f) const { return (sm.*f)(41, 3, buffer); }
    };
    return std::visit(Call{sm, buffer}, member);
}

// One row of the table. The C++ name and the Java name are kept apart because they can differ:
// ConnectWifiAP reaches ConnectTOAP, and GetOrientation_X reaches GetSensorData_Orientation_X. The
// arguments are compared as text: ints in decimal, strings in quotes, byte arrays as their length
// in brackets, such as [2000].
struct Operation {
    const char* name;
    Member call;
    const char* javaMethod;
    Strings args;  // as Java sees them
};

// An operation's name and member, written once.
#define OP(op) #op, &SystemManager::op

// Every int operation, the Java method it must reach and the arguments Java sees.
const std::vector<Operation> kOperations = {
    {OP(GetCheckIOInterfaceSDResult), "GetCheckIOInterfaceSDResult", {}},
    {OP(GetMaxVolume), "GetMaxVolume", {}},
    {OP(CloseVibrator), "CloseVibrator", {}},
    {OP(TurnOnLCDBackLight), "TurnOnLCDBackLight", {}},
    {OP(TurnOFFLCDBackLight), "TurnOFFLCDBackLight", {}},
    {OP(TurnOffIndicatorLight), "TurnOffIndicatorLight", {}},
    {OP(TrunOffKeyboardLed), "TrunOffKeyboardLed", {}},
    {OP(TurnOnCameraFlash), "TurnOnCameraFlash", {}},
    {OP(TurnOffCameraFlash), "TurnOffCameraFlash", {}},
    {OP(GetIRValue), "GetIRValue", {}},
    {OP(TurnOffCamera), "TurnOffCamera", {}},
    {OP(StartPreview), "StartPreview", {}},
    {OP(GetEarphoneState), "GetEarphoneState", {}},
    {OP(GetFmState), "GetFmState", {}},
    {OP(TurnONWIFI), "TurnONWIFI", {}},
    {OP(TurnOffWIFI), "TurnOffWIFI", {}},
    {OP(StartMMIService), "StartMMIService", {}},
    {OP(StopAudioTest), "StopAudioTest", {}},
    {OP(hasMoreData), "hasMoreData", {}},
    {OP(closeFileInPhone), "closeFileInPhone", {}},
    {OP(TurnOnBT), "TurnOnBT", {}},
    {OP(TurnOffBT), "TurnOffBT", {}},
    {OP(GetBatteryTemp), "GetBatteryTemp", {}},
    {OP(GetBatteryResult), "GetBatteryResult", {}},
    {OP(StartKeyTest), "StartKeyTest", {}},
    {OP(StopKeyTest), "StopKeyTest", {}},
    {OP(StartDisplayTest), "StartDisplayTest", {}},
    {OP(StopDisplayTest), "StopDisplayTest", {}},
    {OP(StartBluetoothDiscovery), "StartBluetoothDiscovery", {}},
    {OP(StopGravityTest), "StopGravityTest", {}},
    {OP(CompassSelfCalibrateTest), "CompassSelfCalibrateTest", {}},
    {OP(GetOrientation_X), "GetSensorData_Orientation_X", {}},
    {OP(GetOrientation_Y), "GetSensorData_Orientation_Y", {}},
    {OP(GetOrientation_Z), "GetSensorData_Orientation_Z", {}},
    {OP(GetMagnetic_X), "GetSensorData_Magnetic_X", {}},
    {OP(GetMagnetic_Y), "GetSensorData_Magnetic_Y", {}},
    {OP(GetMagnetic_Z), "GetSensorData_Magnetic_Z", {}},
    {OP(GetAccelerometer_X), "GetSensorData_Accelerometer_X", {}},
    {OP(GetAccelerometer_Y), "GetSensorData_Accelerometer_Y", {}},
    {OP(GetAccelerometer_Z), "GetSensorData_Accelerometer_Z", {}},
    {OP(TurnONNFC), "TurnONNFC", {}},
    {OP(TurnOFFNFC), "TurnOFFNFC", {}},
    {OP(GetConnectedApRSSI), "GetConnectedApRSSI", {}},
    {OP(StopMMIService), "StopMMIService", {}},
    {OP(StopMusic), "StopMusic", {}},
    {OP(GetSlipState), "GetSlipState", {}},
    {OP(StartResiScreenTest), "StartResiScreenTest", {}},
    {OP(SearchTargetResult), "SearchTargetResult", {}},
    {OP(StopRecord), "StopRecord", {}},
    {OP(StartLCDLightTest), "StartLCDLightTest", {}},
    {OP(StopLCDLightTest), "StopLCDLightTest", {}},
    {OP(GetApproachValue), "GetApproachValue", {}},
    {OP(IsGyroscopeExist), "IsGyroscopeExist", {}},
    {OP(GetEnvironmentValue), "GetEnvironmentValue", {}},
    {OP(GetConnectedApRateChannel), "GetConnectedApRateChannel", {}},
    {OP(GetCameraSupportPixel), "GetCameraSupportPixel", {}},
    {OP(CheckCompassSupport), "CheckCompassSupport", {}},
    {OP(GetCheckIOInterfaceSimResult), "GetCheckIOInterfaceSimResult", {"41"}},
    {OP(SetVibrator), "SetVibrator", {"41"}},
    {OP(SetVolume), "SetVolume", {"41"}},
    {OP(LCDBackLightLevel), "LCDBackLightLevel", {"41"}},
    {OP(TurnOnIndicatorLight), "TurnOnIndicatorLight", {"41"}},
    {OP(ControlCameraFlash), "ControlCameraFlash", {"41"}},
    {OP(TurnOnSensor), "TurnOnSensor", {"41"}},
    {OP(TurnOffSensor), "TurnOffSensor", {"41"}},
    {OP(TurnOnCamera), "TurnOnCamera", {"41"}},
    {OP(CaptureImage), "CaptureImage", {"41"}},
    {OP(SwitchFMRadio), "SwitchFMRadio", {"41"}},
    {OP(FMSearchFrequency), "FMSearchFrequency", {"41"}},
    {OP(DisplayPattern), "DisplayPattern", {"41"}},
    {OP(SetSpeakerOutType), "SetSpeakerOutType", {"41"}},
    {OP(GetScreenTestResult), "GetScreenTestResult", {"41"}},
    {OP(StartGravityTest), "StartGravityTest", {"41"}},
    {OP(StartScreenTest), "StartScreenTest", {"41"}},
    {OP(StopScreenTest), "StopScreenTest", {"41"}},
    {OP(GetGyroscopeValue), "GetGyroscopeValue", {"41"}},
    {OP(GetGyroscopeValueStatic), "GetGyroscopeValueStatic", {"41"}},
    {OP(CheckIOInterface), "CheckIOInterface", {"41", "-42"}},
    {OP(TrunONKeyboardLed), "TrunONKeyboardLed", {"41", "-42"}},
    {OP(SetLoopTest), "SetLoopTest", {"1", "2", "3"}},
    {OP(SetCameraParameters), "SetCameraParameters", {"1", "2", "3", "4"}},
    {OP(SetAudioLoop), "SetAudioLoop", {"1", "2", "3", "4", "5"}},
    {OP(SetMicInType), "SetMicInType", {"41", "\"t\""}},
    {OP(openPhoneFile), "openPhoneFile", {"41", "\"t\""}},
    {OP(deleteFileInPhone), "deleteFileInPhone", {"\"t\""}},
    {OP(ConnectWifiAP), "ConnectTOAP", {"\"t\""}},
    {OP(SearchTargetMac), "SearchTargetMac", {"\"t\""}},
    {OP(DisplayAppointPattern), "DisplayAppointPattern", {"\"t\""}},
    {OP(PlayMusic), "PlayMusic", {"\"t\""}},
    {OP(readFileDataFromPhone), "readFileDataFromPhone", {"41", "[2000]"}},
    {OP(writeFileToPhone), "writeFileToPhone", {"41", "3", "[3]"}},
};
#undef OP

// The operations that say they were called before anything else.
const std::set<std::string> kLogged = {"CheckIOInterface",
                                       "GetCheckIOInterfaceSDResult",
                                       "GetCheckIOInterfaceSimResult",
                                       "SetVibrator",
                                       "SetVolume",
                                       "CloseVibrator",
                                       "TurnOnLCDBackLight",
                                       "TurnOFFLCDBackLight",
                                       "LCDBackLightLevel",
                                       "TurnOnIndicatorLight",
                                       "TurnOffIndicatorLight",
                                       "PlayMusic"};

class Operations : public FakeVmTest {
  protected:
    // Leaves the slots bound and sm without a Java object, which is the state the tests of unbound
    // operations start from.
    void SetUp() override {
        FakeVmTest::SetUp();
        bindSlots();
    }
    SystemManager sm;
};

TEST_F(Operations, EachReachesItsJavaMethodWithItsArgumentsAndReturnsItsResult) {
    bindPeer(sm);
    // The thread stays attached for the whole loop, so the operations run as they would on a Java
    // thread.
    jvm.attachThisThread();
    std::vector<unsigned char> buffer(2000, 0);
    jint result = 1000;
    for (const Operation& op : kOperations) {
        // Cleared on each round, so that the single call and the first log line checked below
        // belong to this operation.
        jvm.clearRecords();
        log.clear();
        // Each row gets a number of its own, 1001 for the first, 1002 for the second and so on. A
        // result taken from another method, or a default of 0 or -1, therefore cannot pass.
        jvm.intResults[op.javaMethod] = ++result;
        EXPECT_EQ(invoke(sm, op.call, buffer.data()), result) << op.name;
        const std::vector<Call> calls = jvm.calls();
        ASSERT_EQ(calls.size(), 1u) << op.name;
        EXPECT_EQ(calls[0].method, op.javaMethod) << op.name;
        EXPECT_EQ(calls[0].args, op.args) << op.name;
        const bool logged =
            !lines().empty() && lines()[0] == std::string("kolvane: ") + op.name + " called";
        // Compared in both directions: an operation in kLogged must log its entry first, and one
        // outside it must not.
        EXPECT_EQ(logged, kLogged.count(op.name) == 1) << op.name;
    }
    jvm.detachThisThread();
}

TEST_F(Operations, BeforeAnyObjectIsBoundEachAnswersMinusOneAndStillLogsItsEntry) {
    std::vector<unsigned char> buffer(2000, 0);
    for (const Operation& op : kOperations) {
        log.clear();
        // The slots are bound at this point, so the missing Java object is the reason for the -1.
        EXPECT_EQ(invoke(sm, op.call, buffer.data()), -1) << op.name;
        if (kLogged.count(op.name)) {
            EXPECT_EQ(lines().at(0), std::string("kolvane: ") + op.name + " called");
        }
    }
    EXPECT_TRUE(jvm.calls().empty());
    // No GetEnv at all shows that the missing object is noticed before the thread would be
    // attached.
    EXPECT_EQ(jvm.getEnvCalls(), 0);
}

TEST_F(Operations, ConnectWifiApLogsTheSsidOnceItHasAnEnvironment) {
    bindPeer(sm);
    // bindPeer has left this thread detached, so the call has to attach it, which gives the two
    // getJniEnv lines expected below. No result is scripted, and the fake then answers 0.
    EXPECT_EQ(sm.ConnectWifiAP("abc"), 0);
    ASSERT_EQ(jvm.calls().size(), 1u);
    EXPECT_EQ(jvm.calls()[0].method, "ConnectTOAP");
    EXPECT_EQ(jvm.calls()[0].args, Strings{"\"abc\""});
    // The first line is taken from the output itself, so its text is left open. What is fixed is
    // the three lines after it and the total of four.
    EXPECT_EQ(lines(), (Strings{lines()[0], "getJniEnv  (status == JNI_EDETACHED)",
                                "getJniEnv  fffffffffffffff", "kolvane: ssid =abc"}));
}

TEST_F(Operations, TextOperationsRefuseInvalidModifiedUtf8) {
    bindPeer(sm);
    // Three kinds of bad text follow: a start byte C3 with no continuation byte after it, a
    // four-byte form, which modified UTF-8 does not have, and the byte FF, which fits nowhere.
    EXPECT_EQ(sm.SearchTargetMac("\xC3("), -1);
    EXPECT_EQ(sm.DisplayAppointPattern("\xF0\x90\x80\x80"), -1);
    EXPECT_EQ(sm.PlayMusic("\xFF"), -1);
    EXPECT_TRUE(jvm.calls().empty());
    EXPECT_TRUE(log.contains("PlayMusic: text is not valid modified UTF-8, Java not called"));
    // One detach for each refused text: the refusal comes after the thread was attached, so that
    // path has to detach it as well.
    EXPECT_EQ(jvm.detachCalls(), 3);
}

using Keys = std::vector<unsigned char>;

// One scripted key array and the eight bytes expected from it. An absent javaArray stands for a
// Java method that returns null, which is different from an empty array.
struct KeyCase {
    const char* what;
    std::optional<std::vector<jint>> javaArray;
    Keys bytes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.what;
}

class PressKeys : public Operations, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PressKeys, GivesTheLowBytesOfTheFirstEightElements) {
    bindPeer(sm);
    jvm.keyResult = GetParam().javaArray;
    // The operation hands over a new array, so the pointer type must be the array form, which
    // frees it with delete[].
    std::unique_ptr<unsigned char[]> keys(sm.GetPressKeyValue());
    ASSERT_NE(keys, nullptr);
    // Eight bytes are read whatever the length of the Java array, so the operation must fill up a
    // shorter one with zeros: {7, 8, 9} gives 7, 8, 9 and five zeros.
    EXPECT_EQ(Keys(keys.get(), keys.get() + 8), GetParam().bytes);
    // The line must appear for a null array and must be absent for an empty one, though both give
    // eight zeros.
    EXPECT_EQ(log.contains("------>>> mKeyValue is null"), !GetParam().javaArray.has_value());
    EXPECT_EQ(jvm.detachCalls(), 1);
}

// The values show that the low eight bits are kept and nothing is clamped: 0x141 becomes 0x41, -1
// becomes 0xFF and 256 becomes 0. The ninth element of the first case has to be dropped.
INSTANTIATE_TEST_SUITE_P(
    Arrays, PressKeys,
    ::testing::Values(KeyCase{"nine",
                              std::vector<jint>{0x141, 2, 3, 4, 5, 6, 7, 8, 9},
                              {0x41, 2, 3, 4, 5, 6, 7, 8}},
                      KeyCase{"eight",
                              std::vector<jint>{-1, 0, 255, 256, 1, 1, 1, 1},
                              {0xFF, 0, 0xFF, 0, 1, 1, 1, 1}},
                      KeyCase{"three", std::vector<jint>{7, 8, 9}, {7, 8, 9, 0, 0, 0, 0, 0}},
                      KeyCase{"empty", std::vector<jint>{}, Keys(8, 0)},
                      KeyCase{"null", std::nullopt, Keys(8, 0)}),
    [](const auto& p) { return std::string(p.param.what); });

// Goes through three ways of not reaching Java: no object bound, an exception thrown by the
// method, and no environment. In each the caller still gets eight readable bytes, so it can use
// the result without a null check.
TEST_F(Operations, PressKeysAreZeroWhenJavaCannotBeReached) {
    std::unique_ptr<unsigned char[]> unbound(sm.GetPressKeyValue());
    EXPECT_EQ(Keys(unbound.get(), unbound.get() + 8), Keys(8, 0));
    EXPECT_EQ(jvm.getEnvCalls(), 0);

    bindPeer(sm);
    // Scripted with nonzero keys, so that the zeros below cannot have come from the array.
    jvm.keyResult = std::vector<jint>{1, 2, 3, 4, 5, 6, 7, 8};
    jvm.throwing.insert("GetPressKeyValue");
    std::unique_ptr<unsigned char[]> thrown(sm.GetPressKeyValue());
    EXPECT_EQ(Keys(thrown.get(), thrown.get() + 8), Keys(8, 0));
    EXPECT_EQ(jvm.exceptionsCleared(), 1);

    // JNI_ERR is neither JNI_OK nor JNI_EDETACHED, so the operation has no environment to work
    // with and no reason to attach.
    jvm.getEnvStatus = JNI_ERR;
    std::unique_ptr<unsigned char[]> noEnv(sm.GetPressKeyValue());
    EXPECT_EQ(Keys(noEnv.get(), noEnv.get() + 8), Keys(8, 0));
}

TEST_F(Operations, TextsFromJavaAreCopiedIntoBuffersTheCallerOwns) {
    bindPeer(sm);
    jvm.textResults["GetSearchBTMac"] = std::string("02:11:22:33:44:55");
    jvm.textResults["GetNFCState"] = std::string("NFC on \xC3\xA9");
    std::unique_ptr<char[]> mac(sm.GetSearchBTMac());
    std::unique_ptr<char[]> nfc(sm.GetNFCState());
    ASSERT_NE(mac, nullptr);
    ASSERT_NE(nfc, nullptr);
    // The thread was detached when the call ended, and its local references went with it. The text
    // can still be read because it was copied before that.
    EXPECT_STREQ(mac.get(), "02:11:22:33:44:55");
    EXPECT_STREQ(nfc.get(), "NFC on \xC3\xA9");
    EXPECT_EQ(jvm.callNames(), (Strings{"GetSearchBTMac", "GetNFCState"}));
    EXPECT_EQ(jvm.detachCalls(), 2);
}

TEST_F(Operations, NoTextWhenJavaGivesNoneOrCannotBeReached) {
    EXPECT_EQ(sm.GetSearchBTMac(), nullptr);
    EXPECT_EQ(jvm.getEnvCalls(), 0);
    bindPeer(sm);
    // Null from Java stays null here, unlike the key array, for which the caller gets zeros.
    EXPECT_EQ(sm.GetNFCState(), nullptr);  // Java returned null
    jvm.textResults["GetSearchBTMac"] = std::string("x");
    jvm.throwing.insert("GetSearchBTMac");
    EXPECT_EQ(sm.GetSearchBTMac(), nullptr);
    jvm.getEnvStatus = JNI_ERR;
    EXPECT_EQ(sm.GetNFCState(), nullptr);
}

TEST_F(Operations, SensorTypeIsTheDriversTextAlwaysTerminated) {
    // The simulated devices are set through free functions and are shared by the tests, so they
    // are reset before use and again at the end.
    simdev_reset();
    EXPECT_EQ(sm.GetSensorType(), nullptr);  // no node
    EXPECT_EQ(lines(), Strings{"Open /dev/proximity error"});

    simdev_add_device("/dev/proximity");
    // Twenty letters and the terminator. The reply below passes a length of 20, so the driver's
    // answer carries no terminator and the operation has to supply it.
    const char twenty[21] = "ABCDEFGHIJKLMNOPQRST";
    simdev_set_reply("/dev/proximity", 0x8014A12F, twenty, 20);
    log.clear();
    std::unique_ptr<char[]> type(sm.GetSensorType());
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type.get(), twenty);
    // Reads 30 bytes by length, past the end of the text: the ten after the letters must be zero,
    // so the buffer has at least 30 bytes and its unused part is cleared.
    EXPECT_EQ(std::string(type.get(), 30), std::string(twenty) + std::string(10, '\0'));
    EXPECT_EQ(lines(), Strings{"Open /dev/proximity ----> keyStr = ABCDEFGHIJKLMNOPQRST"});
    // One close for the one successful open, so the descriptor does not leak. It is checked before
    // the next request opens the node again.
    EXPECT_EQ(simdev_closes("/dev/proximity"), 1);

    simdev_reject("/dev/proximity", 0x8014A12F, 1);  // a failed request: an empty text
    type.reset(sm.GetSensorType());
    // A node that opens but refuses the request gives an empty text, while a node that cannot be
    // opened gives null, as at the top of this test.
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type.get(), "");
    // Still zero after three calls: this operation does not go through Java.
    EXPECT_EQ(jvm.getEnvCalls(), 0);
    simdev_reset();
}

}  // namespace
}  // namespace fakejni
