"""The driver catalogue: what the library carries without interpreting it, for one driver.

Attribute names and types, which attribute plays which part, how the two firmware load values
are worked out, and the driver's status codes. Plain JSON, the same file that kestrelctl reads
(its format is doc/catalogue.md); this reader accepts and refuses what kestrelctl does.
"""
from __future__ import annotations

import difflib
import json
import os
import pathlib
import re
from dataclasses import dataclass
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

from ._numbers import parse_number

#: Name of the default catalogue, beside the package (as beside kestrelctl).
DEFAULT_CATALOGUE_FILE = "simulated-driver.json"

_U32_MAX = 0xFFFFFFFF
_U64_MAX = 0xFFFFFFFFFFFFFFFF
_ROLES = ("serialNumber", "model", "firmwareVersion", "pendingFirmwareVersion", "stagedFirmwareSize",
          "vendorId", "deviceId")


_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def _fold(name: str) -> str:
    """A name as compared without regard to case: ASCII letters folded, as kestrelctl folds them
    (str.lower() would also fold "È" to "è", and two names kestrelctl keeps apart would clash)."""
    return name.translate(_ASCII_LOWER)


# How deeply a catalogue's arrays and objects may nest (the simulated driver's nests 6 deep); the
# same limit as kestrelctl's, which refuses what this refuses.
MAX_DEPTH = 64
_NESTING = re.compile(r'"(?:[^"\\]|\\.)*"|[\[\]{}]')


def _nesting_depth(text: str) -> int:
    """The deepest nesting of arrays and objects in JSON text (strings skipped)."""
    depth = deepest = 0
    for token in _NESTING.finditer(text):
        mark = token.group()
        if mark in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif mark in "]}":
            depth -= 1
    return deepest


class CatalogueError(ValueError):
    """A catalogue that cannot be used; the message names the file and the entry at fault."""


@dataclass(frozen=True)
class Attribute:
    """One attribute of the driver: its name, identifier and type ("u32" or "text")."""

    name: str
    id: int
    type: str
    access: str = ""
    description: str = ""
    unit: str = ""
    display: str = "decimal"

    @property
    def readable(self) -> bool:
        """Whether the catalogue says the attribute can be read."""
        a = _fold(self.access)
        return not a or "read" in a or a in ("r", "ro", "rw")

    @property
    def writable(self) -> bool:
        """Whether the catalogue says the attribute can be written."""
        a = _fold(self.access)
        return not a or "write" in a or a in ("w", "wo", "rw")


@dataclass(frozen=True)
class DriverStatus:
    """A status code of the driver: negative an error, positive a warning."""

    code: int
    name: str
    meaning: str
    hint: str = ""


@dataclass(frozen=True)
class VersionField:
    """One part of a dotted version: its name, where it goes and how wide it is."""

    name: str
    shift: int
    bits: int


@dataclass(frozen=True)
class LoadValueRule:
    """Where one of the two firmware load values comes from ("version", "image" or "constant")."""

    name: str
    source: str
    meaning: str = ""
    fields: Tuple[VersionField, ...] = ()
    zero_refused: bool = False
    rule: str = ""
    bits: int = 32
    skip: Optional[int] = None
    constant: int = 0

    def pattern(self) -> str:
        """ "MAJOR.MINOR.PATCH" for a version rule."""
        return ".".join((f.name or "N").upper() for f in self.fields)

    def example(self) -> str:
        """ "2.5.0" for a three-part version, else "1.0...": what a message proposes."""
        if len(self.fields) == 3:
            return "2.5.0"
        return ".".join(["1"] + ["0"] * (len(self.fields) - 1))

    def pack(self, version: str) -> int:
        """The version text packed by the fields; ValueError when it does not fit them."""
        parts = version.split(".")
        if len(parts) != len(self.fields):
            raise ValueError("'%s' is not a version %s" % (version, self.pattern()))
        packed = 0
        for index, (part, f) in enumerate(zip(parts, self.fields)):
            limit = (1 << f.bits) - 1
            digits = 0 < len(part) <= 10 and part.isascii() and part.isdigit()
            if not digits or int(part) > limit:
                raise ValueError("'%s': %s must be a number from 0 to %d"
                                 % (version, f.name or "part %d" % (index + 1), limit))
            packed |= int(part) << f.shift
        return packed


