"""A simulated machine that cannot be set up never ends the Python process: kestrel.Session()
raises a KestrelError (KESTREL_E_NOT_READY), simwin says why once on standard error naming the
variable and the file or socket (with the failing Session(), not at `import kestrel`, so pytest
shows it beside the error), and the next Session() after the mend works."""
from __future__ import annotations

import json
import os

import support

PROGRAM = """
    print("IMPORTED", file=sys.stderr, flush=True)
    try:
        kestrel.Session()
    except kestrel.KestrelError as error:
        report([error.status, error.name])
    try:
        kestrel.Session()
    except kestrel.KestrelError as error:
        report([error.status, error.name])
    wait()  # mended now
    with kestrel.Session() as session:
        report([hex(d.identifier) for d in session.devices()])
"""


def check(process, said, mend, devices):
    try:
        not_ready = [-52010, "KESTREL_E_NOT_READY"]
        assert support.until_waiting(process) == [not_ready, not_ready]
        mend()
        support.go(process)
        assert support.finish(process) == [devices]
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.err.count(said) == 1, process.err
    assert process.err.startswith("IMPORTED\n"), "said before the call that failed: " + process.err
    assert process.err.count("\n") == 2, process.err


def test_a_dead_server(tmp_path):
    os.chmod(tmp_path, 0o700)
    socket = str(tmp_path / "machine.sock")
    support.Server(socket).stop(kill=True)  # it leaves its socket behind
    process = support.step_by_step(PROGRAM, SIMWIN_SERVER=socket)
    servers = []
    try:
        check(process, "simwin: SIMWIN_SERVER=%s: no machine server on %s" % (socket, socket),
              lambda: servers.append(support.Server(socket)), ["0x10", "0x100", "0x8011"])
    finally:
        for server in servers:
            server.stop()


def test_a_bad_and_a_missing_machine_description(tmp_path):
    mended = json.dumps(support.machine(support.kestrel_node(0), bus=5))

    def write(path):
        if path.is_dir():
            path.rmdir()
        path.write_text(mended, encoding="utf-8")

    for name, broken in (("bad.json", '{"devices": [{"type": "kestrel"}]}'), ("missing.json", None),
                         ("a folder.json", "folder")):
        path = tmp_path / name
        if broken == "folder":
            path.mkdir()
        elif broken is not None:
            path.write_text(broken, encoding="utf-8")
        process = support.step_by_step(PROGRAM, SIMWIN_MACHINE=str(path))
        check(process, "simwin: SIMWIN_MACHINE: machine file '%s'" % path, lambda: write(path), ["0x500"])
