/*
 * Turns the name a user gives for a kestrel device into the device itself. An instance ID is
 * compared directly, ignoring case; a hex number or a PCI location becomes a 16-bit identifier,
 * which is compared with the one computed for each device. Names that cannot be read or match
 * nothing throw std::invalid_argument with a text fit to show the user.
 */
#include "simwin/server/devices.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace simwin {
namespace server {
namespace {

// The caller must hold registryMutex(). A value of another type or size counts as missing, so an
// 8-byte "DWORD" is turned down before the copy.
bool dwordValue(const detail::RegKey& store, const char* name, uint32_t& value) {
  const auto it = std::find_if(store.values.begin(), store.values.end(),
                               [&](const auto& v) { return detail::equalsNoCase(name, v.first); });
  if (it == store.values.end() || it->second.type != REG_DWORD || it->second.data.size() != 4) return false;
  std::memcpy(&value, it->second.data.data(), 4);
  return true;
}

// Hex digits only, 1 to maxDigits of them.
bool hexField(const std::string& text, std::size_t maxDigits, unsigned& value) {
  // Checked before std::stoul, which would throw on empty text and accept a sign, blanks or a 0x
  // prefix.
  if (text.empty() || text.size() > maxDigits) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  value = static_cast<unsigned>(std::stoul(text, nullptr, 16));
  return true;
}

bool parseLocation(const std::string& text, uint16_t& identifier) {
  // Splits at the last colon, so a leading domain stays with the bus: "0000:3a:02.1" gives
  // "0000:3a", "02" and "1".
  const std::size_t colon = text.rfind(':');
  const std::size_t dot = text.rfind('.');
  if (colon == std::string::npos || dot == std::string::npos || dot < colon) return false;
  std::string busText = text.substr(0, colon);
  const std::size_t domainEnd = busText.find(':');
  if (domainEnd != std::string::npos) {
    unsigned domain = 0;
    // Only domain 0 is accepted, as the identifier has no bits for a domain.
    if (!hexField(busText.substr(0, domainEnd), 4, domain) || domain != 0) return false;
    busText = busText.substr(domainEnd + 1);
  }
  unsigned bus = 0, device = 0, function = 0;
  if (!hexField(busText, 2, bus) || !hexField(text.substr(colon + 1, dot - colon - 1), 2, device) ||
      !hexField(text.substr(dot + 1), 1, function) || device > 0x1F || function > 7) {
    return false;
  }
  // 00:02.0 gives 0 * 256 + 2 * 8 + 0 = 16, which is 0x0010.
  identifier = static_cast<uint16_t>(bus * 256 + device * 8 + function);
  return true;
}

}  // namespace

std::string identifierText(uint16_t identifier) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", identifier);
  return text;
}

uint16_t identifierOf(const detail::Device& device) {
  uint32_t bus = device.bus, dev = device.device, function = device.function;
  if (device.hardwareKey) {
    std::lock_guard<std::mutex> guard(detail::registryMutex());
    if (auto store = device.hardwareKey->subkey("BusProperties")) {
      uint32_t b, d, f;
      // All three values or none, so a bus from the registry is never paired with a device number
      // from the description.
      if (dwordValue(*store, "pciBusNumber", b) && dwordValue(*store, "pciDeviceNumber", d) &&
          dwordValue(*store, "pciFunctionNumber", f)) {
        bus = b, dev = d, function = f;
      }
    }
  }
  // The masks keep an oversized number out of its neighbour's bits: device 33 becomes 1 and leaves
  // the bus unchanged.
  return static_cast<uint16_t>(((bus & 0xFF) << 8) | ((dev & 0x1F) << 3) | (function & 7));
}

std::shared_ptr<detail::Device> findKestrel(const detail::Machine& machine, const std::string& name) {
  // A backslash marks an instance ID, since neither other form contains one.
  if (name.find('\\') != std::string::npos) {
    for (const auto& d : machine.kestrels) {
      if (detail::equalsNoCase(d->instanceId, name)) return d;
    }
    throw std::invalid_argument("no kestrel device \"" + name + "\" in the machine");
  }
  uint16_t identifier = 0;
  const bool hex = name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X');
  unsigned value = 0;
  if (hex && hexField(name.substr(2), 4, value)) {
    identifier = static_cast<uint16_t>(value);
  } else if (!parseLocation(name, identifier)) {
    throw std::invalid_argument("malformed device '" + name +
                                "': give an identifier (0x0010), a PCI location bus:device.function (00:02.0) "
                                "or an instance ID");
  }
  std::string known;
  for (const auto& d : machine.kestrels) {
    const uint16_t id = identifierOf(*d);
    // The first device in list order wins if two share an identifier.
    if (id == identifier) return d;
    known += (known.empty() ? "" : ", ") + identifierText(id);
  }
  throw std::invalid_argument("no kestrel device " + identifierText(identifier) + " in the machine (" +
                              (known.empty() ? std::string("it has none") : "it has " + known) + ")");
}

}  // namespace server
}  // namespace simwin
