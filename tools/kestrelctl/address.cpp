#include "address.h"

#include <cctype>
#include <cstdio>

namespace kestrelctl {
namespace {

bool allOf(const std::string& text, std::size_t from, int (*accept)(int)) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (!accept(static_cast<unsigned char>(text[i]))) return false;
  }
  return from < text.size();
}

// Hex digits only, 1 to maxDigits of them.
std::optional<unsigned> parseHexField(const std::string& text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits || !allOf(text, 0, isxdigit)) return std::nullopt;
  return static_cast<unsigned>(std::stoul(text, nullptr, 16));
}

}  // namespace

std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::size_t from = hex ? 2 : 0;
  if (!allOf(text, from, hex ? isxdigit : isdigit)) return std::nullopt;
  uint64_t value = 0;
  uint64_t base = hex ? 16 : 10;
  for (std::size_t i = from; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint64_t digit = isdigit(c) ? c - '0' : static_cast<uint64_t>(tolower(c) - 'a' + 10);
    if (value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

std::optional<uint32_t> parseU32(const std::string& text) {
  auto value = parseNumber(text, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<DeviceAddress> parseDeviceAddress(const std::string& text) {
  DeviceAddress address;
  std::size_t dot = text.rfind('.');
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos && dot == std::string::npos) {
    auto identifier = parseNumber(text, UINT16_MAX);
    if (!identifier) return std::nullopt;
    address.identifier = static_cast<uint16_t>(*identifier);
    address.bus = static_cast<uint8_t>(address.identifier >> 8);
    address.device = static_cast<uint8_t>((address.identifier >> 3) & 0x1f);
    address.function = static_cast<uint8_t>(address.identifier & 7);
    return address;
  }
  if (colon == std::string::npos || dot == std::string::npos || dot < colon) return std::nullopt;
  std::string busText = text.substr(0, colon);
  std::size_t domainEnd = busText.find(':');
  if (domainEnd != std::string::npos) {
    // lspci's domain prefix; kestrel devices live in domain 0.
    auto domain = parseHexField(busText.substr(0, domainEnd), 4);
    if (!domain || *domain != 0) return std::nullopt;
    busText = busText.substr(domainEnd + 1);
  }
  auto bus = parseHexField(busText, 2);
  auto device = parseHexField(text.substr(colon + 1, dot - colon - 1), 2);
  auto function = parseHexField(text.substr(dot + 1), 1);
  if (!bus || !device || !function || *device > 0x1f || *function > 7) return std::nullopt;
  address.byLocation = true;
  address.bus = static_cast<uint8_t>(*bus);
  address.device = static_cast<uint8_t>(*device);
  address.function = static_cast<uint8_t>(*function);
  address.identifier = static_cast<uint16_t>(*bus * 256 + *device * 8 + *function);
  return address;
}

std::string deviceAddressProblem(const std::string& text) {
  return "malformed device '" + text +
         "': give an identifier (0x0300, up to 0xffff) or a PCI location bus:device.function "
         "(03:00.0, device up to 1f, function up to 7)";
}

std::string formatIdentifier(uint16_t identifier) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", identifier);
  return text;
}

std::string formatLocation(uint16_t identifier) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%x", identifier >> 8, (identifier >> 3) & 0x1f, identifier & 7);
  return text;
}

std::string formatAddress(const DeviceAddress& address) {
  return address.byLocation ? formatLocation(address.identifier) : formatIdentifier(address.identifier);
}

}  // namespace kestrelctl
