#!/usr/bin/env python3
"""The library's edges that one fuzz target's corpus hits, from libFuzzer's -print_coverage
output of the sanitized build (no coverage build needed): prints them per folder and, with
--check, fails when they are fewer than the target's "edges" floor in fuzz/coverage/floors.json.
--write-floors records a floor a little below the count now (the targets that run threads do not
hit quite the same edges on every run).
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import edges_by_folder  # noqa: E402

SLACK = 0.95


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--target", required=True)
    p.add_argument("--edges", required=True, help="the target's -print_coverage=1 output")
    p.add_argument("--floors", required=True)
    p.add_argument("--check", action="store_true")
    p.add_argument("--write-floors", action="store_true")
    args = p.parse_args()
    folders = edges_by_folder(args.edges, os.path.abspath(args.root))
    hit = sum(f[0] for f in folders.values())
    total = sum(f[1] for f in folders.values())
    with open(args.floors) as f:
        floors = json.load(f)
    floor = floors.get(args.target, {}).get("edges", 0)
    print("edges: %-15s %d of %d library edges hit (floor %d): %s" % (
        args.target, hit, total, floor, ", ".join("%s %d/%d" % (k, v[0], v[1]) for k, v in sorted(folders.items()))))
    if args.write_floors:
        floors.setdefault(args.target, {})["edges"] = int(hit * SLACK)
        with open(args.floors, "w") as f:
            json.dump(floors, f, indent=2, sort_keys=True)
            f.write("\n")
    if args.check and hit < floor:
        print("edges: %s's corpus hits %d of the library's edges, fewer than its floor %d (fuzz/coverage/floors.json)" % (
            args.target, hit, floor), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