@dataclass(frozen=True)
class ApplyChoice:
    """A value that an apply takes, with its name ("now") and meaning."""

    value: int
    name: str = ""
    meaning: str = ""


@dataclass(frozen=True)
class FirmwareRules:
    """How this driver's firmware load values are worked out, and what an apply takes."""

    value1: Optional[LoadValueRule] = None
    value2: Optional[LoadValueRule] = None
    max_image_size: Optional[int] = None
    apply_default: Optional[int] = None
    apply_choices: Tuple[ApplyChoice, ...] = ()

    @property
    def describes_load(self) -> bool:
        """Whether the catalogue says how value1 and value2 are worked out."""
        return self.value1 is not None


@dataclass(frozen=True)
class LoadValues:
    """The two values that go to the driver with a firmware image, and where they came from."""

    value1: int
    value2: int
    summary: str
    #: per value: its name, where it came from ("version", "image", "constant", "given") and the number
    sources: Tuple[Mapping[str, Any], ...] = ()
    #: what the catalogue's rules say against the values (the driver has the last word)
    problems: Tuple[str, ...] = ()

    def __iter__(self) -> Iterator[int]:
        return iter((self.value1, self.value2))


def byte_sum(image: Union[bytes, bytearray, memoryview], bits: int = 32) -> int:
    """The sum of the image's bytes, each 0 to 255, modulo 2**bits."""
    return sum(memoryview(image).cast("B")) % (1 << bits)


class _Fields:
    """The members of one JSON object, read with messages that say where the entry is."""

    def __init__(self, value: Any, where: str) -> None:
        if not isinstance(value, dict):
            raise CatalogueError("%s: expected an object" % where)
        self.object = value
        self.where = where

    def has(self, key: str) -> bool:
        """Whether the member is there, null included (null is not an absent member)."""
        return key in self.object

    def find(self, key: str) -> Any:
        return self.object.get(key)

    def text(self, key: str, required: bool) -> str:
        if key not in self.object:
            if required:
                raise CatalogueError('%s: "%s" is missing' % (self.where, key))
            return ""
        value = self.object[key]
        if not isinstance(value, str):
            raise CatalogueError('%s: "%s" must be a string' % (self.where, key))
        return value

    def number(self, key: str, required: bool, maximum: int = _U32_MAX) -> Optional[int]:
        if key not in self.object:
            if required:
                raise CatalogueError('%s: "%s" is missing' % (self.where, key))
            return None
        value = self.object[key]
        if isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= maximum:
            return value
        if isinstance(value, str):
            parsed = parse_number(value, maximum)
            if parsed is not None:
                return parsed
        raise CatalogueError('%s: "%s" must be a number from 0 to %d' % (self.where, key, maximum))

    def flag(self, key: str) -> Optional[bool]:
        if key not in self.object:
            return None
        value = self.object[key]
        if not isinstance(value, bool):
            raise CatalogueError('%s: "%s" must be true or false' % (self.where, key))
        return value


def _read_attribute(entry: Any, where: str) -> Attribute:
    f = _Fields(entry, where)
    name = f.text("name", True)
    if not name:
        raise CatalogueError('%s: "name" is empty' % where)
    if parse_number(name, _U64_MAX) is not None:
        raise CatalogueError('%s: "name" must not be a number' % where)
    identifier = f.number("id", True)
    kind = f.text("type", True)
    if kind not in ("u32", "text"):
        raise CatalogueError('%s: "type" must be "text" or "u32", not "%s"' % (where, kind))
    display = f.text("display", False)
    if display not in ("", "decimal", "hex"):
        raise CatalogueError('%s: "display" must be "decimal" or "hex", not "%s"' % (where, display))
    unit = f.text("unit", False)
    if kind == "text" and (display == "hex" or unit):
        raise CatalogueError('%s: "display" and "unit" are for numbers, and %s is a text' % (where, name))
    return Attribute(name=name, id=identifier or 0, type=kind, access=f.text("access", False),
                     description=f.text("description", False), unit=unit, display=display or "decimal")


def _read_status(entry: Any, where: str) -> DriverStatus:
    f = _Fields(entry, where)
    code = entry.get("code")
    if not isinstance(code, int) or isinstance(code, bool) or not -(1 << 31) <= code < (1 << 31):
        raise CatalogueError('%s: "code" must be a whole number from -2147483648 to 2147483647' % where)
    name = f.text("name", True)
    if not name:
        raise CatalogueError('%s: "name" is empty' % where)
    return DriverStatus(code=code, name=name, meaning=f.text("meaning", True), hint=f.text("try", False))


