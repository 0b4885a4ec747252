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

import pytest

import doc_commands

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
TOOLS = pathlib.Path(os.environ["ZEL_TOOLS_DIR"])
ENV = dict(os.environ, LC_ALL="C.UTF-8")


def blocks(language):
    """The fenced blocks of the README in one language ("" for none)."""
    return [text for found, _, text in doc_commands.blocks(README) if found == language]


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


# ---- The build tree through `meson devenv`, and the README's other commands ----


@pytest.fixture(scope="module")
def registry(tmp_path_factory):
    """GStreamer's registry for the module's commands, not the user's."""
    return tmp_path_factory.mktemp("gst") / "registry.bin"


def devenv(tmp_path, registry, *command):
    """`meson devenv -C build COMMAND`, as a user runs it in the source
    folder, with none of the test suite's paths in its environment."""
    runner = doc_commands.Runner(tmp_path, registry)
    return subprocess.run(["meson", "devenv", "-C", "build", *command], capture_output=True,
                          text=True, timeout=120, env=runner.env, cwd=tmp_path)


IMPORT_ZEL = ("import gi; gi.require_version('Zel', '1.0'); from gi.repository import Zel; "
              "import gi.overrides.Zel as override; "
              "print(Zel.open('mock').props.name); print(override.__file__); "
              "print(gi.Repository.get_default().get_typelib_path('Zel'))")

BUILD = doc_commands.BUILD
SOURCE = doc_commands.SOURCE

# What `meson devenv -C build COMMAND` finds of the tree: a command, and
# lines that its output must hold.
DEVENV_CASES = {
    "zel-grab": (["zel-grab", "mock", "-n", "2", "-o", "two.tif", "--verify"],
                 [r"^grabbed 2 frames of 640 × 480 at 8 bits in [0-9.]+ s; wrote two\.tif$",
                  r"^verify: 2 frames, first 00000000, last 00000001: 0 dropped"]),
    "zel-info": (["zel-info", "mock"], [r"^mock \(ZelMockCamera\)$"]),
    "python": (["/usr/bin/python3", "-c", IMPORT_ZEL],
               [r"^mock camera$", "^" + re.escape(str(SOURCE / "python" / "gi" / "overrides" / "Zel.py")),
                "^" + re.escape(str(BUILD / "src" / "Zel-1.0.typelib")) + "$"]),
    "zelsrc": (["gst-inspect-1.0", "zelsrc"],
               [r"^\s+Filename\s+" + re.escape(str(BUILD / "gst" / "libgstzel.so")) + "$"]),
    "gst-launch": (["gst-launch-1.0", "-q", "zelsrc", "num-buffers=3", "!", "fakesink"], []),
    "example": (["example-any-camera", "mock"], [r"^camera: mock camera$", r"^frame 2: 320 × 240"]),
    "pkg-config": (["pkg-config", "--cflags", "zel"], [re.escape("-I" + str(SOURCE / "src"))]),
    "plugin path": (["sh", "-c", "echo $ZEL_PLUGIN_PATH | tr : '\\n'"],
                    ["^" + re.escape(str(BUILD / "plugins" / name)) + "$"
                     for name in ("mock", "replay")]),
}


@pytest.mark.parametrize("case", DEVENV_CASES)
def test_devenv_finds_the_tree(case, tmp_path, registry):
    command, wanted = DEVENV_CASES[case]
    result = devenv(tmp_path, registry, *command)
    assert result.returncode == 0, (command, result.stdout, result.stderr)
    for pattern in wanted:
        assert re.search(pattern, result.stdout, re.MULTILINE), (command, pattern, result.stdout)
    if case == "zel-grab":
        # In build/, where the devenv runs what it is given.
        assert (tmp_path / "build" / "two.tif").stat().st_size > 2 * 640 * 480


def tools_examples(commands):
    """The tools' console examples, which test_quoted_messages_are_the_tools_own runs."""
    return any(command.console and not command.in_devenv and
               re.match(r"zel-(grab|info)\b", command.text) for command in commands)


def test_readme_commands_run_as_written(tmp_path, registry):
    """The README's other commands, set-up, first steps in the build tree,
    the examples, zelsrc and Python, each as written, in order, in the
    build tree's devenv: each exits with 0 and prints what the README
    shows under it."""
    runner = doc_commands.Runner(tmp_path, registry)
    ran, left_out = doc_commands.run_page(README, runner,
                                          wanted=lambda commands: not tools_examples(commands))
    texts = [command.text for command in ran]
    # The first steps, the examples and zelsrc, at least.
    for wanted in ("zel-grab mock -n 2 -o two.tif --verify",
                   "meson devenv -C build -w . /usr/bin/python3 examples/grab.py",
                   "meson devenv -C build example-any-camera mock",
                   "meson devenv -C build gst-inspect-1.0 zelsrc"):
        assert wanted in texts, wanted
    assert len(ran) >= 12, texts
    assert (tmp_path / "build" / "frame-4.png").exists()
    # Nothing is left out but for a reason of the table.
    assert all(reason for _, reason in left_out)
