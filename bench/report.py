#!/usr/bin/env python3
"""Writes doc/performance.md from the benchmark results (scripts/bench).

  report.py timing <benchmark.json> <doc>     the timed suite (Google Benchmark JSON, aggregates)
  report.py callgrind <folder> <doc>          instruction counts per call (callgrind.out.<case>, meta.json)
  report.py windows <folder> <doc>            kestrel.dll under Wine (results.json, meta.json of bench/windows)
  report.py python <results.json> <doc>       the Python binding against the C call (bench/python/u32_bench.py)

Each mode rewrites its own section of the document and keeps the others as they were."""
import json
import os
import platform
import re
import subprocess
import sys

import report_python
import report_threads
import report_windows
from report_threads import verdict

MARK = {"timing": ("<!-- timing:begin -->", "<!-- timing:end -->"),
        "callgrind": ("<!-- callgrind:begin -->", "<!-- callgrind:end -->"),
        "windows": ("<!-- windows:begin -->", "<!-- windows:end -->"),
        "python": ("<!-- python:begin -->", "<!-- python:end -->")}
MENDED = ("<!-- mended:begin -->", "<!-- mended:end -->")


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    system = platform.system()
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    system = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} logical cores, Linux {platform.release()}, {system}"


def ns(value):
    return f"{value:,.0f}" if value >= 100 else f"{value:.1f}"


class Results:
    def __init__(self, path):
        with open(path) as f:
            data = json.load(f)
        self.context = data.get("context", {})
        self.runs = {}
        self.aggregates = {}
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                raise SystemExit(f"report: {b['name']} failed: {b.get('error_message')}")
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                self.aggregates[(b["run_name"], b.get("aggregate_name"))] = b
                continue
            self.runs[b["run_name"]] = b
        self.repetitions = self.context.get("repetitions") or data["benchmarks"][0].get("repetitions", 1)

    def get(self, name):
        if name not in self.runs:
            raise SystemExit(f"report: no result for {name}")
        return self.runs[name]

    def aggregate(self, name, which):
        """The aggregate which ("max", "min") of name's repetitions, else its only run."""
        return self.aggregates.get((name, which)) or self.get(name)

    def ns(self, name):
        b = self.get(name)
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        return b["real_time"] * scale


def request_path_table(r, single):
    """The library's own code per request against what simwin adds for the event it passes, in the suite's
    process (which has made a thread) and in one that never made a thread."""
    out = ["### One request: the library's code and what the simulated platform adds\n"]
    out.append("The library passes an event in every request's OVERLAPPED (a request that the driver leaves "
               "pending is waited for on it); simwin's DeviceIoControl looks that event up beside the file and "
               "resets and sets it, work that the raw call without an event does not ask for. The raw call with "
               "an event kept for every request (BM_RequestEvent_Kept, the proxy's way) asks for it too, so the "
               "library's own code is the exported call less that raw call; simwin's lock calls (the critical "
               "section's enter and leave, the thread identifier) stay in the library's share. A process that "
               "has made a thread pays more for every simulated call: libstdc++'s shared pointers count with "
               "plain instructions until the first thread is made and with atomic ones afterwards "
               "(glibc's __libc_single_threaded), and simwin's handle table hands out shared pointers. The "
               "suite's process makes a thread first (bench/main.cpp); the second column is a run of these "
               "requests alone in a process that never made one.\n")
    cols = [("a process that has made a thread (the suite)", r)]
    if single is not None:
        cols.append(("a process that never made a thread", single))
    out.append("| Per CabledPcie_GetAttributeU32 (ns) | " + " | ".join(c[0] for c in cols) + " |")
    out.append("|---|" + "---:|" * len(cols))
    rows = (("the exported call", lambda x: x.ns("BM_GetAttributeU32_Exported")),
            ("the raw DeviceIoControl with an event kept for every request",
             lambda x: x.ns("BM_RequestEvent_Kept")),
            ("the raw DeviceIoControl without an event", lambda x: x.ns("BM_GetAttributeU32_Raw")),
            ("the library's own code (exported less raw with the event)",
             lambda x: x.ns("BM_GetAttributeU32_Exported") - x.ns("BM_RequestEvent_Kept")),
            ("what simwin adds for the event (raw with less raw without)",
             lambda x: x.ns("BM_RequestEvent_Kept") - x.ns("BM_GetAttributeU32_Raw")))
    for label, f in rows:
        out.append(f"| {label} | " + " | ".join(ns(f(c[1])) for c in cols) + " |")
    out.append("")
    return out


