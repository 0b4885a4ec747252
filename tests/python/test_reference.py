# SPDX-License-Identifier: LGPL-2.1-or-later
"""The reference, run: every example of the Python page is a whole script
and prints what the page shows under it; every page's shell commands run
as written; every C example builds with the pages' compile line; the
search works as the overview says."""

import http.client
import json
import os
import pathlib
import re
import shlex
import socket
import subprocess
import sys
import time

import pytest

import doc_commands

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


# ---- The pages' shell commands, the examples' compile line, the search ----

PAGES = sorted(PAGE.parent.glob("*.md.in"))

# The commands each page must at least run: its own shell lines, as a
# reader types them.
LEAST_RUN = {
    "overview.md.in": 5,
    "python.md.in": 1,
    "mock-in-tests.md.in": 3,
    "real-cameras.md.in": 3,
    "writing-a-plugin.md.in": 4,
    "testing-with-zel.md.in": 0,
    "network.md.in": 4,
    "sim.md.in": 3,
    "faults.md.in": 2,
}


@pytest.fixture(scope="module")
def registry(tmp_path_factory):
    """GStreamer's registry for the module's commands, not the user's."""
    return tmp_path_factory.mktemp("gst") / "registry.bin"


def test_every_page_is_counted():
    assert sorted(page.name for page in PAGES) == sorted(LEAST_RUN)


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_page_commands_run_as_written(page, tmp_path, registry):
    """Each console and shell block's commands, in order, in one folder, in
    the build tree's `meson devenv` (where the page means the installed
    packages, the tree stands in for them): each exits with 0 and prints
    what the page shows under it."""
    runner = doc_commands.Runner(tmp_path, registry)
    if page.name == "python.md.in":
        # "example.py": the page's first example, which prints what the page shows.
        code, output = examples()[0].values
        (tmp_path / "example.py").write_text(code, encoding="utf-8")
    ran, left_out = doc_commands.run_page(page, runner)
    assert len(ran) >= LEAST_RUN[page.name], [command.text for command in ran]


def test_examples_build_with_the_trees_pkg_config(tmp_path):
    """Every C example, with the reference's line, `cc ... $(pkg-config
    --cflags --libs zel)`, against the build tree's zel-uninstalled.pc, and
    warnings fatal; the programs run on the mock camera."""
    env = {name: value for name, value in os.environ.items()
           if name not in doc_commands.DEVENV_VARIABLES}
    env["PKG_CONFIG_PATH"] = str(doc_commands.BUILD / "meson-uninstalled")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "zel"], capture_output=True,
                           text=True, check=True, env=env).stdout.split()
    sources = sorted((doc_commands.SOURCE / "examples").glob("*.c"))
    assert len(sources) >= 3
    for source in sources:
        plugin = "zel_camera_impl_new" in source.read_text(encoding="utf-8")
        output = tmp_path / (f"lib{source.stem}.so" if plugin else source.stem)
        shared = ["-shared", "-fPIC", "-fvisibility=hidden"] if plugin else []
        result = subprocess.run(["cc", "-Wall", "-Wextra", "-Werror", *shared, "-o", str(output),
                                 str(source), *flags], capture_output=True, text=True, env=env)
        assert result.returncode == 0, (source.name, result.stderr)
        if not plugin:
            # zel-uninstalled.pc links without a run path, as zel.pc does.
            run_env = dict(env, ZEL_PLUGIN_PATH=str(doc_commands.BUILD / "plugins" / "mock"),
                           LD_LIBRARY_PATH=str(doc_commands.BUILD / "src"))
            result = subprocess.run([str(output)], capture_output=True, text=True, timeout=60,
                                    env=run_env)
            assert result.returncode == 0, (source.name, result.stdout, result.stderr)


def test_search_works_over_http(tmp_path):
    """The overview's way to search: the reference served over HTTP, as the
    page says, gives the page and the search index that it fetches."""
    lines = [command for commands in doc_commands.page_commands(PAGE.parent / "overview.md.in")
             for command in commands if "http.server" in command.text]
    assert len(lines) == 1
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    typed = doc_commands.Runner.typed(lines[0]).split("#")[0].strip()
    assert typed.endswith(" 8000") and "--bind 127.0.0.1" in typed, typed
    argv = shlex.split(typed[:-len("8000")] + str(port))
    assert argv[0] == "python3"
    server = subprocess.Popen([sys.executable] + argv[1:], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, cwd=tmp_path)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                connection.request("GET", "/index.html")
                page = connection.getresponse()
                break
            except ConnectionRefusedError:
                assert time.monotonic() < deadline, "the server did not answer"
                time.sleep(0.1)
        assert page.status == 200 and b"search.js" in page.read()
        connection.request("GET", "/index.json")
        index = connection.getresponse()
        assert index.status == 200
        assert json.loads(index.read())["symbols"]
        connection.close()
    finally:
        server.terminate()
        server.wait(timeout=30)
