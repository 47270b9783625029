// Identity of the kestrel driver interface: its name and its device-interface class.
#pragma once

#include "codegen/kestrelProtocol.h"
#include "zyvela/os/windows.h"

namespace nKestrel_19_5 {

struct tDriverInterfaceDescription {
  const char* name;
  GUID interfaceClass;
};

constexpr tDriverInterfaceDescription kKestrelInterfaceDescription = {KESTREL_INTERFACE_NAME,
                                                                      KESTREL_INTERFACE_GUID_INIT};

}  // namespace nKestrel_19_5
