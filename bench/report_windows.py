"""The Windows-build section of doc/performance.md (scripts/bench --windows), for bench/report.py."""
import json
import os
import statistics

from report_threads import THREADS, rate, targets_table, verdict

DRIVERS = (
    ("stub-at-once", "driver stub that answers at once",
     "the manager's lock, held across the request. With more threads than two, one thread mostly has the "
     "lock to itself while the others sleep in line, called in one by one (the first in line after 1 ms), so "
     "requests run back to back on one core and the figures stay near one thread's; two threads take turns "
     "request by request, one waiting in the section while the other works, and every hand-over moves the "
     "section and the request's data between cores, which costs more than a request that answers at once. "
     "The raw call has no lock and scales with the cores"),
    ("stub-busy-wait", "driver stub that busy-waits {wait} us (a kernel round trip on real hardware)",
     "the same lock, now held {wait} us a request. At most one waiter spins (in EnterCriticalSection, whose "
     "spin count is 400 where the process may run on more than one processor, 0 on one) and the others sleep "
     "on a word of their own, so CPU per request stays within about two threads' worth whatever the threads; "
     "the one that spins takes the section the moment it is left, without a wake-up. Every 1 ms the first "
     "sleeper in line is called in and a thread awake gives its place to it, and once a called sleeper has "
     "been on its way 100 us (no processor for it) the threads awake line up too, so no thread is left out "
     "for long (the least / most served column, and the lock's own section below)"),
    ("wine-test-driver", "the Wine test driver (tests/wine, kestreltest.sys in winedevice.exe)",
     "Wine's way to a kernel driver: each request goes from the calling process through the wineserver "
     "to winedevice.exe and back, and the wineserver and winedevice.exe together spend about as much "
     "CPU time as the request takes; the wineserver serves one request at a time, so even the raw calls "
     "do not scale. The lock's candidate spins about 10 us and then sleeps in the section until it is left; "
     "the others sleep in line"),
)


# From a perf profile of the single-thread GetAttributeU32 loop (kestrel.dll's addresses resolved
# with its PDB); shares of the exported call's user-mode cycles.
OWN_BOUND = ("the library's own work, two interlocked instructions above all: Wine's "
             "RtlTryEnterCriticalSection and RtlLeaveCriticalSection, which the design keeps (a critical section "
             "held across the request, about 10 ns of it); then the lock's look at its waiters and its owner's "
             "thread identifier, the device of the last lookup, the status records and the calls between the "
             "layers. The proxy takes its spare event with plain stores (the manager serialises its requests) "
             "and keeps the device alive across a re-entrant close without a reference count")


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


LOCK_DRIVERS = (("stub-busy-wait", "the 2 us stub"), ("wine-test-driver", "the Wine test driver"))


