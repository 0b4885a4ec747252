#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""make test's summary: the tests passed, failed and skipped in each of its
runs and in all, read from the runs' logs, one JSON object per test and
line (meson's meson-logs/testlog.json, and check-deb's in the same form).

    test-summary.py                the summary; exit 1 if a test failed
    test-summary.py --failed STEP  STEP failed: the summary so far; exit 1
    test-summary.py --forget       removes the logs of an earlier run

The build folders, as make test names them, are in ZEL_TEST_FOLDERS:
"BUILD ASAN TSAN DEB" (the plain, ASan+UBSan and TSan builds, and the
Debian packages' folder).

Its last line is "N passed, N failed" (", N skipped" when some were),
alone on the line."""

import json
import os
import sys

# meson's results: a test that failed is any of these.
FAILED = {"FAIL", "TIMEOUT", "ERROR", "UNEXPECTEDPASS", "INTERRUPT"}
PASSED = {"OK", "EXPECTEDFAIL"}
SKIPPED = {"SKIP"}


def runs(build, asan, tsan, deb):
    """The runs of make test, in order, and the log each leaves."""
    return [
        ("plain", os.path.join(build, "meson-logs", "testlog.json")),
        ("ASan+UBSan", os.path.join(asan, "meson-logs", "testlog.json")),
        ("TSan", os.path.join(tsan, "meson-logs", "testlog.json")),
        # meson names a run's log after its --wrap program.
        ("valgrind", os.path.join(build, "meson-logs", "testlog-valgrind.json")),
        ("Debian package", os.path.join(deb, "package-testlog.json")),
        ("check-deb", os.path.join(deb, "check-deb.json")),
    ]


def read_log(path):
    """(name, result) of each test in a log; None when the run left none."""
    try:
        with open(path, encoding="utf-8") as log:
            lines = [line for line in log if line.strip()]
    except FileNotFoundError:
        return None
    tests = []
    for line in lines:
        entry = json.loads(line)
        tests.append((entry["name"], entry["result"]))
    return tests


def count(tests):
    passed = sum(result in PASSED for _, result in tests)
    failed = [name for name, result in tests if result in FAILED]
    skipped = sum(result in SKIPPED for _, result in tests)
    return passed, failed, skipped


def shown(path):
    """A path below the current folder as relative, any other as it is."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def totals_line(passed, failed, skipped):
    line = f"{passed} passed, {failed} failed"
    return line + (f", {skipped} skipped" if skipped else "")


def summary(run_logs, failed_step=None):
    """Prints the summary; returns the exit status."""
    print()
    print("Summary of make test")
    total_passed = total_failed = total_skipped = 0
    failures = []
    width = max(len(name) for name, _ in run_logs)
    for name, path in run_logs:
        tests = read_log(path)
        if tests is None:
            if name == "Debian package" and "nocheck" in os.environ.get("DEB_BUILD_OPTIONS", ""):
                print(f"  {name:<{width}}  did not run (DEB_BUILD_OPTIONS=nocheck)")
            elif failed_step is None:
                # Every step ran: a run without its log is a fault of its own.
                print(f"  {name:<{width}}  no log: {path} is missing")
                failures.append(f"{name}: no log")
                total_failed += 1
            else:
                print(f"  {name:<{width}}  did not run")
            continue
        passed, failed, skipped = count(tests)
        total_passed += passed
        total_failed += len(failed)
        total_skipped += skipped
        failures += [f"{name}: {test}" for test in failed]
        print(f"  {name:<{width}}  {totals_line(passed, len(failed), skipped)}  ({shown(path)})")
    if failures:
        print("Failed:")
        for failure in failures:
            print(f"  {failure}")
    if failed_step is not None:
        print(f"make test stopped: {failed_step} failed")
        # A step that fails without a failed test (a build, lintian)
        # counts as one failure.
        if not failures:
            total_failed += 1
    print(totals_line(total_passed, total_failed, total_skipped))
    return 1 if failed_step is not None or total_failed else 0


def main(options):
    folders = os.environ.get("ZEL_TEST_FOLDERS", "").split()
    if len(folders) != 4:
        sys.exit(__doc__)
    run_logs = runs(*folders)
    if options == ["--forget"]:
        for _, path in run_logs:
            if os.path.exists(path):
                os.remove(path)
        return 0
    if len(options) == 2 and options[0] == "--failed":
        return summary(run_logs, options[1])
    if options:
        sys.exit(__doc__)
    return summary(run_logs)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
