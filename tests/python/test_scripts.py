# SPDX-License-Identifier: LGPL-2.1-or-later
"""The set-up and the summaries that a user reads: scripts/install-deps.sh
keeps apt's output in its log, and make test counts each run's tests from
their logs, ends on "N passed, N failed" and fails when a step fails. apt,
meson and the package scripts are stand-ins here that print and fail on
request; the Makefile and the scripts are the real ones."""

import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SUMMARY = SOURCE / "scripts" / "test-summary.py"
COUNT_LINE = re.compile(r"^\d+ passed, \d+ failed(, \d+ skipped)?$")


def executable(path, text):
    path.write_text(text)
    path.chmod(0o755)


# ---- scripts/install-deps.sh ----

@pytest.fixture
def fake_apt(tmp_path):
    """A folder of stand-ins: root, every package missing, and an apt-get
    that prints 500 lines a call and fails when FAKE_APT_FAILS is set."""
    folder = tmp_path / "bin"
    folder.mkdir()
    executable(folder / "id", "#!/bin/sh\necho 0\n")
    executable(folder / "dpkg-query", "#!/bin/sh\nexit 1\n")
    executable(folder / "apt-get", """#!/bin/sh
i=0
while [ $i -lt 500 ]; do echo "apt: $* line $i"; i=$((i + 1)); done
if [ -n "${FAKE_APT_FAILS:-}" ] && [ "$1" = install ]; then
  echo "E: Unable to locate package $FAKE_APT_FAILS" >&2
  exit 100
fi
""")
    return folder


@pytest.mark.parametrize("fails", [False, True], ids=["installs", "apt fails"])
def test_install_deps_keeps_apts_output_in_its_log(fake_apt, tmp_path, fails):
    log = tmp_path / "build" / "install-deps.log"
    env = dict(os.environ, PATH=f"{fake_apt}:{os.environ['PATH']}")
    if fails:
        env["FAKE_APT_FAILS"] = "no-such-package"
    result = subprocess.run(["sh", str(SOURCE / "scripts" / "install-deps.sh"), str(log)],
                            capture_output=True, text=True, timeout=60, env=env, cwd=tmp_path)
    # One line says what is installed and where apt's output goes; the
    # 1000 lines of apt are in the log.
    out = result.stdout.splitlines()
    announced = re.fullmatch(r"Installing (\d+) Debian packages \(apt's output: (.*)\):(.*)", out[0])
    assert announced and announced[2] == str(log), out
    names = announced[3].split()
    assert int(announced[1]) == len(names) and "meson" in names, out
    logged = log.read_text().splitlines()
    assert sum(line.startswith("apt: ") for line in logged) == 1000
    assert not any(line.startswith("apt: ") for line in out)
    if fails:
        assert result.returncode == 1
        err = result.stderr.splitlines()
        # What failed, and the end of the log: apt's own error among it.
        assert err[0] == f"install-deps: apt-get failed; the end of {log}:", err
        assert "E: Unable to locate package no-such-package" in err
        assert 2 < len(err) <= 30
        assert len(out) == 1
    else:
        assert result.returncode == 0, result.stderr
        assert out[1:] == [f"Installed {len(names)} packages."], out
        assert result.stderr == ""


# ---- make test's summary, through the Makefile ----

FAKE_MESON = """#!/bin/sh
# meson COMMAND -C DIR [OPTION...]: records the call; a test run writes a
# log of two passed tests; FAKE_FAIL ("test:DIR", "compile:DIR") fails one.
command=$1 dir=$3 logbase=testlog
for argument in "$@"; do
  case $argument in
    # As meson names the log of a wrapped run: after the wrapper.
    --wrap=*) wrapper=${argument#--wrap=}; logbase=testlog-$(basename "${wrapper%% *}") ;;
  esac
done
echo "$command $(basename "$dir") $logbase" >> "$FAKE_CALLS"
if [ "$command" = test ]; then
  mkdir -p "$dir/meson-logs"
  printf '{"name": "zel:unit / one", "result": "OK"}\\n{"name": "zel:unit / two", "result": "OK"}\\n' \\
    > "$dir/meson-logs/$logbase.json"
fi
if [ "${FAKE_FAIL:-}" = "$command:$(basename "$dir")" ]; then
  [ "$command" != test ] ||
    echo '{"name": "zel:unit / three", "result": "FAIL"}' >> "$dir/meson-logs/$logbase.json"
  exit 1
fi
"""

