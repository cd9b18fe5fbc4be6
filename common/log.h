#pragma once

#include <android/log.h>

// Every line goes to the platform log at error priority; subsystems pick the tag.
#define KOLVANE_TAG_NATIVE "TestNative"
#define KOLVANE_TAG_DIAG "Diag_Lib"

#define KLOGE(...) __android_log_print(ANDROID_LOG_ERROR, KOLVANE_TAG_NATIVE, __VA_ARGS__)
#define DLOGE(...) __android_log_print(ANDROID_LOG_ERROR, KOLVANE_TAG_DIAG, __VA_ARGS__)
