// The PCI slot path over random device trees: root bridges of both ACPI kinds and of other
// enumerators, ACPI neighbours and devices whose IDs only look like root bridges, chains of PCI
// bridges, kestrel devices on PCI and enumerated by ROOT, present or unplugged. The walk reads
// "pciSlotPath" of every present kestrel device through the platform cursor, with buffers of
// every size around the text's, twice at a position (the cached text), and with failures of
// the SetupAPI and configuration manager calls and of the containers' allocations. A model of
// the slot path's rules, walking the same tree, predicts every answer, the calls made and the
// text.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/slotPath/walk.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrelFuzz::slotPath::initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  return kestrelFuzz::slotPath::run(input);
}
