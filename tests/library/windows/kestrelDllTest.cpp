// kestrel.dll as an application on real Win32 (Wine) sees it: loaded by name, every export
// resolved by name and by ordinal, the behaviour that needs no kestrel device, a clean unload.
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "include/kestrel.h"
#include "zyvela/os/windows.h"

namespace {

// Failed checks are counted and the run goes on, so one run reports them all; main turns the count
// into the exit code.
int failures = 0;

void check(bool ok, const char* what, long long got = 0) {
  if (!ok) {
    ++failures;
    std::printf("FAILED: %s (got %lld)\n", what, got);
  }
}

// Evaluates each argument once and compares both as long long, so negative result codes and
// unsigned counts go through the same check.
#define CHECK_EQ(expected, actual)                                  \
  do {                                                              \
    const long long got_ = static_cast<long long>(actual);          \
    check(got_ == static_cast<long long>(expected), #actual " == " #expected, got_); \
  } while (0)

// The pointer types come from the declarations in the header, so a changed signature there reaches
// the calls below at compile time.
struct tExports {
  decltype(&CabledPcie_OpenSession) openSession;
  decltype(&CabledPcie_CloseSession) closeSession;
  decltype(&CabledPcie_GetDevices) getDevices;
  decltype(&CabledPcie_OpenDeviceByPciLocation) openByLocation;
  decltype(&CabledPcie_OpenDeviceByDeviceIdentifier) openByIdentifier;
  decltype(&CabledPcie_CloseDevice) closeDevice;
  decltype(&CabledPcie_LoadFirmwareImage) loadFirmwareImage;
  decltype(&CabledPcie_ApplyFirmware) applyFirmware;
  decltype(&CabledPcie_GetAttributeUTF8) getAttributeUTF8;
  decltype(&CabledPcie_GetAttributeU32) getAttributeU32;
  decltype(&CabledPcie_SetAttributeUTF8) setAttributeUTF8;
  decltype(&CabledPcie_SetAttributeU32) setAttributeU32;
};

struct tExportName {
  const char* name;
  unsigned ordinal;
};

// The row order matters: resolve picks addresses by index, so row 0 must stay OpenSession and row
// 11 SetAttributeU32. The ordinals are not contiguous, as 111 is left out.
const tExportName kExportNames[] = {
    {"CabledPcie_OpenSession", 101},          {"CabledPcie_CloseSession", 102},
    {"CabledPcie_GetDevices", 103},           {"CabledPcie_OpenDeviceByPciLocation", 104},
    {"CabledPcie_OpenDeviceByDeviceIdentifier", 105}, {"CabledPcie_CloseDevice", 106},
    {"CabledPcie_LoadFirmwareImage", 107},    {"CabledPcie_ApplyFirmware", 108},
    {"CabledPcie_GetAttributeUTF8", 109},     {"CabledPcie_GetAttributeU32", 110},
    {"CabledPcie_SetAttributeUTF8", 112},     {"CabledPcie_SetAttributeU32", 113},
};

// Resolves all twelve by name and by ordinal; both must give the same address.
bool resolve(HMODULE module, tExports& exports) {
  // The size, the loop bound and the list of conversions below must all change together with the
  // table.
  FARPROC addresses[12] = {};
  bool ok = true;
  for (unsigned i = 0; i < 12; ++i) {
    const FARPROC byName = GetProcAddress(module, kExportNames[i].name);
    // MAKEINTRESOURCEA puts the number where the name pointer would be, which GetProcAddress takes
    // as an ordinal.
    const FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(kExportNames[i].ordinal));
    // The null test is needed because two failed lookups would compare equal.
    if (byName == nullptr || byName != byOrdinal) {
      std::printf("FAILED: %s by name %p, by ordinal %u %p\n", kExportNames[i].name,
                  reinterpret_cast<void*>(byName), kExportNames[i].ordinal, reinterpret_cast<void*>(byOrdinal));
      ++failures;
      ok = false;
    }
    addresses[i] = byName;
  }
  // A failure here is counted but leaves ok alone, so the behaviour checks still run.
  check(GetProcAddress(module, MAKEINTRESOURCEA(111)) == nullptr, "ordinal 111 is unassigned");
  // Stopping here keeps the caller from calling through a null pointer.
  if (!ok) return false;
  // Converting through a generic function pointer type keeps -Wcast-function-type quiet.
  using tAny = void (*)();
  // The destination supplies the function type, so only the index ties a member to its export.
  auto as = [&](unsigned i, auto& target) {
    target = reinterpret_cast<std::remove_reference_t<decltype(target)>>(reinterpret_cast<tAny>(addresses[i]));
  };
  as(0, exports.openSession);
  as(1, exports.closeSession);
  as(2, exports.getDevices);
  as(3, exports.openByLocation);
  as(4, exports.openByIdentifier);
  as(5, exports.closeDevice);
  as(6, exports.loadFirmwareImage);
  as(7, exports.applyFirmware);
  as(8, exports.getAttributeUTF8);
  as(9, exports.getAttributeU32);
  as(10, exports.setAttributeUTF8);
  as(11, exports.setAttributeU32);
  return true;
}

// Before any session: -388831 where the function's own null check comes first, else -388830.
void checkWithoutManager(const tExports& k) {
  uint32_t session = 77;
  // The outputs start with recognisable values, so that a failing call that writes to them shows
  // up in the checks below.
  uint32_t count = 5;
  uint16_t identifier = 0xABCD;
  uint32_t u32 = 0;
  uint64_t size = 16;
  char text[16] = {};
  const uint8_t image[4] = {1, 2, 3, 4};

  CHECK_EQ(-388831, k.openSession(nullptr));
  CHECK_EQ(-388831, k.getDevices(1, nullptr, nullptr));
  CHECK_EQ(-388830, k.getDevices(1, nullptr, &count));
  CHECK_EQ(5, count);
  CHECK_EQ(-388831, k.openByLocation(1, 1, 2, 3, nullptr));
  CHECK_EQ(-388830, k.openByLocation(1, 1, 2, 3, &identifier));
  CHECK_EQ(0xABCD, identifier);
  CHECK_EQ(-388830, k.openByIdentifier(1, 0x0113));
  // A null image gives -388830 here, but -388831 once a session has been opened: without a
  // manager, that error comes first.
  CHECK_EQ(-388830, k.loadFirmwareImage(1, 0x0113, 1, 2, nullptr, 0));
  CHECK_EQ(-388830, k.loadFirmwareImage(1, 0x0113, 1, 2, image, sizeof image));
  CHECK_EQ(-388830, k.applyFirmware(1, 7, 0x0113));
  CHECK_EQ(-388830, k.getAttributeUTF8(1, 0x0113, 1, text, nullptr));
  CHECK_EQ(-388830, k.getAttributeUTF8(1, 0x0113, 1, text, &size));
  CHECK_EQ(16, size);
  CHECK_EQ(-388830, k.getAttributeU32(1, 0x0113, 1, nullptr));
  CHECK_EQ(-388830, k.getAttributeU32(1, 0x0113, 1, &u32));
  CHECK_EQ(-388830, k.setAttributeUTF8(1, 0x0113, 1, nullptr, 0));
  CHECK_EQ(-388830, k.setAttributeU32(1, 0x0113, 1, 5));
  // No result is looked at; these calls only have to return when there is no session.
  k.closeDevice(1, 0x0113);
  k.closeSession(1);
  CHECK_EQ(77, session);
}

// Wine has no kestrel device: a session opens with an empty device table.
void checkSessionWithoutDevices(const tExports& k) {
  uint32_t session = 0;
  CHECK_EQ(0, k.openSession(&session));
  // Handles start at 1 in the second round too, although the first round left sessions 1 and 2
  // open.
  CHECK_EQ(1, session);

  uint32_t count = 9;
  // Without a buffer the call reports -388838 even for no devices, yet still writes the count;
  // with a buffer, an empty list is a success.
  CHECK_EQ(-388838, k.getDevices(session, nullptr, &count));
  CHECK_EQ(0, count);
  uint16_t devices[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
  count = 4;
  CHECK_EQ(0, k.getDevices(session, devices, &count));
  CHECK_EQ(0, count);
  CHECK_EQ(0xEEEE, devices[0]);
  count = 4;
  // An unknown session is refused before the count is touched, so it stays 4.
  CHECK_EQ(-388830, k.getDevices(session + 1, devices, &count));
  CHECK_EQ(4, count);

  uint16_t identifier = 0;
  CHECK_EQ(-388839, k.openByLocation(session, 1, 2, 3, &identifier));
  // The identifier is written although the open fails. It packs bus 1, device 2 and function 3 as
  // 1 << 8 | 2 << 3 | 3, which is 0x0113.
  CHECK_EQ(0x0113, identifier);
  CHECK_EQ(-388839, k.openByIdentifier(session, 0x0113));
  CHECK_EQ(-388830, k.openByIdentifier(session + 1, 0x0113));

  uint32_t u32 = 0;
  const uint8_t image[4] = {1, 2, 3, 4};
  CHECK_EQ(-388839, k.getAttributeU32(session, 0x0113, 1, &u32));
  CHECK_EQ(-388831, k.getAttributeU32(session, 0x0113, 1, nullptr));
  // Both the session and the image are wrong here, and -388831 shows that the argument check wins
  // over the session lookup.
  CHECK_EQ(-388831, k.loadFirmwareImage(session + 1, 0x0113, 1, 2, nullptr, 4));
  CHECK_EQ(-388831, k.loadFirmwareImage(session, 0x0113, 1, 2, image, 0));
  // The length is 2 to the power of 32, which would become 0 if cut to 32 bits. The array holds
  // four bytes, so the call must refuse the length before reading.
  CHECK_EQ(-388831, k.loadFirmwareImage(session, 0x0113, 1, 2, image, 0x100000000ull));
  CHECK_EQ(-388831, k.setAttributeUTF8(session, 0x0113, 1, "x", 0x100000000ull));
  CHECK_EQ(-388839, k.applyFirmware(session, 7, 0x0113));

  k.closeDevice(session, 0x0113);
  // Closing through an unknown session, or closing the same session twice, must leave the session
  // table usable, which the opens below confirm.
  k.closeDevice(session + 1, 0x0113);
  k.closeSession(session + 1);
  k.closeSession(session);
  k.closeSession(session);

  // The closed handle is issued again.
  CHECK_EQ(0, k.openSession(&session));
  CHECK_EQ(1, session);
  uint32_t second = 0;
  CHECK_EQ(0, k.openSession(&second));
  // Had the repeated close released handle 1 twice, it could have been issued twice; getting 2
  // shows that it was not.
  CHECK_EQ(2, second);
  // Left open on purpose: unloading the library closes them.
}

}  // namespace

int main() {
  for (int round = 1; round <= 2; ++round) {
    // The second round checks that FreeLibrary really dropped the first round's manager.
    const HMODULE module = LoadLibraryA("kestrel.dll");
    if (module == nullptr) {
      std::printf("FAILED: LoadLibraryA(\"kestrel.dll\"), error %lu\n", static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    tExports exports = {};
    // When an export is missing, the behaviour checks are skipped but the unload is still tested.
    if (resolve(module, exports)) {
      checkWithoutManager(exports);
      checkSessionWithoutDevices(exports);
    }
    check(FreeLibrary(module) != FALSE, "FreeLibrary");
    // FreeLibrary succeeds even if other references remain, so its result alone does not prove the
    // unload; GetModuleHandleA looks the module up without adding a reference.
    check(GetModuleHandleA("kestrel.dll") == nullptr, "kestrel.dll unloaded");
  }
  std::printf("%s: %d failure(s)\n", failures == 0 ? "PASSED" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}
