// The computed device property "pciSlotPath": where a device sits below its PCI root bridge,
// as the root bridge's ordinal followed by the device-and-function byte of every PCI device
// on the way down ("0000:00:E0:00").
#pragma once

#include <cstdint>

#include "zyvela/os/windows.h"
#include "zyvela/protons/containers/tBasicString.h"
#include "zyvela/protons/containers/tVector.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

// Bytes of the scratch space that receives device instance IDs.
constexpr uint32_t kSlotPathScratchSize = 200;

// Builds `cache` when it is empty, then copies it with its NUL into the buffer. A build
// that fails leaves the cache empty, so the next read builds afresh.
void getSlotPath(HDEVINFO deviceSet, SP_DEVINFO_DATA& device, tBasicString& cache, void* buffer,
                 uint64_t bufferSize, uint64_t* requiredSize, tStatus& status);

// Writes the slot path of `device` into `text`, recursing up through its PCI ancestors.
void buildSlotPath(HDEVINFO deviceSet, SP_DEVINFO_DATA& device, tBasicString& text, bool isAncestor,
                   tVector& scratch, tStatus& status);

// How many ACPI PCI root bridges come before `rootBridge` among its parent's children.
uint8_t countPrecedingRootBridges(DEVINST rootBridge, tVector& scratch, tStatus& status);

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
