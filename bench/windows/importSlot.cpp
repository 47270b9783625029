/*
 * Follows a loaded module's PE headers to the import descriptor of one DLL, and from there to the
 * address table entry holding one function's bound address. ImportPatch runs this search once, in
 * its constructor, and keeps both the slot and the address found in it. Later writes go through
 * set, including the destructor's write that puts the original address back, so the module has to
 * stay loaded while the patch exists.
 */
#include "bench/windows/importSlot.h"

#include <cstring>

namespace wineBench {

namespace {

// An HMODULE is the address the image is mapped at, so base plus RVA is a usable pointer.
template <typename T>
T* at(HMODULE module, DWORD rva) {
  return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(module) + rva);
}

}  // namespace

void** findImportSlot(HMODULE module, const char* dll, const char* function) {
  if (module == nullptr) return nullptr;
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const IMAGE_NT_HEADERS* nt = at<const IMAGE_NT_HEADERS>(module, static_cast<DWORD>(dos->e_lfanew));
  if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return nullptr;
  for (const IMAGE_IMPORT_DESCRIPTOR* d = at<const IMAGE_IMPORT_DESCRIPTOR>(module, imports.VirtualAddress);
       d->Name != 0; ++d) {
    if (_stricmp(at<const char>(module, d->Name), dll) != 0) continue;
    // The names come from the lookup table; the bound addresses sit at the same index of the
    // address table. Without a lookup table the address table still holds the names.
    const DWORD names = d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
    const IMAGE_THUNK_DATA* name = at<const IMAGE_THUNK_DATA>(module, names);
    IMAGE_THUNK_DATA* slot = at<IMAGE_THUNK_DATA>(module, d->FirstThunk);
    for (; name->u1.AddressOfData != 0; ++name, ++slot) {
      // An entry imported by ordinal has no name, and its value must not be followed as an RVA.
      if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
      const IMAGE_IMPORT_BY_NAME* byName =
          at<const IMAGE_IMPORT_BY_NAME>(module, static_cast<DWORD>(name->u1.AddressOfData));
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
        return reinterpret_cast<void**>(&slot->u1.Function);
    }
  }
  return nullptr;
}

ImportPatch::ImportPatch(HMODULE module, const char* dll, const char* function)
    : slot_(findImportSlot(module, dll, function)), original_(slot_ != nullptr ? *slot_ : nullptr) {}

ImportPatch::~ImportPatch() {
  if (slot_ != nullptr) set(original_);
}

bool ImportPatch::set(void* target) {
  if (slot_ == nullptr) return false;
  DWORD previous = 0;
  // The page may be read-only, so it is opened for the write and then given back its former
  // protection.
  if (!VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &previous)) return false;
  *slot_ = target;
  DWORD ignored = 0;
  VirtualProtect(slot_, sizeof *slot_, previous, &ignored);
  FlushInstructionCache(GetCurrentProcess(), slot_, sizeof *slot_);
  return true;
}

}  // namespace wineBench
