// The simulated kestrel driver's attributes: the fixed table and the get and set requests.
#include <cstdio>
#include <cstring>

#include "simwin/driver/driver_state.h"

namespace simwin {
namespace detail {
namespace {

struct AttributeDefault {
  uint32_t id;
  AttributeType type;
  bool writable;
  uint32_t number;
  const char* text;
};

constexpr AttributeDefault kDefaults[kAttributeCount] = {
    {attribute::kSerialNumber, AttributeType::text, false, 0, ""},
    {attribute::kModelName, AttributeType::text, false, 0, "Kestrel KX16 Cable Adapter"},
    {attribute::kFirmwareVersion, AttributeType::text, false, 0, "2.4.0"},
    {attribute::kVendorId, AttributeType::u32, false, 0x1E7A, nullptr},
    {attribute::kDeviceId, AttributeType::u32, false, 0x0016, nullptr},
    {attribute::kLinkSpeed, AttributeType::u32, false, 16, nullptr},
    {attribute::kLinkWidth, AttributeType::u32, false, 16, nullptr},
    {attribute::kLinkState, AttributeType::u32, false, linkState::kUp, nullptr},
    {attribute::kTemperature, AttributeType::u32, false, 42, nullptr},
    {attribute::kAlias, AttributeType::text, true, 0, ""},
    {attribute::kBeacon, AttributeType::u32, true, 0, nullptr},
    {attribute::kPendingFirmwareVersion, AttributeType::text, false, 0, ""},
    {attribute::kStagedFirmwareSize, AttributeType::u32, false, 0, nullptr},
};


}  // namespace

void storeText(AttributeSlot& slot, const char* text, std::size_t length) {
  slot.text.assign(text, length < slot.maxLength ? length : slot.maxLength);
}

void initialiseAttributes(DriverState& state, const DriverIdentity& identity) {
  for (std::size_t i = 0; i < kAttributeCount; ++i) {
    const AttributeDefault& d = kDefaults[i];
    AttributeSlot& slot = state.attributes[i];
    slot.id = d.id;
    slot.type = d.type;
    slot.writable = d.writable;
    slot.number = d.number;
    if (d.type == AttributeType::text) {
      slot.maxLength = d.id == attribute::kAlias ? kMaxAliasLength : kMaxTextLength;
      slot.text.reserve(slot.maxLength + 1);
      storeText(slot, d.text, std::strlen(d.text));
    }
  }
  AttributeSlot& serial = *findAttribute(state, attribute::kSerialNumber);
  if (identity.serialNumber.empty()) {
    // Stable per location: "KS", bus, device, function in hex, then the routing id in decimal.
    char text[32];
    const unsigned routing = (identity.bus & 0xFF) << 8 | (identity.device & 0x1F) << 3 | (identity.function & 7);
    const int n = std::snprintf(text, sizeof text, "KS%02X%02X%X%05u", identity.bus & 0xFF,
                                identity.device & 0x1F, identity.function & 7, routing);
    storeText(serial, text, static_cast<std::size_t>(n));
  } else {
    storeText(serial, identity.serialNumber.data(), identity.serialNumber.size());
  }
  if (!identity.model.empty()) {
    storeText(*findAttribute(state, attribute::kModelName), identity.model.data(), identity.model.size());
  }
  if (!identity.firmwareVersion.empty()) {
    storeText(*findAttribute(state, attribute::kFirmwareVersion), identity.firmwareVersion.data(),
              identity.firmwareVersion.size());
  }
  if (identity.linkWidth != 0) findAttribute(state, attribute::kLinkWidth)->number = identity.linkWidth;
}

AttributeSlot* findAttribute(DriverState& state, uint32_t id) {
  if (id < attribute::kFirst || id > attribute::kLast) return nullptr;
  return &state.attributes[id - attribute::kFirst];
}

int32_t getAttribute(DriverState& state, const kestrelAttributeRequest& request, uint32_t& reportedSize,
                     CallerMemory& memory, DWORD& callError) {
  reportedSize = 0;
  AttributeSlot* slot = findAttribute(state, request.attribute);
  if (slot == nullptr) return driverStatus::kUnknownAttribute;
  if (slot->type == AttributeType::u32) {
    reportedSize = sizeof(uint32_t);
    if (request.buffer == 0 && request.size != 0) return driverStatus::kNullBuffer;
    if (request.size != sizeof(uint32_t)) return driverStatus::kWrongSize;
    if (!memory.write(request.buffer, &slot->number, sizeof(uint32_t))) callError = ERROR_INVALID_USER_BUFFER;
    return driverStatus::kOk;
  }
  const std::size_t needed = slot->text.size() + 1;
  reportedSize = static_cast<uint32_t>(needed);
  if (request.buffer == 0 && request.size != 0) return driverStatus::kNullBuffer;
  // Too small, a null buffer of size 0 included: nothing is written, the size tells what is needed.
  if (request.size < needed) return driverStatus::kBufferTooSmall;
  if (!memory.write(request.buffer, slot->text.c_str(), needed)) callError = ERROR_INVALID_USER_BUFFER;
  return driverStatus::kOk;
}

int32_t setAttribute(DriverState& state, const kestrelAttributeRequest& request, CallerMemory& memory,
                     DWORD& callError) {
  AttributeSlot* slot = findAttribute(state, request.attribute);
  if (slot == nullptr) return driverStatus::kUnknownAttribute;
  if (!slot->writable) return driverStatus::kReadOnly;
  if (request.buffer == 0 && request.size != 0) return driverStatus::kNullBuffer;
  if (slot->type == AttributeType::u32) {
    if (request.size != sizeof(uint32_t)) return driverStatus::kWrongSize;
    uint32_t value = 0;
    if (!memory.read(request.buffer, &value, sizeof value)) {
      callError = ERROR_INVALID_USER_BUFFER;
      return driverStatus::kOk;
    }
    if (slot->id == attribute::kBeacon && value > 1) return driverStatus::kInvalidValue;
    if (slot->number == value) return driverStatus::kValueUnchanged;
    slot->number = value;
    return driverStatus::kOk;
  }
  // The text ends at its first NUL or after size bytes, whichever comes first; one byte past the
  // longest text the attribute holds is enough to tell a text that is too long.
  char text[kMaxTextLength + 2];
  static_assert(kMaxAliasLength <= kMaxTextLength, "every text fits the buffer");
  const std::size_t taken = request.size < slot->maxLength + 1 ? request.size : slot->maxLength + 1;
  if (!memory.read(request.buffer, text, taken)) {
    callError = ERROR_INVALID_USER_BUFFER;
    return driverStatus::kOk;
  }
  const void* nul = taken == 0 ? nullptr : std::memchr(text, '\0', taken);
  const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : taken;
  if (length > slot->maxLength) return driverStatus::kTextTooLong;
  if (slot->text.size() == length && (length == 0 || std::memcmp(slot->text.data(), text, length) == 0)) {
    return driverStatus::kValueUnchanged;
  }
  slot->text.assign(text, length);
  return driverStatus::kOk;
}

}  // namespace detail
}  // namespace simwin
