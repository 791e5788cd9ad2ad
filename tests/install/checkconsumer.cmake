# Installs the build into a fresh prefix and builds a consumer against it.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)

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

# find_package()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
set(ENV{LD_LIBRARY_PATH} ${PREFIX}/lib:$ENV{LD_LIBRARY_PATH})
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
file(GLOB pcdir ${PREFIX}/lib*/pkgconfig ${PREFIX}/lib/*/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "${pcdir}")
run(pkg-config --cflags --libs vevavivodova vevavivodova-host)
string(STRIP "${LAST_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 -fPIC ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/consumer-pc ${flags})
run(${WORK_DIR}/consumer-pc)
message(STATUS "consumer built with find_package() and pkg-config")
