// The proximity sensor's type text, straight from its driver.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstring>

#include "base/fd.h"
#include "bridge/SystemManager.h"
#include "common/log.h"

namespace {

constexpr const char* kProximityNode = "/dev/proximity";
// Read request, type 0xA1, number 47, 20 bytes: the driver writes the type text.
constexpr unsigned long kGetSensorType = 0x8014A12F;
constexpr std::size_t kTypeBuffer = 30;  // 20 bytes of text, then zeros that always end it

}  // namespace

char* SystemManager::GetSensorType() {
    const base::Fd fd(open(kProximityNode, O_RDONLY));
    if (!fd) {
        KLOGE("Open %s error", kProximityNode);
        return nullptr;
    }
    auto* type = new char[kTypeBuffer];
    std::memset(type, 0, kTypeBuffer);
    // A failed request leaves the text empty.
    ioctl(fd.get(), kGetSensorType, type);
    KLOGE("Open %s ----> keyStr = %s", kProximityNode, type);
    return type;
}