def lock_runs(folder):
    path = os.path.join(folder, "lock.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def lock_section(lock, wait, targets):
    """The lock under contention: the shipped DLL beside the plain-critical-section build, at 1, 2 and
    all cores, alone and beside two CPU-bound processes (scripts/wine-bench --lock)."""
    runs = lock["runs"]
    cores = sorted({r["cores"] for r in runs})
    repetitions = max(r["repetition"] for r in runs)
    budget = runs[0]["result"]["budget"]

    def cases(build, n_cores, load, driver, threads):
        found = []
        for r in runs:
            if (r["build"], r["cores"], r["neighbours"]) != (build, n_cores, load):
                continue
            for c in r["result"]["cases"]:
                if c["driver"] == driver and c["threads"] == threads:
                    found += c["runs"]
        if not found:
            raise SystemExit(f"report: no lock result for {build}, {n_cores} cores, {load} neighbours, {driver}, "
                             f"{threads} threads")
        return found

    def figures(build, n_cores, load, driver, threads):
        rs = cases(build, n_cores, load, driver, threads)
        return {
            "rate": statistics.median(r["requests"] / r["seconds"] for r in rs),
            "cpu": statistics.median(r["process_cpu"] / r["requests"] * 1e6 for r in rs),
            "longest": max(r["longest_us"] for r in rs) / 1e3,
            "p999": statistics.median(r["p999_us"] for r in rs) / 1e3,
            "fair": min(r["fewest"] / r["most"] if r["most"] else 0 for r in rs),
            "fewest": min(r["fewest"] for r in rs),
            "most": max(r["most"] for r in rs),
        }

    def ms(value):
        return f"{value:,.1f}" if value >= 10 else f"{value:.2f}"

    out = ["### The lock under contention\n"]
    out.append(
        "The same benchmark program with this kestrel.dll (the library) and with a build of the same sources whose "
        "lock is a plain critical section (EnterCriticalSection with a spin count of 4000, bench/windows/plain), in "
        f"turn in each of {repetitions} repetitions of {budget:g} s, every request timed (the processor's time-stamp "
        "counter around each call). The process is held to one core, to two cores (the machine's last ones) and "
        "to all cores with taskset, alone and again beside two CPU-bound processes (shell loops) on the same cores. "
        "Requests per second, CPU per request and the 99.9th percentile are medians over the repetitions; the "
        "longest call and the fewest / most calls of a thread are the worst of them. Each cell gives the library's "
        "figure, then the plain build's.\n")
    for driver, label in LOCK_DRIVERS:
        for load in (0, 2):
            out.append(f"#### {label}, {'alone' if load == 0 else 'beside two CPU-bound processes'}\n")
            out.append("| Cores | Threads | Requests/s | vs one thread | CPU per request (us) | Longest call (ms) "
                       "| 99.9th percentile (ms) | Fewest / most calls of a thread |")
            out.append("|---:|---:|---|---|---|---|---|---|")
            for n_cores in cores:
                base = {b: figures(b, n_cores, load, driver, 1)["rate"] for b in ("library", "plain")}
                for threads in (1, 2, 16):
                    f = {b: figures(b, n_cores, load, driver, threads) for b in ("library", "plain")}
                    cell = lambda key, fmt: " / ".join(fmt(f[b][key]) for b in ("library", "plain"))
                    versus = " / ".join(f"{f[b]['rate'] / base[b]:.2f}x" for b in ("library", "plain"))
                    fair = " / ".join(f"{f[b]['fair']:.2f}" for b in ("library", "plain"))
                    out.append(f"| {n_cores} | {threads} | {cell('rate', rate)} | {versus} | {cell('cpu', us)} "
                               f"| {cell('longest', ms)} | {cell('p999', ms)} | {fair} |")
            out.append("")
    one = min(cores)
    lib = figures("library", one, 0, "stub-busy-wait", 16)
    plain = figures("plain", one, 0, "stub-busy-wait", 16)
    targets.append((f"16 threads on one core, {wait} us stub: longest call within 1.5x of the plain build's",
                    f"{lib['longest']:,.1f} ms against {plain['longest']:,.1f} ms "
                    f"= {lib['longest'] / plain['longest']:.2f}x",
                    verdict(lib["longest"] <= 1.5 * plain["longest"],
                            f"{'within' if lib['longest'] <= 1.5 * plain['longest'] else 'over'} by "
                            f"{abs(1.5 - lib['longest'] / plain['longest']):.2f}x")))
    targets.append((f"16 threads on one core, {wait} us stub: the least served thread makes at least a third of "
                    "the most served one's calls",
                    f"{lib['fair']:.2f} (plain build: {plain['fair']:.2f})",
                    verdict(lib["fair"] >= 1 / 3, f"{'above' if lib['fair'] >= 1 / 3 else 'below'} by "
                                                  f"{abs(lib['fair'] - 1 / 3):.2f}")))
    out.append(
        "What it shows: with a plain critical section a thread that leaves the section and comes back at once "
        "takes it again, so on one core a thread can wait the whole run while another makes every request, and "
        "on more cores every waiter spins or sleeps in the section and each hand-over to a sleeper is a "
        "wake-up. The library's lock keeps at most one waiter spinning (none on one core), the rest asleep in "
        "the order they came, and hands the section round every millisecond; a sleeper it calls in that finds "
        "no processor (one core, or cores busy with other work) has the section and a processor left to it "
        "after 100 us, instead of waiting while the thread that keeps the section makes every request. So "
        "the least served thread stays near the most served one and no call waits much longer than the "
        "threads ahead of it take; "
        "beside CPU-bound processes its sleeping threads leave the cores to them, which is the lower rate "
        f"there. Load average after the runs: {' '.join(lock.get('loadavg_after', []))}.\n")
    return out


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
            cpu16 = r.threads(driver, "exported", 16)["cpu"]
            cpu1 = r.threads(driver, "exported", 1)["cpu"]
            # A short run may spend less than one of the kernel's 10 ms ticks in one thread: no
            # CPU figure to compare with then.
            cpu_ratio = cpu16 / cpu1 if cpu1 > 0 else float("inf")
            met = ratio >= 0.8 and cpu16 <= 3 * cpu1
            targets.append((f"with the {wait} us stub, 16 threads keep >= 0.8x the requests per second of one, at "
                            "no more than 3x its CPU per request",
                            f"{ratio:.2f}x, {us(cpu16)} us CPU per request = {cpu_ratio:.1f}x "
                            f"(one thread: {us(cpu1)} us)",
                            verdict(met, f"{ratio - 0.8:+.2f}x on the rate, {cpu_ratio - 3:+.1f}x on the CPU")))
    lock = lock_runs(folder)
    if lock is not None:
        out += lock_section(lock, wait, targets)
    out += targets_table("Targets (Windows build)", targets)
    return "\n".join(out)
