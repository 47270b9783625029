#!/usr/bin/python3
"""Writes kestrel/status.py, the status table of the Python package, from include/kestrel.h.

The header is the one source of the library's and the platform's status codes, their names
and their texts; the package's table is generated from it, never edited by hand.

    bindings/python/make_status.py              rewrite kestrel/status.py from the header
    bindings/python/make_status.py --check      exit 1 if kestrel/status.py is out of date
"""
from __future__ import annotations

import argparse
import pathlib
import re
import sys
from typing import Dict, List, Tuple

HERE = pathlib.Path(__file__).resolve().parent
HEADER = HERE.parent.parent / "include" / "kestrel.h"
OUTPUT = HERE / "kestrel" / "status.py"

_DEFINE = re.compile(r"^#define (KESTREL_(?:OK|[EW]_[A-Z0-9_]+)) +\(?(-?\d+)\)?")
_CASE = re.compile(r'^\s*case (KESTREL_[A-Z0-9_]+): return "([^"\\]*)";')
_DEFAULT_TEXT = re.compile(r'default: return status < 0 \? "([^"\\]*)" : "([^"\\]*)";')


def _function_body(header: str, name: str) -> str:
    start = header.find("static inline const char* %s(int32_t status) {" % name)
    if start < 0:
        raise ValueError("include/kestrel.h has no %s()" % name)
    end = header.find("\n}\n", start)
    return header[start:end]


def parse_header(header: str) -> Tuple[List[Tuple[str, int]], Dict[str, str], Tuple[str, str]]:
    """The codes in the header's order, the text of each, and the texts for the driver's codes."""
    codes = []
    for line in header.splitlines():
        match = _DEFINE.match(line)
        if match:
            codes.append((match.group(1), int(match.group(2))))
    names_body = _function_body(header, "kestrelStatusName")
    named = {m.group(1) for m in map(_CASE.match, names_body.splitlines()) if m}
    texts_body = _function_body(header, "kestrelStatusText")
    texts = {m.group(1): m.group(2) for m in map(_CASE.match, texts_body.splitlines()) if m}
    default = _DEFAULT_TEXT.search(texts_body)
    if not codes or default is None:
        raise ValueError("include/kestrel.h: no status codes, or kestrelStatusText() has no default texts")
    for name, _ in codes:
        if name not in named or name not in texts:
            raise ValueError("include/kestrel.h: %s is not in kestrelStatusName() and kestrelStatusText()" % name)
    return codes, texts, (default.group(1), default.group(2))


def generate(header: str) -> str:
    codes, texts, (driver_error, driver_warning) = parse_header(header)
    lines = [
        '"""The status codes of the library and of the platform, with their names and texts.',
        "",
        "Generated from include/kestrel.h by bindings/python/make_status.py; do not edit.",
        '"""',
        "from __future__ import annotations",
        "",
        "from typing import Dict, Tuple",
        "",
    ]
    lines += ["%s = %d" % (name, value) for name, value in codes]
    lines += ["", "#: code -> (name, text), as kestrelStatusName() and kestrelStatusText() give them.",
              "TABLE: Dict[int, Tuple[str, str]] = {"]
    lines += ["    %s: (%r, %r)," % (name, name, texts[name]) for name, _ in codes]
    lines += ["}", "",
              "#: The text of a code the header does not name: the driver's.",
              "DRIVER_ERROR_TEXT = %r" % driver_error,
              "DRIVER_WARNING_TEXT = %r" % driver_warning, ""]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only check that kestrel/status.py is up to date")
    args = parser.parse_args()
    text = generate(HEADER.read_text(encoding="utf-8"))
    if args.check:
        if OUTPUT.read_text(encoding="utf-8") != text:
            print("%s is out of date: run %s" % (OUTPUT, pathlib.Path(__file__).name), file=sys.stderr)
            return 1
        return 0
    OUTPUT.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
