# Warnings as errors for our own targets, and the sanitizer switch.
set(KOLVANE_SANITIZE "" CACHE STRING "Sanitizers for every target, for example address;undefined")

add_library(kolvane_warnings INTERFACE)
target_compile_options(kolvane_warnings INTERFACE
    -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Wcast-align -Wformat=2
    -Wno-unused-parameter -Wno-missing-field-initializers)

# Shared libraries say at link time that every symbol they need is there;
# sanitized ones get their runtime from the executable, so not those.
set(KOLVANE_NO_UNDEFINED -Wl,--no-undefined)
if(KOLVANE_SANITIZE)
    set(KOLVANE_NO_UNDEFINED "")
    list(JOIN KOLVANE_SANITIZE "," _kolvane_san)
    add_compile_options(-fsanitize=${_kolvane_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_kolvane_san})
endif()

# One line per test binary: kolvane_add_test(name SOURCES ... LIBS ...)
function(kolvane_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
    # Every test process starts without the machine's KOLVANE_* (testkit/clean_environment.cpp),
    # and testkit's helpers fail its tests (testkit/test_failure.cpp).
    add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/testkit/clean_environment.cpp
        ${PROJECT_SOURCE_DIR}/testkit/test_failure.cpp)
    target_link_libraries(${name} PRIVATE kolvane_warnings ${T_LIBS} GTest::gtest)
    set_target_properties(${name} PROPERTIES BUILD_RPATH "${ANDROID_LOG_LIBRARY_DIR}")
    # Labelled by binary, so a run can pick suites (ctest -L kolvane_station_tests).
    set(_properties LABELS ${name})
    if(T_ENV)
        list(APPEND _properties ENVIRONMENT "${T_ENV}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_properties})
endfunction()