FAKE_DEB = """#!/bin/sh
# build-deb.sh DEB_DIR: the package's test run, with a skipped test.
echo "deb" >> "$FAKE_CALLS"
mkdir -p "$1"
printf '{"name": "zel:unit / one", "result": "OK"}\\n{"name": "zel:aravis / aravis", "result": "SKIP"}\\n' \\
  > "$1/package-testlog.json"
[ "${FAKE_FAIL:-}" != deb ]
"""

FAKE_CHECK_DEB = """#!/bin/sh
# check-deb.sh DEB_DIR: three checks.
echo "check-deb" >> "$FAKE_CALLS"
for check in one two three; do
  echo "{\\"name\\": \\"check-deb / $check\\", \\"suite\\": \\"check-deb\\", \\"result\\": \\"OK\\"}"
done > "$1/check-deb.json"
[ "${FAKE_FAIL:-}" != check-deb ]
"""


@pytest.fixture
def make_test(tmp_path):
    """Runs the Makefile's test target with meson and the package scripts
    as stand-ins, in build folders of the test's own; returns the result
    and the calls made."""
    if shutil.which("make") is None:
        pytest.skip("no make")
    folders = {name: tmp_path / name for name in ("build", "asan", "tsan", "deb")}
    for name in ("build", "asan", "tsan"):
        folders[name].mkdir()
    # Installed and configured already: make takes them as they are (-o).
    kept = [folders["build"] / ".deps-installed"]
    kept += [folders[name] / "build.ninja" for name in ("build", "asan", "tsan")]
    for path in kept:
        path.touch()
    # A stale log of an earlier run, which the summary must not count.
    (folders["build"] / "meson-logs").mkdir()
    (folders["build"] / "meson-logs" / "testlog-valgrind.json").write_text(
        '{"name": "zel:unit / stale", "result": "FAIL"}\n')
    executable(tmp_path / "meson", FAKE_MESON)
    executable(tmp_path / "build-deb", FAKE_DEB)
    executable(tmp_path / "check-deb", FAKE_CHECK_DEB)
    calls = tmp_path / "calls"

    def run(fail=None):
        env = dict(os.environ, FAKE_CALLS=str(calls))
        env.pop("MAKEFLAGS", None)
        if fail:
            env["FAKE_FAIL"] = fail
        calls.write_text("")
        result = subprocess.run(
            ["make", "-s", "-C", str(SOURCE)] + [f"--old-file={path}" for path in kept] +
            ["test", f"MESON={tmp_path / 'meson'}",
             f"BUILD_DIR={folders['build']}", f"ASAN_DIR={folders['asan']}",
             f"TSAN_DIR={folders['tsan']}", f"DEB_DIR={folders['deb']}",
             f"BUILD_DEB={tmp_path / 'build-deb'}", f"CHECK_DEB={tmp_path / 'check-deb'}"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120, env=env)
        return result, calls.read_text().splitlines()
    return run


def summary_lines(output):
    lines = output.splitlines()
    return lines[lines.index("Summary of make test"):]


def test_make_test_ends_with_the_counts_of_each_run(make_test):
    result, calls = make_test()
    assert result.returncode == 0, result.stdout
    lines = summary_lines(result.stdout)
    runs = {line.split("  ")[1].strip(): line for line in lines[1:7]}
    assert list(runs) == ["plain", "ASan+UBSan", "TSan", "valgrind", "Debian package", "check-deb"]
    for name in ("plain", "ASan+UBSan", "TSan", "valgrind"):
        assert "2 passed, 0 failed" in runs[name], runs[name]
    assert "1 passed, 0 failed, 1 skipped" in runs["Debian package"]
    assert "3 passed, 0 failed" in runs["check-deb"]
    # The last line, alone: CI reads it.
    assert result.stdout.splitlines()[-1] == "12 passed, 0 failed, 1 skipped"
    assert calls == ["compile build testlog", "test build testlog", "compile asan testlog",
                     "test asan testlog", "compile tsan testlog", "test tsan testlog",
                     "test build testlog-valgrind", "deb", "check-deb"]


# A step that fails: where make test stops, what the summary names, its
# last line.
FAILURES = {
    "test:tsan": ("the TSan suite", ["TSan: zel:unit / three"], "6 passed, 1 failed"),
    "compile:asan": ("the ASan+UBSan build", [], "2 passed, 1 failed"),
    "test:build": ("the plain suite", ["plain: zel:unit / three"], "2 passed, 1 failed"),
    "deb": ("the Debian packages (their build, own test run or lintian)", [],
            "9 passed, 1 failed, 1 skipped"),
}


@pytest.mark.parametrize("fail", FAILURES)
def test_make_test_fails_with_what_failed(make_test, fail):
    step, failed_tests, count = FAILURES[fail]
    result, calls = make_test(fail)
    assert result.returncode != 0, result.stdout
    lines = summary_lines(result.stdout)
    assert f"make test stopped: {step} failed" in lines, lines
    for test in failed_tests:
        assert f"  {test}" in lines, lines
    counts = [line for line in lines if COUNT_LINE.match(line)]
    assert counts == [count], lines
    # Nothing after the failed step ran.
    assert "check-deb" not in calls
    if fail.startswith(("test:", "compile:")):
        command, folder = fail.split(":")
        assert calls[-1].startswith(f"{command} {folder} "), calls


def test_summary_reads_meson_logs_results(tmp_path):
    """Every result meson writes counts as passed, failed or skipped; a
    run without a log did not run; --forget removes the logs."""
    folders = [tmp_path / name for name in ("build", "asan", "tsan", "deb")]
    log = folders[0] / "meson-logs" / "testlog.json"
    log.parent.mkdir(parents=True)
    results = ["OK", "EXPECTEDFAIL", "FAIL", "TIMEOUT", "ERROR", "UNEXPECTEDPASS", "SKIP"]
    log.write_text("".join(json.dumps({"name": f"zel:unit / {result.lower()}", "result": result,
                                       "stdout": "", "duration": 0.1}) + "\n"
                           for result in results))
    env = dict(os.environ, ZEL_TEST_FOLDERS=" ".join(str(folder) for folder in folders))
    result = subprocess.run(["/usr/bin/python3", str(SUMMARY), "--failed", "the ASan+UBSan build"],
                            capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines[-1] == "2 passed, 4 failed, 1 skipped"
    # The runs after the step that failed did not run.
    assert sum(line.endswith("  did not run") for line in lines) == 5
    failed = lines[lines.index("Failed:") + 1:-2]
    assert failed == [f"  plain: zel:unit / {name}"
                      for name in ("fail", "timeout", "error", "unexpectedpass")]
    # At the end of a whole run, a log that is missing is a failure: a run
    # whose results nobody counted.
    for folder in folders[1:3]:
        (folder / "meson-logs").mkdir(parents=True)
        (folder / "meson-logs" / "testlog.json").write_text(
            '{"name": "zel:unit / one", "result": "OK"}\n')
    result = subprocess.run(["/usr/bin/python3", str(SUMMARY)], capture_output=True, text=True,
                            timeout=60, env=env)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    missing = [line.split()[0] for line in lines if "no log:" in line]
    assert missing == ["valgrind", "Debian", "check-deb"], lines
    assert lines[-1] == "4 passed, 7 failed, 1 skipped"
    subprocess.run(["/usr/bin/python3", str(SUMMARY), "--forget"], check=True, timeout=60, env=env)
    assert not log.exists()
