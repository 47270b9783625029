"""fork, as test runners use it: a multiprocessing pool made with fork and one made with spawn
after the parent has used kestrel, and a forked child that only calls sys.exit(). Each child is a
new process of the machine (doc/simwin-machine.md): it opens what it uses itself, and the
parent's session and device go on working. Nothing may hang: every wait here is bounded."""
from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

import support

PROGRAM = textwrap.dedent("""
    import json, multiprocessing, os, sys, time
    sys.path.insert(0, %(tests)r)
    import support
    hooks = support.Hooks()
    import kestrel

    def alias_of(device):
        with kestrel.Session() as session, session.device(device) as opened:
            return [len(session.devices()), opened.text("alias")]

    def report(value):
        print("RESULT " + json.dumps(value), flush=True)

    def wait_for(pid):
        for _ in range(3000):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"

    if __name__ == "__main__":
        with kestrel.Session() as session, session.device(0x0010) as device:
            device.set_text("alias", "parent")
            for method in ("fork", "spawn"):
                with multiprocessing.get_context(method).Pool(2) as pool:
                    report([method, pool.map_async(alias_of, [0x0010, 0x0100, 0x8011]).get(timeout=60)])
            # A forked child that only exits runs Python's own teardown (the objects it was handed
            # are finalised), then the library's.
            child = os.fork()
            if child == 0:
                sys.exit(0)
            report(["sys.exit", wait_for(child)])
            report(["parent", device.text("alias")])
        import gc
        gc.collect()
        counts = hooks.open_counts()
        counts.pop("criticalSections")
        report(counts)
""")


@pytest.mark.parametrize("shared", [True, False], ids=["shared machine", "machine of its own"])
def test_children_made_by_fork_and_by_spawn_complete(shared, server, tmp_path):
    program = tmp_path / "pool.py"  # spawn imports the main module again, so it is a file
    program.write_text(PROGRAM % {"tests": str(support.SOURCE / "tests")}, encoding="utf-8")
    env = support.clean_environment(SIMWIN_SERVER=server if shared else "off")
    done = subprocess.run([sys.executable, str(program)], capture_output=True, text=True, timeout=180, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    results = [json.loads(line[7:]) for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    # On the shared machine the children read what the parent set; with a machine of its own each
    # child starts with the built-in machine, as any new process does.
    parents = "parent" if shared else ""
    assert results == [
        ["fork", [[3, parents], [3, ""], [3, ""]]],
        ["spawn", [[3, parents], [3, ""], [3, ""]]],
        ["sys.exit", 0],
        ["parent", "parent"],
        {"files": 0, "events": 0, "threads": 0, "registryKeys": 0, "deviceInfoSets": 0, "pendingRequests": 0},
    ], done.stderr


POLLED = textwrap.dedent("""
    import os, sys, threading, time
    sys.path.insert(0, %(tests)r)
    import support
    hooks = support.Hooks()
    import kestrel

    hung = 0
    for _ in range(10):
        with kestrel.Session() as session, session.device(0x0010) as device:
            stop = False
            def poll():
                while not stop:
                    device.u32("link-width")
            poller = threading.Thread(target=poll)
            poller.start()
            time.sleep(0.02)
            child = os.fork()
            if child == 0:
                sys.exit(0)  # leaves both with blocks, which close the device and the session
            for _ in range(500):
                done, _status = os.waitpid(child, os.WNOHANG)
                if done == child:
                    break
                time.sleep(0.01)
            else:
                hung += 1
                os.kill(child, 9)
                os.waitpid(child, 0)
            stop = True
            poller.join()
    print("RESULT hung %%d" %% hung, flush=True)
""")


@pytest.mark.parametrize("shared", [True, False], ids=["shared machine", "machine of its own"])
def test_a_child_that_leaves_its_with_blocks_while_a_thread_polled_ends(shared, server, tmp_path):
    # The poller is inside a call, holding its session's lock, at nearly every fork; the child has
    # no such thread, and closing the session on its way out must not wait for it (each child is
    # given 5 s).
    program = tmp_path / "polled.py"
    program.write_text(POLLED % {"tests": str(support.SOURCE / "tests")}, encoding="utf-8")
    env = support.clean_environment(SIMWIN_SERVER=server if shared else "off")
    done = subprocess.run([sys.executable, str(program)], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "RESULT hung 0" in done.stdout.splitlines(), done.stdout + done.stderr
