# The platform pieces the library imports on the phone, found on the PC:
# the JDK (jni.h, libjvm for the test VM, javac) and Debian's android-liblog.

if(NOT DEFINED ENV{JAVA_HOME})
    # Pin the JDK the tests are written for, even when another one is the default.
    if(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
        set(_kolvane_deb_arch amd64)
    elseif(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
        set(_kolvane_deb_arch arm64)
    else()
        set(_kolvane_deb_arch ${CMAKE_HOST_SYSTEM_PROCESSOR})
    endif()
    set(_kolvane_jdk /usr/lib/jvm/java-17-openjdk-${_kolvane_deb_arch})
    if(EXISTS ${_kolvane_jdk})
        set(ENV{JAVA_HOME} ${_kolvane_jdk})
    endif()
endif()

find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
include(UseJava)
find_package(JNI REQUIRED COMPONENTS JVM)

find_path(ANDROID_LOG_INCLUDE_DIR android/log.h PATHS /usr/include/android REQUIRED NO_DEFAULT_PATH)
find_library(ANDROID_LOG_LIBRARY log
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android REQUIRED NO_DEFAULT_PATH)
get_filename_component(ANDROID_LOG_LIBRARY_DIR ${ANDROID_LOG_LIBRARY} DIRECTORY)

add_library(android_log SHARED IMPORTED GLOBAL)
set_target_properties(android_log PROPERTIES
    IMPORTED_LOCATION ${ANDROID_LOG_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ANDROID_LOG_INCLUDE_DIR})

# jni.h only: the library itself never links libjvm.
add_library(jni_headers INTERFACE)
target_include_directories(jni_headers INTERFACE ${JNI_INCLUDE_DIRS})

add_library(jvm SHARED IMPORTED GLOBAL)
set_target_properties(jvm PROPERTIES
    IMPORTED_LOCATION ${JAVA_JVM_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES "${JNI_INCLUDE_DIRS}")
get_filename_component(JAVA_JVM_LIBRARY_DIR ${JAVA_JVM_LIBRARY} DIRECTORY)
