// A shared object's import slot for one function, rewritten for a benchmark: the threads
// benchmark puts a driver latency (a busy wait) behind libkestrel.so's DeviceIoControl, the way
// bench/windows patches kestrel.dll's import table, so nothing of it lives in the library or in
// simwin.
#pragma once

namespace kestrelBench {

// The GOT slot through which the loaded object whose path contains `object` calls `function`,
// or null.
void** findImportSlot(const char* object, const char* function);

// Points one import slot at another function until destroyed. Only while no thread calls
// through the slot.
class ImportPatch {
 public:
  ImportPatch(const char* object, const char* function, void* target);
  ~ImportPatch();
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;
  bool ok() const { return slot_ != nullptr; }

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
  bool readOnly_ = false;  // the slot lies in the object's RELRO range
};

}  // namespace kestrelBench
