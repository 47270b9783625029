/*
 * Computes a PCI device's slot path, a text such as "0000:00:E0:00", and serves it from the
 * caller's cache. The builder climbs from the device to its first non-PCI ancestor, writes the
 * root part there, and appends one part per PCI device as the recursion unwinds. One scratch
 * buffer serves every device ID read on the way, so each ID is valid only until the next read.
 */
#include "zyvela/protons/enumeration/windows/winPCISlotPath.h"

#include <cstdio>
#include <cstring>

namespace nKestrel_19_5 {
namespace nZYVELA000 {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive comparison of at most `count` characters.
bool equalsIgnoringCase(const char* a, const char* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    // Both strings end here; going on would read past them, above all when the count is SIZE_MAX.
    if (a[i] == '\0') return true;
  }
  return true;
}

bool equalsIgnoringCase(const char* a, const char* b) { return equalsIgnoringCase(a, b, SIZE_MAX); }

// The device's enumerator name ("PCI", "ACPI", ...), or false when it cannot be read.
bool readEnumeratorName(HDEVINFO deviceSet, SP_DEVINFO_DATA& device, char (&name)[16]) {
  std::memset(name, 0, sizeof name);
  DWORD type = 0;
  DWORD required = 0;
  const BOOL ok = SetupDiGetDeviceRegistryPropertyA(deviceSet, &device, SPDRP_ENUMERATOR_NAME, &type,
                                                    reinterpret_cast<PBYTE>(name), sizeof name, &required);
  name[sizeof name - 1] = '\0';
  return ok != FALSE;
}

// The instance ID of `devInst` in the scratch space, or null when it cannot be read.
const char* readDeviceId(DEVINST devInst, tVector& scratch) {
  // A scratch vector that failed to grow is caught here, before anything is written to it.
  if (scratch.getSize() < kSlotPathScratchSize) return nullptr;
  char* id = reinterpret_cast<char*>(scratch.getData());
  id[0] = '\0';
  if (CM_Get_Device_IDA(devInst, id, kSlotPathScratchSize, 0) != CR_SUCCESS) return nullptr;
  id[kSlotPathScratchSize - 1] = '\0';
  return id;
}

bool isAcpiRootBridgeId(const char* id) {
  // Twelve characters cover the bus and hardware ID only, so whatever instance suffix follows is
  // ignored.
  return equalsIgnoringCase(id, "ACPI\\PNP0A03", 12) || equalsIgnoringCase(id, "ACPI\\PNP0A08", 12);
}

}  // namespace

void getSlotPath(HDEVINFO deviceSet, SP_DEVINFO_DATA& device, tBasicString& cache, void* buffer,
                 uint64_t bufferSize, uint64_t* requiredSize, tStatus& status) {
  if (status.getCode() < 0) return;
  // An empty cache means not computed yet; a filled one is served as it stands, so the caller must
  // clear it when moving to another device.
  if (cache.isEmpty()) {
    tVector scratch;
    scratch.grow(kSlotPathScratchSize);
    if (scratch.allocationFailed) setStatus(status, -52000, kComponent, kVectorSourceFile, __LINE__);
    buildSlotPath(deviceSet, device, cache, false, scratch, status);
    if (status.getCode() < 0) {
      // Text written before the failure is no slot path: never serve it.
      cache.clear();
      return;
    }
  }
  const uint64_t required = cache.getLength() + 1;
  // Stored before the buffer check, so a caller can ask with a null buffer, get -52019 and learn
  // the size: "0000:00:E0" needs 11 bytes.
  if (requiredSize != nullptr) *requiredSize = required;
  if (buffer == nullptr || bufferSize < required) {
    setStatus(status, -52019, kComponent, __FILE__, __LINE__);
    return;
  }
  std::memcpy(buffer, cache.getText(), required);
}

