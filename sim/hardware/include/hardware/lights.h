/*
 * Declares the C layout a light's caller and its module share; the generic device comes first, so
 * one address serves as both types.
 */
#pragma once
// The platform's lights module interface.

#include <hardware/hardware.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIGHTS_HARDWARE_MODULE_ID "lights"

struct light_state_t {
    unsigned int color;  // ARGB
    int flashMode;
    int flashOnMS;
    int flashOffMS;
    int brightnessMode;
};

struct light_device_t {
    struct hw_device_t common;
    int (*set_light)(struct light_device_t* dev, struct light_state_t const* state);
};

#ifdef __cplusplus
}
#endif
