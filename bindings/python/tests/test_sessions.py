"""Sessions and devices on the built-in machine: listing, opening by identifier and location,
closing, and objects used after they were closed."""
from __future__ import annotations

import pytest

import kestrel

# The built-in machine (doc/simwin-machine.md).
DEFAULT_DEVICES = [
    (0x0010, 0, 2, 0, "00:02.0", "KST2419A00412"),
    (0x0100, 1, 0, 0, "01:00.0", "KST2419A00137"),
    (0x8011, 0x80, 2, 1, "80:02.1", "KST2502B00021"),
]


def test_the_readme_loop_lists_every_device_with_its_location(session):
    found = []
    for device in session.devices():
        with device.open():
            found.append((device.identifier, device.bus, device.device, device.function, device.location,
                          device.text("serial-number")))
        assert not device.is_open
    assert found == DEFAULT_DEVICES


def test_devices_are_the_same_objects_each_time(session):
    first, second = session.devices(), session.devices()
    assert [d.identifier for d in first] == [0x0010, 0x0100, 0x8011]
    assert all(a is b for a, b in zip(first, second))


@pytest.mark.parametrize("location", ["01:00.0", "0000:01:00.0", "1:0.0", (1, 0, 0)])
def test_device_at_opens_by_location(session, location):
    with session.device_at(location) as device:
        assert device.is_open and device.identifier == 0x0100
        assert device.text("model-name") == "Kestrel X16 Cable Host Adapter"
    assert not device.is_open


def test_device_opens_by_identifier_and_is_the_listed_object(session):
    listed = {d.identifier: d for d in session.devices()}
    with session.device(0x8011) as device:
        assert device is listed[0x8011] and device.is_open
        assert device.u32("link-width") == 4


@pytest.mark.parametrize("location, error", [
    ("01:00", ValueError), ("01:20.0", ValueError), ("01:00.8", ValueError), ("100:00.0", ValueError),
    ("0001:01:00.0", ValueError), ("x1:00.0", ValueError), ((1, 32, 0), ValueError), ((256, 0, 0), ValueError),
    ((1, 0), TypeError), (0x0100, TypeError), ([1, 0, 0], TypeError),
])
def test_a_malformed_location_is_refused_before_any_call(session, hooks, location, error):
    hooks.clear_request_logs()
    with pytest.raises(error):
        session.device_at(location)
    assert hooks.request_count() == 0


def test_identifiers_out_of_range_are_refused(session):
    with pytest.raises(ValueError):
        session.device(0x10000)
    with pytest.raises(TypeError):
        session.device("0x0100")


def test_unknown_already_open_and_not_open(session):
    with pytest.raises(kestrel.UnknownDeviceError) as unknown:
        session.device_at("07:00.0")
    assert (unknown.value.status, unknown.value.name) == (-388839, "KESTREL_E_UNKNOWN_DEVICE")
    assert "07:00.0" in str(unknown.value)
    with session.device(0x0010) as device:
        with pytest.raises(kestrel.DeviceAlreadyOpenError) as again:
            device.open()
        assert again.value.status == -388840
        assert device.is_open  # still open: the failed open changed nothing
    with pytest.raises(kestrel.DeviceNotOpenError) as closed:
        device.u32("temperature")
    assert closed.value.status == -388841 and closed.value.source == "library"


def test_a_device_open_in_one_session_is_not_open_in_another():
    with kestrel.Session() as first, kestrel.Session() as second:
        assert first.handle != second.handle
        with first.device(0x0100):
            with second.device(0x0100) as other:
                assert other.u32("link-width") == 16
            with pytest.raises(kestrel.DeviceNotOpenError):
                second.devices()[1].u32("link-width")


def test_closing_the_session_closes_its_devices(hooks):
    session = kestrel.Session()
    device = session.device(0x0100)
    assert hooks.open_counts()["files"] == 1
    session.close()
    assert session.closed and not device.is_open
    assert hooks.open_counts()["files"] == 0
    session.close()  # twice: nothing
    device.close()


def test_a_closed_session_is_never_mistaken_for_the_next_one_with_its_handle():
    old = kestrel.Session()
    handle = old.handle
    old.close()
    with kestrel.Session() as new:
        assert new.handle == handle  # the library issues the handle again
        with new.device(0x0100):
            operations = [old.devices, lambda: old.device(0x0010), lambda: old.device_at("00:02.0")]
            for operation in operations:
                with pytest.raises(kestrel.NoSessionError, match="the session is closed"):
                    operation()
            stale = old._device(0x0100)
            for call in (lambda: stale.u32("link-width"), lambda: stale.text("alias"),
                         lambda: stale.set_u32("beacon", 1), lambda: stale.set_text("alias", "x"),
                         lambda: stale.load_firmware(b"\x01", "1.0.0"), stale.apply_firmware, stale.open):
                with pytest.raises(kestrel.NoSessionError):
                    call()
            stale.close()  # nothing to close: the new session's device stays open
            assert new.devices()[1].is_open


def test_a_session_dropped_without_close_is_closed_when_collected(hooks):
    import gc

    session = kestrel.Session()
    session.device(0x0010)
    del session
    gc.collect()
    assert hooks.open_counts()["files"] == 0


def test_repr_says_what_it_is(session):
    device = session.devices()[0]
    assert repr(device) == "<kestrel.Device 0x0010 00:02.0>"
    with device.open():
        assert repr(device) == "<kestrel.Device 0x0010 00:02.0 open>"
    assert repr(session) == "<kestrel.Session %d>" % session.handle


@pytest.mark.parametrize("catalogue", [3, 3.5, b"catalogue.json", ["catalogue.json"]])
def test_a_catalogue_that_is_neither_a_catalogue_nor_a_path_is_refused(catalogue, tmp_path):
    # An int would be taken for a file descriptor by open(), and that descriptor closed.
    with open(tmp_path / "kept.txt", "w") as kept:
        with pytest.raises(TypeError, match="catalogue must be a Catalogue or the path"):
            kestrel.Session(catalogue)
        with pytest.raises(TypeError, match="a catalogue file is named by a str or os.PathLike"):
            kestrel.Catalogue.load(catalogue)
        kept.write("still open")
