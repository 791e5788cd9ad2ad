# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix, checks what is installed and builds
# against it: the example host (find_package) and a small consumer (once
# through find_package(), once through pkg-config).
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)

# The example is held to the project's own standard.
set(STRICT_FLAGS "-Wall -Wextra -Werror -DQT_NO_CAST_FROM_ASCII -DQT_NO_CAST_TO_ASCII \
-DQT_NO_URL_CAST_FROM_STRING -DQT_USE_QSTRINGBUILDER -DQT_NO_FOREACH")

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
    endif()
    set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

# Only public headers are installed.
file(GLOB_RECURSE installed RELATIVE ${PREFIX}/include/vevavivodova ${PREFIX}/include/vevavivodova/*)
foreach(header ${installed})
    if(header MATCHES "^(tcp|udp|discovery|crypto|report|common)/")
        message(FATAL_ERROR "internal header installed: ${header}")
    endif()
endforeach()

# Both libraries in one directory (the loader looks beside the host library).
foreach(library libvevavivodova.so.0 libvevavivodova-host.so.0)
    if(NOT EXISTS ${PREFIX}/${LIBDIR}/${library})
        message(FATAL_ERROR "not installed: ${LIBDIR}/${library}")
    endif()
endforeach()
set(ENV{LD_LIBRARY_PATH} ${PREFIX}/${LIBDIR}:$ENV{LD_LIBRARY_PATH})

# The tools, each telling the project's version.
if(WITH_TOOLS)
    foreach(tool cloudnotify-cli cloudnotify-refserver)
        run(${PREFIX}/bin/${tool} --version)
        if(NOT LAST_OUTPUT MATCHES "${tool} ${VERSION}")
            message(FATAL_ERROR "${tool} --version: ${LAST_OUTPUT}")
        endif()
    endforeach()
endif()

# The example host, with warnings as errors and the strict Qt string defines.
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/example-build
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${STRICT_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/example-build)

# find_package()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)

# A project on the other Qt is refused, when that Qt is installed.
if(QT_MAJOR EQUAL 5)
    set(other_qt 6)
else()
    set(other_qt 5)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/other-qt-build
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX} -DOTHER_QT=${other_qt}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(err MATCHES "Could not find a package configuration file provided by \"Qt${other_qt}\"")
    message(STATUS "Qt ${other_qt} not installed: the mixed-Qt check is left out")
elseif(rc EQUAL 0 OR NOT err MATCHES "built against Qt ${QT_MAJOR}, this project uses Qt ${other_qt}")
    message(FATAL_ERROR "a Qt ${other_qt} project was not refused:\n${out}\n${err}")
endif()

# pkg-config
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
run(pkg-config --cflags --libs vevavivodova vevavivodova-host)
string(STRIP "${LAST_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 -fPIC ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/consumer-pc ${flags})
run(${WORK_DIR}/consumer-pc)
message(STATUS "installed; example host and consumer built with find_package(), consumer with pkg-config")
