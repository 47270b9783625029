"""The Python binding's section of doc/performance.md (scripts/bench --python), for bench/report.py."""
import json

GOAL_NS = 2000  # the binding's own cost of one device.u32(): at most 2 us


def ns(value):
    return f"{value:,.0f}"


def python_section(path, machine):
    with open(path) as f:
        data = json.load(f)
    m = data["median_ns"]
    own = m["binding"] - m["c"]
    rows = [
        ("CabledPcie_GetAttributeU32, in a C loop (bench/python/cLoop.cpp)", m["c"], None),
        ("the same call through the binding's ctypes prototype, in a Python loop", m["ctypes"], m["ctypes"] - m["c"]),
        ('`device.u32("link-width")`', m["binding"], own),
        ("`device.u32(7)` (by number)", m["binding_number"], m["binding_number"] - m["c"]),
        ("the empty Python loop (a lambda call per round, in every Python figure above)", m["empty"], None),
    ]
    lines = [
        "## The Python binding",
        "",
        f"Machine: {machine}. {data['python']}, the package installed in a venv from the Release build's wheel "
        f"(its libkestrel.so.19 and libsimwin.so.19), one process. Each figure is the median of "
        f"{data['repetitions']} repetitions of {data['calls']:,} calls, the cases of each repetition in a random "
        "order; simwin's request log is switched off. The C loop calls the library that the package loaded, "
        "with the same session and device, so the difference is the binding's own cost "
        "(`bench/python/u32_bench.py`).",
        "",
        "| Call | Time per call (ns) | Above the C call (ns) |",
        "|---|---:|---:|",
    ]
    for name, value, above in rows:
        lines.append(f"| {name} | {ns(value)} | {'' if above is None else ns(above)} |")
    met = own <= GOAL_NS
    lines += [
        "",
        "| Goal | Measured | Verdict |",
        "|---|---:|---|",
        f"| `device.u32(...)`: the binding's own cost <= 2 us | {ns(own)} ns | "
        + ("met" if met else "**missed**") + f" ({'within' if met else 'over'} by {ns(abs(GOAL_NS - own))} ns) |",
        "",
        f"Where the binding's own {ns(own)} ns go: {ns(m['ctypes'] - m['c'])} ns are ctypes' call itself "
        "(converting the four arguments by the prototype's types, the call through libffi, releasing the GIL "
        "and taking it back, the status as a Python int) and the Python loop around it; the remaining "
        f"{ns(m['binding'] - m['ctypes'])} ns are the package's Python: the attribute's name looked up in a "
        "dictionary of names already resolved, the catalogue's type checked, the session's lock taken and "
        "its closed flag read, the out-value made and read. Prototypes are set once, when the package is "
        "imported.",
    ]
    return "\n".join(lines)
