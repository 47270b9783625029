#include "driver_check.h"

#include <cstdio>

#include "codegen/kestrelInterfaceDescription.h"

namespace kestrelctl {

InterfaceRegistration readInterfaceRegistration() {
  InterfaceRegistration result;
  const GUID& guid = nKestrel_19_5::kKestrelInterfaceDescription.interfaceClass;
  char text[40];
  std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  result.interfaceClass = text;
  // Without DIGCF_PRESENT: every interface that a device of the class ever registered here.
  HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return result;
  long count = 0;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) break;
    ++count;
  }
  const bool ended = GetLastError() == ERROR_NO_MORE_ITEMS;
  SetupDiDestroyDeviceInfoList(set);
  if (ended) result.registered = count;
  return result;
}

}  // namespace kestrelctl
