# The phone build: libkolvane.so against the platform's own libraries, with
# nothing under sim/ built. Usually configured with the NDK's toolchain file,
# whose sysroot gives jni.h, android/log.h and liblog; libdiag.so, libhardware.so
# and libqvrpc.so are not in the NDK and come from the phone's image, the
# platform headers (hardware/lights.h) from its source tree.

set(KOLVANE_PLATFORM_LIB_DIR "" CACHE PATH
    "Folder with the phone's libdiag.so, libhardware.so and libqvrpc.so for this ABI")
set(KOLVANE_PLATFORM_INCLUDE_DIRS "" CACHE STRING
    "Folders with the platform's headers: hardware/hardware.h and hardware/lights.h")
set(KOLVANE_LOG_LIBRARY "" CACHE FILEPATH "liblog; found in the NDK's sysroot when empty")

if(ANDROID AND NOT ANDROID_ABI MATCHES "^(armeabi-v7a|arm64-v8a)$")
    message(FATAL_ERROR "kolvane runs on armeabi-v7a and arm64-v8a, not ${ANDROID_ABI}")
endif()

if(NOT KOLVANE_PLATFORM_LIB_DIR)
    message(FATAL_ERROR "KOLVANE_PHONE_BUILD needs KOLVANE_PLATFORM_LIB_DIR: the folder with "
        "the phone's libdiag.so, libhardware.so and libqvrpc.so (adb pull them from "
        "/system/lib or /system/lib64)")
endif()

set(_kolvane_hw_header "")
foreach(dir IN LISTS KOLVANE_PLATFORM_INCLUDE_DIRS)
    if(EXISTS ${dir}/hardware/lights.h)
        set(_kolvane_hw_header ${dir}/hardware/lights.h)
        break()
    endif()
endforeach()
if(NOT _kolvane_hw_header)
    message(FATAL_ERROR "No hardware/lights.h under KOLVANE_PLATFORM_INCLUDE_DIRS "
        "(\"${KOLVANE_PLATFORM_INCLUDE_DIRS}\"): give the platform's hardware/libhardware/include")
endif()

if(NOT KOLVANE_LOG_LIBRARY)
    find_library(_kolvane_ndk_log log)
    if(NOT _kolvane_ndk_log)
        message(FATAL_ERROR "liblog not found: configure with the NDK's toolchain file, "
            "or give KOLVANE_LOG_LIBRARY")
    endif()
    set(KOLVANE_LOG_LIBRARY ${_kolvane_ndk_log})
endif()

# jni.h and android/log.h: the sysroot's, plus the folders given (the
# platform headers reach the library through this one target).
add_library(jni_headers INTERFACE)
target_include_directories(jni_headers INTERFACE ${KOLVANE_PLATFORM_INCLUDE_DIRS})

add_library(android_log SHARED IMPORTED GLOBAL)
set_target_properties(android_log PROPERTIES IMPORTED_LOCATION ${KOLVANE_LOG_LIBRARY})

# The same target names as the stand-ins', so the library's link line is one.
foreach(lib diag hardware qvrpc)
    set(_kolvane_lib ${KOLVANE_PLATFORM_LIB_DIR}/lib${lib}.so)
    if(NOT EXISTS ${_kolvane_lib})
        message(FATAL_ERROR "${_kolvane_lib} not found: it comes from the phone's image")
    endif()
    add_library(${lib} SHARED IMPORTED GLOBAL)
    set_target_properties(${lib} PROPERTIES IMPORTED_LOCATION ${_kolvane_lib})
endforeach()

message(STATUS "kolvane phone build: ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}, "
    "platform libraries from ${KOLVANE_PLATFORM_LIB_DIR}")
