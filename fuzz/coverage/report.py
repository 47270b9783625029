#!/usr/bin/env python3
"""The coverage of the library by one fuzz target's corpus, from clang's source-based coverage.

Reads llvm-cov's export of the target (JSON for the functions' extents, LCOV for lines and
branches), keeps the library's own sources (source/, zyvela/, codegen/, zyerr/), and prints:
the lines and branches hit per folder (with libFuzzer's edges per folder when given the
target's -print_coverage output), the lines of the files the target is measured on, and the
lines the target can reach that no input hits. What a target cannot reach is named, with the
reason, in a list of its own (fuzz/coverage/<target>-unreachable.txt). With --check the floors
of fuzz/coverage/floors.json are enforced: the share of reachable lines hit, and no fewer lines
hit than the committed corpus hit when the floors were written (--write-floors).
"""
import argparse
import collections
import json
import os
import re
import subprocess
import sys

LIBRARY = ("source/", "zyvela/", "codegen/", "zyerr/")


def relative(path, root):
    path = os.path.normpath(path)
    if path.startswith(root + os.sep):
        path = path[len(root) + 1:]
    for head in LIBRARY:
        at = path.find(head)
        if at == 0 or (at > 0 and path[at - 1] == "/"):
            return path[at:]
    return None


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
    return dict(zip(names, out.split("\n")))


def load(args):
    common = [args.binary, "-instr-profile=" + args.profdata, "-compilation-dir=" + args.root]
    exported = json.loads(subprocess.run([args.llvm_cov, "export", "-format=text", "-skip-expansions"] + common,
                                         capture_output=True, text=True, check=True).stdout)
    lcov = subprocess.run([args.llvm_cov, "export", "-format=lcov"] + common, capture_output=True, text=True,
                          check=True).stdout
    lines = collections.defaultdict(dict)     # file -> line -> count
    branches = collections.defaultdict(list)  # file -> [taken]
    current = None
    for row in lcov.splitlines():
        if row.startswith("SF:"):
            current = relative(row[3:], args.root)
        elif current and row.startswith("DA:"):
            line, count = row[3:].split(",")[:2]
            lines[current][int(line)] = max(lines[current].get(int(line), 0), int(count))
        elif current and row.startswith("BRDA:"):
            taken = row.split(",")[3]
            branches[current].append(taken not in ("-", "0"))
    spans = collections.defaultdict(list)     # file -> [(first, last, mangled name)]
    for function in exported["data"][0]["functions"]:
        main = relative(function["filenames"][0], args.root)
        if main is None:
            continue
        own = [r for r in function["regions"] if r[5] == 0]
        if own:
            spans[main].append((min(r[0] for r in own), max(r[2] for r in own), function["name"]))
    names = demangle(sorted({s[2] for file_spans in spans.values() for s in file_spans}))
    for file in spans:
        spans[file] = [(a, b, names.get(n, n)) for a, b, n in spans[file]]
    return lines, branches, spans


def read_unreachable(path):
    """Entries, each '<what> | <why>':
    file PATH                    every line of the file
    function REGEX               every line of the functions whose demangled names match
    code PATH: TEXT              the lines of the file that hold TEXT
    branch PATH: [ANCHOR >> ]TEXT  the body of each block opened on a line holding TEXT (with an
                                 anchor, only the first such block after the line holding ANCHOR)
    """
    entries = []
    if not path or not os.path.exists(path):
        return entries
    with open(path) as f:
        for raw in f:
            raw = raw.rstrip("\n")
            if not raw.strip() or raw.lstrip().startswith("#"):
                continue
            what, _, why = raw.partition(" | ")
            if why.startswith("as above"):
                why = entries[-1][3] if entries else why
            kind, _, rest = what.partition(" ")
            if kind == "file":
                entries.append(("file", rest.strip(), None, why))
            elif kind == "function":
                entries.append(("function", None, re.compile(rest.strip()), why))
            elif kind == "code":
                file, _, text = rest.partition(": ")
                entries.append(("code", file.strip(), text, why))
            elif kind == "branch":
                file, _, text = rest.partition(": ")
                anchor, _, inner = text.partition(" >> ")
                entries.append(("branch", file.strip(), (anchor, inner) if inner else (None, text), why))
            else:
                sys.exit("report.py: %s: unknown entry %r" % (path, raw))
    return entries


