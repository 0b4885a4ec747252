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


# The page on testing: its blocks that start with "# PATH" are the files
# of a user's project, whose CI job runs here on this build tree.
TESTING_PAGE = PAGE.with_name("testing-with-zel.md.in")
BLOCK = re.compile(r"^```(?P<language>\w+)\n(?P<code>.*?)^```\n", re.MULTILINE | re.DOTALL)


def blocks_of_the_testing_page():
    """(language, path or None, text) of each block, in the page's order."""
    for match in BLOCK.finditer(TESTING_PAGE.read_text(encoding="utf-8")):
        path = re.match(r"# (\S+)\n", match["code"])
        yield match["language"], path and path[1], match["code"]


def run_shape(output):
    """A pytest run's output without what changes from run to run: the
    time taken, and the order in which parallel workers finish tests."""
    lines = []
    for line in output.splitlines():
        line = re.sub(r" in \d+\.\d+s$", " in …s", line)
        progress = re.fullmatch(r"([.sFEx]+)( +\[100%\])", line)
        lines.append("".join(sorted(progress[1])) + progress[2] if progress else line)
    return lines


def test_testing_page_project(tmp_path):
    """The project of the page, written out, and its CI job run on this
    build tree: it prints what the page shows."""
    build = os.environ.get("ZEL_BUILD_DIR")
    if build is None:
        pytest.skip("ZEL_BUILD_DIR names no build tree (meson test sets it)")
    blocks = list(blocks_of_the_testing_page())
    files = {path: code for _, path, code in blocks if path}
    assert {"pipeline.py", "tests/test_pipeline.py", "ci/test.sh", "ci/with-a-zel-tree.sh",
            ".github/workflows/test.yml"} == set(files)
    for path, code in files.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(code, encoding="utf-8")

    # The output shown is the first text block after the job's script.
    job = next(n for n, (_, path, _) in enumerate(blocks) if path == "ci/with-a-zel-tree.sh")
    shown = next(code for language, _, code in blocks[job:] if language == "text")

    (tmp_path / "tmp").mkdir()
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTEST_")}
    env.update(ZEL_SOURCE=str(PAGE.parents[2]), ZEL_BUILD=build, COLUMNS="80",
               TMPDIR=str(tmp_path / "tmp"))
    for variable in ("ZEL_PLUGIN_PATH", "PYTHONPATH", "GI_TYPELIB_PATH", "LD_LIBRARY_PATH"):
        env.pop(variable)    # the job sets them up itself
    result = subprocess.run(["sh", "ci/with-a-zel-tree.sh"], capture_output=True, text=True,
                            env=env, cwd=tmp_path, timeout=120)
    assert result.stderr == ""
    assert run_shape(result.stdout) == run_shape(shown)
    assert result.returncode == 0

    # The skip that the page quotes earlier is the run's.
    skipped = [code for language, _, code in blocks[:job] if language == "text"]
    assert skipped == [line + "\n" for line in result.stdout.splitlines()
                       if line.startswith("SKIPPED")]


def test_testing_page_workflow():
    """The workflow installs packages that this project builds, the
    parallel runner that ci/test.sh uses, and runs that script last."""
    files = {path: code for _, path, code in blocks_of_the_testing_page() if path}
    workflow, job = files[".github/workflows/test.yml"], files["ci/test.sh"]
    control = (PAGE.parents[2] / "debian" / "control").read_text(encoding="utf-8")
    built = set(re.findall(r"^Package: (\S+)$", control, re.MULTILINE))
    installed = set(re.findall(r"\./zel-debs/([^_\s]+)_\*\.deb", workflow))
    assert installed and installed <= built
    assert "-n auto" in job and "python3-pytest-xdist" in workflow
    steps = re.findall(r"^      - (?:run|uses): (.*)$", workflow, re.MULTILINE)
    assert steps[-1] == "sh ci/test.sh"
