// The caller is this process: its memory is a copy away and its events are set with SetEvent.
#include "simwin/driver/callerMemory.h"

#include <cstring>

#include "simwin/windows.h"

namespace simwin {
namespace detail {
namespace {

class LocalMemory : public CallerMemory {
 public:
  bool read(uint64_t address, void* to, std::size_t size) override {
    if (size > 0) std::memcpy(to, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), size);
    return true;
  }
  bool write(uint64_t address, const void* from, std::size_t size) override {
    if (size > 0) std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), from, size);
    return true;
  }
  bool signal(uint64_t event) override {
    return SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(event))) != FALSE;
  }
};

}  // namespace

CallerMemory& localMemory() {
  static LocalMemory* memory = new LocalMemory;  // used until the last static destructor
  return *memory;
}

}  // namespace detail
}  // namespace simwin
