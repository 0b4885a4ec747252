#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Makes a page of the reference from its template: each line
"{{ FILE }}" becomes FILE's text, taken from the examples folder, without
its licence line. The pages quote only code that the build compiles."""

import os
import re
import sys


def main(template, output, examples, version):
    lines = []
    with open(template, encoding="utf-8") as source:
        for line in source:
            match = re.fullmatch(r"\{\{ (\S+) \}\}\n?", line)
            if not match:
                lines.append(line.replace("@version@", version))
                continue
            with open(os.path.join(examples, match.group(1)), encoding="utf-8") as code:
                lines.extend(l for l in code if "SPDX-License-Identifier" not in l)
    with open(output, "w", encoding="utf-8") as page:
        page.writelines(lines)


if __name__ == "__main__":
    main(*sys.argv[1:])
