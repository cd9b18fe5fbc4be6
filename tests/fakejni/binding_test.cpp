/*
 * Checks how SystemManager::init resolves the method ids of its Java peer, using a fake JVM that
 * records lookups and can hide a class or method or give it another signature. init finds the
 * class first, then looks up one method per row of a fixed list and stores the id in the slot that
 * allSlots() gives for that row. The first failure ends the run with a negative code, one log line
 * and a cleared exception, while the slots filled before it keep their ids. Lookup list, slots and
 * failure rows therefore share one order and have to change together.
 */
#include <gtest/gtest.h>

#include "tests/fakejni/fixture.h"

namespace fakejni {
namespace {

using Strings = std::vector<std::string>;

// What the peer class must offer, in the order it is looked up.
const Strings kPeerMethods = {"CheckIOInterface (II)I",
                              "GetCheckIOInterfaceSDResult ()I",
                              "GetCheckIOInterfaceSimResult (I)I",
                              "SetVibrator (I)I",
                              "GetMaxVolume ()I",
                              "SetVolume (I)I",
                              "CloseVibrator ()I",
                              "TurnOnLCDBackLight ()I",
                              "TurnOFFLCDBackLight ()I",
                              "LCDBackLightLevel (I)I",
                              "TurnOnIndicatorLight (I)I",
                              "TurnOffIndicatorLight ()I",
                              "TrunONKeyboardLed (II)I",
                              "TrunOffKeyboardLed ()I",
                              "TurnOnCameraFlash ()I",
                              "TurnOffCameraFlash ()I",
                              "ControlCameraFlash (I)I",
                              "TurnOnSensor (I)I",
                              "TurnOffSensor (I)I",
                              "GetIRValue ()I",
                              "TurnOnCamera (I)I",
                              "TurnOffCamera ()I",
                              "StartPreview ()I",
                              "CaptureImage (I)I",
                              "GetEarphoneState ()I",
                              "GetFmState ()I",
                              "SwitchFMRadio (I)I",
                              "FMSearchFrequency (I)I",
                              "DisplayPattern (I)I",
                              "TurnONWIFI ()I",
                              "TurnOffWIFI ()I",
                              "StartMMIService ()I",
                              "PlayMusic (Ljava/lang/String;)I",
                              "SetSpeakerOutType (I)I",
                              "SetMicInType (ILjava/lang/String;)I",
                              "SetAudioLoop (IIIII)I",
                              "StopAudioTest ()I",
                              "GetScreenTestResult (I)I",
                              "TurnOnBT ()I",
                              "TurnOffBT ()I",
                              "GetBatteryTemp ()I",
                              "GetBatteryResult ()I",
                              "GetPressKeyValue ()[I",
                              "StartKeyTest ()I",
                              "StopKeyTest ()I",
                              "StartDisplayTest ()I",
                              "StopDisplayTest ()I",
                              "StartBluetoothDiscovery ()I",
                              "GetSearchBTMac ()Ljava/lang/String;",
                              "StartGravityTest (I)I",
                              "StopGravityTest ()I",
                              "CompassSelfCalibrateTest ()I",
                              "GetSensorData_Orientation_X ()I",
                              "GetSensorData_Orientation_Y ()I",
                              "GetSensorData_Orientation_Z ()I",
                              "GetSensorData_Magnetic_X ()I",
                              "GetSensorData_Magnetic_Y ()I",
                              "GetSensorData_Magnetic_Z ()I",
                              "GetSensorData_Accelerometer_X ()I",
                              "GetSensorData_Accelerometer_Y ()I",
                              "GetSensorData_Accelerometer_Z ()I",
                              "TurnONNFC ()I",
                              "TurnOFFNFC ()I",
                              "GetNFCState ()Ljava/lang/String;",
                              "ConnectTOAP (Ljava/lang/String;)I",
                              "SearchTargetMac (Ljava/lang/String;)I",
                              "GetConnectedApRSSI ()I",
                              "GetConnectedApRateChannel ()I",
                              "StopMMIService ()I",
                              "GetSlipState ()I",
                              "StopMusic ()I",
                              "StartScreenTest (I)I",
                              "StartResiScreenTest ()I",
                              "SearchTargetResult ()I",
                              "StopRecord ()I",
                              "SetLoopTest (III)I",
                              "StopScreenTest (I)I",
                              "StartLCDLightTest ()I",
                              "StopLCDLightTest ()I",
                              "DisplayAppointPattern (Ljava/lang/String;)I",
                              "GetEnvironmentValue ()I",
                              "GetApproachValue ()I",
                              "IsGyroscopeExist ()I",
                              "GetGyroscopeValue (I)I",
                              "GetGyroscopeValueStatic (I)I",
                              "SetCameraParameters (IIII)I",
                              "GetCameraSupportPixel ()I",
                              "CheckCompassSupport ()I",
                              "openPhoneFile (ILjava/lang/String;)I",
                              "readFileDataFromPhone (I[B)I",
                              "hasMoreData ()I",
                              "writeFileToPhone (II[B)I",
                              "deleteFileInPhone (Ljava/lang/String;)I",
                              "closeFileInPhone ()I"};

// Runs init on an attached thread with the slots still empty. The tests rely on that empty start:
// a slot left over from an earlier test would spoil the counts of 0 and the row-by-row check.
class Binding : public FakeVmTest {
  protected:
    void SetUp() override {
        FakeVmTest::SetUp();
        // init receives its environment as an argument, so the thread has to be attached before a
        // test passes jvm.env() to it.
        jvm.attachThisThread();
    }

