#!/usr/bin/env python3
"""Checks that the nvstore_smm driver reads as layers.

Compiles every driver source on its own, reads which functions and data each
object uses from the others (nm), and fails when
  - two or more files use each other in a cycle,
  - a file uses a folder that is not below its own (the table below), or
  - a file includes another folder's header other than the one named after
    that folder (also checked for the host code: the simulated platform and
    the tools reach the driver only through its public headers).
The module record (nvstore/nv_state.*) holds every folder's state: anyone may
use it, and its header may include every folder's public header; its source
uses nothing.

Usage: layer_check.py [OUT_DIR]
"""
import collections
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DRIVER = os.path.join(ROOT, "nvstore")

# Folder -> the folders it may use. Together they are the layers:
# record, flash, board, x509 at the bottom; lookup; update; auth, smm and
# access side by side (access uses the other two); startup; the image entry.
BASE = ["record", "flash", "board", "x509"]
ALLOWED = {
    "record": [],
    "flash": [],
    "board": [],
    "x509": [],
    "lookup": ["record", "flash"],
    "update": BASE + ["lookup"],
    "auth": BASE + ["lookup", "update"],
    "smm": BASE + ["lookup", "update"],
    "access": BASE + ["lookup", "update", "auth", "smm"],
    "startup": BASE + ["lookup", "update", "auth", "smm", "access"],
    "image": ["startup"],
}
STATE = "nv_state"


def folder_of(rel):
    parts = rel.split("/")
    return STATE if len(parts) == 1 else parts[0]


def sources():
    out = []
    for dirpath, _, files in os.walk(DRIVER):
        for f in files:
            if f.endswith((".cpp", ".h")):
                out.append(os.path.relpath(os.path.join(dirpath, f), DRIVER))
    return sorted(out)


def compile_objects(out_dir, files):
    cxx = os.environ.get("CXX", "g++")
    objs = {}
    procs = []
    for rel in files:
        if not rel.endswith(".cpp") or rel.startswith("image/"):
            continue
        obj = os.path.join(out_dir, rel.replace("/", "_") + ".o")
        cmd = [cxx, "-std=c++20", "-O0", "-ffreestanding", "-fno-exceptions", "-fno-rtti",
               "-I" + os.path.join(ROOT, "include"), "-I" + DRIVER, "-I" + ROOT,
               "-c", os.path.join(DRIVER, rel), "-o", obj]
        procs.append((rel, subprocess.Popen(cmd)))
        objs[rel[:-4]] = obj
    bad = [rel for rel, p in procs if p.wait() != 0]
    if bad:
        sys.exit("layer check: could not compile " + ", ".join(bad))
    return objs


def uses(objs):
    """{unit: {other unit: {symbols}}} from the objects' symbol tables."""
    defined, undefined = {}, collections.defaultdict(set)
    for unit, obj in objs.items():
        text = subprocess.run(["nm", obj], capture_output=True, text=True, check=True).stdout
        for line in text.splitlines():
            f = line.split()
            if len(f) == 2 and f[0] == "U":
                undefined[unit].add(f[1])
            elif len(f) == 3 and f[1] in "TDBR":
                defined[f[2]] = unit
    edges = collections.defaultdict(lambda: collections.defaultdict(set))
    for unit, syms in undefined.items():
        for s in syms:
            if s in defined and defined[s] != unit:
                edges[unit][defined[s]].add(s)
    return edges


def demangle(names):
    text = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return [n.split("(")[0] for n in text.splitlines()]


def cycles(edges):
    index, low, stack, on, found = {}, {}, [], set(), []
    counter = [0]
    sys.setrecursionlimit(10000)

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in edges.get(v, {}):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                found.append(sorted(comp))

    nodes = set(edges) | {w for v in edges for w in edges[v]}
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return found


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def include_problems(files):
    problems = []
    for rel in files:
        me = folder_of(rel)
        with open(os.path.join(DRIVER, rel), encoding="utf-8") as f:
            text = f.read()
        for inc in INCLUDE.findall(text):
            parts = inc.split("/")
            if len(parts) != 2 or parts[0] not in ALLOWED:
                continue
            folder, header = parts[0], parts[1]
            if folder == me:
                continue
            if header != folder + ".h":
                problems.append(f"{rel} includes {inc}: use {folder}/{folder}.h, the folder's public header")
            elif me != STATE and folder not in ALLOWED[me]:
                problems.append(f"{rel} includes {inc}: {me} is not above {folder}")
    return problems


def host_include_problems():
    problems = []
    for top in ("platform", "tools"):
        for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
            for f in sorted(names):
                if not f.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, f)
                with open(path, encoding="utf-8") as fh:
                    text = fh.read()
                for inc in INCLUDE.findall(text):
                    parts = inc.split("/")
                    if len(parts) == 2 and parts[0] in ALLOWED and parts[1] != parts[0] + ".h":
                        problems.append(f"{os.path.relpath(path, ROOT)} includes {inc}: host code uses "
                                        f"{parts[0]}/{parts[0]}.h, the folder's public header")
    return problems


def main():
    files = sources()
    out_dir = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="layer_check.")
    os.makedirs(out_dir, exist_ok=True)
    edges = uses(compile_objects(out_dir, files))
    problems = include_problems(files) + host_include_problems()
    for unit in sorted(edges):
        me = folder_of(unit)
        for other in sorted(edges[unit]):
            them = folder_of(other)
            if me == STATE:
                problems.append(f"{unit}.cpp uses {other}.cpp ({', '.join(demangle(sorted(edges[unit][other])))}): "
                                "the module record uses nothing")
            elif them not in (me, STATE) and them not in ALLOWED[me]:
                problems.append(f"{unit}.cpp uses {other}.cpp ({', '.join(demangle(sorted(edges[unit][other])))}): "
                                f"{me} is not above {them}")
    for comp in cycles(edges):
        links = [f"{a} -> {b} ({', '.join(demangle(sorted(edges[a][b])))})"
                 for a in comp for b in sorted(edges[a]) if b in comp]
        problems.append("files using each other in a cycle: " + "; ".join(links))
    if problems:
        print("layer check:")
        for p in problems:
            print("  " + p)
        return 1
    units = len({u for u in edges} | {w for v in edges for w in edges[v]})
    print(f"layer check: {units} files, no cycles, every use downward or within a folder, "
          "one public header per folder")
    return 0


if __name__ == "__main__":
    sys.exit(main())
