#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <memory>

#include "sim/devices/devices_sim.h"
#include "tests/fakejni/fixture.h"

namespace fakejni {
namespace {

using Strings = std::vector<std::string>;

struct Operation {
    const char* name;
    std::function<int(SystemManager&, unsigned char*)> call;
    const char* javaMethod;
    Strings args;
};

// Every int operation, the Java method it must reach and the arguments Java sees.
const std::vector<Operation> kOperations = {
    {"GetCheckIOInterfaceSDResult",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetCheckIOInterfaceSDResult(); },
     "GetCheckIOInterfaceSDResult",
     {}},
    {"GetMaxVolume",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetMaxVolume(); },
     "GetMaxVolume",
     {}},
    {"CloseVibrator",
     [](SystemManager& sm, unsigned char* buffer) { return sm.CloseVibrator(); },
     "CloseVibrator",
     {}},
    {"TurnOnLCDBackLight",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOnLCDBackLight(); },
     "TurnOnLCDBackLight",
     {}},
    {"TurnOFFLCDBackLight",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOFFLCDBackLight(); },
     "TurnOFFLCDBackLight",
     {}},
    {"TurnOffIndicatorLight",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOffIndicatorLight(); },
     "TurnOffIndicatorLight",
     {}},
    {"TrunOffKeyboardLed",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TrunOffKeyboardLed(); },
     "TrunOffKeyboardLed",
     {}},
    {"TurnOnCameraFlash",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOnCameraFlash(); },
     "TurnOnCameraFlash",
     {}},
    {"TurnOffCameraFlash",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOffCameraFlash(); },
     "TurnOffCameraFlash",
     {}},
    {"GetIRValue",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetIRValue(); },
     "GetIRValue",
     {}},
    {"TurnOffCamera",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOffCamera(); },
     "TurnOffCamera",
     {}},
    {"StartPreview",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StartPreview(); },
     "StartPreview",
     {}},
    {"GetEarphoneState",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetEarphoneState(); },
     "GetEarphoneState",
     {}},
    {"GetFmState",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetFmState(); },
     "GetFmState",
     {}},
    {"TurnONWIFI",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnONWIFI(); },
     "TurnONWIFI",
     {}},
    {"TurnOffWIFI",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOffWIFI(); },
     "TurnOffWIFI",
     {}},
    {"StartMMIService",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StartMMIService(); },
     "StartMMIService",
     {}},
    {"StopAudioTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StopAudioTest(); },
     "StopAudioTest",
     {}},
    {"hasMoreData",
     [](SystemManager& sm, unsigned char* buffer) { return sm.hasMoreData(); },
     "hasMoreData",
     {}},
    {"closeFileInPhone",
     [](SystemManager& sm, unsigned char* buffer) { return sm.closeFileInPhone(); },
     "closeFileInPhone",
     {}},
    {"TurnOnBT",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOnBT(); },
     "TurnOnBT",
     {}},
    {"TurnOffBT",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOffBT(); },
     "TurnOffBT",
     {}},
    {"GetBatteryTemp",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetBatteryTemp(); },
     "GetBatteryTemp",
     {}},
    {"GetBatteryResult",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetBatteryResult(); },
     "GetBatteryResult",
     {}},
    {"StartKeyTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StartKeyTest(); },
     "StartKeyTest",
     {}},
    {"StopKeyTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StopKeyTest(); },
     "StopKeyTest",
     {}},
    {"StartDisplayTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StartDisplayTest(); },
     "StartDisplayTest",
     {}},
    {"StopDisplayTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StopDisplayTest(); },
     "StopDisplayTest",
     {}},
    {"StartBluetoothDiscovery",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StartBluetoothDiscovery(); },
     "StartBluetoothDiscovery",
     {}},
    {"StopGravityTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StopGravityTest(); },
     "StopGravityTest",
     {}},
    {"CompassSelfCalibrateTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.CompassSelfCalibrateTest(); },
     "CompassSelfCalibrateTest",
     {}},
    {"GetOrientation_X",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetOrientation_X(); },
     "GetSensorData_Orientation_X",
     {}},
    {"GetOrientation_Y",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetOrientation_Y(); },
     "GetSensorData_Orientation_Y",
     {}},
    {"GetOrientation_Z",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetOrientation_Z(); },
     "GetSensorData_Orientation_Z",
     {}},
    {"GetMagnetic_X",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetMagnetic_X(); },
     "GetSensorData_Magnetic_X",
     {}},
    {"GetMagnetic_Y",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetMagnetic_Y(); },
     "GetSensorData_Magnetic_Y",
     {}},
    {"GetMagnetic_Z",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetMagnetic_Z(); },
     "GetSensorData_Magnetic_Z",
     {}},
    {"GetAccelerometer_X",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetAccelerometer_X(); },
     "GetSensorData_Accelerometer_X",
     {}},
    {"GetAccelerometer_Y",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetAccelerometer_Y(); },
     "GetSensorData_Accelerometer_Y",
     {}},
    {"GetAccelerometer_Z",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetAccelerometer_Z(); },
     "GetSensorData_Accelerometer_Z",
     {}},
    {"TurnONNFC",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnONNFC(); },
     "TurnONNFC",
     {}},
    {"TurnOFFNFC",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOFFNFC(); },
     "TurnOFFNFC",
     {}},
    {"GetConnectedApRSSI",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetConnectedApRSSI(); },
     "GetConnectedApRSSI",
     {}},
    {"StopMMIService",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StopMMIService(); },
     "StopMMIService",
     {}},
    {"StopMusic",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StopMusic(); },
     "StopMusic",
     {}},
    {"GetSlipState",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetSlipState(); },
     "GetSlipState",
     {}},
    {"StartResiScreenTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StartResiScreenTest(); },
     "StartResiScreenTest",
     {}},
    {"SearchTargetResult",
     [](SystemManager& sm, unsigned char* buffer) { return sm.SearchTargetResult(); },
     "SearchTargetResult",
     {}},
    {"StopRecord",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StopRecord(); },
     "StopRecord",
     {}},
    {"StartLCDLightTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StartLCDLightTest(); },
     "StartLCDLightTest",
     {}},
    {"StopLCDLightTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StopLCDLightTest(); },
     "StopLCDLightTest",
     {}},
    {"GetApproachValue",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetApproachValue(); },
     "GetApproachValue",
     {}},
    {"IsGyroscopeExist",
     [](SystemManager& sm, unsigned char* buffer) { return sm.IsGyroscopeExist(); },
     "IsGyroscopeExist",
     {}},
    {"GetEnvironmentValue",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetEnvironmentValue(); },
     "GetEnvironmentValue",
     {}},
    {"GetConnectedApRateChannel",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetConnectedApRateChannel(); },
     "GetConnectedApRateChannel",
     {}},
    {"GetCameraSupportPixel",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetCameraSupportPixel(); },
     "GetCameraSupportPixel",
     {}},
    {"CheckCompassSupport",
     [](SystemManager& sm, unsigned char* buffer) { return sm.CheckCompassSupport(); },
     "CheckCompassSupport",
     {}},
    {"GetCheckIOInterfaceSimResult",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetCheckIOInterfaceSimResult(41); },
     "GetCheckIOInterfaceSimResult",
     {"41"}},
    {"SetVibrator",
     [](SystemManager& sm, unsigned char* buffer) { return sm.SetVibrator(41); },
     "SetVibrator",
     {"41"}},
    {"SetVolume",
     [](SystemManager& sm, unsigned char* buffer) { return sm.SetVolume(41); },
     "SetVolume",
     {"41"}},
    {"LCDBackLightLevel",
     [](SystemManager& sm, unsigned char* buffer) { return sm.LCDBackLightLevel(41); },
     "LCDBackLightLevel",
     {"41"}},
    {"TurnOnIndicatorLight",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOnIndicatorLight(41); },
     "TurnOnIndicatorLight",
     {"41"}},
    {"ControlCameraFlash",
     [](SystemManager& sm, unsigned char* buffer) { return sm.ControlCameraFlash(41); },
     "ControlCameraFlash",
     {"41"}},
    {"TurnOnSensor",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOnSensor(41); },
     "TurnOnSensor",
     {"41"}},
    {"TurnOffSensor",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOffSensor(41); },
     "TurnOffSensor",
     {"41"}},
    {"TurnOnCamera",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TurnOnCamera(41); },
     "TurnOnCamera",
     {"41"}},
    {"CaptureImage",
     [](SystemManager& sm, unsigned char* buffer) { return sm.CaptureImage(41); },
     "CaptureImage",
     {"41"}},
    {"SwitchFMRadio",
     [](SystemManager& sm, unsigned char* buffer) { return sm.SwitchFMRadio(41); },
     "SwitchFMRadio",
     {"41"}},
    {"FMSearchFrequency",
     [](SystemManager& sm, unsigned char* buffer) { return sm.FMSearchFrequency(41); },
     "FMSearchFrequency",
     {"41"}},
    {"DisplayPattern",
     [](SystemManager& sm, unsigned char* buffer) { return sm.DisplayPattern(41); },
     "DisplayPattern",
     {"41"}},
    {"SetSpeakerOutType",
     [](SystemManager& sm, unsigned char* buffer) { return sm.SetSpeakerOutType(41); },
     "SetSpeakerOutType",
     {"41"}},
    {"GetScreenTestResult",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetScreenTestResult(41); },
     "GetScreenTestResult",
     {"41"}},
    {"StartGravityTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StartGravityTest(41); },
     "StartGravityTest",
     {"41"}},
    {"StartScreenTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StartScreenTest(41); },
     "StartScreenTest",
     {"41"}},
    {"StopScreenTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.StopScreenTest(41); },
     "StopScreenTest",
     {"41"}},
    {"GetGyroscopeValue",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetGyroscopeValue(41); },
     "GetGyroscopeValue",
     {"41"}},
    {"GetGyroscopeValueStatic",
     [](SystemManager& sm, unsigned char* buffer) { return sm.GetGyroscopeValueStatic(41); },
     "GetGyroscopeValueStatic",
     {"41"}},
    {"CheckIOInterface",
     [](SystemManager& sm, unsigned char* buffer) { return sm.CheckIOInterface(41, -42); },
     "CheckIOInterface",
     {"41", "-42"}},
    {"TrunONKeyboardLed",
     [](SystemManager& sm, unsigned char* buffer) { return sm.TrunONKeyboardLed(41, -42); },
     "TrunONKeyboardLed",
     {"41", "-42"}},
    {"SetLoopTest",
     [](SystemManager& sm, unsigned char* buffer) { return sm.SetLoopTest(1, 2, 3); },
     "SetLoopTest",
     {"1", "2", "3"}},
    {"SetCameraParameters",
     [](SystemManager& sm, unsigned char* buffer) { return sm.SetCameraParameters(1, 2, 3, 4); },
     "SetCameraParameters",
     {"1", "2", "3", "4"}},
    {"SetAudioLoop",
     [](SystemManager& sm, unsigned char* buffer) { return sm.SetAudioLoop(1, 2, 3, 4, 5); },
     "SetAudioLoop",
     {"1", "2", "3", "4", "5"}},
    {"SetMicInType",
     [](SystemManager& sm, unsigned char* buffer) { return sm.SetMicInType(41, "t"); },
     "SetMicInType",
     {"41", "\"t\""}},
    {"openPhoneFile",
     [](SystemManager& sm, unsigned char* buffer) { return sm.openPhoneFile(41, "t"); },
     "openPhoneFile",
     {"41", "\"t\""}},
    {"deleteFileInPhone",
     [](SystemManager& sm, unsigned char* buffer) { return sm.deleteFileInPhone("t"); },
     "deleteFileInPhone",
     {"\"t\""}},
    {"ConnectWifiAP",
     [](SystemManager& sm, unsigned char* buffer) { return sm.ConnectWifiAP("t"); },
     "ConnectTOAP",
     {"\"t\""}},
    {"SearchTargetMac",
     [](SystemManager& sm, unsigned char* buffer) { return sm.SearchTargetMac("t"); },
     "SearchTargetMac",
     {"\"t\""}},
    {"DisplayAppointPattern",
     [](SystemManager& sm, unsigned char* buffer) { return sm.DisplayAppointPattern("t"); },
     "DisplayAppointPattern",
     {"\"t\""}},
    {"PlayMusic",
     [](SystemManager& sm, unsigned char* buffer) { return sm.PlayMusic("t"); },
     "PlayMusic",
     {"\"t\""}},
    {"readFileDataFromPhone",
     [](SystemManager& sm, unsigned char* buffer) { return sm.readFileDataFromPhone(41, buffer); },
     "readFileDataFromPhone",
     {"41", "[2000]"}},
    {"writeFileToPhone",
     [](SystemManager& sm, unsigned char* buffer) { return sm.writeFileToPhone(41, 3, buffer); },
     "writeFileToPhone",
     {"41", "3", "[3]"}},
};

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
    void SetUp() override {
        FakeVmTest::SetUp();
        bindSlots();
    }
    SystemManager sm;
};

