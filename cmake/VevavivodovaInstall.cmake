# SPDX-License-Identifier: Apache-2.0
# Install rules: the two shared libraries, the public headers only, an exported
# CMake package and pkg-config files. Every rule names its component, which is
# the binary package it goes into (VevavivodovaPackaging.cmake):
#   lib      libvevavivodova.so.0, the push library
#   hostlib  libvevavivodova-host.so.0, the host services
#   dev      headers, the .so links, the CMake package and the .pc files
#   tools    cloudnotify-cli and cloudnotify-refserver (tools/*/CMakeLists.txt)
include(CMakePackageConfigHelpers)

configure_file(${VEVAVIVODOVA_PUBLIC_INCLUDE}/vevavivodova_version.h.in
    ${PROJECT_BINARY_DIR}/generated/vevavivodova_version.h @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/vevavivodova_version.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vevavivodova
    COMPONENT dev)

# Both libraries in one directory: the host library's loader looks for the push
# library beside itself.
install(TARGETS vevavivodova
    EXPORT vevavivodovaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vevavivodova)
install(TARGETS vevavivodova-host
    EXPORT vevavivodovaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT hostlib NAMELINK_COMPONENT dev
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vevavivodova)

# The public headers are the tree include/vevavivodova/, installed as it is:
# a host includes <manager/icloudnotifymanager.h>, <host/kcoreapplication.h>,
# ... with include/vevavivodova on its include path.
install(DIRECTORY ${VEVAVIVODOVA_PUBLIC_INCLUDE}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vevavivodova
    COMPONENT dev
    FILES_MATCHING PATTERN "*.h")

install(EXPORT vevavivodovaTargets
    NAMESPACE vevavivodova::
    FILE vevavivodovaTargets.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vevavivodova
    COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vevavivodovaConfig.cmake.in
    ${PROJECT_BINARY_DIR}/vevavivodovaConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vevavivodova)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vevavivodovaConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/vevavivodovaConfig.cmake
    ${PROJECT_BINARY_DIR}/vevavivodovaConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vevavivodova
    COMPONENT dev)

# The .pc files find their prefix relative to where they are installed.
file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
foreach(pc vevavivodova vevavivodova-host)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)
endforeach()
