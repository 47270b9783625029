/*
 * Converts the texts a user types into numbers, device addresses and filters, and converts
 * identifiers back into text. The parsers report bad input with an empty optional and leave the
 * wording to separate functions, which look at the same text again. Digits are checked before any
 * conversion, so signs, spaces and trailing characters are refused. Addresses and filters share
 * one layout of the 16-bit identifier: bus in the high byte, then five bits of device and three of
 * function.
 */
#include "address.h"

#include <cctype>
#include <cstdio>

namespace kestrelctl {
namespace {

// False when nothing is left from position from on, so an empty text never counts as digits. The
// cast matters because the ctype functions are undefined for negative char values.
bool allOf(const std::string& text, std::size_t from, int (*accept)(int)) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (!accept(static_cast<unsigned char>(text[i]))) return false;
  }
  return from < text.size();
}

// Hex digits only, 1 to maxDigits of them.
std::optional<unsigned> parseHexField(const std::string& text, std::size_t maxDigits) {
  // The checks come first because std::stoul alone would accept spaces, a sign, a 0x prefix and
  // trailing text, and would throw on an empty string. The callers allow at most four digits, so
  // the value fits unsigned.
  if (text.empty() || text.size() > maxDigits || !allOf(text, 0, isxdigit)) return std::nullopt;
  return static_cast<unsigned>(std::stoul(text, nullptr, 16));
}

// "0" alone passes, while "00" and "07" count as having a leading zero.
bool hasLeadingZero(const std::string& text) {
  return text.size() > 1 && text[0] == '0' && isdigit(static_cast<unsigned char>(text[1]));
}

// A filter part: empty or "*" for any, else hex up to max.
bool parseFilterPart(const std::string& text, std::size_t maxDigits, unsigned max, std::optional<unsigned>& part) {
  // For "any" the part is left untouched, so the caller must pass in an empty optional.
  if (text.empty() || text == "*") return true;
  auto value = parseHexField(text, maxDigits);
  if (!value || *value > max) return false;
  part = *value;
  return true;
}

}  // namespace

