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
if(CMAKE_CROSSCOMPILING)
    # Another processor: jni.h is the same, and no VM of ours runs there.
    get_filename_component(_kolvane_jdk_home ${Java_JAVAC_EXECUTABLE} DIRECTORY)
    get_filename_component(_kolvane_jdk_home ${_kolvane_jdk_home} DIRECTORY)
    if(DEFINED ENV{JAVA_HOME})
        set(_kolvane_jdk_home $ENV{JAVA_HOME})
    endif()
    set(JNI_INCLUDE_DIRS ${_kolvane_jdk_home}/include ${_kolvane_jdk_home}/include/linux)
    set(JAVA_JVM_LIBRARY "")
else()
    find_package(JNI REQUIRED COMPONENTS JVM)
endif()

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

if(JAVA_JVM_LIBRARY)
    add_library(jvm SHARED IMPORTED GLOBAL)
    set_target_properties(jvm PROPERTIES
        IMPORTED_LOCATION ${JAVA_JVM_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES "${JNI_INCLUDE_DIRS}")
    get_filename_component(JAVA_JVM_LIBRARY_DIR ${JAVA_JVM_LIBRARY} DIRECTORY)
endif()
