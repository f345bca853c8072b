#!/usr/bin/env python3
"""Runs the examples of docs/cli.md against the built tool.

An example is an indented block with lines "$ COMMAND"; the lines after a
command are what it prints (standard output and standard error together),
"..." standing for lines left out and "(exit status N)" for its exit status
(0 when not given). Text after "# " on a command line and "// " comments in
the output are notes. Whitespace is not compared, so JSON shown compact
matches the tool's one element per line.

Each block runs in a fresh directory, its commands in order, as a shell
would run them; "nvstore" is the built tool. Blocks that need what a test
cannot provide here (a FUSE mount, files named but not made by the block)
are listed in SKIP with the reason; blocks that go on from the one before
it are listed in CONTINUE.

Usage: doc_examples.py NVSTORE [DOC...]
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
    "nvstore set Blob --guid": "needs a blob.bin the block does not make",
    "mkdir -p /tmp/efivars": "mounts with FUSE (tests/tools/os/mount_test.cpp runs the mount)",
    "nvstore umount /tmp/efivars": "needs a mount (tests/tools/os/mount_test.cpp)",
    "nvstore get Timeout --efivarfs": "writes into another image the block does not make",
    "nvstore export vars": "imports into an image the block does not make",
    "cat ": "shows a script file of the docs, run by tests/tools/session/boot_test.cpp",
    "nvstore dump": "shows the image the demo script leaves (scripts/demo.sh)",
    "nvstore check": "shows the image the demo script leaves (scripts/demo.sh)",
    "nvstore cert ": "needs a certificate file of Microsoft's (tests/x509 parses the corpus)",
    "nvstore map ": "writes a picture (tests/tools/picture/map_test.cpp)",
    "nvstore keys add ": "needs a PE image grubx64.efi the block does not make (tests/tools/commands/keys_test.cpp hashes one)",
}

# First command of a block -> the block runs on in the directory the block
# before it left (the keys it enrolled, say).
CONTINUE = ("nvstore keys extract ", "nvstore keys list")


def blocks(text):
    out, cur = [], []
    for line in text.splitlines():
        if line.startswith("    ") or (cur and line.strip() == ""):
            cur.append(line[4:])
        else:
            if cur:
                out.append(cur)
            cur = []
    if cur:
        out.append(cur)
    return [b for b in out if any(l.startswith("$ ") for l in b)]


def steps(block):
    """[(command, expected lines, exit status)]"""
    out = []
    for line in block:
        if line.startswith("$ "):
            cmd = re.sub(r"\s+# .*$", "", line[2:]).strip()
            out.append([cmd, [], 0])
        elif out:
            m = re.search(r"\s*\(exit status (\d+)[^)]*\)\s*$", line)
            if m:
                out[-1][2] = int(m.group(1))
                line = line[: m.start()]
            if line.strip():
                out[-1][1].append(re.sub(r"\s+// .*$", "", line))
    return out


def squeeze(s):
    return re.sub(r"\s+", "", s)


def matches(expected, actual):
    """Each run of expected lines between "..." lines appears, in order."""
    hay = squeeze(actual)
    pos = 0
    segment = []
    for line in expected + ["..."]:
        if line.strip() in ("...", "…"):
            want = squeeze("".join(segment))
            segment = []
            if not want:
                continue
            at = hay.find(want, pos)
            if at < 0:
                return False
            pos = at + len(want)
        else:
            segment.append(line)
    return True


def main():
    tool = os.path.abspath(sys.argv[1])
    docs = sys.argv[2:] or [os.path.join(ROOT, "docs", "cli.md")]
    bindir = tempfile.mkdtemp(prefix="doc_examples.bin.")
    os.symlink(tool, os.path.join(bindir, "nvstore"))
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
    failures = ran = skipped = 0
    work = None
    for doc in docs:
        for block in blocks(open(doc, encoding="utf-8").read()):
            st = steps(block)
            first = st[0][0]
            why = next((w for k, w in SKIP.items() if first.startswith(k)), None)
            if why:
                skipped += 1
                print(f"skip: {first}: {why}")
                continue
            if not (work and any(first.startswith(k) for k in CONTINUE)):
                if work:
                    shutil.rmtree(work, ignore_errors=True)
                work = tempfile.mkdtemp(prefix="doc_examples.")
            ran += 1
            for cmd, expected, status in st:
                r = subprocess.run(["sh", "-c", cmd], cwd=work, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, errors="replace", timeout=120)
                got = r.stdout
                if r.returncode != status or not matches(expected, got):
                    failures += 1
                    print(f"FAIL: {os.path.relpath(doc, ROOT)}: $ {cmd}\n  exit status {r.returncode}, "
                          f"expected {status}\n  expected:\n" + "".join(f"    {l}\n" for l in expected) +
                          "  got:\n" + "".join(f"    {l}\n" for l in got.splitlines()))
                    break
    if work:
        shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(bindir, ignore_errors=True)
    print(f"doc examples: {ran} blocks run, {skipped} skipped, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
