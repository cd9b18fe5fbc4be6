/*
 * Gives each probe test a clean simulated machine and a JNI environment. SetUp resets the three
 * simulators, zeroes the probes' own descriptors and flags, then attaches the thread to the fake
 * VM, and only after that is env usable. A test scripts devices and files with reply and file,
 * calls a probe with env, then checks what sent returns, the globals and the log.
 */
#pragma once
// Probes against the simulated drivers and files, on a fake Java thread.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "probes/probes.h"
#include "sim/devices/devices_sim.h"
#include "sim/hardware/lights_sim.h"
#include "sim/oemrapi/qvrpc_sim.h"
#include "tests/fakejni/fixture.h"

namespace probetest {

using Strings = std::vector<std::string>;
using Values = std::vector<int32_t>;

inline Values sent(const char* path, unsigned long request) {
    int32_t values[64];
    const std::size_t n = simdev_sent(path, request, values, 64);
    // The count is capped at the array's size, so a larger return value cannot run the range past
    // values[63].
    return Values(values, values + std::min<std::size_t>(n, 64));
}

template <typename T>
void reply(const char* path, unsigned long request, const T& value) {
    // The type passed sets the length of the reply: an int16_t scripts 2 bytes.
    simdev_set_reply(path, request, &value, sizeof value);
}

inline void file(const char* path, const std::string& content) {
    simdev_add_file(path, content.data(), content.size());
}

class ProbeTest : public fakejni::FakeVmTest {
  protected:
    void SetUp() override {
        FakeVmTest::SetUp();
        simdev_reset();
        lightsim_reset();
        qvrpcsim_reset();
        // Module-wide state persists in the process: start each test from load.
        open_led_fd = 0;
        approach_fd_out = 0;
        Kolvane::fd_out_gyro = 0;
        Kolvane::gyro_open_flag = 0;
        Kolvane::fd_out_env = 0;
        jvm.attachThisThread();
        env = jvm.env();
    }
    void TearDown() override {
        jvm.detachThisThread();
        FakeVmTest::TearDown();
    }
    std::string text(jstring s) { return jvm.textOf(s); }

    JNIEnv* env = nullptr;
};

}  // namespace probetest
