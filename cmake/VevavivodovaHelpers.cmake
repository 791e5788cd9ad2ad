# SPDX-License-Identifier: Apache-2.0
# Shared build settings for the project's own targets.

# Warnings as errors and the strict Qt string defines, for code we write.
# Generated sources (Thrift, moc) are compiled with the same flags unless a
# folder opts them out with vevavivodova_relax_generated().
function(vevavivodova_strict target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
        # GCC 12 reports false overflows inside QStringBuilder's inlined
        # appends at -O2 (a known compiler issue, not a fault of the code).
        $<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-overflow>)
    target_compile_definitions(${target} PRIVATE
        QT_NO_CAST_FROM_ASCII
        QT_NO_CAST_TO_ASCII
        QT_NO_URL_CAST_FROM_STRING
        QT_USE_QSTRINGBUILDER
        QT_NO_FOREACH)
endfunction()

# Generated third-party style code is not ours to keep warning-free.
function(vevavivodova_relax_generated)
    set_source_files_properties(${ARGN}
        TARGET_DIRECTORY vevavivodova_objects
        PROPERTIES COMPILE_OPTIONS "-w" SKIP_AUTOMOC ON)
endfunction()

# vevavivodova_log_category(<layer>)
# The lines logged by the library sources of the calling folder (and its
# subfolders) go to the logging category of <layer>, a function of
# common/logcategories.h (tcp: "vevavivodova.tcp"). Called after the folder's
# target_sources(); a library source without a category does not compile once
# it logs.
function(vevavivodova_log_category layer)
    get_target_property(sources vevavivodova_objects SOURCES)
    set(mine)
    foreach(source IN LISTS sources)
        if(NOT IS_ABSOLUTE "${source}")
            set(source "${PROJECT_SOURCE_DIR}/${source}")
        endif()
        string(FIND "${source}" "${CMAKE_CURRENT_SOURCE_DIR}/" at)
        if(at EQUAL 0 AND source MATCHES "\\.cpp$")
            list(APPEND mine "${source}")
        endif()
    endforeach()
    if(NOT mine)
        message(FATAL_ERROR "vevavivodova_log_category(${layer}): no library sources in "
            "${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    set_property(SOURCE ${mine} TARGET_DIRECTORY vevavivodova_objects
        APPEND PROPERTY COMPILE_DEFINITIONS CN_LOG_CATEGORY=${layer})
endfunction()
