"""Firmware load and apply, with the values kestrelctl works out from the same catalogue."""
from __future__ import annotations

import json
import os
import random

import pytest

import kestrel
import support


def test_load_then_apply_installs_the_image(device, tmp_path):
    image = bytes(range(256)) * 16
    path = tmp_path / "kx16-2.5.0.bin"
    path.write_bytes(image)
    for given in (image, bytearray(image), memoryview(image), str(path), path):
        values = device.load_firmware(given, "2.5.0")
        assert tuple(values) == (0x00020500, sum(image) % (1 << 32))
    assert device.text("pending-firmware-version") == "2.5.0"
    assert device.u32("staged-firmware-size") == len(image)
    assert device.apply_firmware() == 0  # the catalogue's default: install now
    assert device.text("firmware-version") == "2.5.0"
    assert device.u32("staged-firmware-size") == 0


def test_apply_takes_the_catalogue_names(device):
    device.load_firmware(b"\x01\x02\x03", "2.6.0")
    assert device.apply_firmware("verify") == 1
    assert device.text("pending-firmware-version") == "2.6.0"  # verify keeps it staged
    assert device.apply_firmware("NOW") == 0
    with pytest.raises(KeyError, match="did you mean 'now'"):
        device.apply_firmware("nwo")


def test_driver_refusals_come_back_named(device):
    with pytest.raises(kestrel.DriverError) as nothing:
        device.apply_firmware()
    assert (nothing.value.status, nothing.value.name) == (-20008, "NOTHING_STAGED")
    assert nothing.value.hint.startswith("load an image first")
    with pytest.raises(kestrel.DriverError) as checksum:
        device.load_firmware(b"\x01\x02", values=(0x00020500, 4))
    assert checksum.value.name == "CHECKSUM_MISMATCH"
    with pytest.raises(kestrel.DriverError) as apply_value:
        device.apply_firmware(7)
    assert apply_value.value.name == "INVALID_VALUE"


def test_an_empty_image_is_the_library_s_bad_argument(device, hooks):
    hooks.clear_request_logs()
    with pytest.raises(kestrel.InvalidArgumentError) as error:
        device.load_firmware(b"", "2.5.0")
    assert error.value.status == -388831
    assert hooks.request_count() == 0


@pytest.mark.parametrize("version, message", [
    (None, "give it with version='MAJOR.MINOR.PATCH'"),
    ("2.5", "is not a version MAJOR.MINOR.PATCH"),
    ("2.256.0", "minor must be a number from 0 to 255"),
    ("0.0.0", "packs to 0"),
    ("٢.5.0", "major must be a number"),  # digits, but not ASCII ones
])
def test_a_version_that_cannot_be_packed_sends_nothing(device, hooks, version, message):
    hooks.clear_request_logs()
    with pytest.raises(ValueError, match=message):
        device.load_firmware(b"\x01", version)
    assert hooks.request_count() == 0


def test_raw_values_are_sent_as_given_and_judged_by_the_rules():
    catalogue = kestrel.Catalogue.default()
    values = catalogue.load_values(b"\x01\x02\x03", values=(0, 7))
    assert tuple(values) == (0, 7)
    assert values.problems == ("value1 (version) is 0, which the driver refuses",
                               "value2 (checksum) is 0x00000007, but the image's byte-sum is 0x00000006")
    assert catalogue.load_values(b"\x01\x02\x03", values=(1, 0)).problems == ()  # 0 skips the check
    with pytest.raises(ValueError):
        catalogue.load_values(b"\x01", "2.5.0", values=(1, 2))


def _kestrelctl_values(image_path, version):
    done = support.kestrelctl("--json", "firmware", "load", "0x0010", str(image_path), "--firmware-version", version,
                              "--dry-run")
    if done.returncode != 0:
        return None
    return json.loads(done.stdout)["values"]


def _binding_values(image, version):
    try:
        return list(kestrel.Catalogue.load(support.CATALOGUE).load_values(image, version))
    except ValueError:
        return None


def test_kestrelctl_and_the_binding_work_out_the_same_values(tmp_path):
    generator = random.Random(16)
    images = [b"\x01\x02\x03", b"\xff" * 70000, bytes(generator.getrandbits(8) for _ in range(4099)), b"\x00"]
    versions = ["2.5.0", "65535.255.255", "0.0.1", "02.5.0", "0.0.0", "2.5", "2.5.0.1", "1.256.0", "x.1.0",
                "99999999999.0.0", "1..0"]
    compared = 0
    for number, image in enumerate(images):
        path = tmp_path / ("image-%d.bin" % number)
        path.write_bytes(image)
        for version in versions if number == 0 else versions[:2]:
            assert _kestrelctl_values(path, version) == _binding_values(image, version), (number, version)
            compared += 1
    assert compared == len(versions) + 2 * (len(images) - 1)


def test_kestrelctl_and_the_binding_name_driver_codes_alike(tmp_path):
    """The same failures through both, with the default catalogue and with one that names fewer
    codes: the same status, name, meaning, hint and source."""
    sparse = json.loads(support.CATALOGUE.read_text(encoding="utf-8"))
    sparse["statuses"] = [s for s in sparse["statuses"] if s["code"] != -20002]
    sparse_path = tmp_path / "sparse.json"
    sparse_path.write_text(json.dumps(sparse), encoding="utf-8")
    for catalogue_path in (support.CATALOGUE, sparse_path):
        catalogue = kestrel.Catalogue.load(catalogue_path)
        cases = [
            (["set", "0x0100", "temperature", "50"], lambda s: s.device(0x0100).set_u32("temperature", 50)),
            (["set", "0x0100", "beacon", "5"], lambda s: s.device(0x0100).set_u32("beacon", 5)),
            (["firmware", "apply", "0x0010"], lambda s: s.device(0x0010).apply_firmware()),
            (["get", "0x7f00", "temperature"], lambda s: s.device(0x7F00)),
            (["get", "0x0100", "0x99", "--u32"], lambda s: s.device(0x0100).u32(0x99)),
        ]
        for arguments, call in cases:
            done = support.kestrelctl("--json", "--catalogue", str(catalogue_path), *arguments)
            expected = json.loads(done.stdout)["error"]
            with kestrel.Session(catalogue) as session:
                with pytest.raises(kestrel.KestrelError) as raised:
                    call(session)
            error = raised.value
            got = {"status": error.status, "name": error.name, "meaning": error.text, "source": error.source}
            want = {k: expected[k] for k in got}
            assert got == want, arguments
            if error.source == "driver":
                assert error.hint == expected["hint"]
        if catalogue_path == sparse_path:
            assert kestrel.describe_status(-20002, catalogue).name == "driver code"


def test_the_image_file_is_read_whole(device, tmp_path):
    image = os.urandom(1 << 20)
    path = tmp_path / "big.bin"
    path.write_bytes(image)
    values = device.load_firmware(path, "3.0.0")
    assert values.value2 == sum(image)
    assert device.u32("staged-firmware-size") == len(image)
    with pytest.raises(FileNotFoundError):
        device.load_firmware(tmp_path / "missing.bin", "3.0.0")
