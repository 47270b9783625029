// Makes one SetupAPI call, so that simwin loads its first machine (SIMWIN_MACHINE), and prints
// how many kestrel interfaces it found.
#include <cstdio>

#include "simwin/windows.h"

int main() {
  const GUID kestrel = {0x18fa3e16, 0xaa1a, 0x43df, {0xbe, 0xf5, 0xc5, 0xc9, 0x19, 0x8f, 0xc2, 0x05}};
  HDEVINFO set = SetupDiGetClassDevsA(&kestrel, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 1;
  SP_DEVICE_INTERFACE_DATA data = {};
  data.cbSize = sizeof data;
  DWORD count = 0;
  while (SetupDiEnumDeviceInterfaces(set, nullptr, &kestrel, count, &data)) ++count;
  SetupDiDestroyDeviceInfoList(set);
  std::printf("%u\n", count);
  return 0;
}
