// Numbers and device addresses as the user types them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrelctl {

// An unsigned number, decimal (768) or hexadecimal with 0x (0x300), at most max. Nothing else:
// no sign, no spaces, no trailing characters.
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max);
std::optional<uint32_t> parseU32(const std::string& text);

// A device as the user names it: by identifier or by PCI location.
struct DeviceAddress {
  bool byLocation = false;
  uint16_t identifier = 0;  // always set; for a location, bus * 256 + device * 8 + function
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
};

// "0x0300" or "768" (identifier), "03:00.0" or "0000:03:00.0" (bus:device.function in hex,
// device up to 1f, function up to 7). Empty when the text is neither.
std::optional<DeviceAddress> parseDeviceAddress(const std::string& text);

// Why text is not a device address (for the usage message).
std::string deviceAddressProblem(const std::string& text);

std::string formatIdentifier(uint16_t identifier);  // "0x0300"
std::string formatLocation(uint16_t identifier);    // "03:00.0"
// How a command names the device back: as the user gave it.
std::string formatAddress(const DeviceAddress& address);

}  // namespace kestrelctl
