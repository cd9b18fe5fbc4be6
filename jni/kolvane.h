#pragma once
// The library's process-wide objects, as jni/ sees them.

#include "bridge/SystemManager.h"
#include "common/vm.h"
