// Why a machine shows no kestrel device: whether the driver's device-interface class has any
// interface registered on it at all (present or not), which tells a machine without the
// driver from one whose devices are away.
#pragma once

#include <string>

namespace kestrelctl {

struct InterfaceRegistration {
  std::string interfaceClass;  // "{18fa3e16-aa1a-43df-bef5-c5c9198fc205}"
  long registered = -1;        // interfaces of the class, present or not; -1: could not be asked
};

InterfaceRegistration readInterfaceRegistration();

}  // namespace kestrelctl