    // allSlots() yields the addresses of the slots, not the ids, so one dereference reads the id
    // that init stored and null means unbound.
    int boundSlots() {
        int n = 0;
        for (jmethodID* slot : allSlots()) n += *slot != nullptr ? 1 : 0;
        return n;
    }
};

// The whole lookup list is compared, so a changed signature, an extra lookup or two swapped rows
// fail here even when 94 slots end up filled. A successful run logs its entry line and nothing
// more.
TEST_F(Binding, LooksUpAll94MethodsInOrderAndBindsEverySlot) {
    EXPECT_EQ(SystemManager::init(jvm.env()), 0);
    EXPECT_EQ(jvm.lookups(), kPeerMethods);
    EXPECT_EQ(boundSlots(), 94);
    EXPECT_EQ(lines(), Strings{"SystemManager::init enter"});
}

// The class comes before any method, so its absence leaves the lookup list empty. It has its own
// result, -2, apart from the -3 and -1 used for methods.
TEST_F(Binding, MissingClassBindsNothing) {
    jvm.missingClasses.insert("com/qelvor/kolvane2/SystemManager");
    EXPECT_EQ(SystemManager::init(jvm.env()), -2);
    EXPECT_TRUE(jvm.lookups().empty());
    EXPECT_EQ(boundSlots(), 0);
    EXPECT_EQ(lines(), (Strings{"SystemManager::init enter",
                                "Can't find com/qelvor/kolvane2/SystemManager"}));
    // A failed FindClass leaves a Java exception pending. It has to be cleared before init
    // returns, or later JNI calls on this thread would run with it still pending.
    EXPECT_EQ(jvm.exceptionsCleared(), 1);
}

// One way for a lookup to fail and what init must answer. The name in the log line is that of the
// slot, which can differ from the Java name: ConnectTOAP is reported as
// SystemManager_ConnectWifiAP.
struct MissingMethod {
    std::string javaName;
    std::string signature;  // the one the class has instead; empty: no such method at all
    // -3 for the first row and -1 for the later rows listed below.
    int result;
    std::string line;
    int row;  // 1-based row in binding order
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it
// the parameter would be printed as a dump of its bytes.
void PrintTo(const MissingMethod& m, std::ostream* os) {
    *os << m.javaName;
}

class BindingFailure : public Binding, public ::testing::WithParamInterface<MissingMethod> {};

// Covers both reasons for a failed lookup: no method of that name, or one whose signature differs.
// init must treat them alike, since GetMethodID matches name and signature together.
TEST_P(BindingFailure, StopsAtTheRowAndNamesItsSlot) {
    const MissingMethod& p = GetParam();
    if (p.signature.empty()) {
        jvm.missingMethods.insert(p.javaName);
    } else {
        jvm.signatures[p.javaName] = p.signature;
    }
    EXPECT_EQ(SystemManager::init(jvm.env()), p.result);
    EXPECT_EQ(lines(), (Strings{"SystemManager::init enter", p.line}));
    EXPECT_EQ(jvm.lookups().size(), static_cast<std::size_t>(p.row));  // no row after it
    // GetMethodID raises NoSuchMethodError when it finds no match; one clear means that init dealt
    // with the single failure it stopped at.
    EXPECT_EQ(jvm.exceptionsCleared(), 1);

    const std::vector<jmethodID*> slots = allSlots();
    // Slots before the failing row stay bound and the rest stay null; nothing is rolled back. For
    // row 26, indexes 0 to 24 hold ids and 25 to 93 are null, because index i belongs to row i +
    // 1.
    for (int i = 0; i < 94; ++i) {
        EXPECT_EQ(*slots[i] != nullptr, i < p.row - 1) << "row " << i + 1;
    }
}

// Rows 1 and 94 are the two ends of the list, and row 1 is also the one with its own result code.
// GetFmState exists but returns a boolean, so its lookup fails on the signature alone. The Java
// names double as test names, which works because they are unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, BindingFailure,
    ::testing::Values(
        MissingMethod{"CheckIOInterface", "", -3, "Can't find SystemManager_CheckIOInterface", 1},
        MissingMethod{"GetCheckIOInterfaceSDResult", "", -1,
                      "Can't find SystemManager_GetCheckIOInterfaceSDResult", 2},
        MissingMethod{"GetFmState", "()Z", -1, "Can't find SystemManager_getfmstate", 26},
        MissingMethod{"GetSensorData_Orientation_X", "", -1,
                      "Can't find SystemManager_Orientation_X", 53},
        MissingMethod{"ConnectTOAP", "", -1, "Can't find SystemManager_ConnectWifiAP", 65},
        MissingMethod{"StopMMIService", "", -1, "Can't find SystemManager_StopService", 69},
        MissingMethod{"GetSlipState", "", -1, "Can't find SystemManager_GetSlipState", 70},
        MissingMethod{"openPhoneFile", "", -1, "Can't find SystemManager_OpenPhoneFile", 89},
        MissingMethod{"closeFileInPhone", "", -1, "Can't find SystemManager_CloseFileInPhone", 94}),
    [](const auto& p) { return p.param.javaName; });

}  // namespace
}  // namespace fakejni
