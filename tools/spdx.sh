#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The licence identifier at the top of every source file.
#
#   tools/spdx.sh --check   lists the source files that lack it; exits 1 when
#                           there are any, 0 when there are none
#   tools/spdx.sh --add     writes it into every source file that lacks it
#
# The identifier is the first line of a file, or the second after a "#!"
# line, in the file's comment form:
#   // SPDX-License-Identifier: Apache-2.0   C++ sources and headers, Thrift,
#                                            Doxygen pages, *.h.in
#   #  SPDX-License-Identifier: Apache-2.0   CMake, shell, Python, Makefile
#   -- SPDX-License-Identifier: Apache-2.0   Lua
# Source files are the files git tracks (every file below the source root,
# build trees left out, where this is no git checkout) whose names say they
# are one of the kinds above.
set -eu

IDENTIFIER="SPDX-License-Identifier: Apache-2.0"

usage() {
    echo "usage: $0 --check | --add" >&2
    exit 2
}

[ $# -eq 1 ] || usage
case "$1" in
--check | --add) mode=$1 ;;
-h | --help)
    # The comment at the top, without the "#!" and identifier lines.
    sed -n '2,/^[^#]/{/^#/p}' "$0" | grep -v 'SPDX-License-Identifier' | sed 's/^# \{0,1\}//'
    exit 0
    ;;
*) usage ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The comment that starts the identifier line of a file, or nothing when the
# file is not a source file.
comment_of() {
    case "$1" in
    *.cpp | *.cc | *.c | *.h | *.hpp | *.thrift | *.dox | *.h.in) echo "//" ;;
    *.lua) echo "--" ;;
    */CMakeLists.txt | CMakeLists.txt | *.cmake | *.cmake.in | *.sh | *.py) echo "#" ;;
    */Makefile | Makefile) echo "#" ;;
    *) ;;
    esac
}

list_files() {
    if command -v git >/dev/null 2>&1 && git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files
    else
        find . -path './build*' -prune -o -path './.git' -prune -o -type f -print | sed 's|^\./||'
    fi
}

# Whether the file carries the identifier where it belongs.
has_identifier() {
    file=$1
    line=$(sed -n '1p' "$file")
    case "$line" in
    '#!'*) line=$(sed -n '2p' "$file") ;;
    esac
    case "$line" in
    *"$IDENTIFIER") return 0 ;;
    *) return 1 ;;
    esac
}

add_identifier() {
    file=$1
    text="$2 $IDENTIFIER"
    if [ ! -s "$file" ]; then
        printf '%s\n' "$text" >"$file"
    elif head -n 1 "$file" | grep -q '^#!'; then
        sed -i "1a\\
$text" "$file"
    else
        sed -i "1i\\
$text" "$file"
    fi
}

missing=0
files=$(list_files)
for file in $files; do
    [ -f "$file" ] || continue
    comment=$(comment_of "$file")
    [ -n "$comment" ] || continue
    has_identifier "$file" && continue
    if [ "$mode" = --add ]; then
        add_identifier "$file" "$comment"
        echo "added: $file"
    else
        echo "$file"
        missing=$((missing + 1))
    fi
done

if [ "$mode" = --check ] && [ "$missing" -gt 0 ]; then
    echo "$missing source files lack \"$IDENTIFIER\" (tools/spdx.sh --add writes it)" >&2
    exit 1
fi
exit 0
