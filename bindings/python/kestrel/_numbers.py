"""Numbers and device locations as people type them, read as kestrelctl reads them."""
from __future__ import annotations

import re
from typing import Optional, Tuple

_HEX = re.compile(r"[0-9a-fA-F]+\Z")
_DECIMAL = re.compile(r"[0-9]+\Z")


def parse_number(text: str, maximum: int) -> Optional[int]:
    """An unsigned number, decimal ("768") or hex with 0x ("0x300"), at most maximum.

    Nothing else: no sign, no spaces, and no leading zero before decimal digits ("0300" is hex to
    a PCI user and octal to C, so it is refused rather than guessed). None when it is not one.
    """
    if len(text) > 2 and text[0] == "0" and text[1] in "xX":
        digits, base = text[2:], 16
        if not _HEX.match(digits):
            return None
    else:
        digits, base = text, 10
        if not _DECIMAL.match(digits) or (len(digits) > 1 and digits[0] == "0"):
            return None
    # More digits than the maximum has (leading zeros aside) cannot fit, and int() of thousands
    # of digits raises ValueError.
    widest = len("%x" % maximum) if base == 16 else len(str(maximum))
    if len(digits.lstrip("0")) > widest:
        return None
    value = int(digits, base)
    return value if value <= maximum else None


def _hex_field(text: str, max_digits: int) -> Optional[int]:
    if not text or len(text) > max_digits or not _HEX.match(text):
        return None
    return int(text, 16)


def parse_location(text: str) -> Optional[Tuple[int, int, int]]:
    """A PCI location "bus:device.function" in hex ("01:00.0", also "0000:01:00.0"), as lspci
    prints it: device up to 1f, function up to 7, domain 0. None when text is not one."""
    colon, dot = text.rfind(":"), text.rfind(".")
    if colon < 0 or dot < colon:
        return None
    bus_text = text[:colon]
    domain_end = bus_text.find(":")
    if domain_end >= 0:
        if _hex_field(bus_text[:domain_end], 4) != 0:
            return None
        bus_text = bus_text[domain_end + 1:]
    bus = _hex_field(bus_text, 2)
    device = _hex_field(text[colon + 1:dot], 2)
    function = _hex_field(text[dot + 1:], 1)
    if bus is None or device is None or function is None or device > 0x1F or function > 7:
        return None
    return bus, device, function


def format_location(identifier: int) -> str:
    """ "01:00.0" for the identifier 0x0100 (bus * 256 + device * 8 + function)."""
    return "%02x:%02x.%x" % (identifier >> 8, (identifier >> 3) & 0x1F, identifier & 7)
