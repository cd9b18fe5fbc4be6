# Each folder may include only from the folders its row names (and from
# itself): base/ and protocol/ beneath everything, common/ and link/ above
# them, jni/ on top of the library, sim/ and station/ beside it; testkit/
# (what tests/, bench/ and fuzz/ share) above all of those, and tests/, bench/
# and fuzz/ on top, none of them included from anywhere else.
#   cmake -DROOT=<source tree> -P check_layers.cmake
# A row may name a subfolder (station/run): a source belongs to the longest row
# that holds it, and an allowed folder allows everything beneath it.
cmake_minimum_required(VERSION 3.25)

# Words, not lists: each row below is one string.
set(library "base protocol common keylayout bridge diag probes jni")
set(beneath_tests "${library} link sim station testkit")
set(layers
    "base:"
    "platform:"
    "protocol:"
    "common: base protocol"
    "link: base protocol"
    "keylayout: base protocol common"
    "bridge: base protocol common"
    "diag: base protocol common bridge"
    "probes: base protocol common"
    "jni: base protocol common bridge diag probes keylayout"
    "sim: base protocol link"
    # A tool over both: it runs the station's sequences on simulated phones.
    "sim/coverage: base protocol link station"
    # station/ by layer: core -> plan -> {report, store} -> run -> panel -> cli;
    # a source straight under station/ belongs to no layer.
    "station:"
    "station/core: base protocol link"
    "station/plan: base protocol link station/core"
    "station/report: base protocol link station/core station/plan"
    "station/store: base protocol link station/core station/plan"
    "station/run: base protocol link station/core station/plan station/report station/store"
    "station/panel: base protocol link station/core station/plan station/report station/store station/run"
    "station/cli: base protocol link station/core station/plan station/report station/store station/run station/panel"
    "testkit: ${library} link sim station"
    "tests: ${beneath_tests}"
    "bench: ${beneath_tests}"
    "fuzz: ${beneath_tests}")

# The check's own fixtures break the rules on purpose.
set(skipped "${ROOT}/tests/layering/fixture/")

set(folders "")
foreach(row ${layers})
    string(REGEX MATCH "^([a-z_/]+):(.*)$" _ "${row}")
    set(folder "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" allowed)
    separate_arguments(allowed UNIX_COMMAND "${allowed}")
    list(APPEND folders ${folder})
    set(allowed_${folder} ${folder} ${allowed})
endforeach()

# The row a source belongs to: the longest folder that holds it.
function(owner_of relative out)
    set(best "")
    foreach(folder ${folders})
        string(LENGTH "${folder}" length)
        string(LENGTH "${best}" best_length)
        string(FIND "${relative}" "${folder}/" at)
        if(at EQUAL 0 AND length GREATER best_length)
            set(best "${folder}")
        endif()
    endforeach()
    set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(folder ${folders})
    set(sources "")
    foreach(ext h hh hpp c cc cpp inc)
        file(GLOB_RECURSE found "${ROOT}/${folder}/*.${ext}")
        list(APPEND sources ${found})
    endforeach()
    foreach(source ${sources})
        string(FIND "${source}" "${skipped}" fixture)
        if(fixture EQUAL 0)
            continue()
        endif()
        file(RELATIVE_PATH shown "${ROOT}" "${source}")
        owner_of("${shown}" owner)
        if(NOT owner STREQUAL folder)
            continue()  # a subfolder's row checks it
        endif()
        if(folder STREQUAL "station")
            string(APPEND failures "  ${shown}: in no layer of station/\n")
            continue()
        endif()
        # Any spelling the compiler takes: indented, spaced, or in angle brackets
        # (every target has the source root on its include path).
        file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][a-z_]+/")
        foreach(line ${includes})
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]*)/[^/>\"]*[>\"].*" "\\1\\2"
                target "${line}")
            string(SUBSTRING "${target}" 0 1 quote)
            string(SUBSTRING "${target}" 1 -1 target)
            # <nlohmann/json.hpp> and the like are not ours: only our folders count.
            string(REGEX REPLACE "/.*" "" top "${target}")
            if(quote STREQUAL "<" AND NOT top IN_LIST folders)
                continue()
            endif()
            set(ok FALSE)
            foreach(allowed ${allowed_${folder}})
                string(FIND "${target}/" "${allowed}/" at)
                if(at EQUAL 0)
                    set(ok TRUE)
                endif()
            endforeach()
            if(NOT ok)
                list(JOIN allowed_${folder} " " shown_allowed)
                string(APPEND failures "  ${shown}: ${line} (${folder}/ may include ${shown_allowed})\n")
            endif()
        endforeach()
    endforeach()
endforeach()

# A test starts kolvane-station, kolvane-phone or kolvane-coverage only through
# testkit/process.h, which gives the child a clean environment: a source under
# tests/ that names one of them and calls fork, exec, popen, posix_spawn or
# system itself is refused.
set(spawners "")
foreach(ext h hh hpp c cc cpp inc)
    file(GLOB_RECURSE found "${ROOT}/tests/*.${ext}")
    list(APPEND spawners ${found})
endforeach()
foreach(source ${spawners})
    string(FIND "${source}" "${skipped}" fixture)
    if(fixture EQUAL 0)
        continue()
    endif()
    file(STRINGS "${source}" binaries REGEX "KOLVANE_(STATION|PHONE|COVERAGE)([^A-Z_]|$)")
    if(NOT binaries)
        continue()
    endif()
    file(STRINGS "${source}" calls
        REGEX "(^|[^A-Za-z0-9_])(v?fork|forkpty|popen|posix_spawnp?|system|exec[lv]p?e?)[ \t]*\\(")
    foreach(line ${calls})
        file(RELATIVE_PATH shown "${ROOT}" "${source}")
        string(STRIP "${line}" line)
        string(APPEND failures "  ${shown}: ${line} (start a project binary with testkit::Child)\n")
    endforeach()
endforeach()

if(failures)
    message(FATAL_ERROR "includes that cross the layers, or tests that start a binary themselves:\n${failures}")
endif()
