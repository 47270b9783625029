// An open registry key, closed when this object goes; reads values of its subkeys.
#pragma once

#include <cstdint>

#include "zyvela/os/windows.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

class tWinRegistryKey {
 public:
  // Takes over `key`; it is closed with RegCloseKey on destruction.
  explicit tWinRegistryKey(HKEY key) : key_(key) {}
  ~tWinRegistryKey();
  tWinRegistryKey(const tWinRegistryKey&) = delete;
  tWinRegistryKey& operator=(const tWinRegistryKey&) = delete;

  // Copies the raw bytes of `valueName` below `subkey`. The required size is stored for
  // every outcome of the value read; a null buffer or a short one gives -52019.
  void queryValue(const char* subkey, const char* valueName, void* buffer, uint64_t bufferSize,
                  uint64_t* requiredSize, tStatus& status);

 private:
  HKEY key_;
};

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