def timing_section(results, single=None):
    r = results
    ioctl = r.ns("BM_LinuxIoctl_FIONREAD")
    out = []
    targets = []
    out.append("## Timed figures\n")
    out.append(f"Machine: {machine()}. Release build (-O3), libkestrel.so on simwin, one process, which makes a "
               "thread before the first benchmark (see below for one that never does). "
               f"Each figure is the median of {r.repetitions} repetitions, the repetitions of all "
               "benchmarks interleaved at random so that a busy spell of the machine does not fall "
               "on one side of a comparison only. simwin's request log is switched off (a test "
               "facility that copies every request). Google Benchmark's warning that its library was built as "
               "debug concerns Debian's build of libbenchmark (its bookkeeping between timed loops), not "
               "the code measured. Times on this shared machine vary by 20 to 50% between repetitions; "
               "the instruction counts below are the stable figures.\n")

    out.append("### One request\n")
    out.append("| Request | Exported (ns) | Raw DeviceIoControl (ns) | Exported / raw | Library's own (ns) "
               "| Own / Linux ioctl | Heap allocations per call | What bounds it |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---|")
    bounds = {
        "GetAttributeU32": "the simulated DeviceIoControl (handle lookup, file signalling, driver lock); "
                           "the library adds its lock, the device of the last lookup (no map lookups when one "
                           "device is asked again), two 208-byte status records and the event of its request "
                           "(looked up, reset and set by simwin's DeviceIoControl; split out below)",
        "SetAttributeU32": "the same request path as the get; the driver stores the value under its lock",
        "GetAttributeUTF8": "the same path as the numeric get plus the 64-byte copy in the driver, which the raw "
                            "call pays too",
    }
    worst = None
    for call in ("GetAttributeU32", "SetAttributeU32", "GetAttributeUTF8"):
        exported = r.ns(f"BM_{call}_Exported")
        raw = r.ns(f"BM_{call}_Raw")
        own = exported - raw
        share = own / ioctl * 100
        allocs = r.get(f"BM_{call}_Exported").get("allocs_per_call", 0)
        out.append(f"| CabledPcie_{call}{' (64 bytes)' if 'UTF8' in call else ''} | {ns(exported)} | {ns(raw)} "
                   f"| {exported / raw:.2f}x | {ns(own)} | {share:.1f}% | {allocs:g} | {bounds[call]} |")
        targets.append((f"CabledPcie_{call}: library's own cost <= 10% of one Linux ioctl",
                        f"{ns(own)} ns = {share:.1f}% of {ns(ioctl)} ns",
                        verdict(share <= 10, f"{'under' if share <= 10 else 'over'} by {abs(share - 10):.1f} points")))
        worst = share if worst is None else max(worst, share)
    out.append(f"| Linux ioctl (FIONREAD on a pipe) | {ns(ioctl)} | | | | 100% | | one system call into the "
               "kernel and back, the reference for a real driver round trip on this machine |")
    out.append("")
    out += request_path_table(r, single)

    fail = r.get("BM_FailingCall_DeviceNotOpen")
    fail_ns = r.ns("BM_FailingCall_DeviceNotOpen")
    ok_ns = r.ns("BM_GetAttributeU32_Exported")
    allocs = fail.get("allocs_per_call", 0)
    out.append("### A failing call\n")
    out.append("| Call | Time (ns) | vs the successful call | Heap allocations per call | What bounds it |")
    out.append("|---|---:|---:|---:|---|")
    out.append(f"| CabledPcie_GetAttributeU32 on a device of the session that is not open (-388841) | {ns(fail_ns)} "
               f"| {fail_ns / ok_ns:.0f}x | {allocs:g} ({fail.get('mallocs_per_call', 0):g} malloc, "
               f"{fail.get('news_per_call', 0):g} operator new) | the C++ throw and unwind (the exception object "
               "from __cxa_allocate_exception, the personality routine walking the frames) and writing the "
               "JSON details into their buffer |")
    out.append("")
    targets.append(("a failing call makes at most 2 heap allocations", f"{allocs:g} per call",
                    verdict(allocs <= 2, f"{2 - allocs:g} to spare" if allocs <= 2 else f"{allocs - 2:g} too many")))

    out.append("### Firmware load\n")
    out.append("| Image | Load (GB/s) | memcpy (GB/s) | Load / memcpy | Allocate and copy (GB/s) | What bounds it |")
    out.append("|---|---:|---:|---:|---:|---|")
    for size, label in ((1 << 20, "1 MiB"), (16 << 20, "16 MiB"), (64 << 20, "64 MiB")):
        load = r.get(f"BM_LoadFirmwareImage/{size}")
        mem = r.get(f"BM_Memcpy/{size}")["bytes_per_second"] / 1e9
        alloc = r.get(f"BM_AllocateAndCopy/{size}")["bytes_per_second"] / 1e9
        if load.get("status", 0) != 0:
            out.append(f"| {label} | refused | {mem:.2f} | | {alloc:.2f} | the simulated driver takes images of "
                       f"at most 16 MiB and refuses this one at once ({int(load['status'])}) in "
                       f"{ns(r.ns(f'BM_LoadFirmwareImage/{size}'))} ns, without a copy; no throughput to report |")
            continue
        rate = load["bytes_per_second"] / 1e9
        out.append(f"| {label} | {rate:.2f} | {mem:.2f} | {rate / mem:.2f} | {alloc:.2f} | the driver's copy of the "
                   "image into a fresh staging buffer (memory bandwidth, and the page faults of a new "
                   "allocation once the image outgrows the allocator's reuse); the library passes the "
                   "address and adds one request |")
    out.append("")

    out.append("### Growth\n")
    out.append("| Figure | Time (us) | Per device (us) | Ratio | What bounds it |")
    out.append("|---|---:|---:|---:|---|")
    per16 = r.ns("BM_OpenSession/16") / 16
    for n in (1, 16, 64, 256):
        t = r.ns(f"BM_OpenSession/{n}")
        out.append(f"| CabledPcie_OpenSession + CloseSession, {n} device{'s' if n > 1 else ''} | {t / 1e3:.1f} "
                   f"| {t / n / 1e3:.2f} | {t / n / per16:.2f}x of 16{' (the fixed cost of a session shows)' if n == 1 else ''} | one interface enumeration step, a "
                   "hardware-key open and three registry reads per device, in simwin's SetupAPI and registry |")
    per256 = r.ns("BM_OpenSession/256") / 256
    ratio = per256 / per16
    targets.append(("openSession cost per device at 256 devices within 1.5x of that at 16",
                    f"{per256 / 1e3:.2f} us vs {per16 / 1e3:.2f} us = {ratio:.2f}x",
                    verdict(ratio <= 1.5, f"{'under' if ratio <= 1.5 else 'over'} by {abs(ratio - 1.5):.2f}x")))
    first = r.ns("BM_OpenDeviceByDeviceIdentifier/index:0")
    last = r.ns("BM_OpenDeviceByDeviceIdentifier/index:255")
    out.append(f"| CabledPcie_OpenDeviceByDeviceIdentifier + CloseDevice, first of 256 | {first / 1e3:.1f} | | | "
               "reading the first device's bus numbers, then opening its interface (CreateFileA) |")
    out.append(f"| CabledPcie_OpenDeviceByDeviceIdentifier + CloseDevice, last of 256 | {last / 1e3:.1f} | "
               f"{last / 256 / 1e3:.2f} | {last / first:.1f}x of the first | the walk from the first device to "
               "the last (no enumeration is cached), the same per-device work as openSession |")
    one = r.ns("BM_HandleChoice/open:1")
    many = r.ns("BM_HandleChoice/open:1000")
    hratio = many / one
    out.append(f"| Handle choice: OpenSession + CloseSession with 1 session open (no devices) | {one / 1e3:.2f} | | | "
               "the enumeration of an empty device class and the session's map entry |")
    out.append(f"| Handle choice: the same with 1000 sessions open | {many / 1e3:.2f} | | {hratio:.1f}x of 1 | the "
               "same as with one: the smallest free handle comes from the heap of closed handles, and the "
               "lookups in the session map are a few levels deeper |")
    targets.append(("handle choice with 1000 sessions open under 2x the cost with 1",
                    f"{many / 1e3:.2f} us vs {one / 1e3:.2f} us = {hratio:.1f}x",
                    verdict(hratio < 2, f"{'under' if hratio < 2 else 'over'} by {abs(hratio - 2):.1f}x")))
    gd = r.ns("BM_GetDevices/256")
    out.append(f"| CabledPcie_GetDevices, 256 devices | {gd / 1e3:.2f} | {gd / 256 / 1e3:.4f} | | the in-order "
               "walk of the session's device map and one 16-bit store per device |")
    out.append("")

    out.append("### Threads\n")
    out.append("| Threads (own device each, one manager) | Total requests/s | vs one thread | What bounds it |")
    out.append("|---:|---:|---:|---|")
    base = report_threads.run_rate(r.get("BM_ThreadsReadingAttributes/real_time/threads:1"))
    for t in (1, 2, 4, 8, 16):
        rate = report_threads.run_rate(r.get(f"BM_ThreadsReadingAttributes/real_time/threads:{t}"))
        bound = ("one request at a time, uncontended lock" if t == 1 else
                 "the manager's lock, held for the whole request as designed: two threads take turns request "
                 "by request, one waiting in the section (spinning first) while the other works, and each "
                 "hand-over moves the section and the request's data between cores" if t == 2 else
                 "the same lock; with more threads one of them mostly has it to itself while the others sleep "
                 "in line (WaitOnAddress), called in one by one, the first in line after 1 ms, so hand-overs "
                 "are rare")
        out.append(f"| {t} | {rate / 1e6:.2f} M | {rate / base:.2f}x | {bound} |")
    r16 = report_threads.run_rate(r.get("BM_ThreadsReadingAttributes/real_time/threads:16")) / base
    targets.append(("16 threads keep at least 0.7x the requests per second of one thread", f"{r16:.2f}x",
                    verdict(r16 >= 0.7, f"{'above' if r16 >= 0.7 else 'below'} by {abs(r16 - 0.7):.2f}x")))
    out.append("")
    out.append(report_threads.simwin_threads_table(r, targets))

    out += shared_machine(r, targets)

    out += report_threads.targets_table("Targets (timed)", targets)
    return "\n".join(out)


