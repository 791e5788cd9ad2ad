# SPDX-License-Identifier: Apache-2.0
# Debian packages with CPack (`make package`, or `cpack -G DEB` in a build
# tree), one per install component:
#   libvevavivodova0        lib      the push library
#   libvevavivodova-host0   hostlib  the host services
#   libvevavivodova-dev     dev      headers, .so links, CMake package, .pc files
#   vevavivodova-tools      tools    cloudnotify-cli, cloudnotify-refserver
# dpkg-shlibdeps finds the dependencies on system libraries; those between
# the packages are written here, on this exact version.
set(CLOUDNOTIFY_PACKAGE_MAINTAINER "vevavivodova maintainers <maintainers@vevavivodova.org>"
    CACHE STRING "Maintainer field of the Debian packages")
set(CLOUDNOTIFY_PACKAGE_DATE "Thu, 24 Dec 2026 12:00:00 +0000"
    CACHE STRING "Date of the release in the packages' changelog (RFC 2822)")

set(VV_PKG_LIB libvevavivodova${PROJECT_VERSION_MAJOR})
set(VV_PKG_HOSTLIB libvevavivodova-host${PROJECT_VERSION_MAJOR})
set(VV_PKG_DEV libvevavivodova-dev)
set(VV_PKG_TOOLS vevavivodova-tools)
set(VV_PACKAGES ${VV_PKG_LIB} ${VV_PKG_HOSTLIB} ${VV_PKG_DEV})
set(VV_COMPONENTS lib hostlib dev)
if(CLOUDNOTIFY_BUILD_TOOLS)
    list(APPEND VV_PACKAGES ${VV_PKG_TOOLS})
    list(APPEND VV_COMPONENTS tools)
endif()

# Every package carries its copyright file and the changelog, compressed
# without a time stamp. They go into packages only (EXCLUDE_FROM_ALL keeps them
# out of a plain `cmake --install`).
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
    ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz
    RESULT_VARIABLE VV_GZIP_RESULT)
if(NOT VV_GZIP_RESULT EQUAL 0)
    message(FATAL_ERROR "gzip failed on the package changelog")
endif()
foreach(package component IN ZIP_LISTS VV_PACKAGES VV_COMPONENTS)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
                  ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
        COMPONENT ${component}
        EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vevavivodova)
set(CPACK_PACKAGE_VENDOR "vevavivodova")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Apache License 2.0 (the packages' copyright file says so too; Debian control
# files have no licence field).
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
# CPack puts the package summary in front of every component's description
# unless it is CPack's own default text; each description below starts with
# its own summary line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "${CLOUDNOTIFY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${VV_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CLOUDNOTIFY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The packages' own libraries are found in the build tree (both libraries are
# built into its top directory); they belong to no installed package, so
# dpkg-shlibdeps adds nothing for them and the dependencies below do.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})

set(VV_EXACT "(= ${PROJECT_VERSION})")

# The library packages: a shlibs file (on this version), and the dynamic
# loader's cache brought up to date through the ldconfig trigger; the
# maintainer scripts CPack would write to call ldconfig are replaced by ones
# that do nothing.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(VV_LIBRARY_CONTROL
    ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
    ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
    ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${VV_PKG_LIB})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "${VV_PKG_HOSTLIB} ${VV_EXACT}")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${VV_LIBRARY_CONTROL})
set(CPACK_COMPONENT_LIB_DESCRIPTION "push-notification client library for Qt hosts
A host application loads libvevavivodova.so.0 at run time, calls its one
export CloudNotifyManagerInstance, logs the signed-in user in and receives
pushed messages as Qt signals, over a TCP or a UDP channel to a push server
found through an HTTP login service, with optional body encryption.")

set(CPACK_DEBIAN_HOSTLIB_PACKAGE_NAME ${VV_PKG_HOSTLIB})
set(CPACK_DEBIAN_HOSTLIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_HOSTLIB_PACKAGE_CONTROL_EXTRA ${VV_LIBRARY_CONTROL})
set(CPACK_COMPONENT_HOSTLIB_DESCRIPTION "host services for applications that load vevavivodova
The library a host application links: its application object
KCoreApplication with the settings stores, feature switches, domain manager,
account, data-collection and remote-configuration services the push library
calls, the host logger, and KCloudNotifyLoader, which finds and loads the
push library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${VV_PKG_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The development files need the Qt the libraries were built against.
if(CLOUDNOTIFY_QT_MAJOR EQUAL 6)
    set(VV_QT_DEV_PACKAGE qt6-base-dev)
else()
    set(VV_QT_DEV_PACKAGE qtbase5-dev)
endif()
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${VV_PKG_LIB} ${VV_EXACT}, ${VV_PKG_HOSTLIB} ${VV_EXACT}, \
${VV_QT_DEV_PACKAGE} (>= ${CLOUDNOTIFY_QT_MIN_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "push-notification client library for Qt hosts - development files
The public headers (the manager and notifier interfaces, the message and
error records, the host services), the CMake package (find_package
vevavivodova) and the pkg-config files vevavivodova and vevavivodova-host.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${VV_PKG_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${VV_PKG_LIB} ${VV_EXACT}, ${VV_PKG_HOSTLIB} ${VV_EXACT}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line host and reference server for vevavivodova
cloudnotify-cli listens to pushes, sends upstream data and tells a demo story
against an in-process reference server. cloudnotify-refserver is that
reference server as a program on 127.0.0.1: login service, CDN documents and
TCP and UDP push, with fault injection, for testing hosts; it can record its
traffic as a pcap file. The Wireshark plug-in vevavivodova.lua decodes that
traffic in Wireshark and tshark.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "tshark | wireshark")

include(CPack)
