#pragma once
// Where each end listens unless told otherwise.

#include <cstdint>

namespace protocol {

// The phone's diag link: a simulated phone listens here, a station connects here.
constexpr const char* kDefaultDiagHost = "127.0.0.1";
constexpr uint16_t kDefaultDiagPort = 2500;
// The operator panel.
constexpr const char* kDefaultPanelHost = "127.0.0.1";
constexpr uint16_t kDefaultPanelPort = 8080;
// A serial diag port's speed unless the address names one.
constexpr int kDefaultBaud = 115200;

}  // namespace protocol
