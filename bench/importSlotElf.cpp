/*
 * Finds the pointer through which one loaded shared object calls an imported function, and swaps
 * it for another. find walks the loaded objects with visit, which reads the dynamic section and
 * relocation tables of the first usable match and fills in a Search. ImportPatch writes the new
 * target through write and puts the old one back on destruction, so the object must stay loaded
 * until then.
 */
#include "bench/importSlotElf.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace kestrelBench {

namespace {

struct Search {
  const char* object;
  const char* function;
  void** slot = nullptr;
  bool readOnlyAfterLoad = false;  // in the object's RELRO range
};

// Returning 0 moves dl_iterate_phdr on to the next object; 1 ends the walk. An object that matches
// by name but lacks the import is passed over, so a later match can still succeed.
int visit(dl_phdr_info* info, size_t, void* data) {
  Search& s = *static_cast<Search*>(data);
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, s.object) == nullptr) return 0;
  const ElfW(Addr) base = info->dlpi_addr;
  const ElfW(Dyn)* dynamic = nullptr;
  ElfW(Addr) relroStart = 0, relroEnd = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(base + p.p_vaddr);
    if (p.p_type == PT_GNU_RELRO) {
      relroStart = base + p.p_vaddr;
      relroEnd = relroStart + p.p_memsz;
    }
  }
  if (dynamic == nullptr) return 0;
  // The loader rewrites these addresses to absolute ones on x86-64; a value below the load
  // address is still relative to it.
  auto address = [base](ElfW(Addr) a) { return a < base ? a + base : a; };
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  // A function's slot may be in either table: calls through the PLT usually use DT_JMPREL, calls
  // through a GOT entry DT_RELA. The sizes are in bytes, and an entry takes 24, so 240 means 10
  // entries.
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  size_t sizes[2] = {0, 0};
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(address(d->d_un.d_ptr)); break;
      case DT_STRTAB: names = reinterpret_cast<const char*>(address(d->d_un.d_ptr)); break;
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  if (symbols == nullptr || names == nullptr) return 0;
  for (int t = 0; t < 2; ++t) {
    for (size_t i = 0; tables[t] != nullptr && i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const auto type = ELF64_R_TYPE(r.r_info);
      if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
      if (std::strcmp(names + symbols[ELF64_R_SYM(r.r_info)].st_name, s.function) != 0) continue;
      s.slot = reinterpret_cast<void**>(base + r.r_offset);
      const ElfW(Addr) at = reinterpret_cast<ElfW(Addr)>(s.slot);
      // The loader makes this range read-only after relocation, so write has to restore that
      // protection.
      s.readOnlyAfterLoad = at >= relroStart && at < relroEnd;
      return 1;
    }
  }
  return 0;
}

// mprotect works on whole pages, so the slot's address is rounded down: with 4096-byte pages,
// 0x7018 becomes 0x7000. Returns false with the slot untouched if the page can't be made writable.
bool write(void** slot, void* value, bool readOnlyAfter) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(slot) & ~(page - 1));
  if (mprotect(start, page, PROT_READ | PROT_WRITE) != 0) return false;
  __atomic_store_n(slot, value, __ATOMIC_SEQ_CST);
  if (readOnlyAfter) mprotect(start, page, PROT_READ);
  return true;
}

Search find(const char* object, const char* function) {
  Search s{object, function};
  dl_iterate_phdr(&visit, &s);
  return s;
}

}  // namespace

void** findImportSlot(const char* object, const char* function) { return find(object, function).slot; }

ImportPatch::ImportPatch(const char* object, const char* function, void* target) {
  const Search s = find(object, function);
  if (s.slot == nullptr) return;
  readOnly_ = s.readOnlyAfterLoad;
  // Under lazy binding this may still lead to the resolver; restoring it just makes the next call
  // bind again.
  original_ = *s.slot;
  // slot_ is set only after a successful write, so ok() and the destructor never act on a patch
  // that didn't happen.
  if (write(s.slot, target, readOnly_)) slot_ = s.slot;
}

ImportPatch::~ImportPatch() {
  if (slot_ != nullptr) write(slot_, original_, readOnly_);
}

}  // namespace kestrelBench
