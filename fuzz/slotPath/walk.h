// One input of the slot path target: a device tree, then at each position of the walk over the
// present kestrel devices a few reads of "pciSlotPath" (and of names that only look like it),
// each with its own faults, held against the model of the slot path's rules.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

namespace kestrelFuzz {
namespace slotPath {

void initialise();
int run(FuzzedDataProvider& input);

}  // namespace slotPath
}  // namespace kestrelFuzz
