# The dynamic symbols libkolvane.so defines must be exactly the five the phone uses.
#   cmake -DLIBRARY=libkolvane.so -DNM=nm -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -D failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(names "")
foreach(line ${lines})
    # "ADDRESS TYPE NAME"; an anonymous version leaves no node of its own.
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
        list(APPEND names ${CMAKE_MATCH_1})
    endif()
endforeach()
list(SORT names)
set(expected CloseAutomationDiag InitKolvaneDiag JNI_OnLoad approach_fd_out open_led_fd)
list(SORT expected)
if(NOT names STREQUAL expected)
    message(FATAL_ERROR "${LIBRARY} exports\n  ${names}\nnot\n  ${expected}")
endif()
message(STATUS "${LIBRARY} exports ${names}")
