#!/usr/bin/env python3
"""Checks that the clearing of secrets is in the linked nvstore_smm image.

A clearing just before a buffer goes out of scope is a dead store an
optimiser may drop. The driver clears such buffers with nv_wipe (out of line,
volatile stores); this check reads the image's disassembly and linker map and
fails unless each function that holds a password, or its stored form, on the
stack calls nv_wipe, and nv_wipe itself stores bytes.

Usage: wipe_check.py MAP DISASSEMBLY
"""
import bisect
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stack_budget import INSN, parse_map  # noqa: E402  the same map and disassembly reading

# Functions that hold a password or its stored form (prefixes of the
# MSVC-mangled names the map lists).
HOLDERS = ["?password_verify@@", "?password_store@@", "?saved_setup_read_hook@@"]
WIPE = "?nv_wipe@@"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    syms = parse_map(sys.argv[1])
    starts = sorted(syms)

    def owner(addr):
        i = bisect.bisect_right(starts, addr) - 1
        return syms[starts[i]] if i >= 0 else None

    def find(prefix):
        found = [a for a, n in syms.items() if n.startswith(prefix)]
        return found[0] if found else None

    wipe = find(WIPE)
    if wipe is None:
        sys.exit("wipe_check: nv_wipe is not in the image")
    calls = {}
    stores = 0
    for line in open(sys.argv[2]):
        m = INSN.match(line)
        if not m:
            continue
        addr, op, rest = int(m.group(1), 16), m.group(2), m.group(3)
        fn = owner(addr)
        if fn is None:
            continue
        if (op.startswith("call") or op.startswith("jmp")) and re.match(r"0x0*%x\b" % wipe, rest):
            calls[fn] = calls.get(fn, 0) + 1
        if syms.get(wipe) == fn and op.startswith("movb") and rest.startswith("$0"):
            stores += 1
    bad = False
    for prefix in HOLDERS:
        at = find(prefix)
        if at is None:
            print("wipe_check: %s... is not in the image" % prefix)
            bad = True
        elif calls.get(syms[at], 0) == 0:
            print("wipe_check: %s does not call nv_wipe" % syms[at])
            bad = True
    if stores == 0:
        print("wipe_check: nv_wipe stores no byte")
        bad = True
    if bad:
        sys.exit(1)
    print("wipe_check: %s call nv_wipe (%s)" % (", ".join(HOLDERS), ", ".join(
        "%d" % calls[syms[find(p)]] for p in HOLDERS)))


if __name__ == "__main__":
    main()
