# SPDX-License-Identifier: LGPL-2.1-or-later
"""The pytest plugin zel_pytest, used as a user's suite uses it: pytest
runs in a process of its own over a copy of user-suite/ (tests without a
conftest, on the plugin's fixtures alone), and each test's outcome is
read from its JUnit report. The suite's tests say by their names what
they should come to. The same checks run from the build tree (where
build/python holds the plugin's dist-info) and, through
scripts/check-deb.sh, from the unpacked Debian packages."""

import importlib.metadata
import os
import pathlib
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import gi
import pytest

gi.require_version("Zel", "1.0")
from gi.repository import Zel  # noqa: E402

SUITE = pathlib.Path(__file__).with_name("user-suite")
SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
# The test cases that the sample suite collects.
SUITE_SIZE = 35

PASSED, FAILED, ERROR, SKIPPED = "passed", "failure", "error", "skipped"
OUTCOMES = {"passed": PASSED, "failed": FAILED, "error": ERROR, "errors": ERROR,
            "skipped": SKIPPED}


def project_version():
    meson = (SOURCE_ROOT / "meson.build").read_text(encoding="utf-8")
    return re.search(r"^project\('zel',.*?version : '([^']+)'", meson, re.MULTILINE | re.DOTALL)[1]


def base_env(tmp_path, **changes):
    """This test's environment, for a pytest that sees none of this run's
    own options, and whose temporary folders are under @tmp_path."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("PYTEST_", "PYTHONBREAKPOINT"))}
    (tmp_path / "tmp").mkdir(exist_ok=True)
    env.update(TMPDIR=str(tmp_path / "tmp"), COLUMNS="200", LC_ALL="C.UTF-8")
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def copy_suite(tmp_path, name="suite"):
    folder = tmp_path / name
    shutil.copytree(SUITE, folder, ignore=shutil.ignore_patterns("__pycache__"))
    return folder


class Run:
    """One pytest run over a folder, started or finished."""

    def __init__(self, folder, report, env, args):
        self.report = report
        paths = [] if any(arg.startswith("test_") for arg in args) else ["."]
        self.process = subprocess.Popen(
            [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-rA",
             f"--junit-xml={report}", *args, *paths],
            cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def finish(self):
        self.output, _ = self.process.communicate(timeout=240)
        self.status = self.process.returncode
        self.cases = {}
        if self.report.exists():
            for case in ElementTree.parse(self.report).iter("testcase"):
                ends = [child for child in case if child.tag in (FAILED, ERROR, SKIPPED)]
                key = f"{case.get('classname')}::{case.get('name')}"
                self.cases[key] = ("+".join(child.tag for child in ends) or PASSED,
                                   " ".join(child.get("message", "") for child in ends))
        return self

    def summary(self):
        """The counts of pytest's closing line, by outcome."""
        last = self.output.rstrip().splitlines()[-1]
        return {OUTCOMES[word]: int(count)
                for count, word in re.findall(r"(\d+) (passed|failed|errors?|skipped)", last)}


def run(folder, tmp_path, *args, env=None, report="report.xml"):
    return Run(folder, tmp_path / report, env or base_env(tmp_path), args).finish()


def expected_outcome(key, available):
    """What a test of the sample suite comes to, from its name."""
    name = key.split("::")[-1].split("[")[0]
    if name.endswith("_fails"):
        return FAILED
    if name.endswith("_errors"):
        return ERROR
    optional = re.fullmatch(r"test_(\w+?)_skips_without_it", name)
    if optional:
        return PASSED if optional[1] in available else SKIPPED
    return PASSED


def check_suite_run(result, available):
    """Every test of the sample suite came to what its name says, with the
    reasons it gives, and pytest's closing line counts the same."""
    assert len(result.cases) == SUITE_SIZE, result.output
    expected = {key: expected_outcome(key, available) for key in result.cases}
    assert {key: outcome for key, (outcome, _) in result.cases.items()} == expected, result.output
    for key, (outcome, message) in result.cases.items():
        if outcome == FAILED:
            assert "fails on purpose, recording" in message, (key, message)
        elif outcome == ERROR:
            assert "500 is out of range for property “frame-rate” (1 .. 100)" in message, message
        elif outcome == SKIPPED:
            camera, what = (("sim", "the simulated sensor") if "zel_sim" in message
                            else ("faults", "the fault layer"))
            assert message == (f'zel_{camera}: no camera "{camera}" ({what}) here; the plugins '
                               f'in the search path provide {", ".join(available)}'), message
    counts = {}
    for outcome in expected.values():
        counts[outcome] = counts.get(outcome, 0) + 1
    assert result.summary() == counts, result.output
    assert result.status == (1 if FAILED in counts or ERROR in counts else 0)


def available_cameras(env):
    listed = subprocess.run(
        [sys.executable, "-c", "import gi; gi.require_version('Zel', '1.0');"
         "from gi.repository import Zel;"
         "print(' '.join(Zel.PluginManager.new().get_available_cameras()))"],
        env=env, capture_output=True, text=True, check=True, timeout=60)
    return listed.stdout.split()


def test_the_suite_has_a_test_of_each_kind(tmp_path):
    """The sample suite's names ask for every outcome; a camera missing or
    there gives the skip and its opposite."""
    result = run(copy_suite(tmp_path), tmp_path, "--collect-only", "-q")
    names = re.findall(r"^test_\w+\.py::\S+", result.output, re.MULTILINE)
    assert len(names) == SUITE_SIZE
    for available in ([], ["sim", "faults"]):
        outcomes = {expected_outcome(name, available) for name in names}
        assert outcomes == {PASSED, FAILED, ERROR} | ({SKIPPED} if not available else set())


