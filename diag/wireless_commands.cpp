// Wireless commands: WiFi, Bluetooth and NFC switches, access point, discovery
// and search, and the texts the Java side reports back.
#include "common/log.h"
#include "diag/handlers.h"
#include "diag/response.h"

using namespace Kolvane::diag;

void* SetWifiStatus(void* request, uint16_t length) {
    return onOff({0xFF8D, "SetWifiStatus", 36}, request, length, &SystemManager::TurnONWIFI,
                 &SystemManager::TurnOffWIFI);
}

void* BlueToothContrl(void* request, uint16_t length) {
    return onOff({0xFF87, "BlueToothContrl", 36}, request, length, &SystemManager::TurnOnBT,
                 &SystemManager::TurnOffBT);
}

void* SwitchNfc(void* request, uint16_t length) {
    return onOff({0xFF93, "SwitchNfc", 36}, request, length, &SystemManager::TurnONNFC,
                 &SystemManager::TurnOFFNFC);
}

void* ConnectWifiAP(void* request, uint16_t length) {
    return status({0xFF8E, "ConnectWifiAP", 36}, request, length, needsText(4),
                  [](const Request& r) { return phone().ConnectWifiAP(r.text(4)); });
}

void* SearchTargetMac(void* request, uint16_t length) {
    return status({0xFFBA, "SearchTargetMac", 36}, request, length, needsText(4),
                  [](const Request& r) { return phone().SearchTargetMac(r.text(4)); });
}

void* StartBluetoothDiscovery(void* request, uint16_t length) {
    DLOGE("StartBluetoothDiscovery\n");
    return simple({0xFF88, "StartBluetoothDiscovery", 36}, request, length,
                  &SystemManager::StartBluetoothDiscovery);
}

void* SearchTargetResult(void* request, uint16_t length) {
    return simple({0xFFBB, "SearchTargetResult", 36}, request, length,
                  &SystemManager::SearchTargetResult);
}

void* GetConnectAPInfo(void* request, uint16_t length) {
    return respond({0xFF8F, "GetConnectAPInfo", 45}, request, length, headerOnly,
                   [](const Request&, uint8_t* rsp) {
                       rsp[4] = 0;
                       put32(rsp, 5, phone().GetConnectedApRSSI());
                       put32(rsp, 9, phone().GetConnectedApRateChannel());
                       zero(rsp, 13, 44);
                   });
}

void* GetSearchBTMac(void* request, uint16_t length) {
    return textResponse({0xFF89, "GetSearchBTMac", 53}, request, length,
                        &SystemManager::GetSearchBTMac, 17);
}

void* GetNFCState(void* request, uint16_t length) {
    return textResponse({0xFF94, "GetNFCState", 68}, request, length, &SystemManager::GetNFCState,
                        32);
}
