// Numbers, device addresses and lspci-style filters as the user types them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrelctl {

// An unsigned number, decimal (768) or hexadecimal with 0x (0x300), at most max. Nothing else:
// no sign, no spaces, no trailing characters, and no leading zero before decimal digits ("0300"
// is hex to a PCI user and octal to C, so it is refused rather than guessed).
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max);
std::optional<uint32_t> parseU32(const std::string& text);
// Why text is not such a number, for a message: "'0300' ...: write 0x300 for hex or 300 ...".
std::string numberProblem(const std::string& text, uint64_t max);

// A device as the user names it: by identifier or by PCI location.
struct DeviceAddress {
  bool byLocation = false;
  uint16_t identifier = 0;  // always set; for a location, bus * 256 + device * 8 + function
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
};

// An identifier in hex as lspci and setpci users type it, with or without 0x ("0x0300",
// "0300", "300"), or a PCI location "03:00.0" / "0000:03:00.0" (bus:device.function in hex,
// device up to 1f, function up to 7). Empty when the text is neither.
std::optional<DeviceAddress> parseDeviceAddress(const std::string& text);

// Why text is not a device address (for the usage message).
std::string deviceAddressProblem(const std::string& text);

std::string formatIdentifier(uint16_t identifier);  // "0x0300"
std::string formatLocation(uint16_t identifier);    // "03:00.0"
// How a command names the device back: as the user gave it.
std::string formatAddress(const DeviceAddress& address);

// lspci's -s: [[domain:]bus:][device][.[function]], hex, each part empty or * for any.
struct LocationFilter {
  std::optional<unsigned> bus, device, function;
  bool matches(uint16_t identifier) const;
};
std::optional<LocationFilter> parseLocationFilter(const std::string& text);

// lspci's -d: [vendor]:[device], hex, each part empty or * for any.
struct IdFilter {
  std::optional<uint32_t> vendor, device;
};
std::optional<IdFilter> parseIdFilter(const std::string& text);

}  // namespace kestrelctl
