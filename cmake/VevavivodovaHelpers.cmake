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

