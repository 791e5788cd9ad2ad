#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Facts about the library's sources that anyone can check with wc and grep.
#
#   tools/house.sh           prints the facts
#   tools/house.sh --check   prints them too, and exits 1 when a library file
#                            has more than MAX_FILE_LINES lines or a function
#                            more than MAX_FUNCTION_LINES
#
# The facts: the folders with their file and line counts, the biggest library
# files, the longest functions, the includes that break the layering
# (tests/layering/check_layering.py), the "QString& error" parameters, and the
# calls of KCoreApplication::current() outside host/ and manager/. Library
# files are the C++ sources and headers of the library folders, the host
# library and the installed headers.
#
# A function is counted by its braces: a "{" outside any function whose text
# since the last ";", "{" or "}" has a ")" (and is no namespace, class,
# struct, union or enum) opens one, and its length is the number of lines from
# that "{" to the matching "}", both included. Comments, strings and
# character literals are left out first; the count is crude, and meant to be.
set -eu

MAX_FILE_LINES=${MAX_FILE_LINES:-700}
MAX_FUNCTION_LINES=${MAX_FUNCTION_LINES:-80}
TOP=${TOP:-12}

usage() {
    echo "usage: $0 [--check]" >&2
    exit 2
}

check=0
case "${1-}" in
"") ;;
--check) check=1 ;;
-h | --help)
    sed -n '2,/^[^#]/{/^#/p}' "$0" | grep -v 'SPDX-License-Identifier' | sed 's/^# \{0,1\}//'
    exit 0
    ;;
*) usage ;;
esac
[ $# -le 1 ] || usage

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

LIBRARY_FOLDERS="common protocol crypto report discovery channel tcp udp manager host include/vevavivodova"
OTHER_FOLDERS="tests tools fuzz bench examples"

# The C++ files below the folders given, one a line, sorted.
sources() {
    for folder in "$@"; do
        [ -d "$folder" ] && find "$folder" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.h.in' \)
    done | sort
}

files=$(sources $LIBRARY_FOLDERS)
[ -n "$files" ] || {
    echo "no library sources found under $root" >&2
    exit 2
}

echo "== folders (files, lines)"
for folder in $LIBRARY_FOLDERS $OTHER_FOLDERS; do
    list=$(sources "$folder")
    [ -n "$list" ] || continue
    count=$(echo "$list" | wc -l)
    # shellcheck disable=SC2086
    lines=$(cat $list | wc -l)
    printf '%-24s %5d %7d\n' "$folder/" "$count" "$lines"
done
# shellcheck disable=SC2086
printf '%-24s %5d %7d\n' "library" "$(echo "$files" | wc -l)" "$(cat $files | wc -l)"

echo
echo "== biggest library files (lines; more than $MAX_FILE_LINES fails --check)"
# shellcheck disable=SC2086
wc -l $files | grep -v ' total$' | sort -rn | head -n "$TOP" | awk '{ printf "%7d %s\n", $1, $2 }'
# shellcheck disable=SC2086
big_files=$(wc -l $files | grep -v ' total$' | awk -v max="$MAX_FILE_LINES" '$1 > max' | wc -l)

echo
echo "== longest functions (lines; more than $MAX_FUNCTION_LINES fails --check)"
# shellcheck disable=SC2086
functions=$(awk '
    FNR == 1 { depth = 0; inFunction = 0; text = ""; inComment = 0 }
    {
        line = $0
        out = ""
        i = 1
        n = length(line)
        # Comments, strings and character literals out.
        while (i <= n) {
            c = substr(line, i, 1)
            two = substr(line, i, 2)
            if (inComment) {
                if (two == "*/") { inComment = 0; i += 2 } else { i++ }
                continue
            }
            if (two == "/*") { inComment = 1; i += 2; continue }
            if (two == "//") break
            if (c == "\"" || c == "\047") {
                quote = c
                i++
                while (i <= n && substr(line, i, 1) != quote) {
                    if (substr(line, i, 1) == "\\") i++
                    i++
                }
                i++
                out = out " "
                continue
            }
            out = out c
            i++
        }
        if (out ~ /^[ \t]*#/) next
        n = length(out)
        for (i = 1; i <= n; i++) {
            c = substr(out, i, 1)
            if (c == "{") {
                if (inFunction) {
                    depth++
                } else if (text ~ /\)/ && text !~ /(^|[^A-Za-z0-9_])(namespace|class|struct|union|enum)([^A-Za-z0-9_]|$)/) {
                    inFunction = 1
                    depth = 1
                    start = FNR
                    signature = text
                } else {
                    outer++
                }
                text = ""
            } else if (c == "}") {
                if (inFunction) {
                    depth--
                    if (depth == 0) {
                        inFunction = 0
                        gsub(/^[ \t]+|[ \t]+$/, "", signature)
                        gsub(/[ \t]+/, " ", signature)
                        name = signature
                        sub(/\(.*/, "", name)
                        sub(/.*[ \t*&]/, "", name)
                        printf "%d %s:%d %s\n", FNR - start + 1, FILENAME, start, name
                    }
                }
                text = ""
            } else if (c == ";") {
                if (!inFunction) text = ""
            } else if (!inFunction) {
                text = text c
            }
        }
        if (!inFunction) text = text " "
    }
' $files | sort -rn)
echo "$functions" | head -n "$TOP" | awk '{ printf "%7d %s %s\n", $1, $2, $3 }'
long_functions=$(echo "$functions" | awk -v max="$MAX_FUNCTION_LINES" '$1 > max' | wc -l)

echo
echo "== includes that break the layering"
if command -v python3 >/dev/null 2>&1; then
    python3 tests/layering/check_layering.py "$root" || true
else
    echo "(python3 is not installed)"
fi

echo
echo "== QString& error parameters"
# shellcheck disable=SC2086
grep -nE 'QString[[:space:]]*&[[:space:]]*error[[:space:]]*[,)]' $files || echo "none"

echo
echo "== KCoreApplication::current() outside host/ and manager/"
# shellcheck disable=SC2086
echo "$files" | grep -vE '^(host|manager|include/vevavivodova/host)/' |
    xargs grep -n 'KCoreApplication::current()' || echo "none"

echo
echo "library files over $MAX_FILE_LINES lines: $big_files; functions over $MAX_FUNCTION_LINES lines: $long_functions"
if [ "$check" -eq 1 ] && { [ "$big_files" -gt 0 ] || [ "$long_functions" -gt 0 ]; }; then
    # shellcheck disable=SC2086
    wc -l $files | grep -v ' total$' | awk -v max="$MAX_FILE_LINES" '$1 > max { print "too long: " $2 " has " $1 " lines" }'
    echo "$functions" | awk -v max="$MAX_FUNCTION_LINES" '$1 > max { print "too long: " $3 " at " $2 " has " $1 " lines" }'
    exit 1
fi
exit 0
