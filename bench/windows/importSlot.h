// A module's import address table entry for one function, rewritten for a benchmark: the
// benchmark program puts its own driver stub behind kestrel.dll's DeviceIoControl, so nothing
// of the measurement ships in the library.
#pragma once

#include <windows.h>

namespace wineBench {

// The slot through which `module` calls `function` of `dll` (case-insensitive name), or null.
void** findImportSlot(HMODULE module, const char* dll, const char* function);

// Points one import slot at another function until destroyed (or until set again).
class ImportPatch {
 public:
  ImportPatch(HMODULE module, const char* dll, const char* function);
  ~ImportPatch();
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;

  bool ok() const { return slot_ != nullptr; }
  void* original() const { return original_; }
  // Only while no thread calls through the slot.
  bool set(void* target);

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

}  // namespace wineBench
