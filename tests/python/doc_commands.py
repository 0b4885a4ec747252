# SPDX-License-Identifier: LGPL-2.1-or-later
"""The shell commands that the README and the reference's pages show, as
a reader types them, and a runner that runs them so: in `meson devenv`
of this build tree, in a folder laid out as the source tree (build/,
examples/, python/), where paths of the installed packages are those of
the tree."""

import dataclasses
import os
import pathlib
import re
import subprocess

SOURCE = pathlib.Path(__file__).resolve().parents[2]
# The build folder: the tools' folder is its tools/.
BUILD = pathlib.Path(os.environ["ZEL_TOOLS_DIR"]).resolve().parent

# What the packages install, and where the build tree has it.
INSTALLED = {
    "/usr/share/doc/zel-doc/examples": SOURCE / "examples",
    "/usr/share/doc/zel-1.0": BUILD / "docs" / "reference" / "zel-1.0",
}

# The variables that `meson devenv` sets: the runner's own environment has
# none of the test suite's, so that what finds the tree is the devenv.
DEVENV_VARIABLES = ("ZEL_PLUGIN_PATH", "GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0",
                    "GST_PLUGIN_SYSTEM_PATH_1_0", "GI_TYPELIB_PATH", "LD_LIBRARY_PATH",
                    "PYTHONPATH", "PKG_CONFIG_PATH", "MESON_DEVENV")

# The prompt of the shell that `meson devenv -C build` opens.
DEVENV_PROMPT = "[zel] $ "
DEVENV_SHELL = re.compile(r"meson devenv -C build\s*(#.*)?$")


@dataclasses.dataclass
class Command:
    text: str        # as typed, continued lines joined
    shown: list      # the lines that the page shows it printing (console blocks)
    in_devenv: bool  # typed in the shell of `meson devenv -C build`
    line: int        # the page's line
    console: bool    # from a block of prompts, whose output the page shows

    def program(self):
        """The command's program, past variables set before it."""
        words = self.text.split()
        while words and re.match(r"^[A-Z_][A-Z0-9_]*=", words[0]):
            words.pop(0)
        return words[0] if words else ""


def blocks(path):
    """(language, first line, text) of each fenced block of a page."""
    text = path.read_text(encoding="utf-8")
    for match in re.finditer(r"^```(\w*)\n(.*?)^```\n", text, re.MULTILINE | re.DOTALL):
        yield match[1], text.count("\n", 0, match.start()) + 2, match[2]


def block_commands(language, first, text):
    """The commands of one shell or console block."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    # Continued lines, joined, at the number of their first.
    joined = []
    for number, line in enumerate(lines, first):
        if joined and joined[-1][1].endswith("\\"):
            joined[-1] = (joined[-1][0], joined[-1][1][:-1] + " " + line.strip())
        else:
            joined.append((number, line))
    console = any(line.startswith(("$ ", DEVENV_PROMPT)) for _, line in joined)
    if not console and language != "sh":
        return []   # what a program printed
    if not console and joined and re.fullmatch(r"# [\w./-]+\.\w+", joined[0][1]):
        return []   # a file of a project, "# path" first: the page's own test writes it out
    commands = []
    for number, line in joined:
        if console:
            if line.startswith(DEVENV_PROMPT):
                commands.append(Command(line[len(DEVENV_PROMPT):], [], True, number, True))
            elif line.startswith("$ "):
                commands.append(Command(line[2:], [], False, number, True))
            elif commands:
                commands[-1].shown.append(line)
        elif line.strip() and not line.lstrip().startswith("#"):
            commands.append(Command(line.strip(), [], False, number, False))
    return commands


def page_commands(path):
    """Each shell or console block's commands, block by block."""
    for language, first, text in blocks(path):
        if language in ("", "sh", "console"):
            commands = block_commands(language, first, text)
            if commands:
                yield commands


def shape(line):
    """A line with its numbers as N: timings and counts vary."""
    return re.sub(r"\d+(\.\d+)?", "N", line.rstrip())


