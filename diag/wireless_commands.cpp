// Wireless commands: WiFi, Bluetooth and NFC switches, access point, discovery
// and search, and the texts the Java side reports back.
#include "common/log.h"
#include "diag/handlers.h"
#include "diag/response.h"

using namespace Kolvane::diag;

void* SetWifiStatus(void* request, uint16_t length) {
    return onOff(cmd::SetWifiStatus, request, length, &SystemManager::TurnONWIFI,
                 &SystemManager::TurnOffWIFI);
}

void* BlueToothContrl(void* request, uint16_t length) {
    return onOff(cmd::BlueToothContrl, request, length, &SystemManager::TurnOnBT,
                 &SystemManager::TurnOffBT);
}

void* SwitchNfc(void* request, uint16_t length) {
    return onOff(cmd::SwitchNfc, request, length, &SystemManager::TurnONNFC,
                 &SystemManager::TurnOFFNFC);
}

void* ConnectWifiAP(void* request, uint16_t length) {
    return status(cmd::ConnectWifiAP, request, length,
                  [](const Request& r) { return bridge().ConnectWifiAP(r.text(4)); });
}

void* SearchTargetMac(void* request, uint16_t length) {
    return status(cmd::SearchTargetMac, request, length,
                  [](const Request& r) { return bridge().SearchTargetMac(r.text(4)); });
}

void* StartBluetoothDiscovery(void* request, uint16_t length) {
    DLOGE("StartBluetoothDiscovery\n");
    return statusOf(cmd::StartBluetoothDiscovery, request, length,
                    &SystemManager::StartBluetoothDiscovery);
}

void* SearchTargetResult(void* request, uint16_t length) {
    return statusOf(cmd::SearchTargetResult, request, length, &SystemManager::SearchTargetResult);
}

void* GetConnectAPInfo(void* request, uint16_t length) {
    return respond(cmd::GetConnectAPInfo, request, length, [](const Request&, uint8_t* rsp) {
        rsp[4] = 0;
        put32(rsp, 5, bridge().GetConnectedApRSSI());
        put32(rsp, 9, bridge().GetConnectedApRateChannel());
        zero(rsp, 13, 44);
    });
}

void* GetSearchBTMac(void* request, uint16_t length) {
    return textResponse(cmd::GetSearchBTMac, request, length, &SystemManager::GetSearchBTMac, 17);
}

void* GetNFCState(void* request, uint16_t length) {
    return textResponse(cmd::GetNFCState, request, length, &SystemManager::GetNFCState, 32);
}
