# The phone build configured and built without an NDK: the stand-ins' libraries
# play the phone's, the host compiler the NDK's. It must refuse a platform it
# cannot link against, leave sim/ out, and import exactly the platform's libraries.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DPLATFORM_LIBS=a.so|b.so|c.so
#         -DINCLUDE_DIRS=dir|dir -DLOG_LIBRARY=... -P check_phone_build.cmake

foreach(v SOURCE_DIR WORK_DIR PLATFORM_LIBS INCLUDE_DIRS LOG_LIBRARY)
    if(NOT DEFINED ${v})
        message(FATAL_ERROR "${v} not given")
    endif()
endforeach()

string(REPLACE "|" ";" PLATFORM_LIBS "${PLATFORM_LIBS}")
string(REPLACE "|" ";" INCLUDE_DIRS "${INCLUDE_DIRS}")
file(REMOVE_RECURSE ${WORK_DIR})
set(full ${WORK_DIR}/platform/full)
set(partial ${WORK_DIR}/platform/partial)
file(MAKE_DIRECTORY ${full} ${partial})
foreach(lib IN LISTS PLATFORM_LIBS)
    file(COPY ${lib} DESTINATION ${full})
    get_filename_component(name ${lib} NAME)
    if(NOT name STREQUAL "libqvrpc.so")
        file(COPY ${lib} DESTINATION ${partial})
    endif()
endforeach()
string(REPLACE ";" "\\;" includes "${INCLUDE_DIRS}")
list(FILTER INCLUDE_DIRS EXCLUDE REGEX "sim/hardware/include$")
string(REPLACE ";" "\\;" includes_no_hw "${INCLUDE_DIRS}")

function(configure dir expect_ok expect_text)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${dir} -DKOLVANE_PHONE_BUILD=ON
                -DKOLVANE_LOG_LIBRARY=${LOG_LIBRARY} ${ARGN}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(expect_ok AND NOT rc EQUAL 0)
        message(FATAL_ERROR "${dir}: configure failed\n${out}\n${err}")
    endif()
    if(NOT expect_ok AND rc EQUAL 0)
        message(FATAL_ERROR "${dir}: configure succeeded, expected it to refuse")
    endif()
    # CMake folds message lines at a width, so where a break falls depends on
    # the length of the paths in it: compare with whitespace runs as one space.
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}${err}")
    string(FIND "${flat}" "${expect_text}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${dir}: \"${expect_text}\" not in its output\n${out}\n${err}")
    endif()
endfunction()

# Refused, with a message that names what is missing.
configure(no_libs OFF "needs KOLVANE_PLATFORM_LIB_DIR" "-DKOLVANE_PLATFORM_INCLUDE_DIRS=${includes}")
configure(partial_libs OFF "libqvrpc.so not found"
    -DKOLVANE_PLATFORM_LIB_DIR=${partial} "-DKOLVANE_PLATFORM_INCLUDE_DIRS=${includes}")
configure(no_headers OFF "No hardware/lights.h"
    -DKOLVANE_PLATFORM_LIB_DIR=${full} "-DKOLVANE_PLATFORM_INCLUDE_DIRS=${includes_no_hw}")
configure(other_abi OFF "not x86_64" -DANDROID=ON -DANDROID_ABI=x86_64
    -DKOLVANE_PLATFORM_LIB_DIR=${full} "-DKOLVANE_PLATFORM_INCLUDE_DIRS=${includes}")

configure(phone ON "platform libraries from ${full}"
    -DKOLVANE_PLATFORM_LIB_DIR=${full} "-DKOLVANE_PLATFORM_INCLUDE_DIRS=${includes}")
foreach(left_out sim station tests bench)
    if(EXISTS ${WORK_DIR}/phone/${left_out})
        message(FATAL_ERROR "the phone build configured ${left_out}/")
    endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/phone -j 2
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the phone build failed\n${out}\n${err}")
endif()

find_program(READELF NAMES readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${WORK_DIR}/phone/libkolvane.so
    OUTPUT_VARIABLE dyn COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dyn}")
foreach(lib liblog libdiag.so libhardware.so libqvrpc.so)
    string(FIND "${needed}" "[${lib}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "libkolvane.so does not import ${lib}: ${needed}")
    endif()
endforeach()
foreach(lib libjvm libkolvane_devices)
    string(FIND "${needed}" "[${lib}" at)
    if(NOT at EQUAL -1)
        message(FATAL_ERROR "libkolvane.so imports ${lib}: ${needed}")
    endif()
endforeach()
message(STATUS "phone build: ${needed}")
