# SPDX-License-Identifier: LGPL-2.1-or-later
"""What the README quotes, checked against what the tools and the Python
layer do: each message a console example shows is the one the tool
prints, and the Python one-liner runs without a warning."""

import os
import pathlib
import re
import shlex
import signal
import subprocess
import sys
import time

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
TOOLS = pathlib.Path(os.environ["ZEL_TOOLS_DIR"])
ENV = dict(os.environ, LC_ALL="C.UTF-8")


def blocks(language):
    """The fenced blocks of the README in one language ("" for none)."""
    return re.findall(rf"^```{language}\n(.*?)^```\n", README.read_text(encoding="utf-8"),
                      re.MULTILINE | re.DOTALL)


def console_examples():
    """Per console block, its "$ zel-…" commands with the lines they print."""
    for block in blocks(""):
        lines = block.replace("\\\n", " ").splitlines()
        examples = []
        for line in lines:
            if line.startswith("$ "):
                examples.append((line[2:], []))
            elif examples:
                examples[-1][1].append(line)
        if any(re.match(r"(\w+= )*zel-(grab|info|view)\b", command) for command, _ in examples):
            yield examples


def check_interrupted(argv, shown, folder):
    """A run that the README stops with Ctrl-C: SIGINT after a second, then
    the lines it shows, numbers aside, and exit status 130."""
    run = subprocess.Popen([str(TOOLS / argv[0])] + argv[1:], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=ENV, cwd=folder)
    time.sleep(1)
    run.send_signal(signal.SIGINT)
    out, err = run.communicate(timeout=60)
    printed = (out + err).splitlines()
    expected = [shown[0][2:]] + shown[1:]

    def shape(line):
        return re.sub(r"\d+(\.\d+)?", "N", line)
    assert run.returncode == 130, argv
    assert sorted(map(shape, printed)) == sorted(map(shape, expected)), (argv, printed)


def test_quoted_messages_are_the_tools_own(tmp_path):
    """Every console example of the tools, run in order in one folder (the
    README's own recordings are the later examples' sources): errors are
    the quoted lines exactly, zel-info's output holds every row shown."""
    (tmp_path / "notes.txt").write_text("a note, not a picture\n")
    checked = 0
    for examples in console_examples():
        for command, shown in examples:
            argv = shlex.split(command, comments=True)
            # NAME=VALUE before the tool sets its environment.
            assigned = {}
            while argv and re.fullmatch(r"\w+=.*", argv[0]):
                name, _, value = argv.pop(0).partition("=")
                assigned[name] = value
            if argv[0] == "zel-view":
                # A window is not opened here: only what it says without a
                # display, with none.
                messages = [line for line in shown if line.startswith("zel-view: ")]
                if not messages or not (TOOLS / "zel-view").exists():
                    continue
                environment = {name: value for name, value in ENV.items()
                               if name not in ("DISPLAY", "WAYLAND_DISPLAY")}
                result = subprocess.run([str(TOOLS / argv[0])] + argv[1:], capture_output=True,
                                        text=True, timeout=60, cwd=tmp_path,
                                        env=dict(environment, **assigned))
                assert (result.returncode, result.stderr.splitlines()) == (1, messages), command
                checked += 1
                continue
            if argv[0] not in ("zel-grab", "zel-info"):
                continue
            if "|" in argv:
                # A pipeline, as a shell runs it, the tools first on the path.
                result = subprocess.run(["bash", "-o", "pipefail", "-c", command],
                                        capture_output=True, text=True, timeout=60, cwd=tmp_path,
                                        env=dict(ENV, PATH=f"{TOOLS}:{ENV['PATH']}"))
                assert (result.returncode, result.stdout.split()) == (0, shown), command
                checked += 1
                continue
            if shown and shown[0].startswith("^C"):
                check_interrupted(argv, shown, tmp_path)
                checked += 1
                continue
            result = subprocess.run([str(TOOLS / argv[0])] + argv[1:], capture_output=True,
                                    text=True, timeout=60, env=ENV, cwd=tmp_path)
            messages = [line for line in shown if line.startswith(argv[0] + ": ")]
            if messages:
                # A warning alone is a word beside a run that goes on.
                warned = all(line.startswith(argv[0] + ": warning: ") for line in messages)
                assert result.stderr.splitlines() == messages, command
                assert result.returncode == (0 if warned else 1), command
                checked += 1
                continue
            assert result.returncode == 0, (command, result.stderr)
            if argv[0] == "zel-info":
                printed = result.stdout.splitlines()
                for line in shown:
                    assert line == "…" or line in printed, (command, line)
                checked += 1
    assert checked >= 6


def test_python_one_liner_runs_without_warnings():
    lines = [line for block in blocks("sh") for line in block.splitlines()
             if line.startswith("/usr/bin/python3 -c ")]
    assert lines
    for line in lines:
        code = shlex.split(line)[2]
        result = subprocess.run([sys.executable, "-W", "error", "-W", "ignore::ImportWarning",
                                 "-c", code], capture_output=True, text=True, timeout=60, env=ENV)
        assert (result.returncode, result.stderr, result.stdout) == (0, "", "mock camera\n")
