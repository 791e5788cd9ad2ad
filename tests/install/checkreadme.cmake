# SPDX-License-Identifier: Apache-2.0
# The README's host snippet is the host part of the example, as compiled:
# the lines between the two "// [host]" marks of examples/host/main.cpp, one
# indentation level less.
set(mark "    // [host]\n")
file(READ ${EXAMPLE_MAIN} source)
string(FIND "${source}" "${mark}" first)
string(FIND "${source}" "${mark}" last REVERSE)
if(first EQUAL -1 OR first EQUAL last)
    message(FATAL_ERROR "no host part marked in ${EXAMPLE_MAIN}")
endif()
string(LENGTH "${mark}" markLength)
math(EXPR begin "${first} + ${markLength}")
math(EXPR length "${last} - ${begin}")
string(SUBSTRING "${source}" ${begin} ${length} snippet)
# (A "^" in the expression would match again after every replacement.)
string(REPLACE "\n    " "\n" snippet "\n${snippet}")
string(SUBSTRING "${snippet}" 1 -1 snippet)
file(READ ${README} readme)
string(FIND "${readme}" "${snippet}" at)
if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not show the host part of ${EXAMPLE_MAIN} as it is:\n${snippet}")
endif()
message(STATUS "README shows the example's host part")
