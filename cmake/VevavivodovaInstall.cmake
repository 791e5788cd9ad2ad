# Install rules: the two shared libraries, the public headers only, an exported
# CMake package and pkg-config files.
include(CMakePackageConfigHelpers)

configure_file(${PROJECT_SOURCE_DIR}/cmake/vevavivodova_version.h.in
    ${PROJECT_BINARY_DIR}/generated/vevavivodova_version.h @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/vevavivodova_version.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vevavivodova)

install(TARGETS vevavivodova vevavivodova-host
    EXPORT vevavivodovaTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vevavivodova)

# Public headers are collected from the folders at the end of configuration.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vevavivodova_install_public_headers)
function(vevavivodova_install_public_headers)
    get_property(headers GLOBAL PROPERTY VEVAVIVODOVA_PUBLIC_HEADERS)
    foreach(rel ${headers})
        get_filename_component(dir "${rel}" DIRECTORY)
        install(FILES "${PROJECT_SOURCE_DIR}/${rel}"
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vevavivodova/${dir})
    endforeach()
endfunction()

install(EXPORT vevavivodovaTargets
    NAMESPACE vevavivodova::
    FILE vevavivodovaTargets.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vevavivodova)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vevavivodovaConfig.cmake.in
    ${PROJECT_BINARY_DIR}/vevavivodovaConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vevavivodova)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vevavivodovaConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/vevavivodovaConfig.cmake
    ${PROJECT_BINARY_DIR}/vevavivodovaConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vevavivodova)

# The .pc files find their prefix relative to where they are installed.
file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
foreach(pc vevavivodova vevavivodova-host)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
