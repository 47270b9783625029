"""The Windows-build section of doc/performance.md (scripts/bench --windows), for bench/report.py."""
import json
import os
import statistics

from report_threads import THREADS, rate, targets_table, verdict

DRIVERS = (
    ("stub-at-once", "driver stub that answers at once",
     "the manager's lock, held across the request: requests run one at a time and every hand-over "
     "moves the lock and the request's data between cores. A waiter spins in the library "
     "(TryEnterCriticalSection on a section that looks free, the processor yielded every 64 tries) as long "
     "as the section keeps changing hands, so none sleeps on it and Wine never hands the section to a "
     "sleeper, which made every hand-over a wake-up. What is left is "
     "the cache line of the section and of the request's data moving between cores, which is why the "
     "figures swing by a factor of about four between runs with where the scheduler puts the threads (most "
     "likely whether they share one core complex of the EPYC), and the waiters' spinning, which is the CPU per request "
     "growing with the threads. The raw call has no lock and scales with the cores"),
    ("stub-busy-wait", "driver stub that busy-waits {wait} us (a kernel round trip on real hardware)",
     "the same lock, now held {wait} us a request. The waiters spin through the request (the section "
     "changes hands every {wait} us, so none gives up and sleeps) and the next owner takes the section the "
     "moment it is left, without a wake-up; a hand-over costs the cache-line moves. At 16 threads every "
     "thread spins or works (about 14 cores busy) beside the other work on this 15-core machine, so now and "
     "then a spinner takes the owner's core, which is the step below 0.8x there. CPU per request is about the "
     "threads times the request's time: every waiter spins while one works, the price of not sleeping. Which "
     "waiter gets the section is left to chance, as on Windows, and the least served thread gets a few "
     "percent of the requests of the most served one"),
    ("wine-test-driver", "the Wine test driver (tests/wine, kestreltest.sys in winedevice.exe)",
     "Wine's way to a kernel driver: each request goes from the calling process through the wineserver "
     "to winedevice.exe and back, and the wineserver and winedevice.exe together spend about as much "
     "CPU time as the request takes; the wineserver serves one request at a time, so even the raw calls "
     "do not scale. A waiter of the library's lock sleeps once the section has not changed hands for about "
     "10 us (the owner is in a long request), so the lock's spinning adds a few tens of us of CPU per "
     "request here and costs little beside the request"),
)


# From a perf profile of the single-thread GetAttributeU32 loop (kestrel.dll's addresses resolved
# with its PDB); shares of the exported call's user-mode cycles.
OWN_BOUND = ("the library's own work, three interlocked instructions above all: Wine's "
             "RtlTryEnterCriticalSection and RtlLeaveCriticalSection (about two fifths of the cycles, mostly their "
             "two interlocked instructions) and the proxy's claim of its spare event (one atomic exchange, about "
             "a quarter); then the two map lookups, the status records and the calls between the layers. The "
             "three read-modify-writes cost about 4 ns each here, behind the request's stores")


def us(value):
    return f"{value:,.0f}" if value >= 100 else f"{value:.2f}"


class WineResults:
    def __init__(self, folder):
        with open(os.path.join(folder, "results.json")) as f:
            self.data = json.load(f)
        self.meta = {}
        meta = os.path.join(folder, "meta.json")
        if os.path.exists(meta):
            with open(meta) as f:
                self.meta = json.load(f)
        self.cases = {}
        for c in self.data["cases"]:
            self.cases[(c["driver"], c["path"], c["call"], c["threads"])] = c["runs"]

    def runs(self, driver, path, call, threads):
        key = (driver, path, call, threads)
        if key not in self.cases or not self.cases[key]:
            raise SystemExit(f"report: no Windows-build result for {key}")
        return self.cases[key]

    def single(self, call, path):
        return statistics.median(r["ns"] for r in self.runs("stub-at-once", path, call, 0))

    def threads(self, driver, path, n):
        runs = self.runs(driver, path, "GetAttributeU32", n)

        def med(f):
            return statistics.median(f(r) for r in runs)
        return {
            "rate": med(lambda r: r["requests"] / r["seconds"]),
            "cpu": med(lambda r: r["process_cpu"] / r["requests"] * 1e6),
            "cores": med(lambda r: r["process_cpu"] / r["seconds"]),
            "server": med(lambda r: max(r["server_cpu"], 0) / r["requests"] * 1e6),
            "wine": med(lambda r: max(r["wine_cpu"], 0) / r["requests"] * 1e6),
            "fair": med(lambda r: r["fewest"] / r["most"] if r["most"] else 0),
        }


