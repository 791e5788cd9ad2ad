# SPDX-License-Identifier: Apache-2.0
# Lists the dynamic symbols the library defines and fails on any of ours other
# than the C entry point.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(allowed CloudNotifyManagerInstance _init _fini __bss_start _edata _end)
set(unexpected "")
foreach(line ${lines})
    # A lower-case type other than u, v and w is a local symbol: the linker
    # keeps some that the version script made local in the dynamic table (seen
    # with Qt 6), where nothing can bind to them.
    if(line MATCHES "^[0-9a-fA-F]* *[a-tx-z] ")
        continue()
    endif()
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" symbol "${line}")
    if(symbol STREQUAL "")
        continue()
    endif()
    list(FIND allowed ${symbol} index)
    if(index EQUAL -1)
        list(APPEND unexpected ${symbol})
    endif()
endforeach()
if(unexpected)
    string(REPLACE ";" "\n  " text "${unexpected}")
    message(FATAL_ERROR "unexpected exported symbols:\n  ${text}")
endif()
message(STATUS "exports: ${out}")