def source_lines(root, file):
    try:
        with open(os.path.join(root, file)) as f:
            return f.read().split("\n")
    except OSError:
        return []


def block_lines(source, anchor, text):
    """Line numbers of the bodies of the blocks opened on lines holding text."""
    out = set()
    start = 0
    if anchor is not None:
        start = next((i for i, row in enumerate(source) if anchor in row), len(source))
    for i in range(start, len(source)):
        if text not in source[i]:
            continue
        depth, j, col = 0, i, source[i].rfind("{")
        if col < 0:
            continue
        while j < len(source):
            row = source[j][col:] if j == i else source[j]
            for c in row:
                depth += c == "{"
                depth -= c == "}"
                if depth == 0:
                    break
            if depth == 0:
                break
            j += 1
        out.update(range(i + 2, j + 1))  # 1-based: the lines after the header
        if source[i].strip().startswith("}"):
            out.add(i + 1)  # "} else {", "} catch (...) {": the line is the branch's own
        if j < len(source) and source[j].strip() in ("}", "};"):
            out.add(j + 1)
        if anchor is not None:
            break
    return out


BLOCKS = {}
ROOT = [None]


def why_unreachable(file, line, text, spans, entries, root=None):
    for kind, path, pattern, why in entries:
        if kind == "branch" and path == file:
            key = (file, pattern)
            if key not in BLOCKS:
                BLOCKS[key] = block_lines(source_lines(ROOT[0], file), *pattern)
            if line in BLOCKS[key]:
                return why
        if kind == "file" and path == file:
            return why
        if kind == "code" and path == file and pattern in text:
            return why
        if kind == "function":
            for first, last, name in spans.get(file, []):
                if first <= line <= last and pattern.search(name):
                    return why
    return None


def folder_of(file):
    return os.path.dirname(file)


def edges_by_folder(path, root):
    """libFuzzer's -print_coverage lines: 'COVERED_FUNC: hits: N edges: a/b name file:line'."""
    folders = collections.defaultdict(lambda: [0, 0])
    if not path:
        return folders
    pattern = re.compile(r"^(UN)?COVERED_FUNC: hits: \d+ edges: (\d+)/(\d+) .* (\S+):\d+$")
    seen = set()
    with open(path, errors="replace") as f:
        for row in f:
            m = pattern.match(row.strip())
            if not m:
                continue
            file = relative(m.group(4), root)
            if file is None or row in seen:
                continue
            seen.add(row)
            folders[folder_of(file)][0] += int(m.group(2))
            folders[folder_of(file)][1] += int(m.group(3))
    return folders