def _read_load_value(entry: Any, where: str) -> LoadValueRule:
    f = _Fields(entry, where)
    name = f.text("name", True)
    if not name:
        raise CatalogueError('%s: "name" is empty' % where)
    meaning = f.text("meaning", False)
    source = f.text("from", True)
    if source == "version":
        listed = f.find("fields")
        if not isinstance(listed, list) or not listed:
            raise CatalogueError('%s: "fields" must be a non-empty array of {"name", "shift", "bits"}' % where)
        used = 0
        fields = []
        for index, item in enumerate(listed):
            at = "%s, field %d" % (where, index + 1)
            part = _Fields(item, at)
            part_name = part.text("name", True)
            shift, bits = part.number("shift", True), part.number("bits", True)
            assert shift is not None and bits is not None
            if bits < 1 or bits > 32 or shift + bits > 32:
                raise CatalogueError('%s: "shift" and "bits" must keep the field within 32 bits' % at)
            mask = ((1 << bits) - 1) << shift
            if used & mask:
                raise CatalogueError("%s: overlaps an earlier field" % at)
            used |= mask
            fields.append(VersionField(part_name, shift, bits))
        return LoadValueRule(name=name, source=source, meaning=meaning, fields=tuple(fields),
                             zero_refused=bool(f.flag("zeroRefused")))
    if source == "image":
        rule = f.text("rule", True)
        if rule != "byte-sum":
            raise CatalogueError('%s: "rule" "%s" is not one this reader knows (byte-sum)' % (where, rule))
        bits = f.number("bits", False)
        bits = 32 if bits is None else bits
        if bits < 1 or bits > 32:
            raise CatalogueError('%s: "bits" must be from 1 to 32' % where)
        return LoadValueRule(name=name, source=source, meaning=meaning, rule=rule, bits=bits,
                             skip=f.number("skip", False))
    if source == "constant":
        value = f.number("value", True)
        return LoadValueRule(name=name, source=source, meaning=meaning, constant=value or 0)
    raise CatalogueError('%s: "from" must be "version", "image" or "constant", not "%s"' % (where, source))


def _read_firmware(entry: Any, where: str) -> FirmwareRules:
    f = _Fields(entry, where)
    value1 = value2 = None
    if f.has("load"):
        values = _Fields(f.find("load"), where + ", load")
        if not values.has("value1") or not values.has("value2"):
            raise CatalogueError('%s, load: both "value1" and "value2" are needed' % where)
        value1 = _read_load_value(values.find("value1"), where + ", load, value1")
        value2 = _read_load_value(values.find("value2"), where + ", load, value2")
    apply_default = None
    choices: List[ApplyChoice] = []
    if f.has("apply"):
        a = _Fields(f.find("apply"), where + ", apply")
        apply_default = a.number("default", False)
        if a.has("values"):
            listed = a.find("values")
            if not isinstance(listed, list):
                raise CatalogueError('%s, apply: "values" must be an array' % where)
            for index, item in enumerate(listed):
                c = _Fields(item, "%s, apply, value %d" % (where, index + 1))
                choices.append(ApplyChoice(value=c.number("value", True) or 0, name=c.text("name", False),
                                           meaning=c.text("meaning", False)))
    return FirmwareRules(value1=value1, value2=value2, max_image_size=f.number("maxImageSize", False, _U64_MAX),
                         apply_default=apply_default, apply_choices=tuple(choices))


def _close_matches(wanted: str, names: Sequence[str]) -> str:
    by_lower = {_fold(n): n for n in names}
    matches = difflib.get_close_matches(_fold(wanted), list(by_lower), n=3, cutoff=0.6)
    if not matches:
        return ""
    quoted = ["'%s'" % by_lower[m] for m in matches]
    return "; did you mean %s?" % (quoted[0] if len(quoted) == 1 else ", ".join(quoted[:-1]) + " or " + quoted[-1])


def _unknown_key_error(kind: str, wanted: str, names: Sequence[str], origin: str) -> KeyError:
    return KeyError("no %s '%s' in catalogue %s%s" % (kind, wanted, origin, _close_matches(wanted, names)))