def shared_machine(r, targets):
    """The shared machine: a request through the server against a bare ping-pong, throughput with the
    worst case, idle connections and a new process's list with an image staged."""
    out = ["### The shared machine\n"]
    out.append("Client processes on one `simwin serve`, each timing raw get-attribute requests on its own "
               "open device (the built-in machine's three devices in turn); process start and warm-up are "
               "not timed. The bare ping-pong is a process and a child of its own passing a 96-byte message "
               "(about a request's frame and its answer's) back and forth on a socket pair, measured in the "
               "same run. The longest request is the longest of any process in any repetition; least / most "
               "is the rate of the least served process over that of the most served one, its worst "
               "repetition beside the median.\n")
    out.append("| Client processes | Requests/s (all) | vs one process | Time per request of a process (us) "
               "| Longest request (us) | Least / most served (median, worst) | What bounds it |")
    out.append("|---:|---:|---:|---:|---:|---:|---|")
    name = "BM_SharedMachine_Requests/clients:{}/manual_time"
    shared_base = r.get(name.format(1))["items_per_second"]
    for n in (1, 4, 16):
        b = r.get(name.format(n))
        rate = b["items_per_second"]
        per = n / rate * 1e6
        longest = r.aggregate(name.format(n), "max")["longest_us"]
        least = r.aggregate(name.format(n), "min")["least_most"]
        bound = ("a socket round trip: the client's send, the server's loop decoding the request and "
                 "running the driver on the spot (the device takes no time), the answer with the value "
                 "and the completion in one frame, read by the calling thread itself" if n == 1 else
                 "the server's loop, on one thread (`serve --threads 1`, the default), serves every "
                 "connection: from a few processes on it is the bound, whatever the cores; requests to one "
                 "device run in order")
        out.append(f"| {n} | {rate / 1e3:.1f} k | {rate / shared_base:.2f}x | {per:.1f} | {longest:,.0f} "
                   f"| {b['least_most']:.2f}, {least:.2f} | {bound} |")
    ping_name = "BM_SharedMachine_BarePingPong/manual_time"
    ping = 1e9 / r.get(ping_name)["items_per_second"]
    ping_longest = r.aggregate(ping_name, "max")["longest_us"]
    out.append(f"| bare ping-pong | {1e6 / (ping / 1e3) / 1e3:.1f} k | | {ping / 1e3:.1f} | {ping_longest:,.0f} "
               "| | two wake-ups of blocked processes and two socket copies: the floor of any request "
               "through a server |")
    one = 1e9 / shared_base
    ratio = one / ping
    raw = r.ns("BM_GetAttributeU32_Raw")
    out.append("")
    out.append(f"One request through the server takes {one / 1e3:.1f} us, {ratio:.2f}x the bare ping-pong of "
               f"the same run ({ping / 1e3:.1f} us), against {ns(raw)} ns for the same raw request on a "
               "machine of the process's own: the price of a process boundary, which a request inside one "
               "process does not pay; the driver's work is the same in both.\n")
    targets.append(("one request through the server within 1.3x of a bare socket ping-pong",
                    f"{one / 1e3:.1f} us vs {ping / 1e3:.1f} us = {ratio:.3f}x",
                    verdict(ratio <= 1.3, f"{'under' if ratio <= 1.3 else 'over'} by {abs(ratio - 1.3):.3f}x")))

    idle_name = "BM_SharedMachine_IdleConnections/iterations:1/manual_time"
    idle = r.get(idle_name)
    idle_worst = r.aggregate(idle_name, "max")
    beside = 1e9 / idle["items_per_second"]
    out.append("| 1,000 idle connections | Figure |")
    out.append("|---|---:|")
    out.append(f"| the server's resident memory per idle connection (greeted, welcome taken) | "
               f"{idle['bytes_per_idle'] / 1024:.1f} KiB (worst {idle_worst['bytes_per_idle'] / 1024:.1f} KiB) |")
    out.append(f"| one process's request alone on the server (the best of 5 runs of 2,000) | {idle['alone_us']:.1f} us |")
    out.append(f"| the same beside the 1,000 idle connections (the best of 5 runs of 2,000) | {beside / 1e3:.1f} us "
               f"(longest {idle_worst['longest_us']:,.0f} us) |")
    out.append("")
    out.append("A connection costs its socket, a strand and a 512-byte inbox (a frame larger than that grows "
               "only with what comes); nothing of it runs while it says nothing, so the others are served "
               "as before.\n")
    targets.append(("1,000 idle connections leave the server serving others",
                    f"{beside / 1e3:.1f} us a request beside them, {idle['alone_us']:.1f} us alone",
                    verdict(beside <= 1.5 * idle["alone_us"] * 1e3,
                            f"{beside / (idle['alone_us'] * 1e3):.2f}x of alone")))

    list_name = "BM_SharedMachine_List/staged_mib:{}/real_time"
    bare = r.ns(list_name.format(0))
    staged = r.ns(list_name.format(16))
    list_ratio = staged / bare
    out.append("| `kestrelctl list`, a whole process | Time (ms) | Server's resident memory (MiB) |")
    out.append("|---|---:|---:|")
    out.append(f"| nothing staged | {bare / 1e6:.2f} | {r.get(list_name.format(0))['server_KiB'] / 1024:.1f} |")
    out.append(f"| a 16 MiB image staged on one device | {staged / 1e6:.2f} | "
               f"{r.get(list_name.format(16))['server_KiB'] / 1024:.1f} |")
    out.append("")
    out.append("A new process takes the machine without staged image bytes (the welcome is the same size "
               "with an image staged or not), so the staged image costs the server its memory only.\n")
    targets.append(("kestrelctl list with a 16 MiB image staged within 1.2x of its time without one",
                    f"{staged / 1e6:.2f} ms vs {bare / 1e6:.2f} ms = {list_ratio:.2f}x",
                    verdict(list_ratio <= 1.2,
                            f"{'under' if list_ratio <= 1.2 else 'over'} by {abs(list_ratio - 1.2):.2f}x")))
    return out


