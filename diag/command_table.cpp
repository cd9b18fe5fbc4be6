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
    ENTRY(0xFFA9, GetBatteryTemp),
    ENTRY(0xFF80, TurnOnSensor),
    ENTRY(0xFF81, GetIRValue),
    ENTRY(0xFF82, CompassSelfCalibrateTest),
    ENTRY(0xFF9A, GetPressKeyValue),
    ENTRY(0xFFB1, StartKeyTest),
    ENTRY(0xFFCD, StopKeyTest),
    ENTRY(0xFFCF, StartGravityTest),
    ENTRY(0xFF92, GetGSensorOrientationData),
    ENTRY(0xFFB5, GetGSensorMagneticData),
    ENTRY(0xFF91, GetGSensorAccelerometerData),
    ENTRY(0xFF9B, GetSlipState),
    ENTRY(0xFFC2, GetApproachValue),
    ENTRY(0xFFC4, GetEnvironmentValue),
    ENTRY(0xFFC5, GetGyroscopeValue),
    ENTRY(0xFFC9, GetGyroscopeValueStatic),
    ENTRY(0xFFED, GetSensorType),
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
