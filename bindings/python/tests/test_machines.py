"""One test per machine description that matters, each in a Python process of its own (simwin
reads SIMWIN_MACHINE once per process), each ending with nothing open."""
from __future__ import annotations

from support import kestrel_node, machine, many_devices_machine, run_python


def test_an_empty_machine_has_no_devices(tmp_path):
    outcome = run_python("""
        with kestrel.Session() as session:
            report([d.identifier for d in session.devices()])
            try:
                session.device_at("05:00.0")
            except kestrel.UnknownDeviceError as error:
                report(error.name)
    """, machine(), tmp_path)
    assert outcome.results == [[], "KESTREL_E_UNKNOWN_DEVICE"], outcome.stderr
    outcome.check_nothing_open()


def test_many_devices_are_all_listed_and_opened(tmp_path):
    outcome = run_python("""
        with kestrel.Session() as session:
            devices = session.devices()
            serials = set()
            for device in devices:
                with device.open():
                    serials.add(device.text("serial-number"))
            with session.device_at("02:1f.7") as last:
                report([len(devices), devices[0].location, devices[-1].location, len(serials),
                        last.u32("link-width")])
    """, many_devices_machine(buses=2, per_bus=256), tmp_path)
    assert outcome.result == [512, "01:00.0", "02:1f.7", 512, 16], outcome.stderr
    outcome.check_nothing_open()


def test_a_device_without_its_bus_properties_fails_the_session_as_a_platform_error(tmp_path):
    broken = machine(kestrel_node(0), kestrel_node(1, registry={"BusProperties": {"pciFunctionNumber": None}}))
    outcome = run_python("""
        try:
            kestrel.Session()
        except kestrel.PlatformError as error:
            report([type(error).__name__, error.status, error.name, error.source])
    """, broken, tmp_path)
    assert outcome.result == ["PlatformError", -52006, "KESTREL_E_NOT_FOUND", "platform"], outcome.stderr
    outcome.check_nothing_open()


def test_devices_not_present_are_not_listed(tmp_path):
    described = machine(kestrel_node(0), kestrel_node(1, present=False), kestrel_node(2, interfacePresent=False),
                        kestrel_node(3))
    outcome = run_python("""
        with kestrel.Session() as session:
            report([d.location for d in session.devices()])
    """, described, tmp_path)
    assert outcome.result == ["05:00.0", "05:03.0"], outcome.stderr
    outcome.check_nothing_open()


def test_device_texts_that_are_not_utf8_come_back_as_bytes_or_replaced(tmp_path):
    described = machine(kestrel_node(0, model={"hex": "4b58ff31"}, alias="gr\u00fc\u00df"))
    outcome = run_python("""
        with kestrel.Session() as session, session.device_at("05:00.0") as device:
            report(list(device.text_bytes("model-name")))
            report(device.text("model-name", errors="replace"))
            report(device.text("alias"))
            try:
                device.text("model-name")
            except UnicodeDecodeError:
                report("strict")
    """, described, tmp_path)
    assert outcome.results == [[0x4B, 0x58, 0xFF, 0x31], "KX\ufffd1", "gr\u00fc\u00df", "strict"], outcome.stderr
    outcome.check_nothing_open()


def test_a_device_that_fails_its_requests_raises_the_platform_error(tmp_path):
    outcome = run_python("""
        with kestrel.Session() as session, session.device_at("05:00.0") as device:
            index = hooks.index_of(device.text("serial-number"))
            for error in (1167, 21, 1617):  # device not connected, not ready, removed
                hooks.script_call_failure(index, error)
                try:
                    device.u32("temperature")
                except kestrel.PlatformError as failure:
                    report([type(failure).__name__, failure.status, failure.name])
    """, machine(kestrel_node(0)), tmp_path)
    assert outcome.results == [["PlatformError", -52003, "KESTREL_E_IO_FAILURE"],
                               ["PlatformError", -52010, "KESTREL_E_NOT_READY"],
                               ["DeviceRemovedError", -52020, "KESTREL_E_DEVICE_REMOVED"]], outcome.stderr
    outcome.check_nothing_open()


def test_a_slow_request_leaves_other_python_threads_running(tmp_path):
    """Each request of this device waits a second in the device; the GIL is released meanwhile,
    so the main thread runs Python code while the call is still inside the library."""
    outcome = run_python("""
        import threading, time
        with kestrel.Session() as session, session.device_at("05:00.0") as device:
            calling, done = threading.Event(), threading.Event()
            def slow():
                calling.set()
                device.u32("temperature")
                done.set()
            thread = threading.Thread(target=slow)
            thread.start()
            calling.wait()
            time.sleep(0.1)
            steps = sum(1 for _ in range(100000))
            report([steps, done.is_set()])
            thread.join()
    """, machine(kestrel_node(0, requestLatencyUs=1000000)), tmp_path)
    assert outcome.result == [100000, False], outcome.stderr
    outcome.check_nothing_open()