def summary(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise SystemExit(f"report: no instruction total in {path}")


def self_cost_by_object(path):
    """Instructions per shared object (self cost of its functions), from callgrind_annotate."""
    text = subprocess.run(["callgrind_annotate", "--threshold=100", path], check=True, capture_output=True,
                          text=True).stdout
    objects = {}
    for line in text.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\([^)]*\)\s+\S.*\[(.+)\]\s*$", line)
        if m:
            obj = os.path.basename(m.group(2))
            objects[obj] = objects.get(obj, 0) + int(m.group(1).replace(",", ""))
    return objects


# simwin calls that find their interface or device in the set by walking it.
SETUPAPI_LOOKUPS = ("SetupDiEnumDeviceInterfaces", "SetupDiGetDeviceInterfaceDetailA", "SetupDiOpenDevRegKey")


def inclusive_cost(path, function):
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path], check=True,
                          capture_output=True, text=True).stdout
    for line in text.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\([^)]*\)\s+\S*:" + re.escape(function) + r"\s", line)
        if m:
            return int(m.group(1).replace(",", ""))
    return 0


def collect(folder):
    with open(os.path.join(folder, "meta.json")) as f:
        data = json.load(f)
    data["counts"] = {}
    data["objects"] = {}
    for case in data["calls"]:
        data["counts"][case] = summary(os.path.join(folder, f"callgrind.out.{case}"))
    data["enumeration"] = {}
    for case in ("open-session-16", "open-session-256"):
        data["enumeration"][case] = {f: inclusive_cost(os.path.join(folder, f"callgrind.out.{case}"), f)
                                     for f in SETUPAPI_LOOKUPS}
    for case in ("get-u32", "set-u32", "get-utf8"):
        exported = self_cost_by_object(os.path.join(folder, f"callgrind.out.{case}"))
        raw = self_cost_by_object(os.path.join(folder, f"callgrind.out.{case}-raw"))
        data["objects"][case] = {o: exported.get(o, 0) - raw.get(o, 0) for o in set(exported) | set(raw)}
    return data


