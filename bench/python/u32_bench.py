"""One numeric attribute read through the Python binding against the C call, in one process.

    u32_bench.py C_LOOP_LIBRARY OUTPUT.json [--calls N] [--repetitions R]

Run by the Python of a venv that has the package kestrel installed (scripts/bench --python).
C_LOOP_LIBRARY is libkestrel_bench_c_loop.so, loaded after the package so that it calls the
library the package loaded, with the same session and device. Measured, each repetition in a
random order: the exported call in a C loop; the same call through the package's ctypes
prototype in a Python loop; device.u32() by catalogue name and by number; and the empty Python
loop. Each figure is the median over the repetitions of the time per call.
"""
from __future__ import annotations

import argparse
import ctypes
import json
import platform
import random
import statistics
import sys
import time

import kestrel

ATTRIBUTE = "link-width"


def python_loop(function, calls):
    start = time.perf_counter_ns()
    for _ in range(calls):
        function()
    return (time.perf_counter_ns() - start) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("c_loop")
    parser.add_argument("output")
    parser.add_argument("--calls", type=int, default=200000)
    parser.add_argument("--repetitions", type=int, default=15)
    args = parser.parse_args()

    c_loop = ctypes.CDLL(args.c_loop)
    c_loop.kestrel_bench_u32_loop.restype = ctypes.c_int32
    c_loop.kestrel_bench_u32_loop.argtypes = [ctypes.c_uint32, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint64,
                                              ctypes.POINTER(ctypes.c_double)]
    if c_loop.kestrel_bench_quiet_machine() != 0:
        raise SystemExit("u32_bench: cannot switch simwin's request log off")

    with kestrel.Session() as session, session.device_at("01:00.0") as device:
        identifier = kestrel.Catalogue.default().attribute(ATTRIBUTE).id
        lib = kestrel._loaded
        value = ctypes.c_uint32()
        handle, number = session.handle, device.identifier
        assert device.u32(ATTRIBUTE) == 16

        def c_call():
            nanoseconds = ctypes.c_double()
            status = c_loop.kestrel_bench_u32_loop(handle, number, identifier, args.calls, ctypes.byref(nanoseconds))
            if status:
                raise SystemExit("u32_bench: the C loop failed with %d" % status)
            return nanoseconds.value

        cases = {
            "c": c_call,
            "ctypes": lambda: python_loop(lambda: lib.get_u32(handle, number, identifier, ctypes.byref(value)),
                                          args.calls),
            "binding": lambda: python_loop(lambda: device.u32(ATTRIBUTE), args.calls),
            "binding_number": lambda: python_loop(lambda: device.u32(identifier), args.calls),
            "empty": lambda: python_loop(lambda: None, args.calls),
        }
        samples = {name: [] for name in cases}
        for _ in range(args.repetitions):
            order = list(cases)
            random.shuffle(order)
            for name in order:
                samples[name].append(cases[name]())

    result = {
        "python": "%s %s" % (platform.python_implementation(), platform.python_version()),
        "executable": sys.executable,
        "library": kestrel.library_path,
        "calls": args.calls,
        "repetitions": args.repetitions,
        "median_ns": {name: statistics.median(values) for name, values in samples.items()},
        "samples_ns": samples,
    }
    with open(args.output, "w") as file:
        json.dump(result, file, indent=1)
    m = result["median_ns"]
    print("u32_bench: C %.0f ns, ctypes %.0f ns, binding %.0f ns (by number %.0f ns), empty loop %.0f ns; "
          "binding's own %.0f ns" % (m["c"], m["ctypes"], m["binding"], m["binding_number"], m["empty"],
                                     m["binding"] - m["c"]))


if __name__ == "__main__":
    main()
