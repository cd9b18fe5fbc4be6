// Sensor, key and battery commands: switches, values, axes, the gyroscope,
// the sensor type text, the slip state and the key test.
#include <memory>

#include "common/log.h"
#include "diag/handlers.h"
#include "diag/response.h"

using namespace Kolvane::diag;

namespace {

// Value layout (40 bytes): byte 4, bytes 5-8 a 32-bit value, bytes 9-39 zero.
template <typename Status, typename Value>
void* valueResponse(const HandlerRow& cmd, void* request, uint16_t length, Status&& status,
                    Value&& value) {
    return respond(cmd, request, length, [&](const Request&, uint8_t* rsp) {
        putResult(rsp, 4, status());
        put32(rsp, 5, value());
        zero(rsp, 9, 39);
    });
}

int noStatus() {
    return 0;
}

// Three-axis layout (48 bytes): byte 4, X, Y and Z as 32-bit values, bytes 17-47 zero.
template <typename Status>
void* axesResponse(const HandlerRow& cmd, void* request, uint16_t length, Status&& status,
                   int (SystemManager::*x)(), int (SystemManager::*y)(),
                   int (SystemManager::*z)()) {
    return respond(cmd, request, length, [&](const Request&, uint8_t* rsp) {
        putResult(rsp, 4, status());
        put32(rsp, 5, (bridge().*x)());
        put32(rsp, 9, (bridge().*y)());
        put32(rsp, 13, (bridge().*z)());
        zero(rsp, 17, 47);
    });
}

// Gyroscope layout (42 bytes): byte 4 whether there is one, then axes 1 to 3 as
// 16-bit values; each logged as rebuilt from its two bytes.
void* gyroscopeResponse(const HandlerRow& cmd, void* request, uint16_t length,
                        int (SystemManager::*axis)(int), const char* prefix) {
    return respond(cmd, request, length, [&](const Request&, uint8_t* rsp) {
        putResult(rsp, 4, bridge().IsGyroscopeExist());
        for (int i = 0; i < 3; ++i) put16(rsp, 5 + 2 * i, (bridge().*axis)(i + 1));
        const char names[] = {'x', 'y', 'z'};
        for (int i = 0; i < 3; ++i) {
            const int value = rsp[5 + 2 * i] | rsp[6 + 2 * i] << 8;
            DLOGE("%srsp->%c = %d\n", prefix, names[i], value);
        }
        zero(rsp, 11, 41);
    });
}

}  // namespace

void* TurnOnSensor(void* request, uint16_t length) {
    return status(cmd::TurnOnSensor, request, length, [](const Request& r) {
        return switchedOn(r.u8(4)) ? bridge().TurnOnSensor(r.u8(5))
                                   : bridge().TurnOffSensor(r.u8(5));
    });
}

void* StartGravityTest(void* request, uint16_t length) {
    // Byte 5 is read only when the test is started.
    return status(cmd::StartGravityTest, request, length, [](const Request& r) {
        return switchedOn(r.u8(4)) ? bridge().StartGravityTest(r.u8(5))
                                   : bridge().StopGravityTest();
    });
}

void* CompassSelfCalibrateTest(void* request, uint16_t length) {
    return statusOf(cmd::CompassSelfCalibrateTest, request, length,
                    &SystemManager::CompassSelfCalibrateTest);
}

void* StartKeyTest(void* request, uint16_t length) {
    return statusOf(cmd::StartKeyTest, request, length, &SystemManager::StartKeyTest);
}

void* StopKeyTest(void* request, uint16_t length) {
    return statusOf(cmd::StopKeyTest, request, length, &SystemManager::StopKeyTest);
}

void* GetIRValue(void* request, uint16_t length) {
    return valueResponse(cmd::GetIRValue, request, length, noStatus,
                         [] { return bridge().GetIRValue(); });
}

void* GetApproachValue(void* request, uint16_t length) {
    return valueResponse(cmd::GetApproachValue, request, length, noStatus,
                         [] { return bridge().GetApproachValue(); });
}

void* GetEnvironmentValue(void* request, uint16_t length) {
    return valueResponse(cmd::GetEnvironmentValue, request, length, noStatus,
                         [] { return bridge().GetEnvironmentValue(); });
}

void* GetBatteryTemp(void* request, uint16_t length) {
    // The battery result first, then the temperature.
    return valueResponse(
        cmd::GetBatteryTemp, request, length, [] { return bridge().GetBatteryResult(); },
        [] { return bridge().GetBatteryTemp(); });
}

void* GetGSensorOrientationData(void* request, uint16_t length) {
    return axesResponse(
        cmd::GetGSensorOrientationData, request, length,
        [] { return bridge().CheckCompassSupport(); }, &SystemManager::GetOrientation_X,
        &SystemManager::GetOrientation_Y, &SystemManager::GetOrientation_Z);
}

void* GetGSensorMagneticData(void* request, uint16_t length) {
    return axesResponse(cmd::GetGSensorMagneticData, request, length, noStatus,
                        &SystemManager::GetMagnetic_X, &SystemManager::GetMagnetic_Y,
                        &SystemManager::GetMagnetic_Z);
}

void* GetGSensorAccelerometerData(void* request, uint16_t length) {
    return axesResponse(cmd::GetGSensorAccelerometerData, request, length, noStatus,
                        &SystemManager::GetAccelerometer_X, &SystemManager::GetAccelerometer_Y,
                        &SystemManager::GetAccelerometer_Z);
}

void* GetGyroscopeValue(void* request, uint16_t length) {
    return gyroscopeResponse(cmd::GetGyroscopeValue, request, length,
                             &SystemManager::GetGyroscopeValue, "");
}

void* GetGyroscopeValueStatic(void* request, uint16_t length) {
    return gyroscopeResponse(cmd::GetGyroscopeValueStatic, request, length,
                             &SystemManager::GetGyroscopeValueStatic, "Static-");
}

void* GetSensorType(void* request, uint16_t length) {
    return textResponse(cmd::GetSensorType, request, length, &SystemManager::GetSensorType, 30);
}

void* GetSlipState(void* request, uint16_t length) {
    return valueInByte5(cmd::GetSlipState, request, length, &SystemManager::GetSlipState);
}

void* GetPressKeyValue(void* request, uint16_t length) {
    return respond(cmd::GetPressKeyValue, request, length, [](const Request&, uint8_t* rsp) {
        std::unique_ptr<unsigned char[]> keys(bridge().GetPressKeyValue());
        rsp[4] = 0;
        std::memcpy(rsp + 5, keys.get(), 8);
        zero(rsp, 13, 41);
    });
}