TEST_F(Operations, EachReachesItsJavaMethodWithItsArgumentsAndReturnsItsResult) {
    bindPeer(sm);
    jvm.attachThisThread();
    std::vector<unsigned char> buffer(2000, 0);
    jint result = 1000;
    for (const Operation& op : kOperations) {
        jvm.clearRecords();
        log.clear();
        jvm.intResults[op.javaMethod] = ++result;
        EXPECT_EQ(op.call(sm, buffer.data()), result) << op.name;
        const std::vector<Call> calls = jvm.calls();
        ASSERT_EQ(calls.size(), 1u) << op.name;
        EXPECT_EQ(calls[0].method, op.javaMethod) << op.name;
        EXPECT_EQ(calls[0].args, op.args) << op.name;
        const bool logged =
            !lines().empty() && lines()[0] == std::string("kolvane: ") + op.name + " called";
        EXPECT_EQ(logged, kLogged.count(op.name) == 1) << op.name;
    }
    jvm.detachThisThread();
}

TEST_F(Operations, BeforeAnyObjectIsBoundEachAnswersMinusOneAndStillLogsItsEntry) {
    std::vector<unsigned char> buffer(2000, 0);
    for (const Operation& op : kOperations) {
        log.clear();
        EXPECT_EQ(op.call(sm, buffer.data()), -1) << op.name;
        if (kLogged.count(op.name)) {
            EXPECT_EQ(lines().at(0), std::string("kolvane: ") + op.name + " called");
        }
    }
    EXPECT_TRUE(jvm.calls().empty());
    EXPECT_EQ(jvm.getEnvCalls(), 0);
}

