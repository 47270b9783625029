"""On a shared machine (simwin serve on a socket of the test's own): a device unplugged from
outside during a session, and two processes that see one machine."""
from __future__ import annotations

import subprocess

import support


def simwin(socket, *arguments):
    done = subprocess.run([str(support.SIMWIN), *arguments, "--socket", socket], capture_output=True, text=True,
                          timeout=30, env=support.clean_environment())
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_an_unplug_during_a_session_raises_device_removed_error(server):
    process = support.step_by_step("""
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
    """, SIMWIN_SERVER=server)
    try:
        assert support.until_waiting(process) == ["KST2419A00412"]
        simwin(server, "unplug", "0x0010")
        support.go(process)
        assert support.until_waiting(process) == [
            ["DeviceRemovedError", -52020, "KESTREL_E_DEVICE_REMOVED", "platform", "get temperature on 0x0010"],
            "KESTREL_E_UNKNOWN_DEVICE",
            ["0x100", "0x8011"],
        ]
        simwin(server, "plug", "0x0010")
        support.go(process)
        assert support.finish(process) == [[["0x10", "0x100", "0x8011"], "KST2419A00412"]]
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
