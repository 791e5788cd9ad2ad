# SPDX-License-Identifier: Apache-2.0
# Makes the Debian packages of the build, checks their names, dependencies and
# (when lintian is there) that lintian finds no error, unpacks them into a
# staging root and builds the example host against it.
file(REMOVE_RECURSE ${WORK_DIR})
set(ROOT ${WORK_DIR}/root)

# The example is held to the project's own standard.
set(STRICT_FLAGS "-Wall -Wextra -Werror -DQT_NO_CAST_FROM_ASCII -DQT_NO_CAST_TO_ASCII \
-DQT_NO_URL_CAST_FROM_STRING -DQT_USE_QSTRINGBUILDER -DQT_NO_FOREACH")

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
    endif()
    set(LAST_OUTPUT "${out}" PARENT_SCOPE)
    set(LAST_ERROR "${err}" PARENT_SCOPE)
endfunction()

find_program(DPKG_DEB dpkg-deb REQUIRED)
run(${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/packages)
file(GLOB debs RELATIVE ${WORK_DIR}/packages ${WORK_DIR}/packages/*.deb)
list(SORT debs)
set(expected)
foreach(package ${PACKAGES})
    list(APPEND expected ${package}_${VERSION}_${ARCH}.deb)
endforeach()
list(SORT expected)
if(NOT debs STREQUAL expected)
    message(FATAL_ERROR "packages: ${debs}\nexpected: ${expected}")
endif()

# The packages depend on each other on this exact version.
set(depends_libvevavivodova0 "libvevavivodova-host0 (= ${VERSION})")
set(depends_libvevavivodova-dev "libvevavivodova0 (= ${VERSION})")
set(depends_vevavivodova-tools "libvevavivodova0 (= ${VERSION})")
foreach(package ${PACKAGES})
    run(${DPKG_DEB} -f ${WORK_DIR}/packages/${package}_${VERSION}_${ARCH}.deb Depends)
    if(DEFINED depends_${package})
        string(FIND "${LAST_OUTPUT}" "${depends_${package}}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "${package} Depends: ${LAST_OUTPUT}")
        endif()
    endif()
    run(${DPKG_DEB} -x ${WORK_DIR}/packages/${package}_${VERSION}_${ARCH}.deb ${ROOT})
endforeach()

find_program(LINTIAN lintian)
if(LINTIAN)
    file(GLOB paths ${WORK_DIR}/packages/*.deb)
    execute_process(COMMAND ${LINTIAN} ${paths} OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message(STATUS "lintian:\n${out}")
    if(out MATCHES "(^|\n)E: ")
        message(FATAL_ERROR "lintian reports errors:\n${out}\n${err}")
    endif()
endif()

run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/example-build
    -DCMAKE_PREFIX_PATH=${ROOT}/usr -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${STRICT_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/example-build)
message(STATUS "packages made and unpacked; example host built against them")