TEST_F(Operations, ConnectWifiApLogsTheSsidOnceItHasAnEnvironment) {
    bindPeer(sm);
    EXPECT_EQ(sm.ConnectWifiAP("abc"), 0);
    ASSERT_EQ(jvm.calls().size(), 1u);
    EXPECT_EQ(jvm.calls()[0].method, "ConnectTOAP");
    EXPECT_EQ(jvm.calls()[0].args, Strings{"\"abc\""});
    EXPECT_EQ(lines(), (Strings{lines()[0], "getJniEnv  (status == JNI_EDETACHED)",
                                "getJniEnv  fffffffffffffff", "kolvane: ssid =abc"}));
}

TEST_F(Operations, TextOperationsRefuseInvalidModifiedUtf8) {
    bindPeer(sm);
    EXPECT_EQ(sm.SearchTargetMac("\xC3("), -1);
    EXPECT_EQ(sm.DisplayAppointPattern("\xF0\x90\x80\x80"), -1);
    EXPECT_EQ(sm.PlayMusic("\xFF"), -1);
    EXPECT_TRUE(jvm.calls().empty());
    EXPECT_TRUE(log.contains("PlayMusic: text is not valid modified UTF-8, Java not called"));
    EXPECT_EQ(jvm.detachCalls(), 3);
}

