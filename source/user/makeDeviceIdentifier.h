// The 16-bit identifier of a device within a session, from its PCI location.
#pragma once

#include <cstdint>

namespace nKestrel_19_5 {

// ((bus << 5) | device) << 3 | function, kept to 16 bits: bus * 256 + device * 8 + function for
// device <= 31 and function <= 7; larger numbers overlap by the same formula.
constexpr uint16_t makeDeviceIdentifier(uint8_t bus, uint8_t device, uint8_t function) {
  const unsigned busAndDevice = ((unsigned{bus} << 5) | device) & 0xFFFFu;
  return static_cast<uint16_t>(((busAndDevice << 3) | function) & 0xFFFFu);
}

}  // namespace nKestrel_19_5
