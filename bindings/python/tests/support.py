"""What the tests share: where the build is, the simulated machine's controls, machine
descriptions, and Python programs run in a process of their own (simwin picks its machine once
per process, so every other machine gets a process)."""
from __future__ import annotations

import ctypes
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
from typing import Any, Dict, List, Optional

SOURCE = pathlib.Path(__file__).resolve().parents[1]
REPOSITORY = SOURCE.parents[1]
BUILD = pathlib.Path(os.environ.get("KESTREL_TEST_BUILD", str(REPOSITORY / "build" / "linux")))
HOOKS = BUILD / "bindings" / "python" / "libkestrel_python_test_hooks.so"
KESTRELCTL = BUILD / "tools" / "kestrelctl" / "kestrelctl"
SIMWIN = BUILD / "simwin" / "tool" / "simwin"
CATALOGUE = REPOSITORY / "tools" / "catalogue" / "simulated-driver.json"
# Environment variables that choose a machine, a server or a library: a test sets its own.
CHOOSERS = ("SIMWIN_MACHINE", "SIMWIN_SERVER", "KESTREL_LIBRARY", "SIMWIN_DEBUG_OUTPUT")

COUNT_NAMES = ("files", "events", "threads", "registryKeys", "deviceInfoSets", "criticalSections", "pendingRequests")


class Hooks:
    """simwin's controls for the machine of this process (tests/hooks/simwinHooks.cpp)."""

    def __init__(self, path: pathlib.Path = HOOKS) -> None:
        self.lib = ctypes.CDLL(str(path))
        self.lib.kestrel_test_open_counts.argtypes = [ctypes.POINTER(ctypes.c_size_t)]
        self.lib.kestrel_test_find_serial.restype = ctypes.c_long
        self.lib.kestrel_test_find_serial.argtypes = [ctypes.c_char_p]
        self.lib.kestrel_test_device_count.restype = ctypes.c_size_t
        for name in ("unplug", "plug", "clear_script"):
            getattr(self.lib, "kestrel_test_" + name).argtypes = [ctypes.c_size_t]
        self.lib.kestrel_test_script_reply.argtypes = [ctypes.c_size_t, ctypes.c_int32, ctypes.c_uint32]
        self.lib.kestrel_test_script_call_failure.argtypes = [ctypes.c_size_t, ctypes.c_uint32]
        self.lib.kestrel_test_request_count.restype = ctypes.c_size_t
        self.lib.kestrel_test_last_request.argtypes = [ctypes.c_size_t, ctypes.POINTER(ctypes.c_uint32),
                                                       ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t)]

    def open_counts(self) -> Dict[str, int]:
        counts = (ctypes.c_size_t * len(COUNT_NAMES))()
        assert self.lib.kestrel_test_open_counts(counts) == 0
        return dict(zip(COUNT_NAMES, counts))

    def index_of(self, serial: str) -> int:
        index = self.lib.kestrel_test_find_serial(serial.encode())
        assert index >= 0, "no simulated device has the serial number %s" % serial
        return index

    def _ok(self, result: int, what: str) -> None:
        assert result == 0, "simwin control failed: " + what

    def unplug(self, index: int) -> None:
        self._ok(self.lib.kestrel_test_unplug(index), "unplug")

    def plug(self, index: int) -> None:
        self._ok(self.lib.kestrel_test_plug(index), "plug")

    def script_reply(self, index: int, status: int, size: int = 0) -> None:
        self._ok(self.lib.kestrel_test_script_reply(index, status, size), "script a reply")

    def script_call_failure(self, index: int, error: int) -> None:
        self._ok(self.lib.kestrel_test_script_call_failure(index, error), "script a call failure")

    def clear_script(self, index: int) -> None:
        self._ok(self.lib.kestrel_test_clear_script(index), "clear the script")

    def request_count(self) -> int:
        return self.lib.kestrel_test_request_count()

    def clear_request_logs(self) -> None:
        self.lib.kestrel_test_clear_request_logs()

    def last_request(self, index: int) -> "tuple[int, bytes]":
        code, size = ctypes.c_uint32(), ctypes.c_size_t()
        data = ctypes.create_string_buffer(64)
        self._ok(self.lib.kestrel_test_last_request(index, ctypes.byref(code), data, ctypes.byref(size)),
                 "read the request log")
        return code.value, data.raw[:size.value]


# ---- machine descriptions (doc/simwin-machine.md) -----------------------------------------------
def kestrel_node(device: int, function: int = 0, **state: Any) -> Dict[str, Any]:
    node = {"type": "kestrel", "device": device, "function": function}
    node.update(state)
    return node


def machine(*kestrels: Dict[str, Any], bus: int = 5) -> Dict[str, Any]:
    """A root bridge with root port 1c.0, whose secondary bus holds the given kestrel devices."""
    port = {"type": "pciBridge", "device": 0x1C, "function": 0, "secondaryBus": bus, "children": list(kestrels)}
    root = {"type": "rootBridge", "instanceId": "ACPI\\PNP0A08\\0", "bus": 0, "children": [port]}
    return {"description": "written by the Python binding's tests", "devices": [root]}


