// Makes one SetupAPI call, so that simwin loads its first machine (SIMWIN_MACHINE), and prints
// how many kestrel interfaces it found, or "error E" when the call failed. Given a file, it then
// copies that file over SIMWIN_MACHINE's (the mend) and makes the call again.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "simwin/windows.h"

namespace {

void probe() {
  const GUID kestrel = {0x18fa3e16, 0xaa1a, 0x43df, {0xbe, 0xf5, 0xc5, 0xc9, 0x19, 0x8f, 0xc2, 0x05}};
  HDEVINFO set = SetupDiGetClassDevsA(&kestrel, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    std::fflush(stdout);
    return;
  }
  SP_DEVICE_INTERFACE_DATA data = {};
  data.cbSize = sizeof data;
  DWORD count = 0;
  while (SetupDiEnumDeviceInterfaces(set, nullptr, &kestrel, count, &data)) ++count;
  SetupDiDestroyDeviceInfoList(set);
  std::printf("%u\n", count);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  probe();
  if (argc > 1) {
    const char* machine = std::getenv("SIMWIN_MACHINE");
    std::ifstream good(argv[1], std::ios::binary);
    std::ofstream(machine, std::ios::binary | std::ios::trunc) << good.rdbuf();
    probe();
  }
  return 0;
}