std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
  // A bare "0x" is too short to count as hex, and then fails the decimal digit check at the x.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (!hex && hasLeadingZero(text)) return std::nullopt;
  std::size_t from = hex ? 2 : 0;
  if (!allOf(text, from, hex ? isxdigit : isdigit)) return std::nullopt;
  uint64_t value = 0;
  uint64_t base = hex ? 16 : 10;
  for (std::size_t i = from; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint64_t digit = isdigit(c) ? c - '0' : static_cast<uint64_t>(tolower(c) - 'a' + 10);
    // Tests for overflow before multiplying. With max 4294967295 and value 429496729, digit 5
    // gives the limit 429496729 and passes, while digit 6 gives 429496728 and is refused. max must
    // be at least the largest digit, 15 for hex, so that the subtraction cannot wrap.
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

std::string numberProblem(const std::string& text, uint64_t max) {
  // Handles a digit string that starts with zero. "0300" is offered as 0x300 or 300, "0a" only as
  // 0xa, and "00" is reduced to "0". "0x300" contains an x and so gets the general message below.
  if (text.size() > 1 && text[0] == '0' && allOf(text, 0, isxdigit)) {
    std::size_t digits = text.find_first_not_of('0');
    std::string rest = digits == std::string::npos ? "0" : text.substr(digits);
    std::string message = "'" + text + "' has a leading zero: write 0x" + rest + " for hex";
    if (allOf(rest, 0, isdigit)) message += " or " + rest + " for decimal";
    return message;
  }
  return "'" + text + "' is not a number from 0 to " + std::to_string(max) + " (decimal, or hex with 0x)";
}

std::optional<DeviceAddress> parseDeviceAddress(const std::string& text) {
  DeviceAddress address;
  std::size_t dot = text.rfind('.');
  std::size_t colon = text.rfind(':');
  // Without a colon or dot the text is an identifier, split into its fields: 0x0329 gives bus 3,
  // device 5, function 1.
  if (colon == std::string::npos && dot == std::string::npos) {
    bool prefixed = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    auto identifier = parseHexField(prefixed ? text.substr(2) : text, 4);
    if (!identifier) return std::nullopt;
    address.identifier = static_cast<uint16_t>(*identifier);
    address.bus = static_cast<uint8_t>(address.identifier >> 8);
    address.device = static_cast<uint8_t>((address.identifier >> 3) & 0x1f);
    address.function = static_cast<uint8_t>(address.identifier & 7);
    return address;
  }
  // A location needs both separators, with the dot after the last colon, so "03:00" and "00.0" are
  // refused.
  if (colon == std::string::npos || dot == std::string::npos || dot < colon) return std::nullopt;
  std::string busText = text.substr(0, colon);
  // busText holds everything before the last colon. For "0000:03:00.0" that is "0000:03", which
  // splits into domain and bus; a further colon would stay in the bus text and fail as a
  // non-digit.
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
  // The bus needs no range check, as two hex digits cannot exceed 0xff. Two digits can exceed a
  // device number and one digit a function number.
  if (!bus || !device || !function || *device > 0x1f || *function > 7) return std::nullopt;
  address.byLocation = true;
  address.bus = static_cast<uint8_t>(*bus);
  address.device = static_cast<uint8_t>(*device);
  address.function = static_cast<uint8_t>(*function);
  // For example 03:1f.7 gives 768 + 248 + 7 = 1023, which is 0x03ff.
  address.identifier = static_cast<uint16_t>(*bus * 256 + *device * 8 + *function);
  return address;
}

std::string deviceAddressProblem(const std::string& text) {
  return "malformed device '" + text +
         "': give an identifier in hex (0x0300 or 0300, up to ffff) or a PCI location bus:device.function "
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

// A part left empty matches any value, so a filter without parts matches each identifier.
bool LocationFilter::matches(uint16_t identifier) const {
  return (!bus || *bus == static_cast<unsigned>(identifier >> 8)) &&
         (!device || *device == static_cast<unsigned>((identifier >> 3) & 0x1f)) &&
         (!function || *function == static_cast<unsigned>(identifier & 7));
}

// Without a colon the whole text is the slot: "1c" is a device and ".1" a function of any device.
// "03:" leaves the slot empty and so filters by bus alone.
std::optional<LocationFilter> parseLocationFilter(const std::string& text) {
  LocationFilter filter;
  std::string slot = text;
  std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    std::string busText = text.substr(0, colon);
    slot = text.substr(colon + 1);
    std::size_t domainEnd = busText.find(':');
    if (domainEnd != std::string::npos) {
      std::optional<unsigned> domain;
      // With a maximum of 0 the domain can only be zero or any, and its value is then dropped.
      if (!parseFilterPart(busText.substr(0, domainEnd), 4, 0, domain)) return std::nullopt;
      busText = busText.substr(domainEnd + 1);
    }
    if (!parseFilterPart(busText, 2, 0xff, filter.bus)) return std::nullopt;
  }
  std::size_t dot = slot.find('.');
  // Without a dot, npos makes substr take the whole slot. A second dot would end up in the
  // function text and be refused there.
  std::string deviceText = slot.substr(0, dot);
  if (!parseFilterPart(deviceText, 2, 0x1f, filter.device)) return std::nullopt;
  if (dot != std::string::npos && !parseFilterPart(slot.substr(dot + 1), 1, 7, filter.function)) return std::nullopt;
  return filter;
}

std::optional<IdFilter> parseIdFilter(const std::string& text) {
  std::size_t colon = text.find(':');
  // Exactly one colon is required: "1e7a:" filters by vendor alone, ":" accepts any IDs, and
  // "1e7a" is refused.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return std::nullopt;
  std::optional<unsigned> vendor, device;
  if (!parseFilterPart(text.substr(0, colon), 4, 0xffff, vendor)) return std::nullopt;
  if (!parseFilterPart(text.substr(colon + 1), 4, 0xffff, device)) return std::nullopt;
  IdFilter filter;
  filter.vendor = vendor;
  filter.device = device;
  return filter;
}

}  // namespace kestrelctl
