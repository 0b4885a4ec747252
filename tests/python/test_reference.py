# SPDX-License-Identifier: LGPL-2.1-or-later
"""The reference's Python page, run: every example on it is a whole
script, and prints what the page shows under it."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "reference" / "python.md.in"

# A Python block, and the text block that follows it, if any.
EXAMPLE = re.compile(r"^```python\n(?P<code>.*?)^```\n(?:\s*^```text\n(?P<output>.*?)^```\n)?",
                     re.MULTILINE | re.DOTALL)


def examples():
    text = PAGE.read_text(encoding="utf-8")
    found = []
    for match in EXAMPLE.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        found.append(pytest.param(match["code"], match["output"], id=f"line {line}"))
    return found


def test_the_page_has_examples():
    assert len(examples()) >= 5
    # Every Python block is an example that runs, none left out by the pattern.
    assert len(examples()) == PAGE.read_text(encoding="utf-8").count("```python\n")


@pytest.mark.parametrize("code, output", examples())
def test_example(code, output, tmp_path):
    script = tmp_path / "example.py"
    script.write_text(code, encoding="utf-8")
    # Any warning fails it (PyGObject's importer always warns: not that).
    result = subprocess.run([sys.executable, "-W", "error", "-W", "ignore::ImportWarning",
                             str(script)], capture_output=True, text=True, timeout=60,
                            env=os.environ, cwd=tmp_path)
    assert result.stderr == ""
    assert result.returncode == 0
    assert result.stdout == (output or "")
