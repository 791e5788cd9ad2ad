#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the include layering of the library folders.

Usage: check_layering.py [SOURCE_DIR]

Every include of a library header from a file in a library folder must go to
the folder itself, to host/, or to a folder that LAYERS below allows. A folder
is named by its path from the source root; a subfolder listed in LAYERS is a
folder of its own (the longest listed prefix of a path wins), any other
subfolder belongs to its parent.

An include "x/y.h" names the folder it lands in: the including file's own
folder first, then the source root, as the compiler looks them up. Headers
generated into the build tree keep their folder (protocol/*_types.h,
protocol/*_constants.h and discovery/builtinpublickey.h are protocol and
discovery headers). An include in angle brackets is a system, Qt or
third-party header unless its first folder is a library folder.

The installed headers live in the tree include/vevavivodova/, in the folders
they belong to (include/vevavivodova/manager/ is part of manager, and so on);
the build puts that tree on the include path beside the source root, so
"manager/icloudnotifymanager.h" names a header of it. An installed header may
include only installed headers, and no header path may be in both trees.

Prints every include that breaks the table as file:line and exits 1; exits 0
when there is none.
"""

import os
import re
import sys

# folder -> the folders it may include besides itself and host/.
LAYERS = {
    "common": [],
    "protocol": ["common"],
    "crypto": ["common"],
    "report": ["protocol", "common"],
    "discovery": ["report", "protocol", "crypto", "common"],
    "channel": ["discovery", "report", "protocol", "crypto", "common"],
    "tcp": ["channel", "discovery", "report", "protocol", "crypto", "common"],
    "udp": ["channel", "discovery", "report", "protocol", "crypto", "common"],
    # The manager makes the channels (its channel factory), so it is the one
    # folder above both transports.
    "manager": ["tcp", "udp", "channel",
                "discovery", "report", "protocol", "crypto", "common"],
}

# The host-services library: every folder above may include it, and it
# includes none of them.
HOST = "host"

# Includes that break the table and are known; each entry is a (folder,
# folder) edge. Empty: the layering holds everywhere.
PENDING = set()

# The tree of installed headers, relative to the source root.
PUBLIC = "include/vevavivodova"

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".cxx", ".inl", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def allowed(source, target):
    if target == source:
        return True
    if source == HOST:
        return False
    return target == HOST or target in LAYERS[source]


def folder_of(path, folders):
    """The longest folder that is a prefix of path (relative, '/'-separated);
    a path of the installed tree is in the folder it has within the tree."""
    if path.startswith(PUBLIC + "/"):
        path = path[len(PUBLIC) + 1:]
    best = None
    for folder in folders:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def included_path(root, including_dir, quote, name):
    """The source-root relative path an include lands on, or None when it
    leaves the tree."""
    if quote == '"':
        local = os.path.normpath(os.path.join(root, including_dir, name))
        if os.path.isfile(local):
            return os.path.relpath(local, root).replace(os.sep, "/")
    path = os.path.normpath(name).replace(os.sep, "/")
    if not os.path.isfile(os.path.join(root, path)) and \
            os.path.isfile(os.path.join(root, PUBLIC, path)):
        path = PUBLIC + "/" + path
    if path.startswith("../") or os.path.isabs(path):
        return None
    return path


def includes_text(count):
    return f"{count} include" + ("" if count == 1 else "s")


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1
                           else os.path.join(os.path.dirname(__file__), "..", ".."))
    folders = set(LAYERS) | {HOST}
    for source, targets in LAYERS.items():
        for target in targets:
            if target not in folders:
                print(f"layering table: {source} lists unknown folder {target}")
                return 2
    top_level = sorted({f.split("/")[0] for f in folders})

    problems = []
    pending_seen = {}
    files = 0
    includes = 0
    for top in [t for base in ("", PUBLIC + "/") for t in (base + f for f in top_level)]:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(dirpath, filename), root).replace(os.sep, "/")
                source = folder_of(path, folders)
                files += 1
                public = path.startswith(PUBLIC + "/")
                if public and os.path.isfile(os.path.join(root, path[len(PUBLIC) + 1:])):
                    problems.append(f"{path}: {path[len(PUBLIC) + 1:]} is in both trees")
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    lines = f.readlines()
                for number, line in enumerate(lines, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    quote, name = match.groups()
                    target_path = included_path(root, os.path.dirname(path), quote, name)
                    if target_path is None or "/" not in target_path:
                        continue
                    target = folder_of(target_path, folders)
                    if target is None:
                        first = target_path.split("/")[0]
                        if quote == '"' and os.path.isdir(os.path.join(root, first)):
                            problems.append(f"{path}:{number}: {source} -> {first}/ ({name}): "
                                            f"{first}/ is not a library folder")
                        continue
                    includes += 1
                    if public and not target_path.startswith(PUBLIC + "/"):
                        problems.append(f"{path}:{number}: the installed header includes "
                                        f"{name}, which is not installed")
                        continue
                    if allowed(source, target):
                        continue
                    if (source, target) in PENDING:
                        pending_seen[(source, target)] = pending_seen.get((source, target), 0) + 1
                        continue
                    may = "nothing of the library" if source == HOST else \
                        ", ".join([HOST] + LAYERS[source])
                    problems.append(f"{path}:{number}: {source} -> {target} ({name}) "
                                    f"is not allowed; {source} may include {may}")

    if files == 0:
        print(f"no library sources found under {root}")
        return 2
    for (source, target), count in sorted(pending_seen.items()):
        print(f"pending: {source} -> {target} ({includes_text(count)})")
    for source, target in sorted(PENDING - set(pending_seen)):
        print(f"pending: {source} -> {target} no longer occurs; delete it from PENDING")
    for problem in problems:
        print(problem)
    if problems:
        verb = "breaks" if len(problems) == 1 else "break"
        print(f"{includes_text(len(problems))} {verb} the layering "
              f"({includes} library includes in {files} files)")
        return 1
    print(f"layering ok: {includes} library includes in {files} files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