def callgrind_section(folder):
    data = collect(folder)
    calls = data["calls"]["get-u32"]
    empty = data["counts"]["empty"] / data["calls"]["empty"]
    per = {name: total / data["calls"][name] - empty for name, total in data["counts"].items()}
    out = ["## Instructions per call (callgrind)\n"]
    out.append(f"Machine: {machine()}. valgrind --tool=callgrind, collection on only around {calls} calls "
               f"after {data['warmup']} unmeasured ones, the instructions of the benchmark's empty loop "
               f"({empty:.0f} per call) taken off. Instruction counts "
               "do not depend on the load of the machine; the kernel's share of a system call is not counted.\n")
    out.append("| Request | Exported | Raw DeviceIoControl | Library's own | Target <= 150 | Where the library's own "
               "instructions go |")
    out.append("|---|---:|---:|---:|---|---|")
    targets = []
    for case, label in (("get-u32", "CabledPcie_GetAttributeU32"), ("set-u32", "CabledPcie_SetAttributeU32"),
                        ("get-utf8", "CabledPcie_GetAttributeUTF8 (64 bytes)")):
        own = per[case] - per[case + "-raw"]
        split = data.get("objects", {}).get(case, {})
        where = ", ".join(f"{obj} {n / calls:+.0f}" for obj, n in sorted(split.items(), key=lambda x: -abs(x[1]))
                          if abs(n / calls) >= 5)
        side = "under" if own <= 150 else "over"
        result = verdict(own <= 150, f"{abs(own - 150):.0f} {side}")
        out.append(f"| {label} | {per[case]:.0f} | {per[case + '-raw']:.0f} | {own:.0f} | {result} | {where} |")
        targets.append(label)
    out.append(f"| CabledPcie_GetAttributeU32 failing (-388841) | {per['failing']:.0f} | | | | the throw, the unwind "
               "and the JSON details |")
    out.append(f"| Linux ioctl (FIONREAD), user-space part only | {per['ioctl']:.0f} | | | | |")
    out.append("")
    out.append("| Session over N devices (OpenSession + CloseSession) | Instructions | Per device | "
               + " | ".join(f"{f}, per device" for f in SETUPAPI_LOOKUPS) + " | What bounds it |")
    out.append("|---|---:|---:|" + "---:|" * len(SETUPAPI_LOOKUPS) + "---|")
    for n in (16, 256):
        case = f"open-session-{n}"
        lookups = " | ".join(f"{data['enumeration'][case][f] / data['calls'][case] / n:,.0f}" for f in SETUPAPI_LOOKUPS)
        bound = ("per-device work: interface detail, hardware key and three registry reads" if n == 16 else
                 "the same per-device work as at 16: simwin finds interface i and its device by direct "
                 "index into the set, so the cost per device stays flat as N grows")
        out.append(f"| {n} devices | {per[case]:,.0f} | {per[case] / n:,.0f} | {lookups} | {bound} |")
    out.append("")
    out.append("The last column compares, per shared object, the instructions of the exported call with those "
               "of the raw call (positive: the exported call spends more there): libkestrel.so is the library "
               "itself (its lock's enter and leave with the look at its waiters and its owner's thread "
               "identifier, the device of the last lookup, the two status records, the request and its spare "
               "event, the calls between the layers); libsimwin.so the simulated platform's work for what the "
               "library asks beyond the raw call: the critical section (uncontended: one compare-exchange to "
               "enter, one exchange to leave), GetCurrentThreadId, and the event of the request's OVERLAPPED, "
               "which DeviceIoControl looks up beside the file (a second slot of the handle table under the same "
               "hold of its lock, and a reference to the event) and resets and sets without a lock; the raw call "
               "passes none.\n")
    return "\n".join(out)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in MARK:
        raise SystemExit(__doc__)
    mode, source, doc = sys.argv[1:]
    if mode == "timing":
        single_path = os.path.join(os.path.dirname(source), "bench-results-single.json")
        single = Results(single_path) if os.path.exists(single_path) else None
        section = timing_section(Results(source), single)
    elif mode == "callgrind":
        section = callgrind_section(source)
    elif mode == "python":
        section = report_python.python_section(source, machine())
    else:
        section = report_windows.windows_section(source, machine())
    text = ""
    if os.path.exists(doc):
        with open(doc) as f:
            text = f.read()
    sections = {}
    for name, (begin, end) in MARK.items():
        m = re.search(re.escape(begin) + r"\n(.*?)" + re.escape(end), text, re.S)
        option = "" if name == "timing" else f" --{name}"
        sections[name] = m.group(1) if m else f"Not measured yet: run `scripts/bench{option}`.\n"
    sections[mode] = section + "\n"
    head = ("# Performance\n\n"
            "What one request through libkestrel.so costs on the simulated machine, against the platform's "
            "own call and a real kernel round trip, and how cost grows with devices, sessions and threads. "
            "Written by `scripts/bench` (timed suite, bench/) and `scripts/bench --callgrind` (instruction "
            "counts), for kestrel.dll under Wine by `scripts/bench --windows` and for the Python binding by "
            "`scripts/bench --python`; do not edit by hand, except the Mended section at the end, which every "
            "mode keeps.\n\n")
    body = "".join(f"{MARK[n][0]}\n{sections[n]}{MARK[n][1]}\n\n" for n in MARK)
    # The record of mends (before and after) is written by hand and kept as it is.
    kept = re.search(re.escape(MENDED[0]) + r".*?" + re.escape(MENDED[1]), text, re.S)
    if kept:
        body += kept.group(0) + "\n"
    with open(doc, "w") as f:
        f.write(head + body.rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