using Keys = std::vector<unsigned char>;

struct KeyCase {
    const char* what;
    std::optional<std::vector<jint>> javaArray;
    Keys bytes;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.what;
}

class PressKeys : public Operations, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PressKeys, GivesTheLowBytesOfTheFirstEightElements) {
    bindPeer(sm);
    jvm.keyResult = GetParam().javaArray;
    std::unique_ptr<unsigned char[]> keys(sm.GetPressKeyValue());
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(Keys(keys.get(), keys.get() + 8), GetParam().bytes);
    EXPECT_EQ(log.contains("------>>> mKeyValue is null"), !GetParam().javaArray.has_value());
    EXPECT_EQ(jvm.detachCalls(), 1);
}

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

TEST_F(Operations, PressKeysAreZeroWhenJavaCannotBeReached) {
    std::unique_ptr<unsigned char[]> unbound(sm.GetPressKeyValue());
    EXPECT_EQ(Keys(unbound.get(), unbound.get() + 8), Keys(8, 0));
    EXPECT_EQ(jvm.getEnvCalls(), 0);

    bindPeer(sm);
    jvm.keyResult = std::vector<jint>{1, 2, 3, 4, 5, 6, 7, 8};
    jvm.throwing.insert("GetPressKeyValue");
    std::unique_ptr<unsigned char[]> thrown(sm.GetPressKeyValue());
    EXPECT_EQ(Keys(thrown.get(), thrown.get() + 8), Keys(8, 0));
    EXPECT_EQ(jvm.exceptionsCleared(), 1);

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
    EXPECT_STREQ(mac.get(), "02:11:22:33:44:55");
    EXPECT_STREQ(nfc.get(), "NFC on \xC3\xA9");
    EXPECT_EQ(jvm.callNames(), (Strings{"GetSearchBTMac", "GetNFCState"}));
    EXPECT_EQ(jvm.detachCalls(), 2);
}