def many_devices_machine(buses: int, per_bus: int) -> Dict[str, Any]:
    """`buses` root ports, each with `per_bus` kestrel devices (8 functions to a device)."""
    ports = []
    for index in range(buses):
        kestrels = [kestrel_node(n // 8, n % 8) for n in range(per_bus)]
        ports.append({"type": "pciBridge", "device": index, "function": 0, "secondaryBus": index + 1,
                      "children": kestrels})
    root = {"type": "rootBridge", "instanceId": "ACPI\\PNP0A08\\0", "bus": 0, "children": ports}
    return {"description": "many devices", "devices": [root]}


# ---- programs in a process of their own --------------------------------------------------------
_PRELUDE = """
import json, sys
sys.path.insert(0, %(tests)r)
import support
hooks = support.Hooks()
import kestrel
def report(value):
    print("RESULT " + json.dumps(value))
"""

_EPILOGUE = """
import gc
gc.collect()
counts = hooks.open_counts()
counts.pop("criticalSections")
print("COUNTS " + json.dumps(counts))
"""


class Outcome:
    def __init__(self, completed: subprocess.CompletedProcess) -> None:
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.results: List[Any] = []
        self.counts: Optional[Dict[str, int]] = None
        for line in completed.stdout.splitlines():
            if line.startswith("RESULT "):
                self.results.append(json.loads(line[7:]))
            elif line.startswith("COUNTS "):
                self.counts = json.loads(line[7:])

    @property
    def result(self) -> Any:
        assert len(self.results) == 1, "expected one result:\n%s\n%s" % (self.stdout, self.stderr)
        return self.results[0]

    def check_nothing_open(self) -> None:
        assert self.counts is not None, "the program did not finish:\n%s\n%s" % (self.stdout, self.stderr)
        assert all(v == 0 for v in self.counts.values()), "left open: %s" % self.counts


def clean_environment(**settings: Optional[str]) -> Dict[str, str]:
    """This process's environment without the variables that choose a machine or a library, on
    a machine of the process's own (SIMWIN_SERVER=off: never a server the user runs), with
    `settings` added."""
    env = {k: v for k, v in os.environ.items() if k not in CHOOSERS}
    env["SIMWIN_SERVER"] = "off"
    for key, value in settings.items():
        if value is not None:
            env[key] = value
    return env


def run_python(code: str, machine_description: Optional[Dict[str, Any]] = None, tmp_path: Optional[pathlib.Path] = None,
               env: Optional[Dict[str, str]] = None, with_hooks: bool = True, timeout: float = 120) -> Outcome:
    """Runs code in a new Python process (on the machine described, else the built-in one) and
    collects what it report()s; with_hooks also loads simwin's controls and counts what is
    still open at the end."""
    settings = dict(env or {})
    if machine_description is not None:
        assert tmp_path is not None
        path = tmp_path / "machine.json"
        path.write_text(json.dumps(machine_description, indent=1), encoding="utf-8")
        settings["SIMWIN_MACHINE"] = str(path)
    program = textwrap.dedent(code)
    if with_hooks:
        program = _PRELUDE % {"tests": str(pathlib.Path(__file__).parent)} + program + _EPILOGUE
    completed = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=timeout,
                               env=clean_environment(**settings))
    return Outcome(completed)


def kestrelctl(*arguments: str, env: Optional[Dict[str, str]] = None, timeout: float = 60) -> subprocess.CompletedProcess:
    """kestrelctl of the build, in a process of its own."""
    return subprocess.run([str(KESTRELCTL), *arguments], capture_output=True, text=True, timeout=timeout,
                          env=clean_environment(**(env or {})))


# ---- the shared machine ---------------------------------------------------------------------------
class Server:
    """simwin serve with the built-in machine on `socket` (default: one in a private folder of its
    own, removed at stop()); ready when made."""

    def __init__(self, socket: Optional[str] = None) -> None:
        self.folder = None
        if socket is None:
            self.folder = tempfile.mkdtemp(prefix="kestrel-py-")  # mode 0700, as the server demands
            socket = os.path.join(self.folder, "machine.sock")
        self.socket = socket
        self.process = subprocess.Popen([str(SIMWIN), "serve", "--socket", socket], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=clean_environment())
        line = self.process.stdout.readline()
        if "machine server on %s" % socket not in line:
            self.stop()
            raise AssertionError("simwin serve did not start: " + line)

    def stop(self, kill: bool = False) -> None:
        if kill:
            self.process.kill()
        else:
            self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)


def step_by_step(code: str, **settings: Optional[str]) -> subprocess.Popen:
    """A Python process (its environment: clean_environment(**settings)) that waits for a line
    on its standard input at each wait(); returns it running."""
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
                            env=clean_environment(**settings))


def until_waiting(process: subprocess.Popen) -> List[Any]:
    results = []
    for line in process.stdout:
        if line.startswith("RESULT "):
            results.append(json.loads(line[7:]))
        if line.startswith("WAITING"):
            return results
    raise AssertionError("the program ended early: " + process.stderr.read())


def go(process: subprocess.Popen) -> None:
    process.stdin.write("go\n")
    process.stdin.flush()


def finish(process: subprocess.Popen) -> List[Any]:
    """The rest of what the process reports, once it has ended with nothing open; what it wrote
    on standard error is left in process.err."""
    process.stdin.close()
    results = [json.loads(line[7:]) for line in process.stdout if line.startswith("RESULT ")]
    process.err = process.stderr.read()
    assert process.wait(timeout=60) == 0, process.err
    process.stdout.close()
    process.stderr.close()
    assert results and all(v == 0 for v in results[-1].values()), "left open: %s" % results
    return results[:-1]
