# SPDX-License-Identifier: Apache-2.0
"""What the seed-corpus scripts of the fuzz targets share: writing one
target's corpus folder afresh."""
import json
import os
import shutil


def compact(value):
    """A JSON value as the smallest UTF-8 text."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def write_corpus(here, target, files):
    """Replaces here/corpus/<target> with `files` (name -> content): bytes as
    they are, text as UTF-8, anything else as compact JSON."""
    folder = os.path.join(here, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in files.items():
        if isinstance(data, str):
            data = data.encode()
        elif not isinstance(data, bytes):
            data = compact(data)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
