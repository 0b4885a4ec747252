#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Writes the distribution metadata of the pytest plugin, the folder
zel_pytest-VERSION.dist-info, through which importlib.metadata, and so
pytest, find its pytest11 entry point where zel_pytest.py is installed
(and in the build tree).
    dist-info.py FOLDER VERSION"""

import os
import sys


def main(folder, version):
    os.makedirs(folder, exist_ok=True)
    files = {
        "METADATA": ("Metadata-Version: 2.1\n"
                     "Name: zel-pytest\n"
                     f"Version: {version}\n"
                     "Summary: pytest fixtures that open zel cameras for a test and close them after it\n"
                     "License: LGPL-2.1-or-later\n"),
        "entry_points.txt": "[pytest11]\nzel_pytest = zel_pytest\n",
        "top_level.txt": "zel_pytest\n",
    }
    for name, text in files.items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
            file.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:])
