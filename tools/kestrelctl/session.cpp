/*
 * Wraps the C library's session and device handles in objects that open in the constructor and
 * close in the destructor. A Session comes first; an OpenDevice copies its handle and uses it for
 * each call, so the Session must outlive it. The tryRead methods return the status for the caller
 * to judge, while the other calls throw ApiError on anything but KESTREL_OK.
 */
#include "session.h"

#include "errors.h"
#include "kestrel.h"

namespace kestrelctl {

Session::Session() {
  int32_t status = CabledPcie_OpenSession(&handle_);
  // Throwing from the constructor means the destructor does not run, so a session that failed to
  // open is not closed.
  if (status != KESTREL_OK) throw ApiError("open session", status);
}

Session::~Session() { CabledPcie_CloseSession(handle_); }

std::vector<uint16_t> Session::devices() const {
  uint32_t count = 0;
  // The null buffer asks for the count alone, so "too small" is an expected answer here.
  int32_t status = CabledPcie_GetDevices(handle_, nullptr, &count);
  if (status != KESTREL_E_BUFFER_TOO_SMALL && status != KESTREL_OK) throw ApiError("list devices", status);
  std::vector<uint16_t> devices(count);
  if (count == 0) return devices;
  status = CabledPcie_GetDevices(handle_, devices.data(), &count);
  if (status != KESTREL_OK) throw ApiError("list devices", status);
  // The second call may report fewer devices than the first; the unused tail is dropped.
  devices.resize(count);
  return devices;
}

OpenDevice::OpenDevice(const Session& session, const DeviceAddress& address)
    : session_(session.handle()), label_(formatAddress(address)) {
  int32_t status;
  if (address.byLocation) {
    // Opening by location lets the library fill in the identifier, which later calls and the close
    // need.
    status = CabledPcie_OpenDeviceByPciLocation(session_, address.bus, address.device, address.function, &identifier_);
  } else {
    identifier_ = address.identifier;
    status = CabledPcie_OpenDeviceByDeviceIdentifier(session_, identifier_);
  }
  if (status != KESTREL_OK) throw ApiError("open device " + label_, status);
}

OpenDevice::~OpenDevice() { CabledPcie_CloseDevice(session_, identifier_); }

int32_t OpenDevice::tryReadU32(uint32_t attribute, uint32_t& value) const {
  return CabledPcie_GetAttributeU32(session_, identifier_, attribute, &value);
}

int32_t OpenDevice::tryReadText(uint32_t attribute, std::string& value) const {
  std::vector<char> buffer;
  // The first call asks for the size; a value that grows before the next call is asked again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t size = buffer.size();
    int32_t status = CabledPcie_GetAttributeUTF8(session_, identifier_, attribute,
                                                 buffer.empty() ? nullptr : buffer.data(), &size);
    // Tested before the status, because a size larger than the buffer means another round: from an
    // empty buffer, a reported 12 allocates 12 bytes and asks again.
    if (size > buffer.size()) {
      buffer.assign(static_cast<std::size_t>(size), '\0');
      continue;
    }
    // Only negative codes count as failure here; positive ones go on and deliver the text.
    if (status < 0) return status;
    if (buffer.empty() && size == 0) {
      value.clear();
      return status;
    }
    std::size_t length = static_cast<std::size_t>(size);
    // Drivers may count a terminating NUL; it is not part of the text.
    while (length > 0 && buffer[length - 1] == '\0') --length;
    value.assign(buffer.data(), length);
    return KESTREL_OK;
  }
  // Reached when the size outgrew the buffer in all eight attempts; value is left untouched.
  return KESTREL_E_BUFFER_TOO_SMALL;
}

void OpenDevice::writeU32(uint32_t attribute, uint32_t value, const std::string& operation) const {
  int32_t status = CabledPcie_SetAttributeU32(session_, identifier_, attribute, value);
  if (status != KESTREL_OK) throw ApiError(operation, status);
}

void OpenDevice::writeText(uint32_t attribute, const std::string& value, const std::string& operation) const {
  int32_t status = CabledPcie_SetAttributeUTF8(session_, identifier_, attribute, value.data(), value.size());
  if (status != KESTREL_OK) throw ApiError(operation, status);
}

void OpenDevice::loadFirmware(uint32_t value1, uint32_t value2, const std::vector<uint8_t>& image) const {
  int32_t status = CabledPcie_LoadFirmwareImage(session_, identifier_, value1, value2, image.data(), image.size());
  if (status != KESTREL_OK) throw ApiError("firmware load " + label_, status);
}

void OpenDevice::applyFirmware(uint32_t value) const {
  // The value comes before the identifier here, unlike in the other device calls.
  int32_t status = CabledPcie_ApplyFirmware(session_, value, identifier_);
  if (status != KESTREL_OK) throw ApiError("firmware apply " + label_, status);
}

}  // namespace kestrelctl
