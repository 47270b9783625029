#include "zyvela/protons/enumeration/windows/tDeviceInterfaceIterator.h"

#include <cstddef>
#include <cstring>

#include "zyvela/protons/driver/tWinRegistryKey.h"
#include "zyvela/protons/enumeration/windows/winPCISlotPath.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

namespace {
// What the detail record's size field says on 64-bit Windows: the field and one character.
constexpr DWORD kDetailRecordSize = 8;
constexpr DWORD kDetailBufferSize = sizeof(tDevicePathBuffer::text);
constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "interface record of 64-bit Windows");
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "device record of 64-bit Windows");
static_assert(kPathOffset == 4, "path text follows the 4-byte size field");
}  // namespace

tDeviceInterfaceIterator::tDeviceInterfaceIterator(const GUID& interfaceClass, tStatus& status)
    : interfaceClass_(), deviceSet_(INVALID_HANDLE_VALUE) {
  std::memset(&current_, 0, sizeof current_);
  if (status.getCode() < 0) return;
  current_.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
  interfaceClass_ = interfaceClass;
  deviceSet_ = SetupDiGetClassDevsA(&interfaceClass_, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (deviceSet_ == INVALID_HANDLE_VALUE) {
    setStatusFromWin32Error(GetLastError(), status, __FILE__, __LINE__);
    return;
  }
  enumerate();
  if (stepError_ != 0) setStatusFromWin32Error(stepError_, status, __FILE__, __LINE__);
}

tDeviceInterfaceIterator::~tDeviceInterfaceIterator() {
  if (deviceSet_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(deviceSet_);
  deviceSet_ = INVALID_HANDLE_VALUE;
  memberIndex_ = UINT32_MAX;
}

void tDeviceInterfaceIterator::enumerate() {
  // Without a set there is nothing to walk.
  if (deviceSet_ == INVALID_HANDLE_VALUE) {
    currentValid_ = FALSE;
    return;
  }
  currentValid_ = SetupDiEnumDeviceInterfaces(deviceSet_, nullptr, &interfaceClass_, memberIndex_, &current_);
  if (currentValid_) return;
  // Only the end of the list ends the walk quietly; anything else means devices went unseen.
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_ITEMS) stepError_ = error;
}

void tDeviceInterfaceIterator::next() {
  // A failed walk stays done: a later step could skip the interface that failed.
  if (stepError_ == 0) {
    ++memberIndex_;
    enumerate();
  }
  if (!cachedSlotPath_.isEmpty()) cachedSlotPath_.clear();
}

void tDeviceInterfaceIterator::getDevicePath(tDevicePathBuffer& buffer, tStatus& status) {
  if (status.getCode() < 0) return;
  // The buffer doubles as the detail record: its size field, then the path text.
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.text);
  detail->cbSize = kDetailRecordSize;
  DWORD required = 0;
  const BOOL ok = SetupDiGetDeviceInterfaceDetailA(deviceSet_, &current_, detail, kDetailBufferSize, &required, nullptr);
  if (required > kDetailBufferSize) {
    setStatus(status, -52019, kComponent, __FILE__, __LINE__);
    return;
  }
  if (!ok) {
    setStatusFromWin32Error(GetLastError(), status, __FILE__, __LINE__);
    return;
  }
  // The path is NUL-terminated within the buffer; make sure before measuring it.
  buffer.text[kDetailBufferSize - 1] = '\0';
  const size_t length = std::strlen(buffer.text + kPathOffset);
  std::memmove(buffer.text, buffer.text + kPathOffset, length + 1);
  buffer.length = length + 1;
}

void tDeviceInterfaceIterator::getProperty(const char* store, const char* name, void* buffer, uint64_t bufferSize,
                                           uint64_t* requiredSize, tStatus& status) {
  if (status.getCode() < 0) return;
  SP_DEVINFO_DATA device;
  std::memset(&device, 0, sizeof device);
  device.cbSize = sizeof(SP_DEVINFO_DATA);
  // Fails for want of a detail buffer (ERROR_INSUFFICIENT_BUFFER) but fills in the device
  // record, which is all we need; any other failure leaves the record empty.
  if (!SetupDiGetDeviceInterfaceDetailA(deviceSet_, &current_, nullptr, 0, nullptr, &device)) {
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      setStatusFromWin32Error(error, status, __FILE__, __LINE__);
      return;
    }
  }

  if (std::strcmp(name, "pciSlotPath") == 0) {
    getSlotPath(deviceSet_, device, cachedSlotPath_, buffer, bufferSize, requiredSize, status);
    return;
  }
  HKEY deviceKey = SetupDiOpenDevRegKey(deviceSet_, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (static_cast<HANDLE>(deviceKey) == INVALID_HANDLE_VALUE) {
    setStatusFromWin32Error(GetLastError(), status, __FILE__, __LINE__);
    return;
  }
  tWinRegistryKey key(deviceKey);
  key.queryValue(store, name, buffer, bufferSize, requiredSize, status);
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