class Runner:
    """Runs commands in `meson devenv -C build` of this tree, in a folder of
    the test's own laid out as the source tree: build/ has the tree's
    meson-private/ (what meson devenv reads), examples/ and python/ are the
    source tree's."""

    def __init__(self, folder, registry):
        self.folder = folder
        (folder / "build").mkdir()
        (folder / "build" / "meson-private").symlink_to(BUILD / "meson-private")
        for name in ("examples", "python"):
            (folder / name).symlink_to(SOURCE / name)
        self.env = {name: value for name, value in os.environ.items()
                    if name not in DEVENV_VARIABLES}
        # The tools print UTF-8 quotes; GStreamer keeps its registry in the
        # test's folder, not in the user's cache; a page's $ZEL_BUILD is
        # this build folder.
        self.env.update(LC_ALL="C.UTF-8", GST_REGISTRY=str(registry), ZEL_BUILD=str(BUILD))

    @staticmethod
    def typed(command):
        """The command with the installed packages' paths as the tree's."""
        text = command.text
        for installed, here in INSTALLED.items():
            text = text.replace(installed, str(here))
        return text

    def argv(self, command):
        text = self.typed(command)
        shell = ["bash", "-o", "pipefail", "-c", text]
        if command.in_devenv:
            # In the devenv's shell, which starts in build/.
            return ["meson", "devenv", "-C", "build"] + shell
        if text.startswith("meson devenv ") or "$ZEL_BUILD" in text:
            # It sets up the tree itself.
            return shell
        # Where the page means the installed packages: the tree, here.
        return ["meson", "devenv", "-C", "build", "-w", "."] + shell

    def run(self, command, timeout=120):
        return subprocess.run(self.argv(command), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=timeout, env=self.env, cwd=self.folder)


def check_output(command, printed):
    """What a console command printed against what the page shows: line by
    line, numbers aside, or, where the page leaves lines out ("…"), each
    line it shows among those printed."""
    printed = [shape(line) for line in printed.splitlines()]
    shown = [shape(line) for line in command.shown]
    if "…" in shown:
        missing = [line for line in shown if line != "…" and line not in printed]
        assert not missing, (command.text, missing, printed)
    else:
        assert printed == shown, (command.text, printed)


# What the docs show and these tests cannot run, with the reason; any
# other command runs.
CANNOT_RUN_HERE = [
    (r"\baravis\b", "a GenICam device: tests/aravis runs these against a fake one, "
                    "in a network of their own"),
    (r"^zel-info\s*(#.*)?$", "lists every camera: the GenICam one asks each network "
                             "interface for devices"),
    (r"autovideosink", "a display"),
    (r"\bzel-view\b", "a display: tests/test-view runs it on an X server of its own"),
    (r"^/usr/bin/python3 -m pytest .* tests$", "a user's project: test_reference writes it "
                                                 "out and runs its CI job"),
    (r"x264enc", "x264enc, of gstreamer1.0-plugins-ugly, which nothing here needs"),
    (r"tcp(server|client)s", "a second machine"),
    (r"^(sudo |apt |apt-get )", "installs into this system"),
    (r"^make ", "make's own targets: make test runs the suite that runs this"),
    (r"http\.server", "a server until stopped: test_reference serves the reference so"),
    (r"^zel-serve .*--(stream|gige)\b", "a sender that runs until interrupted: "
                                         "tests/python/test_stream.py and "
                                         "tests/aravis/test-serve-gige.cpp run it"),
    (r"endpoint=tcp://sender:", "a sender on another machine: tests/python/test_stream.py "
                                "runs these against zel-serve"),
    (r"\baravissrc\b", "a GigE Vision device: tests/aravis/test-serve-gige.cpp serves one to "
                       "aravissrc in a network of its own"),
]


def run_page(path, runner, cannot_run=CANNOT_RUN_HERE, wanted=lambda commands: True):
    """Runs a page's commands in order, in one folder (later commands use
    what earlier ones wrote): each exits with 0 and prints what the page
    shows. Commands that match a pattern of cannot_run are left out, and
    blocks for which wanted(commands) is false. Returns the commands run,
    and those left out with their reasons."""
    ran, left_out = [], []
    for commands in page_commands(path):
        if not wanted(commands):
            continue
        for command in commands:
            if DEVENV_SHELL.match(command.text) or command.text == "exit":
                continue   # the shell itself: its commands are run in it
            reasons = [reason for pattern, reason in cannot_run
                       if re.search(pattern, command.text)]
            if reasons:
                left_out.append((command, reasons[0]))
                continue
            result = runner.run(command)
            where = f"{path.name}:{command.line}: {command.text}"
            assert result.returncode == 0, (where, result.stdout)
            if command.console:
                check_output(command, result.stdout)
            ran.append(command)
    return ran, left_out
