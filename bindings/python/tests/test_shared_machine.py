"""On a shared machine (simwin serve on a socket of the test's own): a device unplugged from
outside during a session, and two processes that see one machine."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import support


@pytest.fixture
def server():
    """A simwin server with the built-in machine on a private socket, stopped on every path."""
    folder = tempfile.mkdtemp(prefix="kestrel-py-")  # mode 0700, as the server demands
    socket = os.path.join(folder, "machine.sock")
    process = subprocess.Popen([str(support.SIMWIN), "serve", "--socket", socket], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=support.clean_environment())
    try:
        line = process.stdout.readline()
        assert "machine server on %s" % socket in line, line + process.stderr.read()
        yield socket
    finally:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()
        process.stderr.close()
        shutil.rmtree(folder, ignore_errors=True)


def simwin(socket, *arguments):
    done = subprocess.run([str(support.SIMWIN), *arguments, "--socket", socket], capture_output=True, text=True,
                          timeout=30, env=support.clean_environment())
    assert done.returncode == 0, done.stderr
    return done.stdout


def step_by_step(socket, code):
    """A Python process on the server's machine that waits for a line on its standard input at
    each wait(); returns it running."""
    prelude = textwrap.dedent("""
        import json, sys
        sys.path.insert(0, %r)
        import support
        hooks = support.Hooks()
        import kestrel
        def report(value):
            print("RESULT " + json.dumps(value), flush=True)
        def wait():
            print("WAITING", flush=True)
            assert sys.stdin.readline() == "go\\n"
    """) % os.path.dirname(__file__)
    epilogue = textwrap.dedent("""
        import gc
        gc.collect()
        counts = hooks.open_counts()
        counts.pop("criticalSections")
        report(counts)
    """)
    return subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent(code) + epilogue], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=support.clean_environment(SIMWIN_SERVER=socket))


def until_waiting(process):
    results = []
    for line in process.stdout:
        if line.startswith("RESULT "):
            results.append(json.loads(line[7:]))
        if line.startswith("WAITING"):
            return results
    raise AssertionError("the program ended early: " + process.stderr.read())


def go(process):
    process.stdin.write("go\n")
    process.stdin.flush()


def finish(process):
    process.stdin.close()
    results = [json.loads(line[7:]) for line in process.stdout if line.startswith("RESULT ")]
    assert process.wait(timeout=60) == 0, process.stderr.read()
    process.stdout.close()
    process.stderr.close()
    assert results and all(v == 0 for v in results[-1].values()), "left open: %s" % results
    return results[:-1]


def test_an_unplug_during_a_session_raises_device_removed_error(server):
    process = step_by_step(server, """
        with kestrel.Session() as session:
            device = session.device(0x0010)
            report(device.text("serial-number"))
            wait()  # unplugged now
            try:
                device.u32("temperature")
            except kestrel.DeviceRemovedError as error:
                report([type(error).__name__, error.status, error.name, error.source, error.operation])
            device.close()
            try:
                device.open()
            except kestrel.UnknownDeviceError as error:
                report(error.name)
            with kestrel.Session() as later:
                report([hex(d.identifier) for d in later.devices()])
            wait()  # plugged back
            with kestrel.Session() as again, again.device(0x0010) as back:
                report([[hex(d.identifier) for d in again.devices()], back.text("serial-number")])
    """)
    try:
        assert until_waiting(process) == ["KST2419A00412"]
        simwin(server, "unplug", "0x0010")
        go(process)
        assert until_waiting(process) == [
            ["DeviceRemovedError", -52020, "KESTREL_E_DEVICE_REMOVED", "platform", "get temperature on 0x0010"],
            "KESTREL_E_UNKNOWN_DEVICE",
            ["0x100", "0x8011"],
        ]
        simwin(server, "plug", "0x0010")
        go(process)
        assert finish(process) == [[["0x10", "0x100", "0x8011"], "KST2419A00412"]]
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def test_two_processes_see_one_machine(server):
    writer = support.run_python("""
        with kestrel.Session() as session, session.device_at("01:00.0") as device:
            device.set_text("alias", "rack4-top")
            device.load_firmware(bytes(range(200)), "4.0.0")
    """, env={"SIMWIN_SERVER": server})
    assert writer.returncode == 0, writer.stderr
    writer.check_nothing_open()
    reader = support.run_python("""
        with kestrel.Session() as session, session.device_at("01:00.0") as device:
            report([device.text("alias"), device.text("pending-firmware-version")])
            device.apply_firmware()
            report(device.text("firmware-version"))
    """, env={"SIMWIN_SERVER": server})
    assert reader.results == [["rack4-top", "4.0.0"], "4.0.0"], reader.stderr
    reader.check_nothing_open()
