"""The catalogue is read as kestrelctl reads it: the same files accepted, the same refused."""
from __future__ import annotations

import copy
import json

import pytest

import kestrel
import support

BASE = json.loads(support.CATALOGUE.read_text(encoding="utf-8"))


def _changed(change):
    document = copy.deepcopy(BASE)
    replaced = change(document)
    return document if replaced is None else replaced


def _set(path, value):
    def change(document):
        target = document
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return change


def _drop(path):
    def change(document):
        target = document
        for key in path[:-1]:
            target = target[key]
        del target[path[-1]]
    return change


def _all(*changes):
    def change(document):
        for one in changes:
            one(document)
    return change


def _file(prefix=b"", nesting=0):
    """The simulated driver's catalogue as a file's bytes: after prefix (a byte-order mark, say),
    with "notes", a value that the readers skip, nested in arrays to reach the depth asked for
    (the document itself is depth 1)."""
    def change(document):
        text = json.dumps(document)
        if nesting:
            text = text[:-1] + ', "notes": ' + "[" * (nesting - 1) + "]" * (nesting - 1) + "}"
        return prefix + text.encode("utf-8")
    return change


BOM = b"\xef\xbb\xbf"

CASES = [
    # The rules of a catalogue file, the same for both readers: a UTF-8 byte-order mark at the
    # start is taken (Windows editors write one), anywhere else it is not JSON; arrays and
    # objects nest up to 64 deep.
    ("a UTF-8 byte-order mark", _file(BOM), True),
    ("a byte-order mark before a bare array", lambda d: BOM + json.dumps(d["attributes"]).encode(), True),
    ("a byte-order mark after a space", _file(b" " + BOM), False),
    ("two byte-order marks", _file(BOM + BOM), False),
    ("nested 64 deep", _file(nesting=64), True),
    ("nested 65 deep", _file(nesting=65), False),
    ("nested 100000 deep", _file(nesting=100000), False),
    ("the simulated driver's", lambda d: None, True),
    ("a bare array of attributes", lambda d: d["attributes"], True),
    ("ids in hex text", _set(["attributes", 0, "id"], "0x1"), True),
    ("format 2", _set(["format"], 2), False),
    ("an id with a leading zero", _set(["attributes", 0, "id"], "01"), False),
    ("a name used twice in another case", _set(["attributes", 1, "name"], "SERIAL-NUMBER"), False),
    ("an id used twice", _set(["attributes", 1, "id"], 1), False),
    ("a name that is a number", _set(["attributes", 0, "name"], "0x20"), False),
    ("an unknown type", _set(["attributes", 0, "type"], "u64"), False),
    ("a unit on a text", _set(["attributes", 0, "unit"], "V"), False),
    ("an unknown role", _set(["roles", "colour"], "alias"), False),
    ("a role naming no attribute", _set(["roles", "model"], "model"), False),
    ("a load with value1 only", _drop(["firmware", "load", "value2"]), False),
    ("an unknown image rule", _set(["firmware", "load", "value2", "rule"], "crc32"), False),
    ("overlapping version fields", _set(["firmware", "load", "value1", "fields", 1, "shift"], 20), False),
    ("a field beyond 32 bits", _set(["firmware", "load", "value1", "fields", 0, "bits"], 17), False),
    ("a field whose shift and bits wrap around", _set(["firmware", "load", "value1", "fields", 0, "shift"],
                                                      4294967295), False),
    ("a status code past 64 bits", _set(["statuses", 0, "code"], 18446744073709551615), False),
    ("a null load", _set(["firmware", "load"], None), False),
    ("a null apply", _set(["firmware", "apply"], None), False),
    ("null apply values", _set(["firmware", "apply", "values"], None), False),
    ("a null value2", _set(["firmware", "load", "value2"], None), False),
    # Case is folded for ASCII letters only, as kestrelctl folds it.
    ("names that differ in the case of a letter beyond ASCII",
     _all(_set(["attributes", 0, "name"], "MOD\u00c8LE"), _set(["attributes", 1, "name"], "mod\u00e8le"),
          _drop(["roles", "serialNumber"]), _drop(["roles", "model"])), True),
    ("a name of 5000 digits, too large to be a number",
     _all(_set(["attributes", 1, "name"], "1" * 5000), _drop(["roles", "model"])), True),
    ("a status code used twice", _set(["statuses", 2, "code"], -20001), False),
    ("a status without meaning", _drop(["statuses", 1, "meaning"]), False),
]


@pytest.mark.parametrize("what, change, accepted", CASES, ids=[c[0] for c in CASES])
def test_the_binding_and_kestrelctl_accept_and_refuse_the_same_catalogues(tmp_path, what, change, accepted):
    document = _changed(change)
    path = tmp_path / "catalogue.json"
    if isinstance(document, bytes):
        path.write_bytes(document)
        document = BASE  # the same attributes, whatever the bytes around them
    else:
        path.write_text(json.dumps(document), encoding="utf-8")
    done = support.kestrelctl("--catalogue", str(path), "list")
    assert (done.returncode != 2) == accepted, done.stderr
    if accepted:
        catalogue = kestrel.Catalogue.load(path)
        listed = document if isinstance(document, list) else document["attributes"]
        assert [a.name for a in catalogue.attributes] == [a["name"] for a in listed]
    else:
        with pytest.raises(kestrel.CatalogueError) as refused:
            kestrel.Catalogue.load(path)
        assert str(refused.value).startswith("catalogue %s" % path)
        # Both readers give the same reason (the reader names itself in one: "this reader reads").
        reason = str(refused.value)[len("catalogue %s" % path):].split(",")[0]
        assert reason.replace("this reader", "this kestrelctl") in done.stderr, (reason, done.stderr)


def test_what_the_default_catalogue_says():
    catalogue = kestrel.Catalogue.default()
    width = catalogue.attribute("Link-Width")
    assert (width.id, width.type, width.unit, width.readable, width.writable) == (7, "u32", "lanes", True, False)
    assert catalogue.by_role("serialNumber").name == "serial-number"
    assert catalogue.status(-20002).name == "ATTRIBUTE_READ_ONLY"
    assert catalogue.apply_value() == 0 and catalogue.apply_value("verify") == 1
    assert catalogue.firmware.max_image_size == 16 * 1024 * 1024
