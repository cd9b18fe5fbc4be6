// Lights module test: open the six lights and set any of them.
#include <hardware/lights.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "probes/probes.h"

namespace Kolvane {

namespace {

constexpr int kLightCount = 6;
const char* const kLightNames[kLightCount] = {"backlight", "keyboard",      "buttons",
                                              "battery",   "notifications", "attention"};

struct LightDeviceTable {
    light_device_t* light[kLightCount];
};

// A table's address does not fit the Java int on a 64-bit phone: Java holds a
// small id instead, the table's place here plus one. Tables are never freed.
std::mutex gTablesLock;
std::vector<LightDeviceTable*>& tables() {
    static auto* all = new std::vector<LightDeviceTable*>();  // lives to the end of the process
    return *all;
}

light_device_t* open_light(const hw_module_t* module, const char* name) {
    hw_device_t* device = nullptr;
    if (module->methods->open(module, name, &device) != 0) return nullptr;
    return reinterpret_cast<light_device_t*>(device);
}

LightDeviceTable* tableFor(jint handle) {
    std::lock_guard<std::mutex> hold(gTablesLock);
    if (handle < 1 || static_cast<std::size_t>(handle) > tables().size()) return nullptr;
    return tables()[static_cast<std::size_t>(handle) - 1];
}

}  // namespace

jint init_native_test(JNIEnv*, jobject) {
    auto* table = new (std::nothrow) LightDeviceTable{};
    if (table == nullptr) return 0;
    const hw_module_t* module = nullptr;
    if (hw_get_module(LIGHTS_HARDWARE_MODULE_ID, &module) == 0 && module != nullptr) {
        for (int i = 0; i < kLightCount; ++i) table->light[i] = open_light(module, kLightNames[i]);
    }
    std::lock_guard<std::mutex> hold(gTablesLock);
    try {
        tables().push_back(table);
    } catch (const std::bad_alloc&) {
        delete table;
        return 0;
    }
    return static_cast<jint>(tables().size());
}

void setLight_native_test(JNIEnv*, jobject, jint handle, jint light, jint color, jint flashMode,
                          jint onMs, jint offMs, jint brightnessMode) {
    if (static_cast<uint32_t>(light) >= kLightCount) return;
    LightDeviceTable* table = tableFor(handle);
    if (table == nullptr || table->light[light] == nullptr) return;
    light_state_t state;
    std::memset(&state, 0, sizeof state);
    state.color = static_cast<unsigned int>(color);
    state.flashMode = flashMode;
    state.flashOnMS = onMs;
    state.flashOffMS = offMs;
    state.brightnessMode = brightnessMode;
    table->light[light]->set_light(table->light[light], &state);
}

}  // namespace Kolvane
