/* Installs root-enumerated kestrel test devices the way a real installer does:
 *   installDevices INF BUS:DEVICE.FUNCTION...
 * Each device gets hardware ID Root\KestrelTest and its "BusProperties" store
 * (pciBusNumber, pciDeviceNumber, pciFunctionNumber) below its "Device Parameters" key; then the
 * driver of the INF is installed for all of them. Exit code 0 when every step worked. */
#include <windows.h>
#include <setupapi.h>
#include <newdev.h>
#include <stdio.h>
#include <string.h>

static const GUID systemClass = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
static const char hardwareId[] = "Root\\KestrelTest\0"; /* REG_MULTI_SZ: the array adds the second NUL */

typedef struct location {
  unsigned bus, device, function;
} location;

static int fail(const char* what) {
  fprintf(stderr, "installDevices: %s failed (error %lu)\n", what, GetLastError());
  return 0;
}

static int setDword(HKEY key, const char* name, DWORD value) {
  LONG rc = RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE*)&value, sizeof value);
  if (rc != ERROR_SUCCESS) {
    SetLastError((DWORD)rc);
    return fail(name);
  }
  return 1;
}

/* The "Device Parameters" key and its BusProperties store, before any driver is installed, so
 * the driver finds them when it is first started (without the key Wine's IoOpenDeviceRegistryKey
 * answers success with an invalid handle). SetupDiCreateDevRegKeyA needs a registered device. */
static int writeBusProperties(HDEVINFO set, SP_DEVINFO_DATA* dev, const location* at) {
  HKEY parameters, bus;
  LONG rc;
  int ok;
  parameters = SetupDiCreateDevRegKeyA(set, dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, NULL, NULL);
  if (parameters == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDevRegKeyA(DIREG_DEV)");
  rc = RegCreateKeyExA(parameters, "BusProperties", 0, NULL, 0, KEY_WRITE, NULL, &bus, NULL);
  RegCloseKey(parameters);
  if (rc != ERROR_SUCCESS) {
    SetLastError((DWORD)rc);
    return fail("RegCreateKeyExA(BusProperties)");
  }
  ok = setDword(bus, "pciBusNumber", at->bus) && setDword(bus, "pciDeviceNumber", at->device) &&
       setDword(bus, "pciFunctionNumber", at->function);
  RegCloseKey(bus);
  return ok;
}

static int createDevice(const location* at) {
  SP_DEVINFO_DATA dev;
  char text[128], instance[200];
  int ok = 0;
  HDEVINFO set = SetupDiCreateDeviceInfoList(&systemClass, NULL);
  if (set == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDeviceInfoList");
  memset(&dev, 0, sizeof dev);
  dev.cbSize = sizeof dev;
  snprintf(text, sizeof text, "PCI bus %u, device %u, function %u", at->bus, at->device, at->function);
  if (!SetupDiCreateDeviceInfoA(set, "KestrelTest", &systemClass, "kestrel test device", NULL, DICD_GENERATE_ID, &dev))
    fail("SetupDiCreateDeviceInfoA");
  else if (!SetupDiSetDeviceRegistryPropertyA(set, &dev, SPDRP_HARDWAREID, (const BYTE*)hardwareId, sizeof hardwareId))
    fail("SetupDiSetDeviceRegistryPropertyA(SPDRP_HARDWAREID)");
  else if (!SetupDiSetDeviceRegistryPropertyA(set, &dev, SPDRP_LOCATION_INFORMATION, (const BYTE*)text,
                                              (DWORD)strlen(text) + 1))
    fail("SetupDiSetDeviceRegistryPropertyA(SPDRP_LOCATION_INFORMATION)");
  else if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &dev))
    fail("SetupDiCallClassInstaller(DIF_REGISTERDEVICE)");
  else if (!writeBusProperties(set, &dev, at))
    SetupDiRemoveDevice(set, &dev);
  else {
    if (!SetupDiGetDeviceInstanceIdA(set, &dev, instance, sizeof instance, NULL)) strcpy(instance, "?");
    printf("installDevices: %s at %u:%u.%u\n", instance, at->bus, at->device, at->function);
    ok = 1;
  }
  SetupDiDestroyDeviceInfoList(set);
  return ok;
}

static int parseLocation(const char* text, location* at) {
  char end;
  return sscanf(text, "%u:%u.%u%c", &at->bus, &at->device, &at->function, &end) == 3 && at->bus <= 255 &&
         at->device <= 31 && at->function <= 7;
}

int main(int argc, char** argv) {
  char inf[MAX_PATH];
  BOOL reboot = FALSE;
  int i;
  if (argc < 3) {
    fprintf(stderr, "usage: installDevices INF BUS:DEVICE.FUNCTION...\n");
    return 2;
  }
  if (!GetFullPathNameA(argv[1], sizeof inf, inf, NULL)) return !fail("GetFullPathNameA");
  for (i = 2; i < argc; ++i) {
    location at;
    if (!parseLocation(argv[i], &at)) {
      fprintf(stderr, "installDevices: bad location '%s' (want BUS:DEVICE.FUNCTION)\n", argv[i]);
      return 2;
    }
    if (!createDevice(&at)) return 1;
  }
  if (!UpdateDriverForPlugAndPlayDevicesA(NULL, "Root\\KestrelTest", inf, INSTALLFLAG_FORCE, &reboot))
    return !fail("UpdateDriverForPlugAndPlayDevicesA");
  printf("installDevices: driver installed from %s for %d device(s)\n", inf, argc - 2);
  return 0;
}
