#!/usr/bin/env python3
"""Worst-case stack of a linked driver image, per entry point.

Frame sizes come from clang's -fstack-usage files (.su); the call graph from
the disassembly of the linked image, functions named through the linker map.
A direct call or a tail jump to another function is an edge. A call through
a register or memory (a function-pointer table, a hook chain, a protocol) is
charged the largest worst case of any function whose address is taken: an
lea of its address in code, or its address stored in a relocated 64-bit slot
of the image (the tables). Entry points: the image entry and every function
whose address is taken (SMI handlers, protocol functions, hooks, callbacks).
Fails on recursion through direct calls and on a worst case above the budget.

One re-entry is known and charged on top: a hook that writes "NvLockMailbox"
(mailbox_write, inlined into mailbox_lock and mailbox_unlock) does so through
the full service from inside the hook chain. `--reentry SITE` names the
functions holding that write, `--service` the service it re-enters; a call
through a table from a site is charged the service's worst case with its own
table calls one level deep (the hook lets that write through, so it goes no
deeper); so is a site's direct call of the service, the same write before the
runtime table is patched. Each call through a table elsewhere is charged the
largest table member's worst case including such a re-entry below it.
"""
import argparse
import bisect
import re
import struct
import sys


def parse_su(paths):
    frames = {}
    for path in paths:
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) >= 2:
                    name = parts[0].rsplit(":", 1)[-1]
                    frames[name] = max(frames.get(name, 0), int(parts[1]))
    return frames


def parse_map(path):
    syms = {}
    for line in open(path):
        parts = line.split()
        # " 0001:000047b0  name  00000001800057b0  object"
        if len(parts) >= 3 and re.fullmatch(r"[0-9a-f]{4}:[0-9a-f]{8}", parts[0]) and parts[0].startswith("0001"):
            try:
                syms[int(parts[2], 16)] = parts[1]
            except ValueError:
                pass
    return syms


INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--entry", required=True)
    ap.add_argument("--disassembly", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--headers", required=True, help="llvm-readobj --file-headers --sections --coff-basereloc output")
    ap.add_argument("--budget", type=int, default=8192)
    ap.add_argument("--reentry", action="append", default=[], help="function holding the re-entering write")
    ap.add_argument("--service", help="the service the re-entering write calls through its table")
    ap.add_argument("--summary", help="file to write the worst case to")
    ap.add_argument("su", nargs="+")
    a = ap.parse_args()

    frames = parse_su(a.su)
    syms = parse_map(a.map)
    starts = sorted(syms)
    funcs = set(syms.values())

    def owner(addr):
        i = bisect.bisect_right(starts, addr) - 1
        return syms[starts[i]] if i >= 0 else None

    calls = {f: set() for f in funcs}
    indirect = set()
    taken = set()
    for line in open(a.disassembly):
        m = INSN.match(line)
        if not m:
            continue
        addr, op, rest = int(m.group(1), 16), m.group(2), m.group(3)
        fn = owner(addr)
        if fn is None:
            continue
        if op.startswith("call") or op.startswith("jmp"):
            if rest.startswith("*"):
                # jmpq * inside a function is a switch table; calls are calls.
                if op.startswith("call"):
                    indirect.add(fn)
                continue
            t = re.match(r"0x([0-9a-f]+)", rest)
            if t:
                target = int(t.group(1), 16)
                if target in syms and syms[target] != fn:
                    calls[fn].add(syms[target])
                elif op.startswith("call") and target in syms:
                    calls[fn].add(fn)  # a direct call to itself
        elif op.startswith("lea"):
            t = re.search(r"# 0x([0-9a-f]+)", rest)
            if t and int(t.group(1), 16) in syms:
                taken.add(syms[int(t.group(1), 16)])

    # Function addresses stored in relocated 64-bit slots (the tables).
    text = open(a.headers).read()
    base = int(re.search(r"ImageBase: (0x[0-9A-Fa-f]+)", text).group(1), 16)
    sections = []
    # llvm-readobj prints RawDataSize in decimal, the addresses in hex.
    num = r"(0x[0-9A-Fa-f]+|[0-9]+)"
    for m in re.finditer(r"Name: (\S+)[^\n]*\n\s+VirtualSize: " + num + r"\s+VirtualAddress: " + num +
                         r"\s+RawDataSize: " + num + r"\s+PointerToRawData: " + num, text):
        sections.append((int(m.group(3), 0), int(m.group(4), 0), int(m.group(5), 0)))
    if not sections:
        print(f"stack: {a.name}: no sections found in {a.headers}")
        sys.exit(1)
    image = open(a.image, "rb").read()
    for m in re.finditer(r"Type: DIR64\s+Address: (0x[0-9A-F]+)", text):
        rva = int(m.group(1), 16)
        for va, raw_size, raw in sections:
            if va <= rva < va + raw_size:
                value = struct.unpack_from("<Q", image, raw + rva - va)[0]
                if value in syms:
                    taken.add(syms[value])
                break

    def plain(sym):
        # MSVC-mangled "?name@@..." or "?name@?A0x...@@...": the bare name.
        return sym[1:].split("@")[0] if sym.startswith("?") else sym

    by_plain = {}
    for f in funcs:
        by_plain.setdefault(plain(f), []).append(f)
    sites = set()
    for r in a.reentry:
        sites.update(by_plain.get(r, []))
    service = by_plain.get(a.service, []) if a.service else []
    if a.reentry and (not sites or len(service) != 1):
        print(f"stack: {a.name}: re-entry sites {a.reentry} or service {a.service} not found in the image")
        sys.exit(1)

    memo, onstack = {}, []

    def worst(fn, table, reentry):
        key = (fn, table, reentry)
        if key in memo:
            return memo[key]
        if fn in onstack:
            cycle = onstack[onstack.index(fn):] + [fn]
            print(f"stack: {a.name}: recursion: {' -> '.join(cycle)}")
            sys.exit(1)
        onstack.append(fn)
        through = 0
        if fn in indirect:
            through = max(table, reentry) if fn in sites else table

        def child(t):
            # A site's direct call of the service (before the runtime table is
            # patched) is the same write: one level of table calls below it.
            if reentry and fn in sites and t in service:
                return reentry
            return worst(t, table, reentry)

        below = max([child(t) for t in calls.get(fn, ())] + [through])
        onstack.pop()
        memo[key] = frames.get(fn, 0) + 8 + below  # 8: the return address
        return memo[key]

    # The table members' worst case without indirect calls below them; the
    # re-entered service with its own table calls at that one level; the
    # table members with the re-entry below them; then every entry with that
    # as the cost of each call through a table.
    table0 = max([worst(f, 0, 0) for f in taken] + [0])
    reentry = worst(service[0], table0, 0) if service else 0
    table = max([worst(f, 0, reentry) for f in taken] + [0])
    rows = sorted(((worst(f, table, reentry), f) for f in {a.entry} | taken), reverse=True)
    unknown = sorted(f for f in funcs if f not in frames and not f.startswith("__"))
    print(f"stack budget of {a.name} (bytes, worst case per entry point; budget {a.budget}; "
          f"{len(taken)} address-taken functions, each call through a table charged {table}"
          + (f", the re-entry from {', '.join(sorted(plain(x) for x in sites))} through {a.service} charged {reentry}"
             if service else "") + "):")
    entry_row = [r for r in rows if r[1] == a.entry][0]
    shown = rows[:12]
    if entry_row not in shown:
        shown.append(entry_row)
    for size, fn in shown:
        print(f"  {size:6d}  {fn}{'  (image entry)' if fn == a.entry else ''}")
    if len(rows) > len(shown):
        print(f"  ... {len(rows) - len(shown)} more entry points, none larger")
    if unknown:
        print(f"  (no stack usage reported for {len(unknown)} symbols, counted as 0: {', '.join(unknown[:5])}...)")
    top = rows[0][0]
    if a.summary:
        with open(a.summary, "w") as f:
            f.write(f"{top}\n")
    if top > a.budget:
        print(f"stack: {a.name}: {top} bytes exceed the budget of {a.budget}")
        sys.exit(1)
    print(f"stack: {a.name}: worst {top} bytes, within {a.budget}")


if __name__ == "__main__":
    main()