class Catalogue:
    """A driver catalogue, read once; immutable, so any thread may use it.

    ``Catalogue.default()`` is the one the package carries (the simulated driver's),
    ``Catalogue.load(path)`` reads another.
    """

    def __init__(self, attributes: Sequence[Attribute] = (), roles: Optional[Mapping[str, str]] = None,
                 firmware: Optional[FirmwareRules] = None, statuses: Sequence[DriverStatus] = (),
                 origin: str = "(built)") -> None:
        self._attributes = tuple(attributes)
        self._by_name = {_fold(a.name): a for a in self._attributes}
        self._by_id = {a.id: a for a in self._attributes}
        self._roles = dict(roles or {})
        self._firmware = firmware or FirmwareRules()
        self._statuses = {s.code: s for s in statuses}
        self._origin = origin
        # What a given key resolved to, so that a call looks its attribute up once.
        self._resolved: Dict[Any, Attribute] = {}

    # ---- reading -------------------------------------------------------------------------
    @classmethod
    def parse(cls, text: str, origin: str = "<text>") -> "Catalogue":
        """Reads catalogue text; CatalogueError names origin and the entry at fault. A bare array
        is read as the attributes alone (the older form)."""
        at = "catalogue " + origin
        # A UTF-8 byte-order mark, as Windows editors write one, is not part of the JSON.
        if text.startswith("\ufeff"):
            text = text[1:]
        if _nesting_depth(text) > MAX_DEPTH:
            raise CatalogueError("%s: nested deeper than %d levels" % (at, MAX_DEPTH))
        try:
            document = json.loads(text)
        except ValueError:
            raise CatalogueError("%s: not valid JSON" % at) from None
        listed = document
        if isinstance(document, dict):
            top = _Fields(document, at)
            file_format = top.number("format", False)
            if file_format is not None and file_format != 1:
                raise CatalogueError("%s: format %d is newer than this reader reads (1)" % (at, file_format))
            if "attributes" not in document:
                raise CatalogueError('%s: "attributes" is missing' % at)
            listed = document["attributes"]
        elif not isinstance(document, list):
            raise CatalogueError('%s: expected an object with "attributes" (or an array of attributes)' % at)
        if not isinstance(listed, list):
            raise CatalogueError('%s: "attributes" must be an array' % at)
        attributes: List[Attribute] = []
        names, ids = set(), set()
        for index, entry in enumerate(listed):
            where = "%s, attribute %d" % (at, index + 1)
            attribute = _read_attribute(entry, where)
            if _fold(attribute.name) in names:
                raise CatalogueError('%s: name "%s" used twice' % (where, attribute.name))
            if attribute.id in ids:
                raise CatalogueError("%s: id %d used twice" % (where, attribute.id))
            names.add(_fold(attribute.name))
            ids.add(attribute.id)
            attributes.append(attribute)
        if not isinstance(document, dict):
            return cls(attributes, origin=origin)

        roles: Dict[str, str] = {}
        if "roles" in document:
            where = at + ", roles"
            given = document["roles"]
            if not isinstance(given, dict):
                raise CatalogueError("%s: expected an object" % where)
            by_lower = {_fold(a.name): a.name for a in attributes}
            for role, name in given.items():
                if role not in _ROLES:
                    raise CatalogueError('%s: unknown role "%s"' % (where, role))
                if not isinstance(name, str):
                    raise CatalogueError('%s: "%s" must be an attribute name' % (where, role))
                if _fold(name) not in by_lower:
                    raise CatalogueError('%s: "%s" names "%s", which is not an attribute' % (where, role, name))
                roles[role] = by_lower[_fold(name)]
        firmware = _read_firmware(document["firmware"], at + ", firmware") if "firmware" in document else None
        statuses: List[DriverStatus] = []
        if "statuses" in document:
            if not isinstance(document["statuses"], list):
                raise CatalogueError('%s: "statuses" must be an array' % at)
            codes = set()
            for index, entry in enumerate(document["statuses"]):
                where = "%s, status %d" % (at, index + 1)
                status = _read_status(entry, where)
                if status.code in codes:
                    raise CatalogueError("%s: code %d used twice" % (where, status.code))
                codes.add(status.code)
                statuses.append(status)
        return cls(attributes, roles, firmware, statuses, origin)

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> "Catalogue":
        """Reads and parses a catalogue file (OSError when it cannot be read)."""
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError("a catalogue file is named by a str or os.PathLike, not %s" % type(path).__name__)
        with open(path, "rb") as file:
            data = file.read()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            raise CatalogueError("catalogue %s: not valid JSON" % os.fspath(path)) from None
        return cls.parse(text, os.fspath(path))

    @classmethod
    def default(cls) -> "Catalogue":
        """The catalogue the package carries (the simulated driver's), read once per process."""
        global _default
        if _default is None:
            _default = cls.load(default_catalogue_path())
        return _default

    # ---- what it holds ---------------------------------------------------------------------
    @property
    def origin(self) -> str:
        """Where the catalogue was read from."""
        return self._origin

    @property
    def attributes(self) -> Tuple[Attribute, ...]:
        """Every attribute, in the file's order."""
        return self._attributes

    @property
    def roles(self) -> Mapping[str, str]:
        """Which attribute plays which part: role ("serialNumber", ...) -> attribute name."""
        return dict(self._roles)

    @property
    def firmware(self) -> FirmwareRules:
        """The firmware rules (load values, apply values)."""
        return self._firmware

    @property
    def statuses(self) -> Mapping[int, DriverStatus]:
        """The driver's status codes: code -> DriverStatus."""
        return dict(self._statuses)

    def attribute(self, key: Union[str, int]) -> Attribute:
        """The attribute a name (any case) or an identifier names.

        A name the catalogue lacks raises KeyError with close matches; an identifier it lacks
        gives an attribute of no known type (``type`` ""), sent as the caller asks.
        """
        kind = type(key)
        if kind is str or kind is int:  # not bool or float, which hash like the ints they equal
            found = self._resolved.get(key)
            if found is not None:
                return found
        if isinstance(key, str):
            found = self._by_name.get(_fold(key))
            if found is None:
                number = parse_number(key, _U32_MAX)
                if number is None:
                    raise _unknown_key_error("attribute", key, [a.name for a in self._attributes], self._origin)
                found = self._by_id.get(number) or Attribute(name=key, id=number, type="")
        elif isinstance(key, int) and not isinstance(key, bool):
            if not 0 <= key <= _U32_MAX:
                raise ValueError("attribute identifier %d is not from 0 to %d" % (key, _U32_MAX))
            found = self._by_id.get(key) or Attribute(name="0x%x" % key, id=key, type="")
        else:
            raise TypeError("an attribute is a name or a number, not %s" % type(key).__name__)
        if (kind is str or kind is int) and len(self._resolved) < 4096:
            self._resolved[key] = found
        return found

    def by_role(self, role: str) -> Optional[Attribute]:
        """The readable attribute a role names ("serialNumber"), or None."""
        name = self._roles.get(role)
        attribute = self._by_name.get(_fold(name)) if name else None
        return attribute if attribute is not None and attribute.readable else None

    def status(self, code: int) -> Optional[DriverStatus]:
        """The driver status with this code, or None."""
        return self._statuses.get(code)

    def apply_value(self, value: Union[int, str, None] = None) -> int:
        """The number an apply sends: the catalogue's default for None (else 0), a choice's
        number for its name ("verify"), a number as it is."""
        if value is None:
            default = self._firmware.apply_default
            return 0 if default is None else default
        if isinstance(value, str):
            for choice in self._firmware.apply_choices:
                if choice.name and _fold(choice.name) == _fold(value):
                    return choice.value
            number = parse_number(value, _U32_MAX)
            if number is None:
                names = [c.name for c in self._firmware.apply_choices if c.name]
                raise _unknown_key_error("apply value", value, names, self._origin)
            return number
        if isinstance(value, int) and not isinstance(value, bool):
            if not 0 <= value <= _U32_MAX:
                raise ValueError("apply value %d is not from 0 to %d" % (value, _U32_MAX))
            return value
        raise TypeError("an apply value is a number or a name, not %s" % type(value).__name__)

    def load_values(self, image: Union[bytes, bytearray, memoryview], version: Optional[str] = None,
                    values: Optional[Sequence[int]] = None) -> LoadValues:
        """The two values that go to the driver with this image, as kestrelctl works them out.

        ``values`` (two numbers) are sent as they are, and the catalogue's rules only say in
        ``problems`` what the driver will think of them; otherwise the rules work them out, with
        ``version`` ("2.5.0") for a value packed from the image's version. ValueError names a
        value that cannot be worked out and what gives it.
        """
        rules = self._firmware
        problems: List[str] = []
        if rules.max_image_size is not None and len(image) > rules.max_image_size:
            problems.append("the image has %d bytes; the driver takes at most %d" % (len(image), rules.max_image_size))
        if values is not None:
            if version is not None:
                raise ValueError("give either version or values, not both")
            given = tuple(values)
            if len(given) != 2 or not all(isinstance(v, int) and not isinstance(v, bool) for v in given):
                raise TypeError("values must be two numbers")
            for v in given:
                if not 0 <= v <= _U32_MAX:
                    raise ValueError("value %d is not from 0 to %d" % (v, _U32_MAX))
            sources = []
            for index, (rule, value) in enumerate(zip((rules.value1, rules.value2), given)):
                key = "value%d" % (index + 1)
                source: Dict[str, Any] = {"value": key, "from": "given", "number": value}
                if rule is not None:
                    source["name"] = rule.name
                    problem = _judge_given(rule, value, image)
                    if problem:
                        problems.append("%s (%s) %s" % (key, rule.name, problem))
                sources.append(source)
            return LoadValues(given[0], given[1], "values %d %d as given" % given, tuple(sources), tuple(problems))
        if not rules.describes_load:
            raise ValueError("catalogue %s does not say how this driver's firmware load values are worked out: "
                             "give them with values=(A, B)" % self._origin)
        if version is not None and not isinstance(version, str):
            raise TypeError("version is a text such as '2.5.0', not %s" % type(version).__name__)
        numbers: List[int] = []
        sources = []
        parts = []
        version_used = False
        for index, rule in enumerate((rules.value1, rules.value2)):
            assert rule is not None
            key = "value%d" % (index + 1)
            source = {"value": key, "name": rule.name, "from": rule.source}
            if rule.source == "version":
                if version is None:
                    raise ValueError("the driver needs %s, the image's %s, which only you know: give it with "
                                     "version='%s', for example version='%s'"
                                     % (key, rule.name, rule.pattern(), rule.example()))
                value = rule.pack(version)
                if rule.zero_refused and value == 0:
                    raise ValueError("version %s packs to 0, which the driver refuses" % version)
                version_used = True
                source["text"] = version
                parts.append("%s %s (0x%08x)" % (rule.name, version, value))
            elif rule.source == "image":
                value = byte_sum(image, rule.bits)
                source["rule"] = rule.rule
                parts.append("%s 0x%08x (the image's %s)" % (rule.name, value, rule.rule))
            else:
                value = rule.constant
                parts.append("%s %d" % (rule.name, value))
            source["number"] = value
            numbers.append(value)
            sources.append(source)
        if version is not None and not version_used:
            raise ValueError("catalogue %s takes no firmware version for this driver: leave out version" % self._origin)
        return LoadValues(numbers[0], numbers[1], " and ".join(parts), tuple(sources), tuple(problems))

    def __repr__(self) -> str:
        return "<kestrel.Catalogue %s: %d attributes>" % (self._origin, len(self._attributes))


def _judge_given(rule: LoadValueRule, value: int, image: Union[bytes, bytearray, memoryview]) -> str:
    if rule.source == "version" and rule.zero_refused and value == 0:
        return "is 0, which the driver refuses"
    if rule.source == "image":
        expected = byte_sum(image, rule.bits)
        if value != expected and not (rule.skip is not None and value == rule.skip):
            return "is 0x%08x, but the image's %s is 0x%08x" % (value, rule.rule, expected)
    if rule.source == "constant" and value != rule.constant:
        return "is %d, but the driver expects %d" % (value, rule.constant)
    return ""


_default: Optional[Catalogue] = None


def default_catalogue_path() -> pathlib.Path:
    """The default catalogue: beside the package (where the wheel puts it), else the
    repository's own when the package is used from a source checkout."""
    here = pathlib.Path(__file__).resolve().parent
    tried = [here / DEFAULT_CATALOGUE_FILE, here.parent.parent.parent / "tools" / "catalogue" / DEFAULT_CATALOGUE_FILE]
    for path in tried:
        if path.is_file():
            return path
    raise FileNotFoundError("no driver catalogue: tried %s" % ", ".join(str(p) for p in tried))

