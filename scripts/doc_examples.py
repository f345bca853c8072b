#!/usr/bin/env python3
"""Runs the examples of the docs against the built tool and the OS tools.

An example is an indented block with lines "$ COMMAND"; the lines after a
command are what it prints (standard output and standard error together),
"..." (or "…") standing for text left out, lines or part of a line, and
"(exit status N)" for its exit status (0 when not given). The lines shown
are whole lines of the output, those not parted by "..." one after the
other. Text after "# " on a command line and "// " comments in the output
are notes. Whitespace is not compared, so JSON shown compact matches the
tool's one element per line. A command goes on over the next lines while
the shell would (a loop, a here-document, a trailing backslash). "$ cat
FILE" of a file that is not there shows a file of the doc: its lines are
written to FILE first.

The commands of a block run in order in one shell, standard input empty;
"nvstore" is the built tool, HOME is the block's directory and /tmp/efivars
a directory in it, so that a mount of the doc lives and dies with the run.
Each block starts in a fresh shell and directory, except that a block
listed in CONTINUE, and every block of a doc or section in SESSION, goes on
in the shell and directory of the block before. Blocks that cannot run in
a plain directory, or that another test runs, are listed in SKIP (by first
command) or SKIP_SECTIONS (by the "## " heading above them) with the reason.

Usage: doc_examples.py NVSTORE [DOC...]  (docs/cli.md when no DOC is given)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# First command of a block -> why it is not run.
SKIP = {
    "nvstore dump": "shows an image of earlier firmware (records that refer to the GUID table), which the tool "
                    "no longer writes (tests/tools/session/offline_test.cpp checks dump)",
    "nvstore keys add ": "needs a PE image grubx64.efi the block does not make (tests/tools/commands/keys_test.cpp hashes one)",
    "cp -a /sys/firmware/efi/efivars/": "needs a machine booted with UEFI (tests/tools/os/mount_test.cpp moves efivarfs files between images)",
}

# "## " heading -> why the blocks under it are not run here.
SKIP_SECTIONS = {
    "Provisioning with `nvstore keys`":
        "run in order by tests/tools/commands/keys_test.cpp (ProvisioningExamplesOfTheDocsRun)",
}

# First command of a block -> the block goes on from the one before it
# under another heading (the keys it enrolled, say).
CONTINUE = ("nvstore keys extract ", "nvstore keys list", "nvstore umount /tmp/efivars")

# Docs and "## " sections whose blocks are one session: each goes on from
# the one before (one mount serves the whole of os-tools.md).
SESSION = ("os-tools.md", "Enrolling test keys with efitools", "Walk-through")

MARK = "@@doc_examples status"


def blocks(text):
    """[(the "## " heading above, lines)] of the blocks with commands; a
    block in a list item is indented further, by the indent of its first line."""
    out, cur, section = [], [], ""
    for line in text.splitlines() + ["(end)"]:
        if line.startswith("    ") or (cur and line.strip() == ""):
            if not cur:
                indent = len(line) - len(line.lstrip(" "))
            cur.append(line[indent:] if line[:indent].isspace() else line.strip())
            continue
        if any(l.startswith("$ ") for l in cur):
            out.append((section, cur))
        cur = []
        if line.startswith("## "):
            section = line[3:].strip()
    return out


def incomplete(cmd):
    """Whether the shell would read another line for this command."""
    if cmd.endswith("\\"):
        return True
    m = re.search(r"<<-?\s*'?\"?(\w+)", cmd)
    if m and not re.search(rf"\n\s*{m.group(1)}$", cmd):
        return True
    return subprocess.run(["sh", "-n", "-c", cmd], stderr=subprocess.DEVNULL).returncode != 0


def steps(block):
    """[(command, expected lines, exit status)]"""
    out, open_cmd = [], False
    for line in block:
        if open_cmd:
            out[-1][0] += "\n" + line
            open_cmd = incomplete(out[-1][0])
        elif line.startswith("$ "):
            cmd = re.sub(r"\s+# .*$", "", line[2:]).strip()
            out.append([cmd, [], 0])
            open_cmd = incomplete(cmd)
        elif out:
            m = re.search(r"\s*\(exit status (\d+)[^)]*\)\s*$", line)
            if m:
                out[-1][2] = int(m.group(1))
                line = line[: m.start()]
            if line.strip():
                out[-1][1].append(re.sub(r"\s+// .*$", "", line))
    return out


def squeeze(s):
    return re.sub(r"[^\S\n]+", "", s)


def matches(expected, actual):
    """The expected lines are whole lines of the output, in order, those
    between two "..." lines one after the other; "..." inside a line
    matches any text in that line. A line may span lines of the output (a
    JSON array shown compact)."""
    pattern = ""
    for line in expected:
        if line.strip() in ("...", "…"):
            pattern += ".*?"
            continue
        pieces = re.split(r"\.\.\.|…", squeeze(line))
        pattern += "(?:^|\n)" + "[^\n]*?".join("\n*".join(map(re.escape, p)) for p in pieces) + "(?=\n|$)"
    return re.search(pattern, re.sub(r"\n+", "\n", squeeze(actual)).strip("\n"), re.S) is not None


class Shell:
    """One sh in a fresh directory; run() gives a command's output and status."""

    def __init__(self, env):
        self.work = tempfile.mkdtemp(prefix="doc_examples.")
        env = dict(env, HOME=self.work)
        self.sh = subprocess.Popen(["sh"], cwd=self.work, env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   errors="replace")

    def run(self, cmd):
        here = os.path.join(self.work, "efivars")
        cmd = cmd.replace("/tmp/efivars", here)
        self.sh.stdin.write(f"{{\n{cmd}\n}} </dev/null 2>&1\nprintf '\\n{MARK} %d\\n' $?\n")
        self.sh.stdin.flush()
        out = []
        for line in self.sh.stdout:
            if line.startswith(MARK):
                return "".join(out).replace(here, "/tmp/efivars"), int(line.split()[-1])
            out.append(line)
        return "".join(out), -1

    def close(self):
        # What a block that failed half-way leaves: its mount, loop devices over its files.
        for entry in os.scandir(self.work):
            if os.path.ismount(entry.path):
                subprocess.run(["fusermount3", "-u", entry.path])
        loops = subprocess.run(["losetup", "-n", "-l", "-O", "NAME,BACK-FILE"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True).stdout
        for name, _, back in (l.partition(" ") for l in loops.splitlines()):
            if back.strip().startswith(self.work + os.sep):
                subprocess.run(["losetup", "-d", name])
        self.sh.stdin.close()
        self.sh.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def run_doc(doc, env):
    """(blocks run, blocks skipped, failures) of one doc."""
    ran = skipped = failures = 0
    shell = last_section = None
    try:
        for section, block in blocks(open(doc, encoding="utf-8").read()):
            st = steps(block)
            first = st[0][0]
            why = SKIP_SECTIONS.get(section) or next((w for k, w in SKIP.items() if first.startswith(k)), None)
            if why:
                skipped += 1
                print(f"skip: {first.splitlines()[0]}: {why}")
                continue
            goes_on = (any(first.startswith(k) for k in CONTINUE) or os.path.basename(doc) in SESSION
                       or (section in SESSION and section == last_section))
            last_section = section
            if shell and not goes_on:
                shell.close()
                shell = None
            shell = shell or Shell(env)
            ran += 1
            for cmd, expected, status in st:
                show = re.fullmatch(r"cat (\S+)", cmd)
                if show and not os.path.exists(os.path.join(shell.work, show.group(1))):
                    with open(os.path.join(shell.work, show.group(1)), "w", encoding="utf-8") as f:
                        f.write("".join(l + "\n" for l in expected))
                got, code = shell.run(cmd)
                if code != status or not matches(expected, got):
                    failures += 1
                    print(f"FAIL: {os.path.relpath(doc, ROOT)}: $ {cmd}\n  exit status {code}, "
                          f"expected {status}\n  expected:\n" + "".join(f"    {l}\n" for l in expected) +
                          "  got:\n" + "".join(f"    {l}\n" for l in got.splitlines()))
                    break
    finally:
        if shell:
            shell.close()
    return ran, skipped, failures


def main():
    tool = os.path.abspath(sys.argv[1])
    docs = sys.argv[2:] or [os.path.join(ROOT, "docs", "cli.md")]
    bindir = tempfile.mkdtemp(prefix="doc_examples.bin.")
    os.symlink(tool, os.path.join(bindir, "nvstore"))
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
    try:
        counts = [run_doc(doc, env) for doc in docs]
    finally:
        shutil.rmtree(bindir, ignore_errors=True)
    ran, skipped, failures = (sum(c) for c in zip(*counts))
    print(f"doc examples: {ran} blocks run, {skipped} skipped, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