void buildSlotPath(HDEVINFO deviceSet, SP_DEVINFO_DATA& device, tBasicString& text, bool isAncestor,
                   tVector& scratch, tStatus& status) {
  if (status.getCode() < 0) return;
  char enumerator[16];
  const bool haveEnumerator = readEnumeratorName(deviceSet, device, enumerator);

  if (haveEnumerator && equalsIgnoringCase(enumerator, "PCI")) {
    DWORD address = 0;
    DWORD type = 0;
    DWORD required = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(deviceSet, &device, SPDRP_ADDRESS, &type, reinterpret_cast<PBYTE>(&address),
                                           sizeof address, &required)) {
      setStatus(status, -52006, kComponent, __FILE__, __LINE__);
      return;
    }
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS) {
      const char* parentId = readDeviceId(parent, scratch);
      if (parentId == nullptr) {
        setStatus(status, -52006, kComponent, __FILE__, __LINE__);
        return;
      }
      SP_DEVINFO_DATA parentRecord;
      std::memset(&parentRecord, 0, sizeof parentRecord);
      parentRecord.cbSize = sizeof(SP_DEVINFO_DATA);
      // Uses parentId before the recursion below overwrites the scratch space it points into.
      if (!SetupDiOpenDeviceInfoA(deviceSet, parentId, nullptr, 0, &parentRecord)) {
        setStatus(status, -52006, kComponent, __FILE__, __LINE__);
        return;
      }
      // Ancestors write their parts first, which puts the root at the left of the text.
      buildSlotPath(deviceSet, parentRecord, text, true, scratch, status);
      if (status.getCode() < 0) return;
    }
    // The address holds the device number in its high word and the function in its low one:
    // 0x001C0000 is device 28, function 0, giving 28 * 8 + 0 = 224, or ":E0".
    const unsigned deviceAndFunction = ((address >> 16) & 0x1F) * 8 + (address & 7);
    char part[4];
    (void)std::snprintf(part, sizeof part, ":%02X", deviceAndFunction & 0xFF);  // always fits
    text.append(part);
    if (text.allocationFailed) setStatus(status, -52000, kComponent, kBasicStringSourceFile, __LINE__);
    return;
  }

  // The device asked about must itself be PCI; only an ancestor may end the climb.
  if (!isAncestor) {
    setStatus(status, -52006, kComponent, __FILE__, __LINE__);
    return;
  }
  // The first ancestor that is not a PCI device is the root bridge.
  const uint8_t ordinal = (haveEnumerator && equalsIgnoringCase(enumerator, "ACPI"))
                              ? countPrecedingRootBridges(device.DevInst, scratch, status)
                              : 0;
  char root[8];
  (void)std::snprintf(root, sizeof root, "%04X:%02X", 0u, static_cast<unsigned>(ordinal));  // always fits
  // Replaces the text, so this part starts the path and the PCI devices below append to it.
  text.assign(root);
  if (text.allocationFailed) setStatus(status, -52000, kComponent, kBasicStringSourceFile, __LINE__);
}

// Counts the ACPI root bridges listed before this one among its parent's children, so the second
// one gets 1 and its path starts "0000:01". If the parent or first child can't be found the result
// is 0, with status left alone.
uint8_t countPrecedingRootBridges(DEVINST rootBridge, tVector& scratch, tStatus& status) {
  if (status.getCode() < 0) return 0;
  DEVINST parent = 0;
  if (CM_Get_Parent(&parent, rootBridge, 0) != CR_SUCCESS) return 0;
  DEVINST child = 0;
  if (CM_Get_Child(&child, parent, 0) != CR_SUCCESS) return 0;
  uint8_t count = 0;
  while (child != rootBridge) {
    const char* id = readDeviceId(child, scratch);
    // A sibling whose ID can't be read is passed over, not treated as a failure.
    if (id != nullptr && isAcpiRootBridgeId(id)) ++count;
    DEVINST sibling = child;
    // A sibling call that "succeeds" without moving on must not keep the walk going.
    if (CM_Get_Sibling(&sibling, child, 0) != CR_SUCCESS || sibling == child) break;
    child = sibling;
  }
  return count;
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