def percent(hit, total):
    return "%.1f%%" % (100.0 * hit / total) if total else "-"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--target", required=True)
    p.add_argument("--binary", required=True)
    p.add_argument("--profdata", required=True)
    p.add_argument("--llvm-cov", default="llvm-cov-14")
    p.add_argument("--edges")
    p.add_argument("--floors")
    p.add_argument("--check", action="store_true")
    p.add_argument("--write-floors", action="store_true")
    p.add_argument("--summary", help="write the figures as JSON here")
    args = p.parse_args()
    args.root = os.path.abspath(args.root)
    ROOT[0] = args.root

    lines, branches, spans = load(args)
    floors = {}
    if args.floors and os.path.exists(args.floors):
        with open(args.floors) as f:
            floors = json.load(f)
    floor = floors.get(args.target, {})
    entries = read_unreachable(os.path.join(args.root, "fuzz", "coverage", args.target + "-unreachable.txt"))
    edges = edges_by_folder(args.edges, args.root)

    print("### %s\n" % args.target)
    print("| Folder | Lines hit | Branches hit | Edges hit |")
    print("|---|---:|---:|---:|")
    folders = collections.defaultdict(lambda: [0, 0, 0, 0])
    for file, counts in lines.items():
        f = folders[folder_of(file)]
        f[0] += sum(1 for c in counts.values() if c > 0)
        f[1] += len(counts)
        f[2] += sum(1 for t in branches.get(file, []) if t)
        f[3] += len(branches.get(file, []))
    totals = [0, 0, 0, 0, 0, 0]
    for folder in sorted(set(folders) | set(edges)):
        f = folders[folder]
        e = edges.get(folder, [0, 0])
        totals = [totals[0] + f[0], totals[1] + f[1], totals[2] + f[2], totals[3] + f[3], totals[4] + e[0], totals[5] + e[1]]
        print("| %s | %d / %d (%s) | %d / %d | %s |" % (folder, f[0], f[1], percent(f[0], f[1]), f[2], f[3],
                                                     "%d / %d" % tuple(e) if args.edges else "-"))
    print("| **library** | **%d / %d (%s)** | **%d / %d** | %s |\n" % (
        totals[0], totals[1], percent(totals[0], totals[1]), totals[2], totals[3],
        "**%d / %d (%s)**" % (totals[4], totals[5], percent(totals[4], totals[5])) if args.edges else "-"))

    # The lines this target can reach: every line of the files it is measured on (all of the
    # library's when none is named), less what its list says it cannot reach.
    measured = floor.get("files") or sorted(lines)
    reachable = hit = 0
    missed = []
    excluded = collections.Counter()
    for file in measured:
        text = source_lines(args.root, file)
        for line, count in sorted(lines.get(file, {}).items()):
            code = text[line - 1] if line - 1 < len(text) else ""
            why = why_unreachable(file, line, code, spans, entries)
            if why is not None:
                excluded[why] += 1
                continue
            reachable += 1
            if count > 0:
                hit += 1
            else:
                missed.append((file, line, code.strip()))
    print("Lines %s can reach: %d of %d hit (%s)%s.\n" % (
        args.target, hit, reachable, percent(hit, reachable),
        "" if not floor.get("files") else " in " + ", ".join(floor["files"])))
    if missed:
        print("Reachable lines no input hits:\n")
        for file, line, code in missed:
            print("- `%s:%d` `%s`" % (file, line, code.replace("`", "'")))
        print()
    if excluded:
        print("Lines it cannot reach, by reason:\n")
        for why, n in excluded.most_common():
            print("- %d: %s" % (n, why))
        print()

    summary = {"target": args.target, "reachable": reachable, "reachable_hit": hit,
               "library_lines": totals[1], "library_lines_hit": totals[0],
               "library_edges": totals[5], "library_edges_hit": totals[4]}
    if args.summary:
        with open(args.summary, "w") as f:
            json.dump(summary, f, indent=1)
    if args.write_floors and args.floors:
        floors.setdefault(args.target, {})["reachable_hit"] = hit
        with open(args.floors, "w") as f:
            json.dump(floors, f, indent=2, sort_keys=True)
            f.write("\n")
    if args.check:
        failed = False
        need = floor.get("percent")
        if need is not None and reachable and 100.0 * hit / reachable < need:
            print("coverage: %s hits %s of the lines it can reach, below %s%%" % (args.target, percent(hit, reachable), need),
                  file=sys.stderr)
            failed = True
        if hit < floor.get("reachable_hit", 0):
            print("coverage: %s's corpus hits %d lines, fewer than the %d it hit before (fuzz/coverage/floors.json)" % (
                args.target, hit, floor["reachable_hit"]), file=sys.stderr)
            failed = True
        if failed:
            sys.exit(1)


if __name__ == "__main__":
    main()