@pytest.mark.parametrize("args, env_changes", [
    pytest.param(["-p", "zel_pytest"], {"PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}, id="-p zel_pytest"),
    pytest.param([], {}, id="entry point"),
    pytest.param(["-p", "zel_pytest"], {}, id="both"),
])
def test_sample_suite(tmp_path, args, env_changes):
    env = base_env(tmp_path, **env_changes)
    result = run(copy_suite(tmp_path), tmp_path, *args, env=env)
    check_suite_run(result, available_cameras(env))
    # The header names the distribution whose entry point pytest loaded
    # (also for -p, which looks for an entry point of that name first).
    assert re.search(rf"^plugins: .*\bzel-pytest-{re.escape(project_version())}\b",
                     result.output, re.MULTILINE), result.output


@pytest.mark.parametrize("args, env_changes", [
    pytest.param(["-p", "no:zel_pytest"], {}, id="-p no:zel_pytest"),
    pytest.param([], {"PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}, id="autoload off"),
])
def test_without_the_plugin_no_fixture(tmp_path, args, env_changes):
    """The fixtures come from the plugin, and from nowhere else."""
    result = run(copy_suite(tmp_path), tmp_path, *args, "test_cameras.py::test_default_is_the_mock",
                 env=base_env(tmp_path, **env_changes))
    assert "fixture 'zel_camera' not found" in result.output
    assert result.summary() == {ERROR: 1}


def test_entry_point_metadata(tmp_path):
    """importlib.metadata finds the entry point under the plugin's name,
    in a distribution of the project's version."""
    script = (
        "import importlib.metadata as metadata, json, sys, zel_pytest\n"
        "print('gi' in sys.modules)\n"
        "points = [p for p in metadata.entry_points(group='pytest11') if p.name == 'zel_pytest']\n"
        "print(json.dumps([[p.value, p.dist.name, p.dist.version,\n"
        "                   p.load().__file__ == zel_pytest.__file__] for p in points]))\n")
    listed = subprocess.run([sys.executable, "-c", script], env=base_env(tmp_path),
                            capture_output=True, text=True, check=True, timeout=60)
    # Loading the plugin costs a run that uses no camera nothing.
    assert listed.stdout.splitlines() == [
        "False", f'[["zel_pytest", "zel-pytest", "{project_version()}", true]]']
    assert importlib.metadata.version("zel-pytest") == project_version()


def test_zel_camera_option(tmp_path):
    """--zel-camera names the camera of the tests that name none."""
    folder = tmp_path / "option"
    folder.mkdir()
    (folder / "test_option.py").write_text(
        "import pytest\n\n"
        "def test_named_by_the_option(zel_camera):\n"
        "    assert zel_camera.props.name == 'replay camera'\n\n"
        "@pytest.mark.zel_camera('mock')\n"
        "def test_named_by_the_marker(zel_camera):\n"
        "    assert zel_camera.props.name == 'mock camera'\n", encoding="utf-8")
    for args, counts in (([], {PASSED: 1, FAILED: 1}),
                         (["--zel-camera", "replay"], {PASSED: 2}),
                         (["--zel-camera=no-such"], {PASSED: 1, ERROR: 1})):
        result = run(folder, tmp_path, *args)
        assert result.summary() == counts, result.output
    assert "No camera named “no-such”" in result.output


def plugin_folder_with(tmp_path, names):
    """A plugin folder in which the mock camera's plugin also goes by
    @names: a stand-in for those cameras, so that the fixtures' path where
    they exist runs (a link: the loader opens the one module)."""
    folder = tmp_path / "plugins"
    folder.mkdir()
    mock = next(pathlib.Path(directory) / "libzelmock.so"
                for directory in Zel.PluginManager.new().get_search_path()
                if (pathlib.Path(directory) / "libzelmock.so").is_file())
    for name in names:
        (folder / f"libzel{name}.so").symlink_to(mock)
    return folder


def test_optional_cameras_where_they_exist(tmp_path):
    plugins = plugin_folder_with(tmp_path, ["sim", "faults"])
    env = base_env(tmp_path, ZEL_PLUGIN_PATH=os.pathsep.join(
        [str(plugins)] + [p for p in os.environ.get("ZEL_PLUGIN_PATH", "").split(os.pathsep) if p]))
    available = available_cameras(env)
    assert {"sim", "faults"} <= set(available)
    check_suite_run(run(copy_suite(tmp_path), tmp_path, env=env), available)


def test_in_parallel_with_xdist(tmp_path):
    pytest.importorskip("xdist")
    env = base_env(tmp_path)
    result = run(copy_suite(tmp_path), tmp_path, "-n", "3", "--dist", "loadfile", env=env)
    check_suite_run(result, available_cameras(env))
    assert re.search(r"^gw0 \[\d+\] / gw1 \[\d+\] / gw2 \[\d+\]$", result.output,
                     re.MULTILINE), result.output   # three workers ran


def test_two_runs_at_once(tmp_path):
    """Two pytest over one folder at the same time, as two jobs of one
    checkout: neither sees the other's files or cameras."""
    env = base_env(tmp_path)
    folder = copy_suite(tmp_path)
    runs = [Run(folder, tmp_path / f"report-{number}.xml", env, ()) for number in range(2)]
    for result in [each.finish() for each in runs]:
        check_suite_run(result, available_cameras(env))
