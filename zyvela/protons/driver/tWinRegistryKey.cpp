/*
 * Reads one registry value from a subkey of a held key. Each call opens the subkey read-only,
 * queries the value and reports failures through status, doing nothing when status has already
 * failed.
 */
#include "zyvela/protons/driver/tWinRegistryKey.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

tWinRegistryKey::~tWinRegistryKey() { RegCloseKey(key_); }

void tWinRegistryKey::queryValue(const char* subkey, const char* valueName, void* buffer, uint64_t bufferSize,
                                 uint64_t* requiredSize, tStatus& status) {
  if (status.getCode() < 0) return;
  HKEY storeKey = nullptr;
  const LSTATUS opened = RegOpenKeyExA(key_, subkey, 0, KEY_READ, &storeKey);
  if (opened != ERROR_SUCCESS) {
    setStatusFromWin32Error(static_cast<uint32_t>(opened), status, __FILE__, __LINE__);
    return;
  }
  // Owns the subkey from here on, so each later return closes it.
  tWinRegistryKey store(storeKey);

  // A buffer of 4 GiB or more is offered as the largest 32-bit count, never as a wrapped one.
  DWORD size = bufferSize > UINT32_MAX ? UINT32_MAX : static_cast<DWORD>(bufferSize);
  DWORD type = REG_NONE;
  const LSTATUS result =
      RegQueryValueExA(storeKey, valueName, nullptr, &type, static_cast<LPBYTE>(buffer), &size);
  if (requiredSize != nullptr) *requiredSize = size;
  if (result == ERROR_SUCCESS) {
    // With a null buffer the query succeeds and yields only the size, so success here still means
    // that no bytes were delivered.
    if (buffer == nullptr) setStatus(status, -52019, kComponent, __FILE__, __LINE__);
  } else if (result == ERROR_MORE_DATA) {
    setStatus(status, -52019, kComponent, __FILE__, __LINE__);
  } else {
    setStatusFromWin32Error(static_cast<uint32_t>(result), status, __FILE__, __LINE__);
  }
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
