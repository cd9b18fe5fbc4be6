#pragma once
// The test interface of the lights module stand-in.

#include <hardware/lights.h>

#include <cstddef>

extern "C" {

// The module is there (the default) or not; each of the six lights likewise.
void lightsim_set_module_present(int present);
void lightsim_set_light_present(const char* name, int present);
// Every light present again and the records cleared.
void lightsim_reset(void);
// The states a light was set to, oldest first; returns how many there were.
std::size_t lightsim_states(const char* name, struct light_state_t* out, std::size_t cap);
int lightsim_get_module_calls(void);

}  // extern "C"
