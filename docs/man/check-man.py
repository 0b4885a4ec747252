#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Every long option that a tool's --help-all prints is in its man page,
and every long option of the man page is one that the tool has."""

import re
import subprocess
import sys


def main(tool, page):
    help_text = subprocess.run([tool, "--help-all"], capture_output=True, text=True,
                               check=True).stdout
    told = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", help_text)) - {"--help-all"}
    with open(page, encoding="utf-8") as roff:
        # roff writes a dash as \- ; a word of the page may end in a full stop.
        documented = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*",
                                    roff.read().replace("\\-", "-")))
    missing, unknown = told - documented, documented - told
    for option in sorted(missing):
        print(f"{page}: {option} is missing")
    for option in sorted(unknown):
        print(f"{page}: {option} is not an option of {tool}")
    return 1 if missing or unknown else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