def windows_section(folder, machine):
    r = WineResults(folder)
    d = r.data
    wait = f"{d['busy_wait_us']:g}"
    driven = min(run["requests"] for run in r.runs("wine-test-driver", "exported", "GetAttributeU32", 1))
    tick = 0.01 / max(driven, 1) * 1e6
    out = ["## kestrel.dll under Wine (Windows build)\n"]
    out.append(
        f"Machine: {machine}; {r.meta.get('wine', 'Wine')}. kestrel.dll of the MinGW configuration "
        f"({r.meta.get('compiler', 'MinGW-w64')}, Release), driven by bench/windows (kestrelWineBench.exe, "
        "timed with QueryPerformanceCounter). The benchmark opens a session and the "
        f"{d['devices']} test devices that scripts/wine-bench installs with the Wine test driver for real, then "
        "points kestrel.dll's DeviceIoControl import at a driver stub in its own process: one that answers "
        f"at once, or one that first busy-waits {wait} us on QueryPerformanceCounter. The raw call is the same "
        "request made by the benchmark itself through a function pointer (as the DLL calls through its import "
        "slot), with no lock; each thread has a device of its own. "
        f"Each figure is the median of {d['repetitions']} repetitions of {d['budget']:g} s, all cases in a "
        "new random order in each repetition. CPU time: this process from GetProcessTimes; the wineserver and "
        "the prefix's other Wine processes (winedevice.exe, which hosts the test driver, services, plugplay) "
        f"from their /proc/<pid>/stat; all in the kernel's 10 ms ticks, so a figure is good to one tick over the "
        f"run's requests (about {tick:.0f} us a request in the test driver's runs, far finer with the stubs). "
        "This machine is shared with other work, and threads beyond its free cores compete with it.\n")

    out.append("### One request, driver stub that answers at once\n")
    out.append("| Request | Exported (ns) | Raw stubbed call (ns) | Library's own (ns) | Target <= 15 ns | "
               "What bounds it |")
    out.append("|---|---:|---:|---:|---|---|")
    targets = []
    for call in ("GetAttributeU32", "SetAttributeU32"):
        exported = r.single(call, "exported")
        raw = r.single(call, "raw")
        own = exported - raw
        result = verdict(own <= 15, f"{abs(own - 15):.1f} ns {'under' if own <= 15 else 'over'}")
        out.append(f"| CabledPcie_{call} | {exported:.1f} | {raw:.1f} | {own:.1f} | {result} | {OWN_BOUND} |")
        if call == "GetAttributeU32":
            targets.append(("CabledPcie_GetAttributeU32: library's own time <= 15 ns", f"{own:.1f} ns",
                            result))
    out.append("")

    for driver, title, bound in DRIVERS:
        out.append(f"### Threads, {title.format(wait=wait)}\n")
        out.append("| Threads | Exported requests/s | vs one thread | CPU per request (us) | Cores busy "
                   "| Least / most served thread | wineserver CPU per request (us) | Other Wine processes' CPU "
                   "per request (us) | Raw requests/s | Raw vs one thread | Raw CPU per request (us) |")
        out.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        base = r.threads(driver, "exported", 1)["rate"]
        raw_base = r.threads(driver, "raw", 1)["rate"]
        for n in THREADS:
            e = r.threads(driver, "exported", n)
            w = r.threads(driver, "raw", n)
            out.append(f"| {n} | {rate(e['rate'])} | {e['rate'] / base:.2f}x | {us(e['cpu'])} | {e['cores']:.1f} "
                       f"| {e['fair']:.2f} | {us(e['server'])} | {us(e['wine'])} | {rate(w['rate'])} "
                       f"| {w['rate'] / raw_base:.2f}x | {us(w['cpu'])} |")
        out.append("")
        out.append(f"What bounds it: {bound.format(wait=wait)}.\n")
        if driver == "stub-busy-wait":
            ratio = r.threads(driver, "exported", 16)["rate"] / base
            targets.append((f"with the {wait} us stub, 16 threads keep >= 0.8x the requests per second of one",
                            f"{ratio:.2f}x, {us(r.threads(driver, 'exported', 16)['cpu'])} us CPU per request "
                            f"(one thread: {us(r.threads(driver, 'exported', 1)['cpu'])} us)",
                            verdict(ratio >= 0.8, f"{'above' if ratio >= 0.8 else 'below'} by "
                                                  f"{abs(ratio - 0.8):.2f}x")))
    out += targets_table("Targets (Windows build)", targets)
    return "\n".join(out)
