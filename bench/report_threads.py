"""The simwin threads runs of bench/threads_bench.cpp beyond the first table: the raw call beside,
and a simulated driver that takes 2 us a request; for bench/report.py."""

THREADS = (1, 2, 4, 8, 16)


def verdict(met, how):
    return ("met" if met else "**missed**") + f" ({how})"


def targets_table(title, targets):
    """The lines of a report's targets table: (target, measured, result) per row."""
    lines = [f"### {title}\n", "| Target | Measured | Result |", "|---|---|---|"]
    lines += [f"| {t[0]} | {t[1]} | {t[2]} |" for t in targets]
    return lines + [""]


def rate(value):
    return f"{value / 1e6:.2f} M" if value >= 1e5 else f"{value / 1e3:.1f} k"


def run_rate(bench):
    """Requests per second of a threads run over its whole time. Every thread makes the same number of
    requests, so Google Benchmark's items_per_second (over the mean of the threads' times) says more than
    the run did when a lock lets some threads finish early; kept as the fallback for older results."""
    return bench.get("requests_per_second", bench["items_per_second"])


def simwin_threads_table(r, targets):
    """The simwin threads runs with the raw call beside and with a 2 us driver (bench/threads_bench.cpp)."""
    out = ["### Threads with a driver latency, and the raw call beside\n"]
    out.append("The same runs at once and with a simulated driver that takes 2 us a request (requestLatencyUs "
               "of the machine description, which simwin busy-waits up to 100 us; each thread's device has its "
               "own queue, so only the manager's lock is shared). Requests per second over the run's whole time, "
               "CPU per request the CPU time of all its threads (CLOCK_THREAD_CPUTIME_ID) over its requests.\n")
    out.append("| Driver | Threads | Exported requests/s | vs one thread | CPU per request (ns) | Raw requests/s "
               "| Raw vs one thread | Raw CPU per request (ns) |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    for suffix, label in (("", "at once"), ("_Latency2us", "2 us")):
        name = "BM_ThreadsReadingAttributes" + suffix
        raw = name + ("Raw" if suffix else "_Raw")

        def get(bench, n):
            return r.get(f"{bench}/real_time/threads:{n}")
        base = run_rate(get(name, 1))
        raw_base = run_rate(get(raw, 1))
        for n in THREADS:
            e = get(name, n)
            w = get(raw, n)
            out.append(f"| {label} | {n} | {rate(run_rate(e))} | {run_rate(e) / base:.2f}x "
                       f"| {e['cpu_ns_per_request']:,.0f} | {rate(run_rate(w))} "
                       f"| {run_rate(w) / raw_base:.2f}x | {w['cpu_ns_per_request']:,.0f} |")
        if suffix:
            ratio = run_rate(get(name, 16)) / base
            targets.append(("with a 2 us driver, 16 threads keep >= 0.8x the requests per second of one",
                            f"{ratio:.2f}x, {get(name, 16)['cpu_ns_per_request']:,.0f} ns CPU per request "
                            f"(one thread: {get(name, 1)['cpu_ns_per_request']:,.0f} ns)",
                            verdict(ratio >= 0.8, f"{'above' if ratio >= 0.8 else 'below'} by "
                                                  f"{abs(ratio - 0.8):.2f}x")))
    out.append("")
    out.append("What bounds it: the manager's lock, held across the request. At most one waiter waits in "
               "simwin's EnterCriticalSection (spin count 400, then the futex), the others sleep in line on "
               "WaitOnAddress (a futex in simwin) and are called in one by one; a thread that comes back while "
               "one is lined up goes behind it. With more than two threads one of them mostly has the lock to "
               "itself, so the rate stays near one thread's and CPU per request near one thread's; two threads "
               "take turns request by request, and each hand-over moves the section and the request's data "
               "between cores, which with the driver at once costs more than the request. The raw call takes "
               "no lock of the library's; at once it stops scaling on simwin's own locks (handle table, the "
               "driver's state).\n")
    return "\n".join(out)
