"""Attributes by the catalogue's names and by number, the size protocol of texts, and bad input
refused before anything reaches the driver."""
from __future__ import annotations

import pytest

import kestrel

X16 = "KST2419A00137"  # the device at 01:00.0


def test_numbers_and_texts_by_catalogue_name(device):
    assert device.u32("link-width") == 16
    assert device.u32("vendor-id") == 0x1E7A
    assert device.text("firmware-version") == "3.2.1"
    assert device.get("model-name") == "Kestrel X16 Cable Host Adapter"
    assert device.get("temperature") == 42


@pytest.mark.parametrize("name", ["LINK-WIDTH", "Link-Width", 7, "7", "0x7"])
def test_names_ignore_case_and_numbers_work_too(device, name):
    assert device.u32(name) == 16


def test_writes_read_back(device):
    device.set_u32("beacon", 1)
    assert device.u32("beacon") == 1
    device.set("beacon", 0)
    device.set_text("alias", "rack4-top")
    assert device.get("alias") == "rack4-top"
    device.set_text("alias", "prüfstand ✓".encode())  # bytes as they are
    assert device.text("alias") == "prüfstand ✓"
    device.set_text("alias", "")  # sent as one NUL: the empty text
    assert device.text("alias") == ""


def test_a_text_of_the_longest_length_comes_back_whole(device):
    longest = "".join(chr(ord("a") + i % 26) for i in range(63))
    device.set_text("alias", longest)
    assert device.text("alias") == longest
    with pytest.raises(kestrel.DriverError) as error:
        device.set_text("alias", longest + "x")
    assert error.value.name == "TEXT_TOO_LONG"
    assert device.text("alias") == longest


def test_a_text_that_fits_the_first_buffer_is_read_in_one_request(device, hooks):
    hooks.clear_request_logs()
    assert device.text("model-name") == "Kestrel X16 Cable Host Adapter"
    assert hooks.request_count() == 1
    # A failure that does not ask for a larger buffer is the driver's answer, not asked again.
    index = hooks.index_of(X16)
    hooks.script_reply(index, -20001, 10)
    hooks.clear_request_logs()
    with pytest.raises(kestrel.DriverError) as error:
        device.text("model-name")
    assert error.value.status == -20001 and hooks.request_count() == 1
    # A success that reports more than the buffer holds is a cut text: asked for again, whole, as
    # the reference tells callers (whatever the code) and as kestrelctl does.
    hooks.script_reply(index, 0, 300)
    hooks.clear_request_logs()
    assert device.text("model-name") == "Kestrel X16 Cable Host Adapter"
    assert hooks.request_count() == 2
    hooks.clear_script(index)


def test_a_text_with_nul_is_refused_before_anything_is_sent(device, hooks):
    device.set_text("alias", "before")
    hooks.clear_request_logs()
    for value in ("ab\0cd", b"ab\0cd", "\0"):
        with pytest.raises(ValueError, match="cannot hold a NUL character"):
            device.set_text("alias", value)
    assert hooks.request_count() == 0
    assert device.text("alias") == "before"


def test_the_size_protocol_is_asked_again_while_the_value_grows(device, hooks):
    index = hooks.index_of(X16)
    # The size answer says 4096 bytes, then the read says 8192 more are needed: the binding
    # follows, and what comes back in the end is the whole text.
    hooks.script_reply(index, -20005, 4096)
    hooks.script_reply(index, -20005, 8192)
    hooks.clear_request_logs()
    assert device.text("model-name") == "Kestrel X16 Cable Host Adapter"
    assert hooks.request_count() == 3
    # A driver that keeps asking for more is given up on after a few rounds, with an error.
    for size in range(300, 316):
        hooks.script_reply(index, -20005, size)
    with pytest.raises(kestrel.KestrelError) as endless:
        device.text("model-name")
    assert endless.value.name == "KESTREL_E_BUFFER_TOO_SMALL"
    hooks.clear_script(index)


def test_a_wrong_name_raises_key_error_with_close_matches(device, hooks):
    hooks.clear_request_logs()
    with pytest.raises(KeyError, match="did you mean 'link-width', 'link-state' or 'link-speed'"):
        device.u32("link-widht")
    with pytest.raises(KeyError) as nothing_close:
        device.text("flux-capacitor")
    assert "did you mean" not in str(nothing_close.value)
    assert hooks.request_count() == 0


@pytest.mark.parametrize("call", [
    lambda d: d.set_u32("beacon", "1"),         # text given to a numeric attribute
    lambda d: d.set_u32("beacon", 1.0),
    lambda d: d.set_u32("beacon", None),
    lambda d: d.set_text("alias", 5),
    lambda d: d.set_text("alias", ["x"]),
    lambda d: d.set_text("beacon", "1"),        # a numeric attribute written as a text
    lambda d: d.set("beacon", "on"),
    lambda d: d.text("link-width"),             # read as the wrong type
    lambda d: d.u32("serial-number"),
    lambda d: d.u32(3.0),                       # an attribute is a name or a number
    lambda d: (d.session.catalogue.attribute(7), d.u32(7.0)),  # also once the int of that value is known
    lambda d: (d.session.catalogue.attribute(1), d.u32(True)),
    lambda d: d.load_firmware(12345, "2.5.0"),  # neither bytes nor a path
    lambda d: d.load_firmware(None, "2.5.0"),
    lambda d: d.load_firmware([1, 2, 3], "2.5.0"),
])
def test_a_wrong_type_raises_type_error_before_anything_is_sent(device, hooks, call):
    hooks.clear_request_logs()
    with pytest.raises(TypeError):
        call(device)
    assert hooks.request_count() == 0


@pytest.mark.parametrize("call", [
    lambda d: d.set_u32("beacon", -1),
    lambda d: d.set_u32("beacon", 1 << 32),
    lambda d: d.u32(1 << 32),
    lambda d: d.u32(-1),
])
def test_numbers_out_of_range_raise_value_error_before_anything_is_sent(device, hooks, call):
    hooks.clear_request_logs()
    with pytest.raises(ValueError):
        call(device)
    assert hooks.request_count() == 0


def test_raw_sends_as_asked_and_the_driver_answers(device):
    # A text read as a number: the driver's size rule answers, not the binding.
    with pytest.raises(kestrel.DriverError) as error:
        device.u32("serial-number", raw=True)
    assert (error.value.status, error.value.name) == (-20005, "BUFFER_TOO_SMALL")


def test_an_identifier_the_catalogue_lacks_is_sent_and_named_by_the_driver(device):
    with pytest.raises(kestrel.DriverError) as error:
        device.u32(0x99)
    assert (error.value.name, error.value.source) == ("UNKNOWN_ATTRIBUTE", "driver")
    with pytest.raises(TypeError):
        device.get(0x99)  # no type to read it as


def test_driver_warnings_are_success(device):
    device.set_u32("beacon", 0)  # the value it holds: VALUE_UNCHANGED, a warning
    assert device.u32("beacon") == 0
