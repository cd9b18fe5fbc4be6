// The command table registered under subsystem 201, in its fixed order.
#include <iterator>

#include "diag/automation.h"
#include "diag/handlers.h"

namespace Kolvane {

namespace {

#define ENTRY(code, handler) \
    DiagCommandEntry {       \
        code, code, handler  \
    }

const DiagCommandEntry kEntries[] = {
    ENTRY(0xFF97, CheckIOInterface),
    ENTRY(0xFF98, GetCheckIOInterface),
    ENTRY(0xFFA9, GetBatteryTemp),
    ENTRY(0xFF84, Setvibrator),
    ENTRY(0xFF78, TurnOnLCDBackLight),
    ENTRY(0xFF79, LCDBackLightLevel),
    ENTRY(0xFF7A, TurnOnIndicatorLight),
    ENTRY(0xFF7B, TrunONKeyboardLed),
    ENTRY(0xFF7E, TurnOnCameraFlash),
    ENTRY(0xFF80, TurnOnSensor),
    ENTRY(0xFF81, GetIRValue),
    ENTRY(0xFF7C, TurnOnCamera),
    ENTRY(0xFF9C, CaptureImage),
    ENTRY(0xFF85, GetEarphoneState),
    ENTRY(0xFFDF, GetFmState),
    ENTRY(0xFF95, SwitchFMRadio),
    ENTRY(0xFF96, FMSearchFrequency),
    ENTRY(0xFF76, DisplayPattern),
    ENTRY(0xFFC3, DisplayAppointPattern),
    ENTRY(0xFF82, CompassSelfCalibrateTest),
    ENTRY(0xFF8D, SetWifiStatus),
    ENTRY(0xFF75, StartMMIService),
    ENTRY(0xFFA5, PlayMusic),
    ENTRY(0xFFA6, SetSpeakerOutType),
    ENTRY(0xFFA7, SetMicInType),
    ENTRY(0xFF87, BlueToothContrl),
    ENTRY(0xFFCA, StartScreenTest),
    ENTRY(0xFF9A, GetPressKeyValue),
    ENTRY(0xFFB1, StartKeyTest),
    ENTRY(0xFFCD, StopKeyTest),
    ENTRY(0xFFB3, StartDisplayTest),
    ENTRY(0xFF77, StopDisplayTest),
    ENTRY(0xFF88, StartBluetoothDiscovery),
    ENTRY(0xFF89, GetSearchBTMac),
    ENTRY(0xFFCF, StartGravityTest),
    ENTRY(0xFF92, GetGSensorOrientationData),
    ENTRY(0xFFB5, GetGSensorMagneticData),
    ENTRY(0xFF91, GetGSensorAccelerometerData),
    ENTRY(0xFF93, SwitchNfc),
    ENTRY(0xFF94, GetNFCState),
    ENTRY(0xFF8E, ConnectWifiAP),
    ENTRY(0xFF8F, GetConnectAPInfo),
    ENTRY(0xFFC1, StopService),
    ENTRY(0xFFB6, StopMusic),
    ENTRY(0xFF9B, GetSlipState),
    ENTRY(0xFFB8, StartResiScreenTest),
    ENTRY(0xFFBA, SearchTargetMac),
    ENTRY(0xFFBB, SearchTargetResult),
    ENTRY(0xFFBC, StopRecord),
    ENTRY(0xFFBD, SetLoopTest),
    ENTRY(0xFFBE, StartLCDLightTest),
    ENTRY(0xFFC0, StopLCDLightTest),
    ENTRY(0xFFC2, GetApproachValue),
    ENTRY(0xFFC4, GetEnvironmentValue),
    ENTRY(0xFFC5, GetGyroscopeValue),
    ENTRY(0xFFC9, GetGyroscopeValueStatic),
    ENTRY(0xFFC6, SetCameraParameters),
    ENTRY(0xFFC7, GetCameraSupportPixel),
    ENTRY(0xFFC8, StartPreview),
    ENTRY(0xFFCB, SetVolume),
    ENTRY(0xFFCC, GetMaxVolume),
    ENTRY(0xFFED, GetSensorType),
    ENTRY(0xFFA8, SetAudioLoop),
    ENTRY(0xFF99, StopAudioTest),
    ENTRY(0xFFA4, GetScreenTestResult),
    ENTRY(0xFF9D, qvdiag_open_sdcard_file),
    ENTRY(0xFF9E, qvdiag_read_sdcard_file),
    ENTRY(0xFF9F, qvdiag_write_sdcard_file),
    ENTRY(0xFFA0, qvdiag_delete_sdcard_file),
    ENTRY(0xFFA1, qvdiag_close_sdcard_file),
};

#undef ENTRY

}  // namespace

const DiagCommandTable kDiagCommandTable = {
    0, 0xFF, diag::kSubsysId, static_cast<uint16_t>(std::size(kEntries)), 0, kEntries,
};

}  // namespace Kolvane