TEST_F(Operations, NoTextWhenJavaGivesNoneOrCannotBeReached) {
    EXPECT_EQ(sm.GetSearchBTMac(), nullptr);
    EXPECT_EQ(jvm.getEnvCalls(), 0);
    bindPeer(sm);
    EXPECT_EQ(sm.GetNFCState(), nullptr);  // Java returned null
    jvm.textResults["GetSearchBTMac"] = std::string("x");
    jvm.throwing.insert("GetSearchBTMac");
    EXPECT_EQ(sm.GetSearchBTMac(), nullptr);
    jvm.getEnvStatus = JNI_ERR;
    EXPECT_EQ(sm.GetNFCState(), nullptr);
}

TEST_F(Operations, SensorTypeIsTheDriversTextAlwaysTerminated) {
    simdev_reset();
    EXPECT_EQ(sm.GetSensorType(), nullptr);  // no node
    EXPECT_EQ(lines(), Strings{"Open /dev/proximity error"});

    simdev_add_device("/dev/proximity");
    const char twenty[21] = "ABCDEFGHIJKLMNOPQRST";
    simdev_set_reply("/dev/proximity", 0x8014A12F, twenty, 20);
    log.clear();
    std::unique_ptr<char[]> type(sm.GetSensorType());
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type.get(), twenty);
    EXPECT_EQ(std::string(type.get(), 30), std::string(twenty) + std::string(10, '\0'));
    EXPECT_EQ(lines(), Strings{"Open /dev/proximity ----> keyStr = ABCDEFGHIJKLMNOPQRST"});
    EXPECT_EQ(simdev_closes("/dev/proximity"), 1);

    simdev_reject("/dev/proximity", 0x8014A12F, 1);  // a failed request: an empty text
    type.reset(sm.GetSensorType());
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type.get(), "");
    EXPECT_EQ(jvm.getEnvCalls(), 0);
    simdev_reset();
}

}  // namespace
}  // namespace fakejni
