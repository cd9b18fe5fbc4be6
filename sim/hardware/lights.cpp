// libhardware.so for the PC: hw_get_module with one module, "lights", and its
// six named lights, each recording the states it is handed.
#include <hardware/lights.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/hardware/lights_sim.h"

namespace {

const char* const kLights[] = {"backlight", "keyboard",      "buttons",
                               "battery",   "notifications", "attention"};

// The address of device is the light's identity, which setLight searches for, so an entry must not
// be copied or moved once opened.
struct Light {
    light_device_t device{};
    bool present = true;
    std::vector<light_state_t> states;
};

// Guards the two globals below and the contents of lights(), which takes no lock itself: its
// callers hold this one. It is not recursive, so none of them may call another function that locks
// it.
std::mutex gLock;
bool gModulePresent = true;
int gGetModuleCalls = 0;

// Built on first use. Map nodes stay where they are, so a device pointer handed out remains good.
std::map<std::string, Light>& lights() {
    static auto* all = [] {
        auto* made = new std::map<std::string, Light>();  // devices live for the process
        for (const char* name : kLights) (*made)[name];
        return made;
    }();
    return *all;
}

// Copies the state, so the caller may reuse its own. Presence is not checked here: a light opened
// earlier still records after it is marked absent.
int setLight(light_device_t* dev, const light_state_t* state) {
    std::lock_guard<std::mutex> hold(gLock);
    for (auto& [name, light] : lights()) {
        if (&light.device == dev) {
            light.states.push_back(*state);
            return 0;
        }
    }
    return -1;
}

// Opening a light twice gives the same device, and both users add to one record. On failure
// *device is left untouched.
int openLight(const hw_module_t* module, const char* id, hw_device_t** device) {
    std::lock_guard<std::mutex> hold(gLock);
    auto it = lights().find(id != nullptr ? id : "");
    if (it == lights().end() || !it->second.present) return -22;  // -EINVAL: no such light
    light_device_t& dev = it->second.device;
    dev.common.module = const_cast<hw_module_t*>(module);
    dev.set_light = setLight;
    *device = &dev.common;
    return 0;
}

hw_module_methods_t gMethods = {openLight};

hw_module_t gModule = [] {
    hw_module_t m{};
    m.tag = 0x48574d54;  // 'HWMT'
    m.module_api_version = 0x0100;
    m.id = LIGHTS_HARDWARE_MODULE_ID;
    m.name = "kolvane lights";
    m.author = "kolvane";
    m.methods = &gMethods;
    return m;
}();

}  // namespace

extern "C" {

// Failed lookups are counted too, and leave *module as it was.
int hw_get_module(const char* id, const hw_module_t** module) {
    std::lock_guard<std::mutex> hold(gLock);
    ++gGetModuleCalls;
    if (!gModulePresent || id == nullptr || std::strcmp(id, LIGHTS_HARDWARE_MODULE_ID) != 0) {
        return -2;  // -ENOENT
    }
    *module = &gModule;
    return 0;
}

void lightsim_set_module_present(int present) {
    std::lock_guard<std::mutex> hold(gLock);
    gModulePresent = present != 0;
}

// An unknown name is ignored; name must not be null, since it becomes a std::string key.
void lightsim_set_light_present(const char* name, int present) {
    std::lock_guard<std::mutex> hold(gLock);
    auto it = lights().find(name);
    if (it != lights().end()) it->second.present = present != 0;
}

void lightsim_reset(void) {
    std::lock_guard<std::mutex> hold(gLock);
    gModulePresent = true;
    gGetModuleCalls = 0;
    // Entries are cleared in place rather than rebuilt, so devices opened before a reset still
    // work.
    for (auto& [name, light] : lights()) {
        light.present = true;
        light.states.clear();
    }
}

// Returns the full count even when cap is smaller: with 5 states and cap 3, the oldest 3 are
// copied and 5 is returned. An unknown light gives 0, as does one never set.
std::size_t lightsim_states(const char* name, light_state_t* out, std::size_t cap) {
    std::lock_guard<std::mutex> hold(gLock);
    auto it = lights().find(name);
    if (it == lights().end()) return 0;
    const auto& states = it->second.states;
    for (std::size_t i = 0; i < states.size() && i < cap; ++i) out[i] = states[i];
    return states.size();
}

int lightsim_get_module_calls(void) {
    std::lock_guard<std::mutex> hold(gLock);
    return gGetModuleCalls;
}

}  // extern "C"
