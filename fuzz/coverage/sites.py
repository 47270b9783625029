#!/usr/bin/env python3
"""Every Win32 call site of the library, and whether a fuzz target's corpus fails it.

The call sites are the calls, in the library's own sources (source/, zyvela/, codegen/, zyerr/),
of the functions that simwin/windows.h declares, one per call expression, named by file and
line. The failed sites are what the targets write with KESTREL_FUZZ_SITES (the function and the
file and line of each call an injected failure reached). Prints one row per function; exits 1
when a call site of a function that can fail is failed by no target and has no reason for it.
"""
import argparse
import os
import re
import sys

# What cannot fail: simwin has no failure for them (they return nothing or always succeed).
INFALLIBLE = {
    "GetLastError", "SetLastError", "EnterCriticalSection", "LeaveCriticalSection", "DeleteCriticalSection",
    "TryEnterCriticalSection", "InitializeCriticalSection", "OutputDebugStringA", "IsDebuggerPresent", "DebugBreak",
    "QueryPerformanceCounter", "QueryPerformanceFrequency", "GetCurrentProcess", "GetCurrentThreadId",
    "WakeByAddressSingle", "WakeByAddressAll", "SwitchToThread", "FreeLibraryAndExitThread",
}

# Call sites that can fail on paper but that no target fails, and why.
NOT_FAILED = {
    "SetEvent": "the worker sets its own event, which it holds open: nothing it can be given fails it",
    "GetOverlappedResult": "its answer is that of the request that went pending, which the proxy target ends every "
                           "way (completed, cancelled, the device removed); a failure of the call itself would leave "
                           "the request pending on buffers the proxy is about to give up",
}
INFINITE_WAIT = "a wait without a time-out on the proxy's own event or worker thread, which it holds open"


def declared(root):
    with open(os.path.join(root, "simwin", "windows.h")) as f:
        text = f.read()
    return set(re.findall(r"WINAPI\s+([A-Za-z_][A-Za-z_0-9]*)\s*\(", text)) | {"_beginthreadex"}


def library_sites(root, functions):
    sites = {}
    for folder in ("zyerr", "zyvela", "codegen", "source"):
        for base, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.relpath(os.path.join(base, name), root)
                with open(os.path.join(root, path)) as f:
                    rows = f.read().split("\n")
                for number, row in enumerate(rows, 1):
                    code = row.split("//")[0]
                    for fn in functions:
                        for m in re.finditer(r"(?<![A-Za-z0-9_])" + re.escape(fn) + r"\(", code):
                            # The arguments, for the waits: up to the call's closing parenthesis.
                            tail = " ".join(rows[number - 1:number + 2])[m.start():]
                            sites.setdefault(fn, []).append((path, number, tail))
    return sites


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("sites", nargs="*", help="files the targets wrote with KESTREL_FUZZ_SITES")
    args = p.parse_args()
    failed = set()
    for path in args.sites:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for row in f:
                parts = row.split()
                if len(parts) == 2:
                    failed.add((parts[0], parts[1]))
    sites = library_sites(args.root, declared(args.root))
    print("| Win32 function | Call sites | Failed by a target |")
    print("|---|---:|---|")
    missing = []
    total = failable = hit = 0
    for fn in sorted(sites):
        rows = sites[fn]
        total += len(rows)
        if fn in INFALLIBLE:
            print("| `%s` | %d | cannot fail |" % (fn, len(rows)))
            continue
        done, why = [], []
        for path, line, tail in rows:
            where = "%s:%d" % (path, line)
            if (fn, where) in failed:
                done.append(where)
            elif fn == "WaitForSingleObject" and "INFINITE" in tail.split(";")[0]:
                why.append((where, INFINITE_WAIT))
            elif fn in NOT_FAILED:
                why.append((where, NOT_FAILED[fn]))
            else:
                missing.append(where + " (" + fn + ")")
                why.append((where, "**failed by no target**"))
        failable += len(rows) - sum(1 for _, w in why if w != "**failed by no target**")
        hit += len(done)
        cells = []
        if done:
            cells.append("all %d" % len(done) if len(done) == len(rows) else ", ".join("`%s`" % d for d in done))
        for where, w in why:
            cells.append("`%s`: %s" % (where, w))
        print("| `%s` | %d | %s |" % (fn, len(rows), "; ".join(cells)))
    print("\n%d call sites of %d functions; %d can fail, %d of them failed by a target's corpus.\n" % (
        total, len(sites), failable, hit))
    if missing:
        print("sites: failed by no target: " + ", ".join(missing), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
