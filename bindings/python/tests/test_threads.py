"""Threads sharing one session: reads, writes and opens on many threads at once, and a device
or the session closed under them, which gives them errors, never a crash."""
from __future__ import annotations

import threading

import pytest

import kestrel

SERIALS = {0x0010: "KST2419A00412", 0x0100: "KST2419A00137", 0x8011: "KST2502B00021"}
WIDTHS = {0x0010: 8, 0x0100: 16, 0x8011: 4}


def _run(threads):
    failures = []

    def guarded(work):
        def run():
            try:
                work()
            except BaseException as error:  # noqa: B902 - reported to the test below
                failures.append(error)
        return run

    started = [threading.Thread(target=guarded(work)) for work in threads]
    for thread in started:
        thread.start()
    for thread in started:
        thread.join(timeout=60)
    assert not any(t.is_alive() for t in started), "a thread did not finish"
    return failures


def test_threads_share_one_session_and_its_open_devices(session):
    devices = session.devices()
    for device in devices:
        device.open()
    barrier = threading.Barrier(8)

    def reader(device):
        def work():
            barrier.wait()
            for _ in range(300):
                assert device.text("serial-number") == SERIALS[device.identifier]
                assert device.u32("link-width") == WIDTHS[device.identifier]
        return work

    def writer(number):
        def work():
            barrier.wait()
            for round_ in range(300):
                alias = "thread-%d-%d" % (number, round_)
                devices[number % 3].set_text("alias", alias)
                assert devices[number % 3].text("alias").startswith("thread-")
        return work

    failures = _run([reader(devices[i % 3]) for i in range(6)] + [writer(0), writer(1)])
    assert failures == []
    for device in devices:
        device.close()


def test_threads_opening_and_closing_their_own_devices(session):
    barrier = threading.Barrier(3)

    def cycle(identifier):
        def work():
            barrier.wait()
            for _ in range(100):
                with session.device(identifier) as device:
                    assert device.u32("link-width") == WIDTHS[identifier]
        return work

    assert _run([cycle(identifier) for identifier in WIDTHS]) == []


@pytest.mark.parametrize("close", ["device", "session"])
def test_closing_under_running_threads_gives_them_clear_errors(close):
    session = kestrel.Session()
    device = session.device(0x0100)
    started = threading.Barrier(5)
    outcomes = []

    def reader():
        started.wait()
        while True:
            try:
                device.u32("temperature")
            except (kestrel.DeviceNotOpenError, kestrel.NoSessionError) as error:
                outcomes.append(type(error))
                return

    def closer():
        started.wait()
        (device.close if close == "device" else session.close)()

    failures = _run([reader] * 4 + [closer])
    session.close()
    assert failures == []
    expected = kestrel.DeviceNotOpenError if close == "device" else kestrel.NoSessionError
    assert outcomes == [expected] * 4
